// The seven frame writers and their common steps (authenticated client only, short
// pause, bounded try-lock on sendMutex, one write per frame). Entered from any thread.
#include "remote/Frames.h"

#include "core/Log.h"
#include "core/Works.h"
#include "platform/Net.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>

namespace {

// Goes only into the log text of lockWithCount; changing it does not change how long
// tryLockBounded tries.
constexpr int kAttempts = 10;

void pauseBeforeLock() { std::this_thread::sleep_for(std::chrono::microseconds(10)); }

// Header of a server frame; returns its size. The 16-bit form is used when asked
// for or when the payload does not fit the short one.
int putHeader(uint8_t* buf, int payload, bool longForm)
{
    // A final, binary WebSocket frame. Server frames carry no mask, so the top bit of the length
    // byte stays clear in both forms.
    buf[0] = 0x82;
    if (!longForm && payload <= 125) {
        buf[1] = static_cast<uint8_t>(payload);
        return 2;
    }
    // 126 announces a 16-bit length, high byte first: a payload of 1020 gives 0x03, 0xFC. Two
    // bytes hold at most 65535.
    buf[1] = 0x7E;
    buf[2] = static_cast<uint8_t>(payload >> 8);
    buf[3] = static_cast<uint8_t>(payload);
    return 4;
}

void putBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

constexpr int kSendTimeoutMs = 500;

// One frame on the client's stream (a client that stops reading holds the writer at
// most the send time-out); a bare descriptor without a stream gets one send.
ssize_t writeFrame(Works* w, const uint8_t* buf, int len) REQUIRES(w->remote.sendMutex)
{
    // The stream's success flag is turned into send's convention, so callers compare one kind of
    // result: len when written, -1 on failure.
    if (ByteStream* s = w->remote.clientStream)
        return s->write(buf, static_cast<size_t>(len), kSendTimeoutMs) ? len : -1;
    // MSG_NOSIGNAL turns a closed connection into an error return; without it SIGPIPE could end
    // the whole process.
    return ::send(w->remote.clientFD.load(), buf, static_cast<size_t>(len), MSG_NOSIGNAL);
}

bool lockWithText(Works* w, const char* text) TRY_ACQUIRE(true, w->remote.sendMutex)
{
    return tryLockBounded(w->remote.sendMutex, text);
}

// The heartbeat and configuration writers log the lock error and the attempts.
bool lockWithCount(Works* w, const char* fmt) TRY_ACQUIRE(true, w->remote.sendMutex)
{
    // On success the mutex stays locked and the caller must adopt it. fmt needs exactly two %d
    // fields, for EBUSY and kAttempts.
    if (tryLockBounded(w->remote.sendMutex, nullptr)) return true;
    logError(fmt, EBUSY, kAttempts);
    return false;
}

// A typed message in the short form (or the 16-bit form when it is too long).
void sendTyped(Works* w, const char* type, const uint8_t* data, int length, const char* lockText)
{
    if (w->remote.clientActive.load() == 0) return;
    // Keeps the memcpy below inside buf, which has room for the longest header, the type and
    // kMaxFrameData bytes.
    if (length < 0 || length > kMaxFrameData) {
        logError("%s message of %d bytes does not fit a frame, dropped", type, length);
        return;
    }
    pauseBeforeLock();
    if (!lockWithText(w, lockText)) return;
    // The mutex is already held here; adopting it locks nothing again but releases it on return.
    MutexLock held(w->remote.sendMutex, std::adopt_lock);
    uint8_t buf[4 + 2 + kMaxFrameData];
    // The payload length counts the two type letters. The header is 2 or 4 bytes, so what follows
    // is placed relative to h.
    int h = putHeader(buf, length + 2, false);
    buf[h] = static_cast<uint8_t>(type[0]);
    buf[h + 1] = static_cast<uint8_t>(type[1]);
    if (length > 0) std::memcpy(buf + h + 2, data, static_cast<size_t>(length));
    writeFrame(w, buf, h + 2 + length);
}

}  // namespace

void sendWebSockStatusFrame(Works* w, const uint8_t* status, int length)
{
    if (w->remote.clientActive.load() == 0) return;
    if (length < 0 || length > kMaxFrameData) {
        logError("ST message of %d bytes does not fit a frame, dropped", length);
        return;
    }
    pauseBeforeLock();
    if (!lockWithText(w, "mutex cannot be locked d")) return;
    MutexLock held(w->remote.sendMutex, std::adopt_lock);
    // Taken once the lock is held, so statusHoldNs covers building and writing the frame but not
    // the wait for the mutex. A frame dropped earlier leaves the previous figure.
    auto t0 = std::chrono::steady_clock::now();
    uint8_t buf[4 + 2 + kMaxFrameData];
    int h = putHeader(buf, length + 2, false);
    buf[h] = 'S';
    buf[h + 1] = 'T';
    if (length > 0) std::memcpy(buf + h + 2, status, static_cast<size_t>(length));
    writeFrame(w, buf, h + 2 + length);
    w->remote.statusHoldNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
}

void sendWebSockCatFrame(Works* w, const char* message, int length)
{
    sendTyped(w, "CA", reinterpret_cast<const uint8_t*>(message), length, "mutex cannot be locked e");
}

