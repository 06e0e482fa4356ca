// The CAT port: discovery among the USB serial ports, the readiness check, the relay
// thread to the remote client and its stop, against the simulated CAT ports.
#include "app/ThreadTable.h"
#include "core/Errors.h"
#include "core/Threads.h"
#include "radio/CAT.h"
#include "sim/SimCat.h"
#include "sim/SimStation.h"
#include "../support/World.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace {

bool waitFor(const std::function<bool()>& f, int ms)
{
    for (int i = 0; i < ms / 5; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

void collect(void* ctx, const char* m, int n) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(m, n); }

// Reads one server frame from the client's end; its payload (type first) or "".
std::string readFrame(int fd, int timeoutMs)
{
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, timeoutMs) <= 0) return {};
    uint8_t h[2];
    if (::recv(fd, h, 2, MSG_WAITALL) != 2) return {};
    std::string p(h[1] & 0x7F, '\0');
    if (::recv(fd, p.data(), p.size(), MSG_WAITALL) != static_cast<ssize_t>(p.size())) return {};
    return p;
}

}  // namespace

// Messages end at ';'; 200 bytes without one are dropped and the next message is whole.
TEST(CatCollector, MessagesAndTheOverlongFault)
{
    struct Row {
        const char* legend;
        std::string bytes;
        std::vector<std::string> expect;
        int dropped;
    } rows[] = {
        {"one report", "FA00014074000;", {"FA00014074000;"}, 0},
        {"two in one read", "FA1;MD2;", {"FA1;", "MD2;"}, 0},
        {"a bare ';'", ";", {";"}, 0},
        {"200 bytes without ';' are dropped", std::string(200, 'Z') + "FA2;", {"FA2;"}, 1},
        {"199 bytes and ';' are one message", std::string(199, 'Y') + ";", {std::string(199, 'Y') + ";"}, 0},
    };
    for (Row& r : rows) {
        std::vector<std::string> got;
        CatCollector c(collect, &got);
        c.feed(reinterpret_cast<const uint8_t*>(r.bytes.data()), static_cast<int>(r.bytes.size()));
        EXPECT_EQ(got, r.expect) << r.legend;
        EXPECT_EQ(c.dropped(), r.dropped) << r.legend;
    }
}

// The search tries the ports from the last, skips one configured for another link,
// rejects another device and a silent one, and keeps the transceiver's port open.
TEST(CatDiscovery, FindsTheTransceiverAmongOtherPorts)
{
    World wd;
    Works* w = wd.w;
    SimStation station;
    SimCatConfig cfg;
    cfg.station = &station;
    cfg.devDir = wd.file("/dev");
    cfg.ports = {SimCatKind::Oxa, SimCatKind::Other, SimCatKind::Silent, SimCatKind::Other};
    SimCat cat(cfg);
    ASSERT_TRUE(cat.start());
    w->core.setup.SerPort.set("/dev/ttyUSB3");  // the data link's adapter
    logCaptureStart();
    EXPECT_EQ(VerifyCAT(w), 0);
    EXPECT_GE(w->radio.catFD.load(), 0);
    EXPECT_EQ(cat.received(3), "");
    EXPECT_EQ(cat.received(2), "DT;");
    EXPECT_EQ(cat.received(1), "DT;");
    EXPECT_EQ(cat.received(0), "DT;");
    EXPECT_TRUE(logCapturedContains("Cannot connect OXA using /dev/ttyUSB2"));
    EXPECT_TRUE(logCapturedContains("Cannot connect OXA using /dev/ttyUSB1"));
    EXPECT_TRUE(logCapturedContains("Received 5 \"DT001\" /dev/ttyUSB0"));
    EXPECT_TRUE(logCapturedContains("/dev/ttyUSB3 skipped: configured for another link"));
    logCaptureStop();
    ExitCAT(w);
    EXPECT_EQ(w->radio.catFD.load(), -1);
    cat.stop();
}

