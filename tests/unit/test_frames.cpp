// The frame writers: the exact bytes of each frame form, nothing without an
// authenticated client, and a bounded wait when sendMutex stays busy.
#include "remote/Frames.h"

#include "../support/World.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// The writers' socket on one end of a socket pair; the test reads the other.
class Writers : public ::testing::Test {
protected:
    World world;
    Works* w = world.w;
    int sv[2] = {-1, -1};

    void SetUp() override
    {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ::fcntl(sv[1], F_SETFL, O_NONBLOCK);
        w->remote.clientFD = sv[0];
        w->remote.clientActive = 1;
        logCaptureStart();
    }
    void TearDown() override
    {
        ::close(sv[0]);
        ::close(sv[1]);
        logCaptureStop();
    }
    // Everything written so far.
    Bytes received()
    {
        Bytes out;
        uint8_t buf[4096];
        for (;;) {
            ssize_t n = ::read(sv[1], buf, sizeof buf);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
};

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

// Short-form frames: 0x82, the payload length, the type, the data.
TEST_F(Writers, ShortFormFrames)
{
    Bytes record(58);
    for (int i = 0; i < 58; ++i) record[i] = static_cast<uint8_t>('A' + i % 26);
    sendWebSockStatusFrame(w, record.data(), 58);
    Bytes st = received();
    ASSERT_EQ(st.size(), 62u);
    EXPECT_EQ(st, concat({{0x82, 60}, text("ST"), record}));

    sendWebSockCatFrame(w, "FA00014074000;", 14);
    EXPECT_EQ(received(), concat({{0x82, 16}, text("CA"), text("FA00014074000;")}));

    sendWebSockSerParFrame(w, "P1234;", 6);
    EXPECT_EQ(received(), concat({{0x82, 8}, text("PA"), text("P1234;")}));

    const uint8_t cf[18] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    sendWebSockCfgFrame(w, cf, 18);
    Bytes c = received();
    ASSERT_EQ(c.size(), 22u);
    EXPECT_EQ(c, concat({{0x82, 20}, text("CF"), Bytes(cf, cf + 18)}));
}

// A message too long for the short form goes out in the 16-bit form.
TEST_F(Writers, LongMessageUsesTheSixteenBitForm)
{
    std::string msg(200, 'x');
    sendWebSockCatFrame(w, msg.data(), 200);
    EXPECT_EQ(received(), concat({{0x82, 0x7E, 0x00, 202}, text("CA"), text(msg)}));
}

// The heartbeat carries the clock stamp, then the client's 8 bytes (zeros when fewer).
TEST_F(Writers, HeartbeatStampAndClientBytes)
{
    const uint8_t mine[3] = {9, 8, 7};
    auto before = static_cast<uint32_t>(std::time(nullptr));
    sendWebSockHebFrame(w, mine, 3);
    Bytes hb = received();
    ASSERT_EQ(hb.size(), 20u);
    EXPECT_EQ(Bytes(hb.begin(), hb.begin() + 4), concat({{0x82, 18}, text("HB")}));
    uint32_t sec = (uint32_t(hb[4]) << 24) | (uint32_t(hb[5]) << 16) | (uint32_t(hb[6]) << 8) | hb[7];
    EXPECT_GE(sec, before);
    EXPECT_LE(sec, before + 2);
    EXPECT_EQ(Bytes(hb.begin() + 12, hb.end()), (Bytes{9, 8, 7, 0, 0, 0, 0, 0}));
}

// A spectrum line goes out in 526-byte chunks with the total and each offset; the
// last chunk is zero-filled.
TEST_F(Writers, SpectrumChunks)
{
    struct Case {
        const char* legend;
        int total;
        int chunks;
        int lastBytes;
    } cases[] = {
        {"1024 bytes: two full chunks", 1024, 2, 512},
        {"600 bytes: 512 and 88 plus 424 zeros", 600, 2, 88},
    };
    for (const Case& k : cases) {
        Bytes line(static_cast<size_t>(k.total));
        for (int i = 0; i < k.total; ++i) line[i] = static_cast<uint8_t>(1 + i % 250);
        sendWebSockSerSpectrFrame(w, line.data(), k.total);
        Bytes out = received();
        ASSERT_EQ(out.size(), static_cast<size_t>(526 * k.chunks)) << k.legend;
        for (int c = 0; c < k.chunks; ++c) {
            const uint8_t* f = out.data() + 526 * c;
            Bytes head(f, f + 14);
            uint32_t off = static_cast<uint32_t>(512 * c);
            Bytes want = {0x82, 0x7E, 0x02, 0x0A, 'S', 'P', 0, 0, uint8_t(k.total >> 8), uint8_t(k.total),
                          0, 0, uint8_t(off >> 8), uint8_t(off)};
            EXPECT_EQ(head, want) << k.legend << " chunk " << c;
            int n = c + 1 == k.chunks ? k.lastBytes : 512;
            EXPECT_EQ(Bytes(f + 14, f + 14 + n), Bytes(line.begin() + off, line.begin() + off + n)) << k.legend;
            EXPECT_EQ(Bytes(f + 14 + n, f + 526), Bytes(static_cast<size_t>(512 - n), 0)) << k.legend;
        }
    }
}

// Audio always uses the 16-bit length form, even for 40 bytes.
TEST_F(Writers, AudioAlwaysSixteenBitForm)
{
    Bytes audio(40, 0x5A);
    sendWebSockAudioFrame(w, audio.data(), 40);
    EXPECT_EQ(received(), concat({{0x82, 0x7E, 0x00, 0x2A}, text("SO"), audio}));
}

// Without an authenticated client no writer sends anything.
TEST_F(Writers, NothingWithoutAnAuthenticatedClient)
{
    w->remote.clientActive = 0;
    uint8_t buf[1024] = {};
    sendWebSockStatusFrame(w, buf, 58);
    sendWebSockCatFrame(w, "FA1;", 4);
    sendWebSockSerParFrame(w, "P;", 2);
    sendWebSockSerSpectrFrame(w, buf, 1024);
    sendWebSockAudioFrame(w, buf, 40);
    sendWebSockHebFrame(w, buf, 8);
    sendWebSockCfgFrame(w, buf, 18);
    EXPECT_TRUE(received().empty());
}

// While another thread holds sendMutex each writer gives up with its own log line
// and the caller goes on; nothing is written.
TEST_F(Writers, BusyMutexDropsTheFrame)
{
    Mutex& m = w->remote.sendMutex;
    m.lock();
    uint8_t buf[1024] = {};
    struct Case {
        const char* legend;
        std::function<void()> send;
        const char* log;
    } cases[] = {
        {"status", [&] { sendWebSockStatusFrame(w, buf, 58); }, "mutex cannot be locked d"},
        {"CAT", [&] { sendWebSockCatFrame(w, "FA1;", 4); }, "mutex cannot be locked e"},
        {"parameters", [&] { sendWebSockSerParFrame(w, "P;", 2); }, "mutex cannot be locked c"},
        {"spectrum", [&] { sendWebSockSerSpectrFrame(w, buf, 512); }, "mutex cannot be locked a"},
        {"audio", [&] { sendWebSockAudioFrame(w, buf, 40); }, "mutex cannot be locked h"},
        {"heartbeat", [&] { sendWebSockHebFrame(w, buf, 8); }, "mutex cannot be locked hebframe 16 10"},
        {"configuration", [&] { sendWebSockCfgFrame(w, buf, 18); }, "mutex cannot be locked cfgframe 16 10"},
    };
    for (const Case& k : cases) {
        std::atomic<bool> returned{false};
        std::thread t([&] {
            k.send();
            returned = true;
        });
        t.join();
        EXPECT_TRUE(returned) << k.legend;
        EXPECT_TRUE(logCapturedContains(k.log)) << k.legend;
    }
    m.unlock();
    EXPECT_TRUE(received().empty());
}
