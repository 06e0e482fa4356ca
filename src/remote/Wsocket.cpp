// The Wsocket thread: one client at a time over a small subset of RFC 6455. It is the
// only reader of the client socket; every write to the client goes through the frame
// writers under sendMutex. dispStat runs on this thread too.
#include "remote/Wsocket.h"
#include "remote/AudioPlayback.h"

#include "core/Log.h"
#include "core/Setup.h"
#include "core/TimerSlack.h"
#include "core/Works.h"
#include "platform/Platform.h"
#include "platform/Shell.h"
#include "remote/Codec.h"
#include "remote/Frames.h"
#include "remote/Passphrase.h"
#include "remote/PeerBackoff.h"
#include "remote/WsReader.h"
#include "radio/CAT.h"
#include "radio/Serial.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glib.h>
#include <mutex>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr int kChecklist = 7;
constexpr int kMaxInterrupted = 10;
constexpr int kRecvTimeoutUs = 900000;
constexpr int kSendTimeoutMs = 500;
// From accept to an accepted passphrase: a peer that trickles bytes, floods header
// lines or never sends the passphrase gives the only slot back after this.
constexpr int kLoginDeadlineMs = 5000;

using Clock = std::chrono::steady_clock;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Sleeps up to ms, returning early (false) once running drops.
bool sleepWhileRunning(Works* w, int ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (!w->core.running.load()) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        sleepMs(static_cast<int>(left < 50 ? (left > 0 ? left : 1) : 50));
    }
    return w->core.running.load() != 0;
}

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// fill() results besides data.
constexpr int kEnd = 0;
constexpr int kError = -1;
constexpr int kDeadline = -2;

// The buffered stream on the client socket. Every read obeys the socket's receive
// timeout and, until the passphrase is accepted, the login deadline.
struct Stream {
    int fd = -1;
    uint8_t buf[2048];
    std::size_t pos = 0, len = 0;
    bool hasDeadline = false;
    Clock::time_point deadline;

    // 1 data available, kEnd end of stream, kError (errno set), kDeadline.
    int fill()
    {
        if (pos < len) return 1;
        if (hasDeadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return kDeadline;
            if (left < kRecvTimeoutUs / 1000) {
                pollfd p{fd, POLLIN, 0};
                int r = ::poll(&p, 1, static_cast<int>(left));
                if (r == 0) return kDeadline;
                if (r < 0) return kError;
            }
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) return kError;
        if (n == 0) {
            errno = 0;
            return kEnd;
        }
        pos = 0;
        len = static_cast<std::size_t>(n);
        return 1;
    }
    // Reads until got reaches want: 1 done, else what fill() said (got keeps what
    // arrived, so an interrupted read can be resumed).
    int readExact(uint8_t* out, std::size_t want, std::size_t& got)
    {
        while (got < want) {
            int r = fill();
            if (r <= 0) return r;
            std::size_t take = std::min(want - got, len - pos);
            std::memcpy(out + got, buf + pos, take);
            pos += take;
            got += take;
        }
        return 1;
    }
};