void sendWebSockSerParFrame(Works* w, const char* message, int length)
{
    sendTyped(w, "PA", reinterpret_cast<const uint8_t*>(message), length, "mutex cannot be locked c");
}

void sendWebSockSerSpectrFrame(Works* w, const uint8_t* spectrum, int total)
{
    if (w->remote.clientActive.load() == 0 || total <= 0) return;
    // 4 header bytes, 2 type letters, 4 for the total, 4 for the offset and 512 of data. The fixed
    // positions 6, 10 and 14 below depend on the 4-byte header.
    uint8_t buf[526];
    int h = putHeader(buf, 522, true);
    buf[h] = 'S';
    buf[h + 1] = 'P';
    putBe32(buf + 6, static_cast<uint32_t>(total));
    // A total of 1300 gives offsets 0, 512 and 1024; the last chunk has 276 data bytes and 236
    // zeros. Header, type and total are built once and reused.
    for (int offset = 0; offset < total; offset += 512) {
        if (w->remote.clientActive.load() == 0) return;
        pauseBeforeLock();
        putBe32(buf + 10, static_cast<uint32_t>(offset));
        int n = total - offset < 512 ? total - offset : 512;
        std::memcpy(buf + 14, spectrum + offset, static_cast<size_t>(n));
        // Also clears what the previous chunk left in the reused buffer.
        std::memset(buf + 14 + n, 0, static_cast<size_t>(512 - n));
        // A busy lock costs this chunk only: later ones carry their own offset, so they keep their
        // place in the line.
        if (!lockWithText(w, "mutex cannot be locked a")) continue;
        // Released at the end of each pass, so other writers can send between two chunks of a long
        // line.
        MutexLock held(w->remote.sendMutex, std::adopt_lock);
        ssize_t rc = writeFrame(w, buf, sizeof buf);
        if (rc < 0) return;  // the rest of the line would fail the same way
    }
}

void sendWebSockAudioFrame(Works* w, const uint8_t* audio, int length)
{
    if (w->remote.clientActive.load() == 0) return;
    if (length < 0 || length > kMaxAudioBytes) {
        logError("audio frame of %d bytes does not fit a frame, dropped", length);
        return;
    }
    pauseBeforeLock();
    if (!lockWithText(w, "mutex cannot be locked h")) return;
    MutexLock held(w->remote.sendMutex, std::adopt_lock);
    uint8_t buf[6 + kMaxAudioBytes];
    // The forced long form fixes the overhead at 6 bytes, which the check after the write relies
    // on: 3840 audio bytes make a frame of 3846.
    int h = putHeader(buf, length + 2, true);
    buf[h] = 'S';
    buf[h + 1] = 'O';
    if (length > 0) std::memcpy(buf + h + 2, audio, static_cast<size_t>(length));
    ssize_t rc = writeFrame(w, buf, h + 2 + length);
    // Catches a short send as well as a failure. The frame is only logged, not sent again.
    if (rc != length + 6) logError("rc(%d) != length+6(%d)", static_cast<int>(rc), length + 6);
}

void sendWebSockHebFrame(Works* w, const uint8_t* client, int count)
{
    if (w->remote.clientActive.load() == 0) return;
    pauseBeforeLock();
    if (!lockWithCount(w, "mutex cannot be locked hebframe %d %d")) return;
    MutexLock held(w->remote.sendMutex, std::adopt_lock);
    // 2 header bytes, then a payload of 18: type, seconds, microseconds and 8 client bytes. 18
    // fits the short form, so the positions are fixed.
    uint8_t buf[20] = {};
    putHeader(buf, 18, false);
    buf[2] = 'H';
    buf[3] = 'B';
    timeval tv;
    gettimeofday(&tv, nullptr);
    putBe32(buf + 4, static_cast<uint32_t>(tv.tv_sec));
    putBe32(buf + 8, static_cast<uint32_t>(tv.tv_usec));
    // Longer input is cut to 8 bytes; missing bytes stay zero from the initialiser.
    if (client && count > 0) std::memcpy(buf + 12, client, static_cast<size_t>(count < 8 ? count : 8));
    // Looked at again under the lock, since the descriptor may have gone while this thread waited.
    if (w->remote.clientFD.load() >= 0) writeFrame(w, buf, sizeof buf);
}

void sendWebSockCfgFrame(Works* w, const uint8_t* client, int count)
{
    if (w->remote.clientActive.load() == 0) return;
    pauseBeforeLock();
    if (!lockWithCount(w, "mutex cannot be locked cfgframe %d %d")) return;
    MutexLock held(w->remote.sendMutex, std::adopt_lock);
    // 2 header bytes, the type and 18 data bytes; the length is the same whatever count is, with
    // zeros filling a short or null input.
    uint8_t buf[22] = {};
    putHeader(buf, 20, false);
    buf[2] = 'C';
    buf[3] = 'F';
    if (client && count > 0) std::memcpy(buf + 4, client, static_cast<size_t>(count < 18 ? count : 18));
    if (w->remote.clientFD.load() >= 0) writeFrame(w, buf, sizeof buf);
}
