// The Wsocket thread: over a small subset of RFC 6455, on a plain and a TLS port, it
// serves the logins under way together (a small fixed number, at most two per peer
// address, each under the login deadline), then the one client whose passphrase was
// accepted. It is the only reader of the client stream; every write to the client goes
// through the frame writers under sendMutex. dispStat runs on this thread too.
#include "remote/Wsocket.h"
#include "remote/AudioPlayback.h"

#include "core/Log.h"
#include "core/Setup.h"
#include "core/TimerSlack.h"
#include "core/Works.h"
#include "platform/Net.h"
#include "platform/Paths.h"
#include "platform/Platform.h"
#include "platform/device/NetPosix.h"
#include "platform/Shell.h"
#include "remote/Codec.h"
#include "remote/Frames.h"
#include "remote/Passphrase.h"
#include "remote/PeerBackoff.h"
#include "remote/Tls.h"
#include "remote/WsReader.h"
#include "radio/CAT.h"
#include "radio/Serial.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glib.h>
#include <mutex>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>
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
// Logins served at once, and at most per peer address: more wait in the listen queue.
constexpr std::size_t kMaxPending = 64;
constexpr int kMaxPendingPerPeer = 2;
constexpr int kListenBacklog = 16;
constexpr int kIdleMs = kRecvTimeoutUs / 1000;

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

// A buffer over the client stream. fill waits at most timeoutMs (0: takes only what
// has arrived; kError with EAGAIN when nothing has).
struct Stream {
    ByteStream* s = nullptr;
    uint8_t buf[2048];
    std::size_t pos = 0, len = 0;