bool writeAll(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// Closes the client socket. Writers that passed their clientActive check hold
// sendMutex while they write, so the descriptor is closed only under it; the
// shutdown first wakes a writer blocked on a full socket.
void closeClient(Works* w, int& fd)
{
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    MutexLock g(w->remote.sendMutex);
    if (::close(fd) != 0) logError("TCP close Error");
    if (w->remote.clientFD.load() == fd) w->remote.clientFD = -1;
    fd = -1;
}

void deadlineLine(const char* peer, const char* what)
{
    logError("remote client %s: %s within %d s of connecting, connection ended", peer, what,
             kLoginDeadlineMs / 1000);
}

enum class Outcome { Handshaken, Dropped, Stopped };

// Reads the upgrade request line by line (10 ms apart) and answers it.
Outcome handshake(Works* w, Stream& st, const char* peer)
{
    WsHandshake hs;
    int interrupted = 0;
    bool pause = true;
    while (hs.state() == WsHandshake::State::Reading) {
        if (pause) sleepMs(10);
        pause = false;
        if (!w->core.running.load()) return Outcome::Stopped;
        auto t0 = Clock::now();
        int r = st.fill();
        if (r == kEnd) {
            // The end of the stream drops the connection like a read error.
            std::printf("TCP read error 1b %d\n", errno);
            std::fflush(stdout);
            logInfo("TCP connection closed by the client during the handshake");
            return Outcome::Dropped;
        }
        if (r == kDeadline) {
            deadlineLine(peer, "upgrade request not complete");
            return Outcome::Dropped;
        }
        if (r < 0) {
            // The receive timeout included: a partial line at that point is a failure.
            int e = errno;
            logError("TCP read error %d", e);
            logError("time= %f mSec rc=%d errno=%d\n", msSince(t0), r, e);
            if (e == EINTR && ++interrupted <= kMaxInterrupted) {
                sleepMs(10);
                continue;
            }
            std::printf("TCP read error 1b %d\n", e);
            std::fflush(stdout);
            return Outcome::Dropped;
        }
        interrupted = 0;
        WsLineEvent ev;
        st.pos += hs.feed(st.buf + st.pos, st.len - st.pos, ev);
        if (!ev.lineDone) continue;
        pause = true;
        logInfo("Received %d bytes %s", static_cast<int>(ev.lineLen), WsLogText(hs.line(), hs.lineLen()).c_str());
        for (int i = 0; i < kChecklist; ++i) {
            if (ev.caught & (1u << i))
                logInfo("Caught %s go to status %d/%d\n", requestHeader[i], hs.counter(), kChecklist);
            else if (ev.repeated & (1u << i))
                logInfo("repeated %s not counted again", requestHeader[i]);
        }
        if (ev.keyCaught) logInfo("Caught key %s", WsLogText(hs.key(), std::strlen(hs.key())).c_str());
        if (ev.emptyLine) logInfo("status advanced %d", hs.counter());
    }
    if (hs.state() == WsHandshake::State::Failed) {
        logError("remote client %s: %s, connection ended", peer, hs.failure());
        return Outcome::Dropped;
    }
    std::string accept = WsAcceptValue(hs.key());
    const std::string lines[] = {
        "HTTP/1.1 101 Switching Protocols\r\n",
        "Upgrade: websocket\r\n",
        "Connection: Upgrade\r\n",
        "Sec-WebSocket-Accept: " + accept + "\r\n",
        "Sec-WebSocket-Protocol: chat\r\n\r\n",
    };
    std::string reply;
    for (const std::string& l : lines) {
        reply += l;
        std::string shown = l;
        while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
        logInfo("%s", shown.c_str());
    }
    if (!writeAll(st.fd, reply.data(), reply.size())) {
        logError("TCP write error %d on the handshake reply", errno);
        return Outcome::Dropped;
    }
    return Outcome::Handshaken;
}

void applyConfig(Works* w, const uint8_t* d)
{
    int32_t bitrate = static_cast<int32_t>(be32(d + 2));
    w->audio.captureBitrate = bitrate;
    // 0 selects raw PCM: the encoder is not used and keeps its rate.
    if (bitrate != 0) SetOpusBitrate(w, bitrate);
    w->audio.AudioCompress = static_cast<int32_t>(be32(d + 6));
    auto frames = [](const uint8_t* p) {
        return static_cast<int64_t>(static_cast<int32_t>(be32(p))) * 120 / 2500;
    };
    // Audio frames are 1 to 2880 sample frames (60 ms); others would break the audio buffers.
    int64_t cap = frames(d + 10);
    if (cap >= 1 && cap <= 2880)
        w->audio.captureFrame = static_cast<int32_t>(cap);
    else
        logError("CF capture frame of %d us refused", static_cast<int32_t>(be32(d + 10)));
    int64_t play = frames(d + 14);
    if (play >= 1 && play <= 2880)
        w->audio.playFrame = static_cast<int32_t>(play);
    else
        logError("CF playback frame of %d us refused", static_cast<int32_t>(be32(d + 14)));
    int32_t depth = static_cast<int32_t>(be32(d + 18));
    if (depth < 0) {
        logError("CF buffering depth %d refused", depth);
    } else {
        if (depth != w->audio.playDepth.load()) w->audio.playDepthChanged = 1;
        w->audio.playDepth = depth;
    }
}

constexpr int kFrameEnd = -1;
constexpr int kFrameDeadline = -2;

// Reads one frame into frame (cleared first): the header by its own length, then the
// rest. Returns its size, kFrameEnd when the connection is to end, kFrameDeadline when
// the login deadline passed.
int readFrame(Works* w, Stream& st, uint8_t* frame)
{
    std::memset(frame, 0, kWsFrameMax);
    std::size_t got = 0;
    int interrupted = 0;
    WsFrameScan scan = WsScanFrame(frame, 0);
    bool first = true;
    while (scan.status == WsFrameScan::Status::NeedMore) {
        if (!w->core.running.load()) return kFrameEnd;
        auto t0 = Clock::now();
        int r = st.readExact(frame, scan.need, got);
        if (r == kDeadline) return kFrameDeadline;
        if (r == 1) {
            interrupted = 0;
            scan = WsScanFrame(frame, got);
            first = false;
            continue;
        }
        int e = errno;
        if (first) {
            logInfo("TCP read Error 1a %d", e);
            logError("time= %f mSec rc=%d errno=%d\n", msSince(t0), r, e);
            if (r < 0 && e == EINTR) {
                logInfo("TCP read Error 1b %d", e);
                if (++interrupted > kMaxInterrupted) {
                    logInfo("TCP read Error 1b count exceeded %d", interrupted);
                    return kFrameEnd;
                }
                sleepMs(10);
                continue;
            }
            logInfo("TCP read Error 2a %d", e);
            return kFrameEnd;
        }
        if (r < 0 && e == EINTR && ++interrupted <= kMaxInterrupted) continue;
        logInfo(frame[1] == 126 ? "TCP read Error 4a %d" : "TCP read Error 3a %d", e);
        logError("TCP read Error 6a %d", e);
        return kFrameEnd;
    }
    if (scan.status == WsFrameScan::Status::Refused) {
        if (frame[1] == 126)
            logError("frame of %zu bytes does not fit the %zu-byte buffer, connection ended", scan.need,
                     kWsFrameMax);
        else
            logError("frame length byte 0x%x refused (%s), connection ended", frame[1], scan.refusal);
        return kFrameEnd;
    }
    return static_cast<int>(scan.need);
}

struct Session {
    bool authenticated = false;
    bool passphraseSeen = false;
    bool refused = false;
};

// Handles a short binary frame of an authenticated client; false ends the connection.
bool shortBinary(Works* w, const uint8_t* frame, int n)
{
    const uint8_t* type = frame + 2;
    const uint8_t* data = frame + 4;
    int dn = n - 2;
    auto is = [&](const char* t) { return dn >= 0 && type[0] == t[0] && type[1] == t[1]; };
    if (is("CA")) {
        if (dn >= 3 && std::memcmp(data, "XX;", 3) == 0) return true;
        if (w->radio.catFD.load() < 0) {
            logError("CA frame dropped: the transceiver's CAT port is not open");
            return true;
        }
        if (!WriteCatPort(w, data, dn)) {
            logError("TCP read Error 7a %d", errno);
            ExitCAT(w);
            return false;
        }
        return true;
    }
    if (is("ST")) {
        w->remote.remoteCmd.set(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(dn)));
        dispStat(w);
        return true;
    }
    if (is("HB")) {
        sendWebSockHebFrame(w, data, 8);
        return true;
    }
    if (is("CF")) {
        if (dn < 22) {
            logError("CF frame with %d data bytes ignored (22 needed)", dn);
            return true;
        }
        applyConfig(w, data);
        sendWebSockCfgFrame(w, data, 18);
        return true;
    }
    if (is("SC") || is("PA")) {
        bool pa = is("PA");
        if (pa) errOut("S BUFFER WEB SERVER : %s\n", reinterpret_cast<const char*>(frame));
        if (w->radio.serFD.load() < 0) {
            logError("%s frame dropped: the transceiver's data link is not open", pa ? "PA" : "SC");
            return true;
        }
        // The data link's own requests go through the same writer and lock.
        if (!writeSerialPort(w, data, dn)) {
            logError(pa ? "TCP read Error 8a %d" : "TCP read Error 7a %d", errno);
            return false;
        }
        return true;
    }
    logError("wrong message type: %x", frame[0]);
    return true;
}