// The readiness check's four outcomes.
TEST(CatDiscovery, RemoteReadiness)
{
    struct Row {
        const char* legend;
        std::string lsusb;
        std::string codecs;
        bool catPort;
        int expect;
    } rows[] = {
        {"no transceiver on the bus", "Bus 001 Device 003: ID 0d8c:01af C-Media\n", "1\n", true, 1},
        {"transceiver but no CAT port", "Bus 001 Device 002: ID 1209:0a5a\n", "1\n", false, 2},
        {"no audio codec", "Bus 001 Device 002: ID 1209:0a5a\n", "0\n", true, 3},
        {"ready", "Bus 001 Device 002: ID 1209:0a5a\nBus 001 Device 003: ID 0d8c:01af\n", "1\n", true, 0},
    };
    for (Row& r : rows) {
        World wd;
        Works* w = wd.w;
        SimStation station;
        SimCatConfig cfg;
        cfg.station = &station;
        cfg.devDir = wd.file("/dev");
        SimCat cat(cfg);
        if (r.catPort) {
            ASSERT_TRUE(cat.start());
        }
        wd.shell().setAnswer("lsusb|grep 0d8c:01af", r.codecs);
        wd.shell().setAnswer("lsusb", r.lsusb);
        EXPECT_EQ(Find_Remote_Settings(w), r.expect) << r.legend;
        ExitCAT(w);
        cat.stop();
    }
}

// The relay: an unsolicited report reaches the client as one "CA" frame; the
// 200-byte fault is dropped; clearing EnableCAT ends the thread with error 20; a
// vanished adapter ends it the same way.
TEST(CatRelay, ReportsToTheClientAndStops)
{
    World wd;
    Works* w = wd.w;
    SimStation station;
    SimCatConfig cfg;
    cfg.station = &station;
    cfg.devDir = wd.file("/dev");
    SimCat cat(cfg);
    ASSERT_TRUE(cat.start());
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    w->remote.clientFD = sv[0];
    w->remote.clientActive = 1;
    w->core.running = 1;
    w->core.errorsMasked = 0;
    w->core.setup.EnableCAT = '1';
    StartTableThread(w, ThreadId::CatRelay);
    ASSERT_TRUE(waitFor([&] { return w->radio.status_cat.load() == 1; }, 6000));

    station.setFreq(14074000);
    EXPECT_EQ(readFrame(sv[1], 2000), "CAFA00014074000;");
    cat.sendNoTerminator();
    station.setFreq(7074000);
    EXPECT_EQ(readFrame(sv[1], 2000), "CAFA00007074000;");
    // The client's bytes reach the port through the guarded writer.
    EXPECT_TRUE(WriteCatPort(w, reinterpret_cast<const uint8_t*>("FA;"), 3));
    EXPECT_EQ(readFrame(sv[1], 2000), "CAFA00007074000;");

    auto t0 = std::chrono::steady_clock::now();
    w->core.setup.EnableCAT = '0';
    EXPECT_TRUE(JoinThread(w->radio.thrCat));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 200);
    EXPECT_EQ(ExistError(w, ErrorCode::RemoteCat), 1);
    EXPECT_EQ(w->remote.remoteFault.load(), 1);
    EXPECT_EQ(w->radio.catFD.load(), -1);
    EXPECT_FALSE(WriteCatPort(w, reinterpret_cast<const uint8_t*>("FA;"), 3));

    // Again, and unplug the adapter.
    DeleteErrore(w, ErrorCode::RemoteCat);
    w->core.setup.EnableCAT = '1';
    StartTableThread(w, ThreadId::CatRelay);
    ASSERT_TRUE(waitFor([&] { return w->radio.status_cat.load() == 1; }, 6000));
    cat.hangUp(300);
    EXPECT_TRUE(waitFor([&] { return w->core.setup.EnableCAT.load() == '0'; }, 2000));
    EXPECT_TRUE(JoinThread(w->radio.thrCat));
    EXPECT_EQ(ExistError(w, ErrorCode::RemoteCat), 1);
    w->remote.clientActive = 0;
    ::close(sv[0]);
    ::close(sv[1]);
    cat.stop();
}
