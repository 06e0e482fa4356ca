// The capture thread: opens the codec's capture side (non-blocking first, so that a
// device another program holds fails an attempt instead of hanging), configures it,
// and reads one frame per frame period, each read preceded by a bounded wait so that
// the end of the run flag is seen. Overruns are recovered in place.
#include "remote/AudioCapture.h"

#include "core/Errors.h"
#include "core/Log.h"
#include "core/Setup.h"
#include "core/TimerSlack.h"
#include "core/Works.h"
#include "platform/Pcm.h"
#include "platform/Platform.h"
#include "platform/Shell.h"
#include "remote/Frames.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <opus/opus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>

namespace {

// Attempts are spaced 100 ms apart, so a device held elsewhere is retried for about ten seconds
// before th_leggi gives up.
constexpr int kOpenAttempts = 100;
constexpr int kWaitMs = 100;  // bound of each wait for captured frames

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Both the opening loop and the capture loop test this, so clearing either the setting or the
// running flag ends them at their next pass.
bool readOn(Works* w) { return flagOn(w->core.setup.EnableRead) && w->core.running.load(); }

PcmStream* handleOf(Works* w) { return static_cast<PcmStream*>(w->audio.captureHandle.load()); }

// The steady clock does not jump when the wall time is set, so differences between two stamps stay
// meaningful; a single value is no time of day.
int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool configure(Works* w, PcmStream& h, int channels)
{
    PcmConfig c;
    c.rate = static_cast<unsigned>(w->audio.sampleRate.load());
    c.channels = channels;
    unsigned rate = 0;
    std::string why;
    if (!h.configure(c, rate, why)) {
        logError("%s", why.c_str());
        return false;
    }
    // The encoder and the client take 48 kHz: another rate would change the pitch.
    if (rate != 48000) {
        logError("capture device offers %u Hz, not 48000: configuration refused", rate);
        return false;
    }
    w->audio.sampleRate = static_cast<int32_t>(rate);
    logInfo("capture hw_params set: %d Hz, %d channels", static_cast<int>(rate), channels);
    int err = h.prepare();
    if (err < 0) {
        logError("cannot prepare capture audio interface for use (%s)", w->platform->pcm->errorText(err).c_str());
        return false;
    }
    logInfo("capture audio interface prepared");
    return true;
}

}  // namespace

// A stereo 16-bit frame takes 4 bytes, so 5120 frames fill the 20480-byte buffer exactly and 5121
// (20484 bytes) are refused. The Opus sizes are those of 48 kHz: 120 is 2.5 ms, 2880 is 60 ms.
bool CaptureFrameUsable(Works* w, int frame, bool opus)
{
    const char* why = nullptr;
    if (frame <= 0 || frame * 4 > kCaptureBufBytes || frame * 4 > kMaxAudioBytes)
        why = "does not fit the capture buffer";
    else if (opus && frame != 120 && frame != 240 && frame != 480 && frame != 960 && frame != 1920 && frame != 2880)
        why = "is no Opus frame size";
    if (!why) {
        w->audio.captureFrameRefused = 0;
        return true;
    }
    // The exchange remembers the refused size and returns the one before it. With Opus on, 500
    // asked at every pass is logged once; 700 after it is logged again.
    if (w->audio.captureFrameRefused.exchange(frame) != frame)
        logError("capture frame of %d frames %s: the previous size stays", frame, why);
    return false;
}

// Expects pcm to hold two interleaved channels, whatever the codec delivers. Raw PCM of 240 frames
// gives 960 bytes; -1 also stands for raw audio larger than room and for an absent encoder.
int BuildAudioPayload(Works* w, const int16_t* pcm, int frame, uint8_t* out, int room)
{
    if (w->audio.captureBitrate.load() == 0) {
        int bytes = frame * 4;
        if (bytes > room) return -1;
        std::memcpy(out, pcm, static_cast<size_t>(bytes));
        return bytes;
    }
    // Held over both the null check and the encoding, so code taking the same lock cannot replace
    // the encoder between them.
    MutexLock g(w->remote.opusEncLock);
    if (!w->remote.opusEncoder) return -1;
    // A packet may not grow beyond the raw size of its frame, nor beyond the room given.
    int max = frame * 4 < room ? frame * 4 : room;
    int n = opus_encode(w->remote.opusEncoder, pcm, frame, out, max);
    if (n < 0) {
        errOut("encode failed: %s\n", opus_strerror(n));
        return -1;
    }
    return n;
}

void ExitAUDIOread(Works* w)
{
    errOut("th_leggi ERR\n");
    PcmStream* h = handleOf(w);
    if (h) {
        h->drop();
        h->drain();
    }
    AddErrore(w, ErrorCode::AudioRead);
    w->audio.captureHandle = nullptr;
    // The stream itself is closed by its owner, the capture thread, as it ends.
    w->remote.remoteFault = 1;
    w->core.setup.EnableRead = '0';
}