// Handles one frame; false ends the connection.
bool handleFrame(Works* w, Session& s, uint8_t* frame, const char* peer)
{
    uint8_t b0 = frame[0], b1 = frame[1];
    if (b0 == 0x81 && b1 <= 125) {
        if (s.passphraseSeen) return true;  // pointer positions and the like: no effect
        s.passphraseSeen = true;
        char setting[decltype(w->remote.Passphrase)::capacity];
        w->remote.Passphrase.copyTo(setting, sizeof setting);
        bool ok = PassphraseFrameMatches(setting, std::strlen(setting), frame + 2, frame + 6, b1);
        OPENSSL_cleanse(setting, sizeof setting);
        OPENSSL_cleanse(frame + 2, 4u + b1);
        if (!ok) {
            s.refused = true;
            logError("passphrase refused from %s", peer);
            w->remote.clientFD = -1;
            return false;
        }
        logInfo("passphrase accepted from %s", peer);
        s.authenticated = true;
        w->remote.clientActive = 1;
        sleepMs(1);
        w->audio.playPrebuffer = -w->audio.playDepth.load();
        w->audio.playWrite = 0;
        w->audio.playRead = 0;
        logInfo("Receiving data");
        return true;
    }
    if (b0 == 0x81 && b1 == 126) return true;
    // An empty binary frame carries no type: it is ignored.
    if (b0 == 0x82 && (b1 == 0 || (b1 == 126 && frame[2] == 0 && frame[3] == 0))) return true;
    if (b0 == 0x82 && b1 <= 125) {
        if (!s.authenticated) return true;
        return shortBinary(w, frame, b1);
    }
    if (b0 == 0x82 && b1 == 126) {
        if (!s.authenticated) return true;
        if (frame[4] == 'S' && frame[5] == 'P') return true;
        // "SO": the operator's audio goes to the playback ring.
        if (frame[4] == 'S' && frame[5] == 'O') {
            StoreAudioFrame(w, frame + 6, ((frame[2] << 8) | frame[3]) - 2);
            return true;
        }
    }
    logError("wrong message type: %x", b0);
    return true;
}

