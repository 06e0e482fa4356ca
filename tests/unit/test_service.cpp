// The watchdog step of the supervisor's tick: when it feeds, when a silent thread stops
// it, and that a thread that never ran is not waited for.
#include "app/Service.h"

#include "../support/World.h"

#include <gtest/gtest.h>
#include <cstdlib>

namespace {

constexpr int64_t kMs = 1000000;

struct Watchdog : ::testing::Test {
    World world;
    Works* w = world.w;
    void SetUp() override
    {
        // A 4 s watchdog: fed every second, a thread silent for 2 s stops it.
        ::setenv("WATCHDOG_USEC", "4000000", 1);
        ::unsetenv("WATCHDOG_PID");
        ::unsetenv("NOTIFY_SOCKET");  // sd_notify does nothing: the step is what is checked
        SetUpServiceWatchdog(w);
        ::unsetenv("WATCHDOG_USEC");
    }
};

TEST_F(Watchdog, FedWhileBothThreadsBeat)
{
    ASSERT_EQ(w->core.watchdog.feedEveryNs, 1000 * kMs);
    int fed = 0;
    for (int64_t t = 1; t <= 10000; t += 40) {  // 10 s of 40 ms ticks, both threads alive
        ++w->amp.linkBeats;
        ++w->ui.panelBeats;
        fed += FeedServiceWatchdogAt(w, t * kMs);
    }
    EXPECT_GE(fed, 9);
    EXPECT_LE(fed, 11);
}

// Each thread silent in turn; the one that never beat (a panel without its GPIO block)
// is not waited for; feeding comes back when the silent thread runs again.
TEST_F(Watchdog, SilentThreadStopsTheFeeding)
{
    struct Case {
        const char* name;
        bool linkBeats, panelBeats, panelEverBeat;
        bool fedAtTheEnd;
    } cases[] = {
        {"both beat", true, true, true, true},
        {"link silent", false, true, true, false},
        {"panel silent", true, false, true, false},
        {"panel never ran", true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World one;
        ::setenv("WATCHDOG_USEC", "4000000", 1);
        SetUpServiceWatchdog(one.w);
        ::unsetenv("WATCHDOG_USEC");
        Works* x = one.w;
        logCaptureStart();
        int64_t t = 1;
        // One second of both (or only the link, for a panel that never ran).
        for (; t < 1000; t += 40) {
            ++x->amp.linkBeats;
            if (c.panelEverBeat) ++x->ui.panelBeats;
            FeedServiceWatchdogAt(x, t * kMs);
        }
        int fedLate = 0;
        for (; t < 6000; t += 40) {
            if (c.linkBeats) ++x->amp.linkBeats;
            if (c.panelBeats) ++x->ui.panelBeats;
            bool fed = FeedServiceWatchdogAt(x, t * kMs);
            if (t > 4000) fedLate += fed;
        }
        EXPECT_EQ(fedLate > 0, c.fedAtTheEnd);
        EXPECT_EQ(logCapturedContains("watchdog no longer fed"), !c.fedAtTheEnd);
        if (!c.fedAtTheEnd) {
            // The silent thread runs again: fed at once.
            ++x->amp.linkBeats;
            ++x->ui.panelBeats;
            EXPECT_TRUE(FeedServiceWatchdogAt(x, t * kMs));
            EXPECT_TRUE(logCapturedContains("watchdog fed again"));
        }
        logCaptureStop();
    }
}

// Without a watchdog asked for, nothing is fed.
TEST(WatchdogOff, NothingFedWithoutWatchdogUsec)
{
    World one;
    ::unsetenv("WATCHDOG_USEC");
    SetUpServiceWatchdog(one.w);
    ++one.w->amp.linkBeats;
    EXPECT_FALSE(FeedServiceWatchdogAt(one.w, 5000 * kMs));
}

}  // namespace