void* th_leggi(void* arg)
{
    Works* w = static_cast<Works*>(arg);
    UseShortTimerSlack();
    AudioState& a = w->audio;
    Pcm& pcm = *w->platform->pcm;
    a.leggiAlive = 1;
    char name[24];
    w->core.setup.AudioIn.copyTo(name);
    char chText[8];
    w->core.setup.InChannels.copyTo(chText);
    int channels = std::atoi(chText);
    // The payload is two interleaved channels: a mono codec is read as stereo by the
    // sound library where it can, anything else falls back to 2.
    if (channels != 1 && channels != 2) channels = 2;
    a.captureChannels = channels;
    a.status_th_leggi = 0;
    w->platform->shell->run("/usr/bin/myamixer");

    std::unique_ptr<PcmStream> stream;
    int err = 0;
    int attempts = 0;
    for (; attempts < kOpenAttempts && readOn(w); ++attempts) {
        stream = pcm.open(name, PcmDirection::Capture, err);
        if (stream) break;
        sleepMs(100);
    }
    if (!readOn(w) && stream) {
        stream.reset();
        a.leggiAlive = 0;
        return nullptr;
    }
    if (!stream) {
        logError("cannot open capture audio device '%s' (%s) after %d/10\"", name, pcm.errorText(err).c_str(),
                 attempts);
        ExitAUDIOread(w);
        a.leggiAlive = 0;
        return nullptr;
    }
    PcmStream& h = *stream;
    h.setBlocking(true);
    a.captureHandle = &h;
    logInfo("capture audio interface %s opened", name);
    a.status_th_leggi = 1;
    if (!configure(w, h, channels)) {
        ExitAUDIOread(w);
        a.leggiAlive = 0;
        return nullptr;
    }

    alignas(8) int16_t buf[kCaptureBufBytes / 2];
    alignas(8) int16_t stereo[kCaptureBufBytes / 2];
    uint8_t payload[kMaxAudioBytes];
    int frame = a.captureFrameUsed.load() > 0 ? a.captureFrameUsed.load() : 240;
    bool failed = false;
    int noDelayFd = -1;
    while (readOn(w)) {
        int asked = a.captureFrame.load();
        bool opus = a.captureBitrate.load() != 0;
        if (asked != frame && CaptureFrameUsable(w, asked, opus)) frame = asked;
        a.captureFrameUsed = frame;
        // A prepared capture stream only runs once started: the wait would see nothing.
        if (h.state() == PcmStream::State::Prepared) h.start();
        int r = h.wait(kWaitMs);
        if (r == 0) continue;
        long got = r < 0 ? r : h.read(buf, frame);
        if (got == -EAGAIN) continue;
        if (got < 0) {
            // An overrun is recoverable: restart the stream and go on.
            if (got == -EPIPE || got == -ESTRPIPE) {
                int rc = h.recover(static_cast<int>(got));
                if (rc >= 0) {
                    logError("capture overrun recovered (%s)", pcm.errorText(static_cast<int>(got)).c_str());
                    a.captureRecoveries.fetch_add(1);  // after the log line, which a watcher of the count may look for
                    continue;
                }
            }
            logError("error reading pcm handler (%s)", pcm.errorText(static_cast<int>(got)).c_str());
            failed = true;
            break;
        }
        if (got < frame) continue;  // a short read only happens around a recovery
        a.captureReadNs = nowNs();
        const int16_t* samples = buf;
        if (channels == 1) {
            for (int i = 0; i < frame; ++i) stereo[2 * i] = stereo[2 * i + 1] = buf[i];
            samples = stereo;
        }
        // Audio frames leave one per frame period: the client socket must not hold them
        // back waiting for acknowledgements (that would bunch them 40 ms apart).
        int fd = w->remote.clientFD.load();
        if (w->remote.clientActive.load() == 1 && fd > 0 && fd != noDelayFd) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            noDelayFd = fd;
        } else if (w->remote.clientActive.load() != 1) {
            noDelayFd = -1;
        }
        int n = BuildAudioPayload(w, samples, frame, payload, sizeof payload);
        if (n > 0) sendWebSockAudioFrame(w, payload, n);
        a.captureFrames.fetch_add(1);
    }
    if (failed) {
        ExitAUDIOread(w);
        a.leggiAlive = 0;
        return nullptr;
    }
    if ((err = h.drop()) < 0) {
        logError("cannot drop capture pcm handler (%s)", pcm.errorText(err).c_str());
        ExitAUDIOread(w);
        a.leggiAlive = 0;
        return nullptr;
    }
    logInfo("capture audio interface closed");
    a.captureHandle = nullptr;
    stream.reset();
    w->core.setup.EnableRead = '0';
    errOut("th_leggi END\n");
    a.leggiAlive = 0;
    return nullptr;
}