// The port to listen on: the setting, or the simulator's override for this run.
int listenPortWanted(Works* w)
{
    if (w->platform && w->platform->tcpPortOverride >= 0) return w->platform->tcpPortOverride;
    return static_cast<uint16_t>(w->remote.TcpPort.load());
}

int openListener(Works* w)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        logError("Socket open error %d", errno);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // A simulated controller is reached only from this machine.
    addr.sin_addr.s_addr = htonl(w->platform && w->platform->simulated ? INADDR_LOOPBACK : INADDR_ANY);
    int wanted = listenPortWanted(w);
    addr.sin_port = htons(static_cast<uint16_t>(wanted));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Remote access is dead for the run: say so where the operator looks too.
        logErrorBoth("Binding error %d", errno);
        ::close(fd);
        return -1;
    }
    if (::listen(fd, 1) != 0) {
        logErrorBoth("Listening error %d", errno);
        ::close(fd);
        return -1;
    }
    socklen_t al = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &al);
    w->remote.wsListenPort = ntohs(addr.sin_port);
    logInfo("Listening on port %d", w->remote.wsListenPort.load());
    if (wanted == 0 && w->platform && w->platform->tcpPortOverride == 0) {
        // A port picked by the system is of use only when the one who asked learns it.
        std::printf("Listening on port %d\n", w->remote.wsListenPort.load());
        std::fflush(stdout);
    }
    return fd;
}

// Waits for a connection while running; the accepted socket, -1 on an accept
// failure (logged), -2 when running dropped.
int acceptClient(Works* w, int lfd, sockaddr_in& peer)
{
    for (;;) {
        if (!w->core.running.load()) return -2;
        pollfd p{lfd, POLLIN, 0};
        int r = ::poll(&p, 1, 200);
        if (r < 0 && errno != EINTR) {
            logError("Accept-ing error %d", errno);
            return -1;
        }
        if (r <= 0) continue;
        socklen_t len = sizeof peer;
        int fd = ::accept(lfd, reinterpret_cast<sockaddr*>(&peer), &len);
        if (fd >= 0) return fd;
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        logError("Accept-ing error %d", errno);
        return -1;
    }
}

}  // namespace

std::string WsAcceptValue(std::string_view key)
{
    std::string text(key);
    text += kGuid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    gchar* b64 = g_base64_encode(digest, sizeof digest);
    std::string out(b64);
    g_free(b64);
    return out;
}

