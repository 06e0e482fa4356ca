// The FT-817 link end to end: the CatSerial thread on real termios against the
// simulated radio on a pseudo-terminal, and Hamlib's rigctl against the same radio.
#include "app/ThreadTable.h"
#include "core/Threads.h"
#include "core/Works.h"
#include "radio/CATserial.h"
#include "sim/SimFt817.h"
#include "../support/World.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using namespace std::chrono_literals;

template <class F>
bool waitFor(F cond, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

struct Ft817Link : ::testing::Test {
    World world;
    Works* w = world.w;
    std::unique_ptr<SimFt817> rig;

    void SetUp() override
    {
        makeDirs(world.file("/dev"));
        SimFt817Config cfg;
        cfg.linkPath = world.file("/dev/ZANT817");
        cfg.freqHz = 14074000;
        rig = std::make_unique<SimFt817>(cfg);
        ASSERT_TRUE(rig->start());
        w->core.running = 1;
        w->core.setup.CatSerialPort.set("/dev/ZANT817");
    }
    void startLink()
    {
        w->core.setup.ft817LinkOn = '1';
        ASSERT_EQ(StartTableThread(w, ThreadId::Ft817Link), 0);
    }
    void TearDown() override
    {
        w->core.setup.ft817LinkOn = '0';
        JoinThread(w->radio.thrCatSer);
        rig->stop();
    }
};

// The controller follows the radio across bands as the operator tunes it.
TEST_F(Ft817Link, FollowsTheRadioAcrossBands)
{
    startLink();
    EXPECT_TRUE(waitFor([&] { return w->radio.ft817Freq.load() == 14074000; }, 2000ms));
    for (double hz : {7074000.0, 3573000.0, 28074000.0, 50313000.0}) {
        rig->station().setCarrierHz(hz);
        EXPECT_TRUE(waitFor([&] { return w->radio.ft817Freq.load() == static_cast<int32_t>(hz); }, 2000ms)) << hz;
    }
    EXPECT_EQ(w->core.portErrorKind.load(), 0);
}

// A late stray byte after a reply must not shift the following replies: input is
// flushed before each request and a reply that does not decode is refused.
TEST_F(Ft817Link, LateBytesAndBadDigitsNeverMoveTheBand)
{
    startLink();
    ASSERT_TRUE(waitFor([&] { return w->radio.ft817Freq.load() == 14074000; }, 2000ms));
    SimFt817Faults f;
    f.lateBytes = 20;
    f.badBcd = 3;
    rig->setFaults(f);
    int64_t reads0 = rig->freqReads();
    // Every value seen while the faults run is the radio's own.
    int32_t seenOther = 0;
    waitFor([&] {
        int32_t v = w->radio.ft817Freq.load();
        if (v != 14074000) seenOther = v;
        return rig->freqReads() > reads0 + 30;
    }, 5000ms);
    EXPECT_EQ(seenOther, 0);
    EXPECT_GT(w->radio.ft817Rejected.load(), 0);
    rig->station().setCarrierHz(21074000);
    EXPECT_TRUE(waitFor([&] { return w->radio.ft817Freq.load() == 21074000; }, 2000ms));
}

// A silent radio: one request every 2.5 s, the value kept, no error line.
TEST_F(Ft817Link, SilentRadioIsPolledEveryTwoAndAHalfSeconds)
{
    SimFt817Faults f;
    f.silent = true;
    rig->setFaults(f);
    w->radio.ft817Freq = 1234560;
    startLink();
    std::this_thread::sleep_for(5400ms);
    EXPECT_EQ(rig->requests(), 3);  // at 0, 2.5 and 5 s
    EXPECT_EQ(w->radio.ft817Freq.load(), 1234560);
    EXPECT_EQ(w->core.portErrorKind.load(), 0);
}

// The thread ends within about a second of its flag or of running dropping, even
// while it waits for a reply.
TEST_F(Ft817Link, EndsPromptlyOnEitherFlag)
{
    SimFt817Faults f;
    f.silent = true;
    rig->setFaults(f);
    startLink();
    std::this_thread::sleep_for(1700ms);  // inside the one-second pause after the timeout
    auto t0 = std::chrono::steady_clock::now();
    w->core.running = 0;
    JoinThread(w->radio.thrCatSer);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
}

// The requests a subsystem makes (a work-mode change) keep one link at a time: a run
// while it runs starts no second, a run just after a stop waits for the old thread before
// the new one polls the port, and a stop that joins leaves no thread.
TEST_F(Ft817Link, RequestsKeepOneLinkAtATime)
{
    w->core.setup.ft817LinkOn = '0';
    ASSERT_EQ(RunThread(w, ThreadId::Ft817Link), 0);
    EXPECT_EQ(w->core.setup.ft817LinkOn.load(), '1');
    ASSERT_TRUE(w->radio.thrCatSer.created);
    ASSERT_TRUE(waitFor([&] { return w->radio.ft817Freq.load() == 14074000; }, 2000ms));
    pthread_t first = w->radio.thrCatSer.id;
    EXPECT_EQ(RunThread(w, ThreadId::Ft817Link), 0);
    EXPECT_TRUE(pthread_equal(first, w->radio.thrCatSer.id));
    EXPECT_FALSE(JoinIfEnded(w->radio.thrCatSer)) << "the second run ended the first";

    StopThread(w, ThreadId::Ft817Link);
    EXPECT_EQ(w->core.setup.ft817LinkOn.load(), '0');
    ASSERT_EQ(RunThread(w, ThreadId::Ft817Link), 0);  // waits for the stopped one
    EXPECT_EQ(w->core.setup.ft817LinkOn.load(), '1');
    rig->station().setCarrierHz(7074000);
    EXPECT_TRUE(waitFor([&] { return w->radio.ft817Freq.load() == 7074000; }, 2000ms));

    StopThreadAndJoin(w, ThreadId::Ft817Link);
    EXPECT_FALSE(w->radio.thrCatSer.created);
    EXPECT_EQ(w->core.setup.ft817LinkOn.load(), '0');

    // A thread that ends with the controller has no stop of its own: the request is
    // refused instead of ending the controller.
    StopThread(w, ThreadId::WebSocket);
    EXPECT_EQ(w->core.running.load(), 1);
}

// A port that is missing raises the error line; leaving the mode takes it off again.
TEST_F(Ft817Link, MissingPortShowsErrorUntilTheModeIsLeft)
{
    w->core.setup.CatSerialPort.set("/dev/ZANT818");
    startLink();
    JoinThread(w->radio.thrCatSer);
    EXPECT_EQ(w->core.portErrorKind.load(), 2);
    EXPECT_EQ(w->core.portErrorText.get(), "CAT: Unable to open device /dev/ZANT818");
    LeaveFt817Mode(w);
    EXPECT_EQ(w->core.portErrorKind.load(), 0);
    EXPECT_EQ(w->core.setup.ft817LinkOn.load(), '0');
}

// Pulling the adapter out ends the thread with its error instead of polling forever.
TEST_F(Ft817Link, VanishedAdapterEndsTheThreadWithItsError)
{
    startLink();
    ASSERT_TRUE(waitFor([&] { return w->radio.ft817Freq.load() == 14074000; }, 2000ms));
    rig->stop();
    EXPECT_TRUE(waitFor([&] { return w->core.portErrorKind.load() == 2; }, 3000ms));
    EXPECT_EQ(w->core.portErrorText.get(), "CAT: Lost device /dev/ZANT817");
}

std::string run(const std::string& cmd)
{
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

// Hamlib's FT-817 backend reads and sets the simulated radio's frequency and mode.
TEST_F(Ft817Link, HamlibRigctlReadsAndSetsTheFrequency)
{
    if (::access("/usr/bin/rigctl", X_OK) != 0) GTEST_SKIP() << "rigctl (libhamlib-utils) not installed";
    std::string rigctl = "/usr/bin/rigctl -m 1020 -s 38400 -r " + world.file("/dev/ZANT817") + " ";
    EXPECT_EQ(run(rigctl + "f 2>/dev/null"), "14074000\n");
    run(rigctl + "F 7040000 2>/dev/null");
    EXPECT_EQ(rig->station().carrierHz(), 7040000.0);
    EXPECT_EQ(run(rigctl + "f 2>/dev/null"), "7040000\n");
    run(rigctl + "M CW 0 2>/dev/null");
    EXPECT_EQ(rig->station().mode(), "CW");
    EXPECT_EQ(rig->station().carrierHz(), 7040000.0);
}

}  // namespace