    // 1 data available, kEnd end of stream, kError (errno set).
    int fill(int timeoutMs)
    {
        if (pos < len) return 1;
        ssize_t n = s->read(buf, sizeof buf, timeoutMs);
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
    int readExact(uint8_t* out, std::size_t want, std::size_t& got, int timeoutMs)
    {
        while (got < want) {
            int r = fill(timeoutMs);
            if (r <= 0) return r;
            std::size_t take = std::min(want - got, len - pos);
            std::memcpy(out + got, buf + pos, take);
            pos += take;
            got += take;
        }
        return 1;
    }
};

// Ends the logged-in client's stream: the shutdown wakes a writer blocked on a full
// socket; the stream is taken from the writers under sendMutex before it is freed.
void closeClient(Works* w, std::unique_ptr<ByteStream>& stream)
{
    if (!stream) return;
    stream->shutdown();
    {
        MutexLock g(w->remote.sendMutex);
        w->remote.clientStream = nullptr;
        if (w->remote.clientFD.load() == stream->fd()) w->remote.clientFD = -1;
    }
    stream.reset();
}

// Lines caused by one connection's frames, by kind (their format): the first of a kind
// in each second is logged, the rest counted and said in one line. A flood of bad
// frames then costs a few lines a second, not one line a frame.
class LineLimit {
public:
    bool allow(const char* kind)
    {
        auto now = Clock::now();
        for (Kind& k : kinds_) {
            if (k.kind != kind) continue;
            if (now - k.since < std::chrono::seconds(1)) {
                ++k.more;
                return false;
            }
            say(k);
            k.since = now;
            return true;
        }
        if (kinds_.size() < 32) kinds_.push_back(Kind{kind, now, 0});
        return true;
    }
    void flush()
    {
        for (Kind& k : kinds_) say(k);
        kinds_.clear();
    }

private:
    struct Kind {
        const char* kind;
        Clock::time_point since;
        long more;
    };
    static void say(Kind& k)
    {
        if (k.more > 0) logInfo("... %ld more like this", k.more);
        k.more = 0;
    }
    std::vector<Kind> kinds_;
};

bool allowLine(LineLimit* lim, const char* kind) { return !lim || lim->allow(kind); }

// A line caused by a client's frame, rate-limited per connection (lim) and kind.
#define CLIENT_LINE(lim, logFn, ...)                         \
    do {                                                     \
        if (allowLine(lim, #__VA_ARGS__)) logFn(__VA_ARGS__); \
    } while (0)

void deadlineLine(const char* peer, const char* what)
{
    logError("remote client %s: %s within %d s of connecting, connection ended", peer, what,
             kLoginDeadlineMs / 1000);
}

// Every field is checked against what the audio code can use before anything is taken
// from it; a refused field is logged (and the rest of the frame still applied).
void applyConfig(Works* w, const uint8_t* d, LineLimit* lim)
{
    int32_t bitrate = static_cast<int32_t>(be32(d + 2));
    // 0 selects raw PCM: the encoder is not used and keeps its rate. Opus takes 500 to 512000 bit/s.
    if (bitrate == 0 || (bitrate >= 500 && bitrate <= 512000)) {
        w->audio.captureBitrate = bitrate;
        if (bitrate != 0) SetOpusBitrate(w, bitrate);
    } else {
        CLIENT_LINE(lim, logError, "CF bitrate %d refused (0 or 500..512000)", bitrate);
    }
    int32_t compress = static_cast<int32_t>(be32(d + 6));
    if (compress >= 0 && compress <= 512000)
        w->audio.AudioCompress = compress;
    else
        CLIENT_LINE(lim, logError, "CF compression %d refused (0..512000)", compress);
    auto frames = [](const uint8_t* p) {
        return static_cast<int64_t>(static_cast<int32_t>(be32(p))) * 120 / 2500;
    };
    // Audio frames are 1 to 2880 sample frames (60 ms); others would break the audio buffers.
    int64_t cap = frames(d + 10);
    if (cap >= 1 && cap <= 2880)
        w->audio.captureFrame = static_cast<int32_t>(cap);
    else
        CLIENT_LINE(lim, logError, "CF capture frame of %d us refused", static_cast<int32_t>(be32(d + 10)));
    int64_t play = frames(d + 14);
    if (play >= 1 && play <= 2880)
        w->audio.playFrame = static_cast<int32_t>(play);
    else
        CLIENT_LINE(lim, logError, "CF playback frame of %d us refused", static_cast<int32_t>(be32(d + 14)));
    // The depth counts ring slots: the ring keeps two slots beside the prebuffer (one the
    // reader is on, one the writer fills), so a deeper one would wrap over itself.
    int32_t depth = static_cast<int32_t>(be32(d + 18));
    if (depth < 0 || depth > kPlaySlots - 2) {
        CLIENT_LINE(lim, logError, "CF buffering depth %d refused (0..%d)", depth, kPlaySlots - 2);
    } else {
        if (depth != w->audio.playDepth.load()) w->audio.playDepthChanged = 1;
        w->audio.playDepth = depth;
    }
}

void logRefusedFrame(const uint8_t* frame, const WsFrameScan& scan)
{
    if (frame[1] == 126)
        logError("frame of %zu bytes does not fit the %zu-byte buffer, connection ended", scan.need, kWsFrameMax);
    else
        logError("frame length byte 0x%x refused (%s), connection ended", frame[1], scan.refusal);
}

constexpr int kFrameEnd = -1;

// Reads one frame into frame (cleared first): the header by its own length, then the
// rest. Returns its size, or kFrameEnd when the connection is to end.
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
        int r = st.readExact(frame, scan.need, got, kRecvTimeoutUs / 1000);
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
        logRefusedFrame(frame, scan);
        return kFrameEnd;
    }
    return static_cast<int>(scan.need);
}

struct Session {
    LineLimit* lines = nullptr;  // the connection's limit on the lines its frames cause
    bool authenticated = false;
    bool passphraseSeen = false;
    bool refused = false;
};

void dispStatLimited(Works* w, LineLimit* lim);

// Handles a short binary frame of an authenticated client; false ends the connection.
bool shortBinary(Works* w, Session& s, const uint8_t* frame, int n)
{
    const uint8_t* type = frame + 2;
    const uint8_t* data = frame + 4;
    int dn = n - 2;
    auto is = [&](const char* t) { return dn >= 0 && type[0] == t[0] && type[1] == t[1]; };
    if (is("CA")) {
        if (dn >= 3 && std::memcmp(data, "XX;", 3) == 0) return true;
        if (w->radio.catFD.load() < 0) {
            CLIENT_LINE(s.lines, logError, "CA frame dropped: the transceiver's CAT port is not open");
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
        dispStatLimited(w, s.lines);
        return true;
    }
    if (is("HB")) {
        sendWebSockHebFrame(w, data, 8);
        return true;
    }
    if (is("CF")) {
        if (dn < 22) {
            CLIENT_LINE(s.lines, logError, "CF frame with %d data bytes ignored (22 needed)", dn);
            return true;
        }
        applyConfig(w, data, s.lines);
        sendWebSockCfgFrame(w, data, 18);
        return true;
    }
    if (is("SC") || is("PA")) {
        bool pa = is("PA");
        if (pa) CLIENT_LINE(s.lines, errOut, "S BUFFER WEB SERVER : %s\n", EscapeBytes(frame, static_cast<std::size_t>(n) + 2).c_str());
        if (w->radio.serFD.load() < 0) {
            CLIENT_LINE(s.lines, logError, "%s frame dropped: the transceiver's data link is not open", pa ? "PA" : "SC");
            return true;
        }
        // The data link's own requests go through the same writer and lock.
        if (!writeSerialPort(w, data, dn)) {
            logError(pa ? "TCP read Error 8a %d" : "TCP read Error 7a %d", errno);
            return false;
        }
        return true;
    }
    CLIENT_LINE(s.lines, logError, "wrong message type: %x", frame[0]);
    return true;
}

// The first text frame against the setting; the copies are wiped.
bool passphraseMatches(Works* w, uint8_t* frame)
{
    uint8_t n = frame[1];
    char setting[decltype(w->remote.Passphrase)::capacity];
    w->remote.Passphrase.copyTo(setting, sizeof setting);
    bool ok = PassphraseFrameMatches(setting, std::strlen(setting), frame + 2, frame + 6, n);
    OPENSSL_cleanse(setting, sizeof setting);
    OPENSSL_cleanse(frame + 2, 4u + n);
    return ok;
}

// The client whose passphrase was accepted becomes the one the writers serve.
void beginSession(Works* w, ByteStream* stream, const char* peer)
{
    logInfo("passphrase accepted from %s", peer);
    {
        MutexLock g(w->remote.sendMutex);
        w->remote.clientStream = stream;
        w->remote.clientFD = stream->fd();
    }
    w->remote.clientActive = 1;
    sleepMs(1);
    w->audio.playPrebuffer = -w->audio.playDepth.load();
    w->audio.playWrite = 0;
    w->audio.playRead = 0;
    logInfo("Receiving data");
}

// Handles one frame of the logged-in client (or, unauthenticated, one before the
// passphrase); false ends the connection.
bool handleFrame(Works* w, Session& s, uint8_t* frame, const char* peer)
{
    (void)peer;
    uint8_t b0 = frame[0], b1 = frame[1];
    if (b0 == 0x81 && b1 <= 125) return true;  // after the passphrase: pointer positions and the like
    if (b0 == 0x81 && b1 == 126) return true;
    // An empty binary frame carries no type: it is ignored.
    if (b0 == 0x82 && (b1 == 0 || (b1 == 126 && frame[2] == 0 && frame[3] == 0))) return true;
    if (b0 == 0x82 && b1 <= 125) {
        if (!s.authenticated) return true;
        return shortBinary(w, s, frame, b1);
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
    CLIENT_LINE(s.lines, logError, "wrong message type: %x", b0);
    return true;
}

// The ports to listen on: the settings, or the simulator's overrides for this run.
int listenPortWanted(Works* w)
{
    if (w->platform && w->platform->tcpPortOverride >= 0) return w->platform->tcpPortOverride;
    return static_cast<uint16_t>(w->remote.TcpPort.load());
}

std::unique_ptr<Listener> openListener(Works* w, Net& net, int wanted, bool overridden, const char* what)
{
    int err = 0;
    const char* step = "";
    // A simulated controller is reached only from this machine.
    auto l = net.listen(wanted, w->platform && w->platform->simulated, kListenBacklog, &err, &step);
    if (!l) {
        // Remote access is dead for the run: say so where the operator looks too.
        if (std::strcmp(step, "Socket open") == 0)
            logError("Socket open error %d%s", err, what);
        else
            logErrorBoth("%s error %d%s", step, err, what);
        if (std::strcmp(step, "Binding") == 0)
            logErrorBoth("remote server: cannot listen on %sport %d: %s; remote operation is off for this run%s",
                         *what ? "TLS " : "", wanted, std::strerror(err),
                         err != EADDRINUSE ? "" : *what ? " (another program holds the port: stop it or set another TlsPort)"
                                                  : " (another program holds the port: stop it or set another TcpPort)");
        return nullptr;
    }
    if (wanted == 0 && overridden) {
        // A port picked by the system is of use only when the one who asked learns it.
        std::printf("Listening on %sport %d\n", *what ? "TLS " : "", l->port());
        std::fflush(stdout);
    }
    logInfo("Listening on %sport %d", *what ? "TLS " : "", l->port());
    return l;
}

// The unit's TLS key and certificate sit next to the passphrase's settings file.
SSL_CTX* tlsContext(Works* w)
{
    if (!w->platform || !w->platform->paths) return nullptr;
    std::string key = w->platform->paths->map("/opt/set/remote-key.pem");
    std::string cert = w->platform->paths->map("/opt/set/remote-cert.pem");
    std::string fp, error;
    bool made = false;
    SSL_CTX* ctx = TlsServerContext(key, cert, &fp, &made, &error);
    if (!error.empty()) logErrorBoth("remote TLS: %s", error.c_str());
    if (!ctx) return nullptr;
    if (made) logInfo("remote TLS: a new key and certificate were made for this unit");
    w->remote.tlsFingerprint.set(fp);
    logInfo("remote TLS certificate fingerprint SHA256 %s", fp.c_str());
    return ctx;
}

// A connection between accept and an accepted passphrase, served without blocking.
struct Pending {
    enum class Phase { Tls, Upgrade, Passphrase };
    std::unique_ptr<ByteStream> stream;
    TlsStream* tls = nullptr;  // the same stream, when it came on the TLS port
    short events = POLLIN;
    Phase phase = Phase::Upgrade;
    PeerAddress peer;
    Clock::time_point acceptedAt, lastData;
    bool gotBytes = false;     // anything at all arrived (a bare connect and close counts as nothing)
    WsHandshake hs;
    Stream st;
    uint8_t frame[kWsFrameMax];
    std::size_t got = 0;
    WsFrameScan scan;
    LineLimit lines;
};

enum class Step { Wait, Drop, LoggedIn };

// Bytes arrived on the connection (or not: a read that finds nothing is not data).
bool peekBytes(ByteStream& s)
{
    uint8_t c;
    return ::recv(s.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

Step upgradeStep(Pending& p)
{
    for (;;) {
        int r = p.st.fill(0);
        if (r == kError && errno == EAGAIN) return Step::Wait;
        if (r == kEnd) {
            // The end of the stream drops the connection like a read error.
            std::printf("TCP read error 1b %d\n", errno);
            std::fflush(stdout);
            logInfo("TCP connection closed by the client during the handshake");
            return Step::Drop;
        }
        if (r < 0) {
            int e = errno;
            logError("TCP read error %d", e);
            std::printf("TCP read error 1b %d\n", e);
            std::fflush(stdout);
            return Step::Drop;
        }
        p.gotBytes = true;
        p.lastData = Clock::now();
        WsLineEvent ev;
        p.st.pos += p.hs.feed(p.st.buf + p.st.pos, p.st.len - p.st.pos, ev);
        if (ev.lineDone) {
            logInfo("Received %d bytes %s", static_cast<int>(ev.lineLen),
                    WsLogText(p.hs.line(), p.hs.lineLen()).c_str());
            for (int i = 0; i < kChecklist; ++i) {
                if (ev.caught & (1u << i))
                    logInfo("Caught %s go to status %d/%d\n", requestHeader[i], p.hs.counter(), kChecklist);
                else if (ev.repeated & (1u << i))
                    logInfo("repeated %s not counted again", requestHeader[i]);
            }
            if (ev.keyCaught) logInfo("Caught key %s", WsLogText(p.hs.key(), std::strlen(p.hs.key())).c_str());
            if (ev.emptyLine) logInfo("status advanced %d", p.hs.counter());
        }
        if (p.hs.state() == WsHandshake::State::Failed) {
            logError("remote client %s: %s, connection ended", p.peer.text.c_str(), p.hs.failure());
            return Step::Drop;
        }
        if (p.hs.state() != WsHandshake::State::Complete) continue;
        std::string accept = WsAcceptValue(p.hs.key());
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
        if (!p.stream->write(reply.data(), reply.size(), kSendTimeoutMs)) {
            logError("TCP write error %d on the handshake reply", errno);
            return Step::Drop;
        }
        p.phase = Pending::Phase::Passphrase;
        std::memset(p.frame, 0, sizeof p.frame);
        p.got = 0;
        p.scan = WsScanFrame(p.frame, 0);
        return Step::Wait;  // the caller goes on with what is already buffered
    }
}

Step passphraseStep(Works* w, Pending& p)
{
    for (;;) {
        if (p.scan.status == WsFrameScan::Status::NeedMore) {
            int r = p.st.readExact(p.frame, p.scan.need, p.got, 0);
            if (r == kError && errno == EAGAIN) return Step::Wait;
            if (r != 1) {
                int e = errno;
                logInfo(p.got == 0 ? "TCP read Error 1a %d" : "TCP read Error 3a %d", e);
                logInfo("TCP read Error 2a %d", e);
                return Step::Drop;
            }
            p.lastData = Clock::now();
            p.scan = WsScanFrame(p.frame, p.got);
            continue;
        }
        if (p.scan.status == WsFrameScan::Status::Refused) {
            logRefusedFrame(p.frame, p.scan);
            return Step::Drop;
        }
        if (p.frame[0] == 0x81 && p.frame[1] <= 125) {
            if (passphraseMatches(w, p.frame)) return Step::LoggedIn;
            logError("passphrase refused from %s", p.peer.text.c_str());
            return Step::Drop;
        }
        Session none;
        none.lines = &p.lines;
        if (!handleFrame(w, none, p.frame, p.peer.text.c_str())) return Step::Drop;
        std::memset(p.frame, 0, sizeof p.frame);
        p.got = 0;
        p.scan = WsScanFrame(p.frame, 0);
    }
}

// Moves the connection on with what has arrived.
Step advance(Works* w, Pending& p)
{
    if (p.phase == Pending::Phase::Tls) {
        // Each flight of the handshake counts as data for the read time-out.
        if (peekBytes(*p.stream)) {
            p.gotBytes = true;
            p.lastData = Clock::now();
        }
        std::string error;
        int r = p.tls->handshakeStep(&p.events, &error);
        if (r < 0) {
            logError("remote client %s: %s, connection ended", p.peer.text.c_str(), WsLogText(error.data(), error.size(), 120).c_str());
            return Step::Drop;
        }
        if (r == 0) return Step::Wait;
        p.lastData = Clock::now();
        p.events = POLLIN;
        p.phase = Pending::Phase::Upgrade;
        logInfo("remote client %s: %s", p.peer.text.c_str(), p.tls->version().c_str());
    }
    if (p.phase == Pending::Phase::Upgrade) {
        Step s = upgradeStep(p);
        if (s != Step::Wait || p.phase == Pending::Phase::Upgrade) return s;
    }
    return passphraseStep(w, p);
}

class LoginTable {
public:
    explicit LoginTable(Works* w) : w_(w) {}

    bool full() const { return list_.size() >= kMaxPending; }
    bool empty() const { return list_.empty(); }

    // A new connection; false when it was closed at once.
    void add(std::unique_ptr<ByteStream> s, const PeerAddress& peer, SSL_CTX* tls)
    {
        auto now = Clock::now();
        int leftMs = 0;
        long refusedSoFar = 0;
        if (backoff_.refuseNow(peer.addr, now, &leftMs, &refusedSoFar)) {
            // Closed without a handshake; one line per delay, not one per connection.
            if (refusedSoFar == 1)
                logInfo("remote client %s refused at once for %d ms more (back-off)", peer.text.c_str(), leftMs);
            return;
        }
        if (long n = backoff_.takeRefusedCount(peer.addr); n > 0)
            logInfo("%ld connections from %s were refused during its back-off", n, peer.text.c_str());
        int same = 0;
        std::size_t idle = list_.size();
        for (std::size_t i = 0; i < list_.size(); ++i) {
            if (list_[i]->peer.addr != peer.addr) continue;
            ++same;
            if (!list_[i]->gotBytes && (idle == list_.size() || list_[i]->acceptedAt < list_[idle]->acceptedAt)) idle = i;
        }
        if (same >= kMaxPendingPerPeer) {
            // A connection that has sent nothing makes room; otherwise the new one waits its turn.
            if (idle == list_.size()) {
                if (++crowded_ == 1) logInfo("remote client %s: %d logins under way already, connection closed", peer.text.c_str(), same);
                return;
            }
            list_.erase(list_.begin() + static_cast<long>(idle));
        }
        if (crowded_ > 1) logInfo("%ld more connections were closed while their address had logins under way", crowded_ - 1);
        crowded_ = 0;
        auto p = std::make_unique<Pending>();
        p->peer = peer;
        p->acceptedAt = p->lastData = now;
        logInfo("Connected by %s%s", peer.text.c_str(), tls ? " (TLS)" : "");
        if (tls) {
            auto t = TlsStream::server(tls, std::move(s));
            if (!t) {
                logError("remote client %s: no TLS connection could be set up", peer.text.c_str());
                return;
            }
            p->tls = t.get();
            p->stream = std::move(t);
            p->phase = Pending::Phase::Tls;
        } else {
            p->stream = std::move(s);
        }
        p->st.s = p->stream.get();
        list_.push_back(std::move(p));
    }

    // Poll entries of the connections, after those already in fds.
    void pollEntries(std::vector<pollfd>& fds) const
    {
        for (const auto& p : list_) fds.push_back(pollfd{p->stream->fd(), p->events, 0});
    }
    // Milliseconds until the next deadline or idle limit (at most cap).
    int nextTimeout(int cap) const
    {
        auto now = Clock::now();
        long best = cap;
        for (const auto& p : list_) {
            auto t = std::min(p->acceptedAt + std::chrono::milliseconds(kLoginDeadlineMs),
                              p->lastData + std::chrono::milliseconds(kIdleMs));
            long ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
            best = std::min(best, std::max(ms, 0L));
        }
        return static_cast<int>(best);
    }

    // Serves the connections polled at fds[from...]; returns the one that logged in, if any.
    std::unique_ptr<Pending> serve(const std::vector<pollfd>& fds, std::size_t from)
    {
        std::unique_ptr<Pending> in;
        auto now = Clock::now();
        std::vector<std::unique_ptr<Pending>> keep;
        keep.reserve(list_.size());
        for (std::size_t i = 0; i < list_.size(); ++i) {
            std::unique_ptr<Pending>& p = list_[i];
            short re = from + i < fds.size() ? fds[from + i].revents : 0;
            Step s = Step::Wait;
            if (!in && (re != 0 || p->stream->buffered() || p->st.pos < p->st.len)) s = advance(w_, *p);
            if (s == Step::Wait && !in) {
                now = Clock::now();
                if (now >= p->acceptedAt + std::chrono::milliseconds(kLoginDeadlineMs)) {
                    deadlineLine(p->peer.text.c_str(), p->phase == Pending::Phase::Passphrase ? "no passphrase"
                                                       : p->phase == Pending::Phase::Tls ? "TLS handshake not complete"
                                                                                         : "upgrade request not complete");
                    s = Step::Drop;
                } else if (now >= p->lastData + std::chrono::milliseconds(kIdleMs)) {
                    // A peer silent for the read time-out is dropped as a read error.
                    if (p->phase == Pending::Phase::Passphrase) {
                        logInfo("TCP read Error 1a %d", EAGAIN);
                        logInfo("TCP read Error 2a %d", EAGAIN);
                    } else {
                        logError("TCP read error %d", EAGAIN);
                        logError("time= %f mSec rc=%d errno=%d\n", msSince(p->lastData), -1, EAGAIN);
                    }
                    s = Step::Drop;
                }
            }
            if (s == Step::LoggedIn) {
                in = std::move(p);
                continue;
            }
            if (s == Step::Drop) {
                dropped(*p);
                continue;
            }
            keep.push_back(std::move(p));
        }
        list_ = std::move(keep);
        return in;
    }

    // The others give way once a client is in (the session stays single).
    void closeAll(const char* who)
    {
        if (who && !list_.empty())
            logInfo("remote client %s logged in: %zu other logins under way closed", who, list_.size());
        list_.clear();
    }

    void loggedOut(const PeerAddress& peer) { backoff_.succeeded(peer.addr); }

private:
    // Wrong passphrases, malformed or late requests count against the address; a
    // connection that sent nothing at all does not.
    void dropped(Pending& p)
    {
        p.lines.flush();
        if (!p.gotBytes || !w_->core.running.load()) return;
        int ms = backoff_.failed(p.peer.addr, Clock::now());
        logInfo("next remote client from %s accepted in %d s", p.peer.text.c_str(), ms / 1000);
    }

    Works* w_;
    std::vector<std::unique_ptr<Pending>> list_;
    PeerBackoff backoff_;
    long crowded_ = 0;
};

// The logged-in client's frames until it goes or running drops.
void runSession(Works* w, Pending& p, uint8_t* frame)
{
    const char* peer = p.peer.text.c_str();
    Session session;
    session.authenticated = session.passphraseSeen = true;
    session.lines = &p.lines;
    Stream st = p.st;  // with what the client sent after its passphrase
    p.lines.flush();
    for (;;) {
        int n = readFrame(w, st, frame);
        if (n < 0) break;
        if (!handleFrame(w, session, frame, peer)) break;
    }
    p.lines.flush();
    logInfo("TCP exiting");
    w->remote.clientActive = 0;
    logInfo("TCP closed");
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

int RemoteTlsPortWanted(Works* w)
{
    if (w->platform && w->platform->tlsPortOverride >= 0) return w->platform->tlsPortOverride;
    int p = w->remote.TlsPort.load();
    return p > 0 ? p : -1;
}

void WsocketServe(Works* w, int startDelayMs)
{
    UseShortTimerSlack();  // each frame written pauses 10 us: that, not 60
    const Setup& s = w->core.setup;
    logInfo("Wsocket on port %d mode %c", listenPortWanted(w), s.WebSocket.load());
    if (!sleepWhileRunning(w, startDelayMs)) return;
    NetPosix systemNet;  // when the platform brings none (tests, tools)
    Net& net = w->platform && w->platform->net ? *w->platform->net : systemNet;
    std::unique_ptr<Listener> plain;
    bool overridden = w->platform && w->platform->tcpPortOverride == 0;
    // The plain port serves clients without TLS; it can be switched off when TLS is on.
    bool plainOn = flagOn(s.TcpPlain) || RemoteTlsPortWanted(w) < 0;
    if (plainOn) {
        plain = openListener(w, net, listenPortWanted(w), overridden, "");
        if (!plain) return;
        w->remote.wsListenPort = plain->port();
    }
    std::unique_ptr<Listener> secure;
    SSL_CTX* tls = nullptr;
    if (RemoteTlsPortWanted(w) >= 0) {
        tls = tlsContext(w);
        if (tls) {
            secure = openListener(w, net, RemoteTlsPortWanted(w), w->platform && w->platform->tlsPortOverride == 0,
                                  " (TLS)");
            if (secure) w->remote.tlsListenPort = secure->port();
        }
    }
    if (!plain && !secure) {
        TlsFreeContext(tls);
        return;
    }

    LoginTable logins(w);
    LineLimit limits;
    uint8_t frame[kWsFrameMax];
    std::vector<pollfd> fds;
    w->remote.clientActive = 0;
    w->audio.playStarted = 0;
    while (w->core.running.load()) {
        fds.clear();
        Listener* ls[2] = {plain.get(), secure.get()};
        for (Listener* l : ls)
            if (l) fds.push_back(pollfd{l->fd(), static_cast<short>(logins.full() ? 0 : POLLIN), 0});
        std::size_t first = fds.size();
        logins.pollEntries(fds);
        int r = ::poll(fds.data(), fds.size(), logins.nextTimeout(200));
        if (r < 0 && errno != EINTR) {
            logError("Accept-ing error %d", errno);
            break;
        }
        if (!w->core.running.load()) break;
        std::unique_ptr<Pending> in = logins.serve(fds, first);
        if (in) {
            logins.closeAll(in->peer.text.c_str());
            beginSession(w, in->stream.get(), in->peer.text.c_str());
            runSession(w, *in, frame);
            closeClient(w, in->stream);
            logins.loggedOut(in->peer);
            w->remote.clientActive = 0;
            w->audio.playStarted = 0;
            continue;
        }
        std::size_t k = 0;
        for (Listener* l : ls) {
            if (!l) continue;
            if (fds[k++].revents & POLLIN) {
                // Taken while there is room; the rest wait in the listen queue.
                while (!logins.full()) {
                    PeerAddress peer;
                    std::unique_ptr<ByteStream> c = l->accept(peer);
                    if (!c) {
                        if (errno == EMFILE || errno == ENFILE) {
                            // Out of descriptors: the queue waits rather than the loop spinning on it.
                            if (allowLine(&limits, "no descriptor")) logError("Accept-ing error %d", errno);
                            sleepMs(100);
                        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                            logError("Accept-ing error %d", errno);
                        }
                        break;
                    }
                    logins.add(std::move(c), peer, l == secure.get() ? tls : nullptr);
                }
            }
        }
    }
    w->remote.clientActive = 0;
    logins.closeAll(nullptr);
    TlsFreeContext(tls);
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

namespace {

void dispStatLimited(Works* w, LineLimit* lim)
{
    // Copied into a fixed buffer: this runs on the server thread, which must not allocate.
    char cmd[decltype(w->remote.remoteCmd)::capacity];
    w->remote.remoteCmd.copyTo(cmd);
    CLIENT_LINE(lim, errOut, "BUFFER Wsocket : %s\n", EscapeBytes(cmd, std::strlen(cmd)).c_str());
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
            CLIENT_LINE(lim, logError, "ZANTFD: divide value %s refused (1..99)", EscapeBytes(p, std::strlen(p), 8).c_str());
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

}  // namespace

void dispStat(Works* w) { dispStatLimited(w, nullptr); }