void WsocketServe(Works* w, int startDelayMs)
{
    UseShortTimerSlack();  // each frame written pauses 10 us: that, not 60
    Setup& s = w->core.setup;
    logInfo("Wsocket on port %d mode %c", listenPortWanted(w), s.WebSocket.load());
    if (!sleepWhileRunning(w, startDelayMs)) return;
    int lfd = openListener(w);
    if (lfd < 0) return;

    int client = -1;
    PeerBackoff backoff;
    uint8_t frame[kWsFrameMax];
    for (;;) {
        w->remote.clientActive = 0;
        w->audio.playStarted = 0;
        closeClient(w, client);
        sockaddr_in peer{};
        client = acceptClient(w, lfd, peer);
        if (client == -2) {
            client = -1;
            break;
        }
        if (client < 0) break;
        auto acceptedAt = Clock::now();
        char peerText[INET_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText)) {
            logError("inet_ntoa error %d", errno);
            break;
        }
        uint32_t addr = ntohl(peer.sin_addr.s_addr);
        int leftMs = 0;
        long refusedSoFar = 0;
        if (backoff.refuseNow(addr, acceptedAt, &leftMs, &refusedSoFar)) {
            // Closed without a handshake; one line per delay, not one per connection.
            if (refusedSoFar == 1)
                logInfo("remote client %s refused at once for %d ms more (back-off)", peerText, leftMs);
            ::close(client);
            client = -1;
            continue;
        }
        if (long n = backoff.takeRefusedCount(addr); n > 0)
            logInfo("%ld connections from %s were refused during its back-off", n, peerText);
        timeval tv{0, kRecvTimeoutUs};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // A client that stops reading must not hold a writer (and sendMutex) for long.
        timeval stv{0, kSendTimeoutMs * 1000};
        ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &stv, sizeof stv);
        logInfo("Connected by %s", peerText);

        Stream st;
        st.fd = client;
        st.hasDeadline = true;
        st.deadline = acceptedAt + std::chrono::milliseconds(kLoginDeadlineMs);
        Outcome o = handshake(w, st, peerText);
        if (o == Outcome::Stopped) break;
        Session session;
        if (o == Outcome::Handshaken) {
            w->remote.clientFD = client;
            for (;;) {
                int n = readFrame(w, st, frame);
                if (n == kFrameDeadline) {
                    deadlineLine(peerText, "no passphrase");
                    break;
                }
                if (n < 0) break;
                if (!handleFrame(w, session, frame, peerText)) break;
                if (session.authenticated) st.hasDeadline = false;
            }
            logInfo("TCP exiting");
            w->remote.clientActive = 0;
            logInfo("TCP closed");
        }
        if (session.authenticated) {
            backoff.succeeded(addr);
        } else if (w->core.running.load()) {
            int ms = backoff.failed(addr, Clock::now());
            logInfo("next remote client from %s accepted in %d s", peerText, ms / 1000);
        }
        if (!w->core.running.load()) break;
    }
    w->remote.clientActive = 0;
    closeClient(w, client);
    ::close(lfd);
}

void* Wsocket(void* arg)
{
    WsocketServe(static_cast<Works*>(arg), 2000);
    return nullptr;
}

namespace {

bool startsWith(const char* s, const char* p) { return std::strncmp(s, p, std::strlen(p)) == 0; }

void spectrumVariant(Works* w, char enable1600)
{
    Setup& s = w->core.setup;
    s.spectrumOn = '1';
    s.Enable1600 = enable1600;
    if (w->remote.Divide.load() <= 1) w->remote.Divide = 2;
}

}  // namespace

void dispStat(Works* w)
{
    // Copied into a fixed buffer: this runs on the server thread, which must not allocate.
    char cmd[decltype(w->remote.remoteCmd)::capacity];
    w->remote.remoteCmd.copyTo(cmd);
    errOut("BUFFER Wsocket : %s\n", cmd);
    if (startsWith(cmd, "ZANTBANK") || startsWith(cmd, "ZANTPA1")) {
        errOut("ChangeBanco\n");
        callHook(w->remote.remoteHooks.changeBank, w);
        return;
    }
    if (startsWith(cmd, "ZANTTU2")) return;
    if (startsWith(cmd, "ZANTFT00")) {
        w->core.setup.spectrumOn = '0';
        return;
    }
    if (startsWith(cmd, "ZANTFT01")) {
        spectrumVariant(w, '0');
        return;
    }
    if (startsWith(cmd, "ZANTFT02")) {
        spectrumVariant(w, '1');
        return;
    }
    if (startsWith(cmd, "ZANTFD")) {
        // Divide is a divisor of the spectrum blocks and a two-character setting.
        const char* p = cmd + 6;
        char* end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (end == p || v < 1 || v > 99)
            logError("ZANTFD: divide value %.8s refused (1..99)", p);
        else
            w->remote.Divide = static_cast<int32_t>(v);
        return;
    }
    if (startsWith(cmd, "ZANTRB")) {
        // The panel controller is told first so that it powers the amplifier down cleanly.
        callHook(w->remote.remoteHooks.panelPost, w, uint8_t{0xC5}, "remote reboot");
        sleepMs(4000);
        w->platform->shell->run("reboot");
        return;
    }
}
