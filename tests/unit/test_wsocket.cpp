// The remote server on a real loopback socket: accept value, handshake checklist,
// passphrase and back-off, client frames, remote commands and hostile frames.
#include "remote/Codec.h"
#include "remote/RemoteClient.h"
#include "remote/Wsocket.h"

#include "../support/World.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

const uint8_t kZeroKey[4] = {0, 0, 0, 0};
const uint8_t kOtherKey[4] = {0xA5, 0x11, 0x7E, 0xC3};

// Polls cond for up to timeoutMs.
template <class F>
bool eventually(F cond, int timeoutMs = 5000)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// A running server on an ephemeral loopback port with a known passphrase.
class Server : public ::testing::Test {
protected:
    World world;
    Works* w = world.w;
    std::thread thread;
    int port = 0;

    void SetUp() override
    {
        logCaptureStart();
        w->remote.TcpPort = 0;
        w->remote.Passphrase.set("Secret7");
        OpenOpusCodecs(w);
    }
    void start()
    {
        thread = std::thread([this] { WsocketServe(w, 0); });
        ASSERT_TRUE(eventually([this] { return w->remote.wsListenPort.load() != 0; }));
        port = w->remote.wsListenPort.load();
    }
    void TearDown() override
    {
        w->core.running = 0;
        if (thread.joinable()) thread.join();
        CloseOpusCodecs(w);
        logCaptureStop();
    }
    // A client that has passed the handshake and the passphrase.
    void openClient(RemoteClient& c, const uint8_t* key = kOtherKey, const std::string& source = "")
    {
        ASSERT_EQ(c.connectTo("127.0.0.1", port, 5000, source), 0) << c.error();
        ASSERT_EQ(c.upgrade("127.0.0.1", 5000), 0) << c.error();
        ASSERT_EQ(c.sendPassphrase("Secret7", key), 0);
        ASSERT_TRUE(eventually([this] { return w->remote.clientActive.load() == 1; }));
    }
    // Sends a heartbeat and waits for its echo: every frame sent before it was handled.
    bool roundTrip(RemoteClient& c)
    {
        if (c.sendHeartbeat() != 0) return false;
        Bytes p;
        auto end = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < end) {
            int r = c.readFrame(p, 200);
            if (r < 0) return false;
            if (r == 1 && p.size() >= 2 && p[0] == 'H' && p[1] == 'B') return true;
        }
        return false;
    }
    // True when the server ends the connection within a few seconds.
    static bool endedByServer(RemoteClient& c)
    {
        Bytes p;
        auto end = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < end)
            if (c.readFrame(p, 200) < 0) return true;
        return false;
    }
    static std::string rawRequest(const std::vector<std::string>& lines)
    {
        std::string s;
        for (const std::string& l : lines) s += l + "\r\n";
        return s + "\r\n";
    }
    // The reply text to a raw upgrade request ("" when none came before the close).
    static std::string replyTo(RemoteClient& c, const std::string& request)
    {
        c.sendRaw(request.data(), request.size());
        std::string reply;
        char buf[512];
        auto end = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < end && reply.find("\r\n\r\n") == std::string::npos) {
            pollfd p{c.fd(), POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
        }
        return reply;
    }
};

Bytes cfData(uint32_t bitrate, uint32_t compress, uint32_t capUs, uint32_t playUs, uint32_t depth)
{
    Bytes d(22, 0);
    d[0] = 0xAB;
    d[1] = 0xCD;
    uint32_t v[5] = {bitrate, compress, capUs, playUs, depth};
    for (int k = 0; k < 5; ++k)
        for (int b = 0; b < 4; ++b) d[2 + 4 * k + b] = static_cast<uint8_t>(v[k] >> (24 - 8 * b));
    return d;
}

}  // namespace

// The accept value is Base64 of SHA-1(key + GUID): the sample of RFC 6455, and a key
// whose digest holds a zero byte still yields all 20 bytes.
TEST(WsAccept, SampleKeyAndZeroByteDigest)
{
    EXPECT_EQ(WsAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

    std::string key;
    unsigned char digest[20];
    for (int i = 0; i < 100000; ++i) {
        key = "key" + std::to_string(i);
        std::string t = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        SHA1(reinterpret_cast<const unsigned char*>(t.data()), t.size(), digest);
        if (std::memchr(digest, 0, sizeof digest)) break;
    }
    ASSERT_NE(std::memchr(digest, 0, sizeof digest), nullptr);
    std::string accept = WsAcceptValue(key);
    EXPECT_EQ(accept.size(), 28u);
    gsize n = 0;
    guchar* raw = g_base64_decode(accept.c_str(), &n);
    ASSERT_EQ(n, 20u);
    EXPECT_EQ(std::memcmp(raw, digest, 20), 0);
    g_free(raw);
}

// The request completes only with all seven checklist lines and the empty line, in
// any order and among other headers; each entry counts once, so junk never completes
// it, and an over-long line ends it. Each case comes from its own loopback address
// (a failed one backs its address off).
TEST_F(Server, HandshakeChecklist)
{
    start();
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    struct Case {
        const char* legend;
        std::vector<std::string> lines;
        bool accepted;
        const char* log;
    } cases[] = {
        {"checklist in another order with extra headers",
         {"GET /remote HTTP/1.1", "User-Agent: test", "Upgrade: websocket", "Sec-WebSocket-Key: " + key,
          "Origin: http://x", "Connection: keep-alive, Upgrade", "Sec-WebSocket-Protocol: chat",
          "Host: 127.0.0.1", "Sec-WebSocket-Version: 13"},
         true, ""},
        {"Connection: Upgrade reaches only 7 of 8 counts",
         {"GET / HTTP/1.1", "Host: 127.0.0.1", "Sec-WebSocket-Version: 13", "Sec-WebSocket-Protocol: chat",
          "Sec-WebSocket-Key: " + key, "Connection: Upgrade", "Upgrade: websocket"},
         false, "TCP read error 11"},
        {"eight empty lines", {"", "", "", "", "", "", ""}, false, "TCP read error 11"},
        {"eight GET lines", {"GET ", "GET ", "GET ", "GET ", "GET ", "GET ", "GET "}, false, "TCP read error 11"},
        {"a line longer than the buffer, its rest shaped like the checklist",
         {"Host: " + std::string(1017, 'x') + "Sec-WebSocket-Key: " + key, "GET / HTTP/1.1",
          "Sec-WebSocket-Version: 13", "Sec-WebSocket-Protocol: chat", "Connection: keep-alive, Upgrade",
          "Upgrade: websocket"},
         false, "request line over 1023 characters"},
        {"the next client is served after a dropped one",
         {"GET / HTTP/1.1", "Host: h", "Sec-WebSocket-Version: 13", "Sec-WebSocket-Protocol: chat",
          "Sec-WebSocket-Key: " + key, "Connection: keep-alive, Upgrade", "Upgrade: websocket"},
         true, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        logCaptureStart();
        RemoteClient cl;
        ASSERT_EQ(cl.connectTo("127.0.0.1", port, 5000, "127.0.0." + std::to_string(20 + n++)), 0) << c.legend;
        std::string reply = replyTo(cl, rawRequest(c.lines));
        if (c.accepted) {
            EXPECT_EQ(reply,
                      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                      "Sec-WebSocket-Protocol: chat\r\n\r\n")
                << c.legend;
        } else {
            EXPECT_EQ(reply, "") << c.legend;
            EXPECT_TRUE(eventually([&] { return logCapturedContains(c.log); })) << c.legend;
        }
    }
}

// The passphrase is the first text frame, unmasked with its key; a refused one ends
// the connection and the refusal names the peer but never either text.
TEST_F(Server, PassphraseAcceptedWithAnyKeyAndRefusedWhenOneCharacterOff)
{
    start();
    {
        RemoteClient c;
        openClient(c, kZeroKey);
        EXPECT_TRUE(roundTrip(c));
    }
    ASSERT_TRUE(eventually([this] { return w->remote.clientActive.load() == 0; }));
    {
        RemoteClient c;
        openClient(c, kOtherKey);
        EXPECT_TRUE(roundTrip(c));
    }
    ASSERT_TRUE(eventually([this] { return w->remote.clientActive.load() == 0; }));
    {
        // A client that sends the passphrase with its terminating zero byte.
        RemoteClient c;
        ASSERT_EQ(c.connectTo("127.0.0.1", port, 5000), 0);
        ASSERT_EQ(c.upgrade("127.0.0.1", 5000), 0);
        ASSERT_EQ(c.sendPassphrase(std::string("Secret7\0", 8), kOtherKey), 0);
        ASSERT_TRUE(eventually([this] { return w->remote.clientActive.load() == 1; }));
        EXPECT_TRUE(roundTrip(c));
    }
    ASSERT_TRUE(eventually([this] { return w->remote.clientActive.load() == 0; }));
    RemoteClient c;
    ASSERT_EQ(c.connectTo("127.0.0.1", port, 5000), 0);
    ASSERT_EQ(c.upgrade("127.0.0.1", 5000), 0);
    ASSERT_EQ(c.sendPassphrase("Secret8", kOtherKey), 0);
    EXPECT_TRUE(endedByServer(c));
    EXPECT_EQ(w->remote.clientActive.load(), 0);
    EXPECT_TRUE(logCapturedContains("passphrase refused from 127.0.0.1"));
    {
        // The whole payload is compared: a zero byte then anything is refused.
        RemoteClient j;
        ASSERT_EQ(j.connectTo("127.0.0.1", port, 5000, "127.0.0.60"), 0);
        ASSERT_EQ(j.upgrade("127.0.0.1", 5000), 0);
        ASSERT_EQ(j.sendPassphrase(std::string("Secret7\0junk", 12), kOtherKey), 0);
        EXPECT_TRUE(endedByServer(j));
        EXPECT_TRUE(eventually([] { return logCapturedContains("passphrase refused from 127.0.0.60"); }));
    }
    for (const std::string& line : logCaptured()) EXPECT_EQ(line.find("Secret"), std::string::npos) << line;
}

// An empty setting authenticates nobody, not even an empty payload.
TEST_F(Server, EmptySettingNeverAccepted)
{
    w->remote.Passphrase.set("");
    start();
    RemoteClient c;
    ASSERT_EQ(c.connectTo("127.0.0.1", port, 5000), 0);
    ASSERT_EQ(c.upgrade("127.0.0.1", 5000), 0);
    ASSERT_EQ(c.sendPassphrase("", kZeroKey), 0);
    EXPECT_TRUE(endedByServer(c));
    EXPECT_EQ(w->remote.clientActive.load(), 0);
    EXPECT_TRUE(logCapturedContains("passphrase refused"));
}

// A refused address is refused at once (closed without a handshake) until its delay
// has passed, 1 s then 2 s; another address is served meanwhile; a good login from the
// address clears its back-off.
TEST_F(Server, BackOffPerPeerAddress)
{
    start();
    auto refuseFrom = [&](const std::string& source) {
        RemoteClient c;
        ASSERT_EQ(c.connectTo("127.0.0.1", port, 5000, source), 0);
        ASSERT_EQ(c.upgrade("127.0.0.1", 5000), 0) << c.error();
        ASSERT_EQ(c.sendPassphrase("wrong", kOtherKey), 0);
        EXPECT_TRUE(endedByServer(c));
    };
    auto closedAtOnce = [&](const std::string& source) {
        RemoteClient c;
        if (c.connectTo("127.0.0.1", port, 5000, source) != 0) return false;
        auto t0 = Clock::now();
        bool refused = c.upgrade("127.0.0.1", 5000) != 0;
        return refused && Clock::now() - t0 < std::chrono::milliseconds(500);
    };
    refuseFrom("127.0.0.2");
    ASSERT_TRUE(eventually([] { return logCapturedContains("next remote client from 127.0.0.2 accepted in 1 s"); }));
    auto refusedAt = Clock::now();
    EXPECT_TRUE(closedAtOnce("127.0.0.2"));
    EXPECT_TRUE(closedAtOnce("127.0.0.2"));
    EXPECT_TRUE(logCapturedContains("remote client 127.0.0.2 refused at once"));
    {
        // Another address is served while 127.0.0.2 waits.
        RemoteClient c;
        openClient(c, kOtherKey, "127.0.0.3");
        EXPECT_TRUE(roundTrip(c));
        EXPECT_LT(Clock::now() - refusedAt, std::chrono::milliseconds(900));
    }
    std::this_thread::sleep_until(refusedAt + std::chrono::milliseconds(1100));
    refuseFrom("127.0.0.2");
    ASSERT_TRUE(eventually([] { return logCapturedContains("next remote client from 127.0.0.2 accepted in 2 s"); }));
    EXPECT_TRUE(logCapturedContains("2 connections from 127.0.0.2 were refused during its back-off"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    {
        RemoteClient c;
        openClient(c, kOtherKey, "127.0.0.2");
        EXPECT_TRUE(roundTrip(c));
    }
    ASSERT_TRUE(eventually([this] { return w->remote.clientActive.load() == 0; }));
    logCaptureStart();
    refuseFrom("127.0.0.2");
    EXPECT_TRUE(eventually([] { return logCapturedContains("next remote client from 127.0.0.2 accepted in 1 s"); }));
}

// The upgrade request and the passphrase share one deadline from accept: a peer that
// trickles its request, or sends heartbeats and never the passphrase, is dropped with
// one line; a partial line at the read time-out ends the connection; a header flood
// ends at the line cap. The slot is then free for the next client.
TEST_F(Server, LoginDeadlineAndFloods)
{
    start();
    std::string req = rawRequest({"GET / HTTP/1.1", "Host: h", "Sec-WebSocket-Version: 13",
                                  "Sec-WebSocket-Protocol: chat", "Sec-WebSocket-Key: abc",
                                  "Connection: keep-alive, Upgrade", "Upgrade: websocket"});
    {
        // Two bytes every 400 ms never meet the read time-out, only the deadline.
        RemoteClient c;
        ASSERT_EQ(c.connectTo("127.0.0.1", port, 5000, "127.0.0.30"), 0);
        auto t0 = Clock::now();
        bool closed = false;
        for (std::size_t i = 0; i < req.size() && !closed; i += 2) {
            if (c.sendRaw(req.data() + i, std::min<std::size_t>(2, req.size() - i)) != 0) closed = true;
            pollfd p{c.fd(), POLLIN, 0};
            if (::poll(&p, 1, 400) == 1) closed = true;
        }
        EXPECT_TRUE(closed);
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(6500));
        EXPECT_TRUE(eventually([] { return logCapturedContains("upgrade request not complete within 5 s"); }));
    }
    {
        RemoteClient c;
        ASSERT_EQ(c.connectTo("127.0.0.1", port, 5000, "127.0.0.31"), 0);
        ASSERT_EQ(c.upgrade("127.0.0.1", 5000), 0);
        auto t0 = Clock::now();
        bool closed = false;
        while (!closed && Clock::now() - t0 < std::chrono::seconds(8)) {
            if (c.sendHeartbeat() != 0) break;
            Bytes p;
            closed = c.readFrame(p, 300) < 0;
        }
        EXPECT_TRUE(closed);
        EXPECT_TRUE(eventually([] { return logCapturedContains("no passphrase within 5 s"); }));
    }
    {
        RemoteClient c;
        ASSERT_EQ(c.connectTo("127.0.0.1", port, 5000, "127.0.0.32"), 0);
        ASSERT_EQ(c.sendRaw("GET / HT", 8), 0);
        EXPECT_TRUE(endedByServer(c));
        EXPECT_TRUE(eventually([] { return logCapturedContains("TCP read error 11"); }));
    }
    {
        RemoteClient c;
        ASSERT_EQ(c.connectTo("127.0.0.1", port, 5000, "127.0.0.33"), 0);
        std::string flood;
        for (int i = 0; i < 20000; ++i) flood += "X: y\r\n";
        c.sendRaw(flood.data(), flood.size());
        ::shutdown(c.fd(), SHUT_WR);
        EXPECT_TRUE(endedByServer(c));
        EXPECT_TRUE(eventually([] { return logCapturedContains("upgrade request over 48 lines"); }));
    }
    RemoteClient c;
    auto t0 = Clock::now();
    openClient(c);
    EXPECT_TRUE(roundTrip(c));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
}

// Logins are served together: peers with half a request sent do not keep another
// address waiting; an address has at most two logins under way (a third waits its turn
// unless one of the two has sent nothing, which then gives way); connections closed
// before sending anything never put the address into back-off.
TEST_F(Server, LoginsServedTogetherTwoPerAddress)
{
    start();
    std::vector<std::unique_ptr<RemoteClient>> holders;
    for (int i = 0; i < 10; ++i) {
        auto c = std::make_unique<RemoteClient>();
        ASSERT_EQ(c->connectTo("127.0.0.1", port, 5000, "127.0.0." + std::to_string(80 + i)), 0);
        ASSERT_EQ(c->sendRaw("GET / HTTP/1.1\r\nHo", 19), 0);
        holders.push_back(std::move(c));
    }
    {
        RemoteClient c;
        openClient(c, kOtherKey, "127.0.0.79");
        EXPECT_TRUE(roundTrip(c));
    }
    holders.clear();
    ASSERT_TRUE(eventually([this] { return w->remote.clientActive.load() == 0; }));

    RemoteClient a, b, third;
    for (RemoteClient* c : {&a, &b}) {
        ASSERT_EQ(c->connectTo("127.0.0.1", port, 5000, "127.0.0.70"), 0);
        ASSERT_EQ(c->sendRaw("GET / HTTP/1.1\r\n", 16), 0);
    }
    ASSERT_TRUE(eventually([] { return logCapturedContains("Received 16 bytes GET / HTTP/1.1"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(third.connectTo("127.0.0.1", port, 5000, "127.0.0.70"), 0);
    EXPECT_TRUE(endedByServer(third));
    EXPECT_TRUE(eventually([] { return logCapturedContains("remote client 127.0.0.70: 2 logins under way already"); }));

    RemoteClient s1, s2;
    ASSERT_EQ(s1.connectTo("127.0.0.1", port, 5000, "127.0.0.71"), 0);
    ASSERT_EQ(s2.connectTo("127.0.0.1", port, 5000, "127.0.0.71"), 0);
    {
        RemoteClient c;
        openClient(c, kOtherKey, "127.0.0.71");
        EXPECT_TRUE(roundTrip(c));
    }
    ASSERT_TRUE(eventually([this] { return w->remote.clientActive.load() == 0; }));

    for (int i = 0; i < 20; ++i) {
        RemoteClient c;
        ASSERT_EQ(c.connectTo("127.0.0.1", port, 5000, "127.0.0.72"), 0);
    }
    RemoteClient c;
    openClient(c, kOtherKey, "127.0.0.72");
    EXPECT_TRUE(roundTrip(c));
    EXPECT_FALSE(logCapturedContains("next remote client from 127.0.0.72"));
    EXPECT_FALSE(logCapturedContains("next remote client from 127.0.0.71"));
}

// 60 000 bad frames from a logged-in client leave a bounded number of syslog lines,
// each of printable ASCII only (the client's bytes escaped), and the counts of what was
// left out.
TEST_F(Server, BadFrameFloodLogsBoundedEscapedLines)
{
    start();
    RemoteClient c;
    openClient(c);
    logCaptureStart();
    std::string evil = "ZANTFD\x1b[31m\n\rEVIL";
    std::string burst;
    for (int i = 0; i < 30000; ++i) {
        burst += std::string{'\x82', 4, 'Z', 'Z', 1, 2};
        burst += std::string{'\x82', static_cast<char>(2 + evil.size()), 'S', 'T'} + evil;
    }
    ASSERT_EQ(c.sendRaw(burst.data(), burst.size()), 0);
    ASSERT_TRUE(roundTrip(c));
    std::vector<std::string> lines = logCaptured();
    EXPECT_LT(lines.size(), 1000u);
    EXPECT_TRUE(logCapturedContains("wrong message type: 82"));
    EXPECT_TRUE(logCapturedContains("ZANTFD: divide value \\x1b[31m\\x0a\\x0dE... refused"));
    c.close();
    ASSERT_TRUE(eventually([this] { return w->remote.clientActive.load() == 0; }));
    EXPECT_TRUE(eventually([] { return logCapturedContains(" more like this"); }));
    for (const std::string& line : logCaptured())
        for (char ch : line) EXPECT_TRUE((ch >= 0x20 && ch <= 0x7E) || ch == '\n') << "control byte in: " << line;
}

// A passphrase frame sent before the 101 reply, in a request that never completes, is
// not logged: neither the passphrase (masked or not) nor control bytes reach syslog.
TEST_F(Server, RequestLinesLoggedAsTextOnly)
{
    start();
    RemoteClient c;
    ASSERT_EQ(c.connectTo("127.0.0.1", port, 5000, "127.0.0.40"), 0);
    std::string text = "GET / HTTP/1.1\r\nHost: h\x1b[2J\r\n" + std::string(300, 'z') + "\r\n";
    const uint8_t key[4] = {0x20, 0x21, 0x22, 0x23};
    std::string frame = {'\x81', 7, 0x20, 0x21, 0x22, 0x23};
    const char* pass = "Secret7";
    for (int i = 0; i < 7; ++i) frame += static_cast<char>(pass[i] ^ key[i % 4]);
    text += frame + "\n";
    ASSERT_EQ(c.sendRaw(text.data(), text.size()), 0);
    EXPECT_TRUE(endedByServer(c));
    ASSERT_TRUE(eventually([] { return logCapturedContains("TCP read error 11"); }));
    EXPECT_TRUE(logCapturedContains("Received 16 bytes GET / HTTP/1.1"));
    EXPECT_TRUE(logCapturedContains("Received 302 bytes " + std::string(80, 'z') + "..."));
    EXPECT_TRUE(logCapturedContains("bytes, not text>"));
    std::string masked = frame.substr(6);
    for (const std::string& line : logCaptured()) {
        EXPECT_EQ(line.find("Secret"), std::string::npos) << line;
        EXPECT_EQ(line.find(masked), std::string::npos) << line;
        // (some of the system's own texts end with a line feed)
        for (char ch : line) EXPECT_TRUE((ch >= 0x20 && ch <= 0x7E) || ch == '\n') << "control byte in: " << line;
    }
}

// Frames of two or three bytes are read by their own length: an empty binary frame
// is ignored and the frames after it are read as they were sent.
TEST_F(Server, ShortFramesKeepTheStreamInStep)
{
    start();
    RemoteClient c;
    openClient(c);
    const uint8_t frames[] = {0x82, 0x00, 0x82, 0x01, 'H', 0x82, 0x00};
    ASSERT_EQ(c.sendRaw(frames, sizeof frames), 0);
    const uint8_t mine[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    ASSERT_EQ(c.sendBinary("HB", mine, 8), 0);
    Bytes p;
    ASSERT_EQ(c.readFrame(p, 5000), 1);
    ASSERT_EQ(p.size(), 18u);
    EXPECT_EQ(Bytes(p.begin() + 10, p.end()), Bytes(mine, mine + 8));
    EXPECT_TRUE(roundTrip(c));
}

// "HB" carries the controller's clock and the client's 8 bytes back.
TEST_F(Server, HeartbeatEcho)
{
    start();
    RemoteClient c;
    openClient(c);
    const uint8_t mine[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(c.sendBinary("HB", mine, 8), 0);
    Bytes p;
    ASSERT_EQ(c.readFrame(p, 5000), 1);
    ASSERT_EQ(p.size(), 18u);
    EXPECT_EQ(p[0], 'H');
    EXPECT_EQ(p[1], 'B');
    uint32_t sec = (uint32_t(p[2]) << 24) | (uint32_t(p[3]) << 16) | (uint32_t(p[4]) << 8) | p[5];
    uint32_t usec = (uint32_t(p[6]) << 24) | (uint32_t(p[7]) << 16) | (uint32_t(p[8]) << 8) | p[9];
    EXPECT_LE(std::llabs(static_cast<long long>(sec) - static_cast<long long>(std::time(nullptr))), 2);
    EXPECT_LT(usec, 1000000u);
    EXPECT_EQ(Bytes(p.begin() + 10, p.end()), Bytes(mine, mine + 8));
}

// "CF" sets the bitrate, compression, frame sizes and depth, and echoes 18 bytes.
TEST_F(Server, AudioConfiguration)
{
    start();
    w->audio.playDepth = 10;
    w->audio.playDepthChanged = 0;
    RemoteClient c;
    openClient(c);
    Bytes d = cfData(24000, 1, 20000, 2500, 12);
    ASSERT_EQ(c.sendBinary("CF", d.data(), d.size()), 0);
    Bytes p;
    ASSERT_EQ(c.readFrame(p, 5000), 1);
    ASSERT_EQ(p.size(), 20u);  // the 22-byte frame: header, "CF", 18 echoed bytes
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 2), (Bytes{'C', 'F'}));
    EXPECT_EQ(Bytes(p.begin() + 2, p.end()), Bytes(d.begin(), d.begin() + 18));
    EXPECT_EQ(w->audio.captureFrame.load(), 960);
    EXPECT_EQ(w->audio.playFrame.load(), 120);
    EXPECT_EQ(w->audio.captureBitrate.load(), 24000);
    EXPECT_EQ(GetOpusBitrate(w), 24000);
    EXPECT_EQ(w->audio.AudioCompress.load(), 1);
    EXPECT_EQ(w->audio.playDepth.load(), 12);
    EXPECT_EQ(w->audio.playDepthChanged.load(), 1);

    // A refused bitrate keeps the encoder's rate; frame sizes that no audio buffer
    // holds are refused; the rest still applies.
    Bytes bad = cfData(static_cast<uint32_t>(-5), 0, 0, 5000, 12);
    ASSERT_EQ(c.sendBinary("CF", bad.data(), bad.size()), 0);
    ASSERT_EQ(c.readFrame(p, 5000), 1);
    EXPECT_EQ(GetOpusBitrate(w), 24000);
    EXPECT_EQ(w->audio.captureBitrate.load(), 24000);
    EXPECT_TRUE(logCapturedContains("CF bitrate -5 refused"));
    EXPECT_EQ(w->audio.captureFrame.load(), 960);
    EXPECT_EQ(w->audio.playFrame.load(), 240);
    EXPECT_EQ(w->audio.AudioCompress.load(), 0);

    // Every field bounded: the depth to what the ring holds beside its reader's and
    // writer's slots.
    struct Case {
        uint32_t compress, depth;
        int32_t compressAfter, depthAfter;
        const char* log;
    } cases[] = {
        {1, 0x7fffffffu, 1, 12, "CF buffering depth 2147483647 refused (0..198)"},
        {1, 199, 1, 12, nullptr},  // (the line of a kind is logged once a second)
        {1, 198, 1, 198, nullptr},
        {0xffffffffu, 0, 1, 0, "CF compression -1 refused"},
        {0x80000000u, 3, 1, 3, nullptr},
    };
    for (const Case& k : cases) {
        Bytes f = cfData(24000, k.compress, 20000, 2500, k.depth);
        ASSERT_EQ(c.sendBinary("CF", f.data(), f.size()), 0);
        ASSERT_EQ(c.readFrame(p, 5000), 1);
        EXPECT_EQ(w->audio.AudioCompress.load(), k.compressAfter) << k.depth;
        EXPECT_EQ(w->audio.playDepth.load(), k.depthAfter) << k.depth;
        if (k.log) {
            EXPECT_TRUE(logCapturedContains(k.log)) << k.log;
        }
    }
}

// "CA" goes to the CAT port unless it is "XX;"; frames before the passphrase have no effect.
TEST_F(Server, CatForwardingAndFramesBeforeThePassphrase)
{
    int pipefd[2];
    ASSERT_EQ(::pipe2(pipefd, O_NONBLOCK), 0);
    w->radio.catFD = pipefd[1];
    start();
    RemoteClient c;
    ASSERT_EQ(c.connectTo("127.0.0.1", port, 5000), 0);
    ASSERT_EQ(c.upgrade("127.0.0.1", 5000), 0);
    ASSERT_EQ(c.sendBinary("ST", "ZANTFD12", 8), 0);
    ASSERT_EQ(c.sendBinary("CA", "FA1;", 4), 0);
    ASSERT_EQ(c.sendPassphrase("Secret7", kOtherKey), 0);
    ASSERT_EQ(c.sendBinary("CA", "XX;", 3), 0);
    ASSERT_EQ(c.sendBinary("CA", "FA00014074000;", 14), 0);
    ASSERT_TRUE(roundTrip(c));
    EXPECT_EQ(w->remote.Divide.load(), 4);
    char buf[64] = {};
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "FA00014074000;");
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    w->radio.catFD = -1;
}

// Remote commands change the spectrum settings as listed.
TEST_F(Server, RemoteCommands)
{
    start();
    RemoteClient c;
    openClient(c);
    struct Case {
        const char* legend;
        int divideBefore;
        const char* cmd;
        int divideAfter;
        char spectrumOn, enable1600;
    } cases[] = {
        {"ZANTFD sets Divide", 4, "ZANTFD12", 12, '1', '1'},
        {"ZANTFT01 lifts a Divide of 1 to 2", 1, "ZANTFT01", 2, '1', '0'},
        {"ZANTFT01 leaves a Divide of 8", 8, "ZANTFT01", 8, '1', '0'},
        {"ZANTFT02 selects the other variant", 0, "ZANTFT02", 2, '1', '1'},
        {"ZANTFT00 stops the spectrum", 8, "ZANTFT00", 8, '0', '1'},
        {"ZANTFD0 is refused (a zero divisor)", 8, "ZANTFD0", 8, '0', '1'},
        {"an unlisted command does nothing", 8, "ZANTAN", 8, '0', '1'},
    };
    for (const Case& k : cases) {
        w->remote.Divide = k.divideBefore;
        ASSERT_EQ(c.sendBinary("ST", k.cmd, std::strlen(k.cmd)), 0);
        ASSERT_TRUE(roundTrip(c)) << k.legend;
        EXPECT_EQ(w->remote.Divide.load(), k.divideAfter) << k.legend;
        EXPECT_EQ(w->core.setup.spectrumOn.load(), k.spectrumOn) << k.legend;
        EXPECT_EQ(w->core.setup.Enable1600.load(), k.enable1600) << k.legend;
        EXPECT_EQ(w->remote.remoteCmd.get(), k.cmd) << k.legend;
    }
}

// An unlisted frame is logged and the connection goes on; frames the reader cannot
// hold end the connection, and the next client is still served.
TEST_F(Server, UnlistedAndHostileFrames)
{
    start();
    {
        RemoteClient c;
        openClient(c);
        ASSERT_EQ(c.sendBinary("QQ", "abc", 3), 0);
        const uint8_t ping[] = {0x89, 0x00, 0, 0, 0, 0};
        ASSERT_EQ(c.sendRaw(ping, sizeof ping), 0);
        EXPECT_TRUE(roundTrip(c));
        EXPECT_TRUE(logCapturedContains("wrong message type: 82"));
        EXPECT_TRUE(logCapturedContains("wrong message type: 89"));
    }
    struct Case {
        const char* legend;
        Bytes frame;
        const char* log;
    } cases[] = {
        {"MASK bit in the length byte", {0x82, 0x84, 1, 2, 3, 4, 'H', 'B', 0, 0}, "frame length byte 0x84 refused"},
        {"64-bit length", {0x82, 0x7F, 0, 0, 0, 0, 0, 0, 0x10, 0}, "frame length byte 0x7f refused"},
        {"16-bit length beyond the buffer", {0x82, 0x7E, 0x03, 0xFD, 'S', 'O'}, "frame of 1025 bytes"},
    };
    for (const Case& k : cases) {
        RemoteClient c;
        openClient(c);
        ASSERT_EQ(c.sendRaw(k.frame.data(), k.frame.size()), 0);
        EXPECT_TRUE(endedByServer(c)) << k.legend;
        EXPECT_TRUE(eventually([&] { return logCapturedContains(k.log); })) << k.legend;
        ASSERT_TRUE(eventually([this] { return w->remote.clientActive.load() == 0; })) << k.legend;
    }
    {
        RemoteClient c;
        ASSERT_EQ(c.connectTo("127.0.0.1", port, 5000, "127.0.0.50"), 0);
        std::string request = rawRequest({"GET / HTTP/1.1", "Host: h", "Sec-WebSocket-Version: 13",
                                          "Sec-WebSocket-Protocol: chat",
                                          "Sec-WebSocket-Key: " + std::string(100, 'k'),
                                          "Connection: keep-alive, Upgrade", "Upgrade: websocket"});
        EXPECT_EQ(replyTo(c, request), "");
        EXPECT_TRUE(logCapturedContains("Sec-WebSocket-Key of 100 characters refused"));
    }
    RemoteClient c;
    openClient(c);
    EXPECT_TRUE(roundTrip(c));
}

// A client that stays silent for 0.9 s is dropped.
TEST_F(Server, SilentClientDropped)
{
    start();
    RemoteClient c;
    openClient(c);
    EXPECT_TRUE(endedByServer(c));
    EXPECT_TRUE(logCapturedContains("TCP read Error 2a 11"));
    EXPECT_EQ(w->remote.clientActive.load(), 0);
}

// A client's bank frame selects the next bank as the front panel's bank key does (the
// server reaches the table editor through the start-up wiring), and the choice is stored.
TEST_F(Server, BankFrameSelectsTheNextBank)
{
    w->tables.MAXbank = 3;
    w->tables.NumBanco = 1;
    start();
    RemoteClient c;
    openClient(c);
    ASSERT_EQ(c.sendBinary("ST", "ZANTBANK", 8), 0);
    ASSERT_TRUE(roundTrip(c));
    EXPECT_EQ(w->tables.NumBanco.load(), 2);
    EXPECT_NE(readFile(world.file("/opt/set/setup.txt")).find("NumBanco: 2\n"), std::string::npos);
}

// The remote reboot runs the reboot command (after its pause).
TEST_F(Server, RemoteReboot)
{
    start();
    RemoteClient c;
    openClient(c);
    ASSERT_EQ(c.sendBinary("ST", "ZANTRB", 6), 0);
    EXPECT_TRUE(eventually([this] { return world.shell().rebootCount() == 1; }, 10000));
}
