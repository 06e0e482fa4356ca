// The front-panel thread against the simulated GPIO block and panel microcontroller:
// the bit exchange, the polling cycle, the mailbox, debouncing and press timing, the
// start-up combination, the power-off sequence, and the thread's failure path.
#include "../support/World.h"

#include "core/Errors.h"
#include "core/Threads.h"
#include "sim/SimGpio.h"
#include "ui/GPIO.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kPollUs = 2000;  // the loop's period without an exchange

struct KeyEvent {
    int poll;
    int key;
    int flags;
    bool operator==(const KeyEvent&) const = default;
};

// A record wired to a fresh simulated panel, driven one poll at a time on a clock of
// our own (2 ms per poll), with the key codes collected.
struct PanelFixture : ::testing::Test {
    World world;
    Works* w = world.w;
    SimGpio gpio;
    GpioRun run;
    int poll = 0;
    int64_t now = 1000000;
    std::vector<KeyEvent> events;
    int repeatKey = 0;  // the key whose action asks for repeats

    PanelFixture()
    {
        run.sink = [this](Works*, int key, int flags) {
            events.push_back({poll, key, flags});
            return (flags != 0 && key == repeatKey) ? 1 : 0;
        };
        EXPECT_TRUE(gpio.open());
        GpioSetUp(gpio);
    }
    void polls(int n)
    {
        for (int i = 0; i < n; ++i) {
            GpioPoll(w, gpio, run, now);
            ++poll;
            now += kPollUs;
        }
    }
};

// Each command is clocked out most significant bit first and the reply of its slot
// comes back: version, the three supplies on the amplifier's ADC scale, 0 to "x5".
TEST_F(PanelFixture, ExchangeCarriesCommandAndReplyBitByBit)
{
    struct Row {
        const char* legend;
        uint8_t cmd;
        uint8_t reply;
    } rows[] = {
        {"version at start", 0xB0, 0x21},
        {"version in the cycle", 0xD0, 0x21},
        {"12 V supply", 0xD1, SimGpio::adcByte(12.0, '1')},
        {"15 V supply", 0xD2, SimGpio::adcByte(15.0, '1')},
        {"amplifier supply", 0xD3, SimGpio::adcByte(50.0, '1')},
        {"start-up command", 0xC5, 0x00},
        {"one low bit only", 0x01, SimGpio::adcByte(12.0, '1')},
        {"power off", 0x85, 0x00},
    };
    std::vector<uint8_t> sent;
    for (const Row& r : rows) {
        EXPECT_EQ(PanelExchange(gpio, r.cmd), r.reply) << r.legend;
        sent.push_back(r.cmd);
    }
    EXPECT_EQ(gpio.commands(), sent);
    EXPECT_TRUE(gpio.violations().empty()) << gpio.violations().front();
    EXPECT_TRUE(gpio.pullUpsSet());
    EXPECT_TRUE(gpio.poweredOff());
}

// A missing panel reads as all ones; a bit error changes exactly one bit of the reply.
TEST_F(PanelFixture, PanelFaultsReachTheReply)
{
    gpio.setPanelAbsent(true);
    EXPECT_EQ(PanelExchange(gpio, 0xD1), 0xFF);
    gpio.setPanelAbsent(false);
    gpio.setBitErrorRate(1.0);
    uint8_t got = PanelExchange(gpio, 0xD1);
    EXPECT_EQ(__builtin_popcount(got ^ gpio.replyFor(0xD1)), 1);
}

// 0xB0 at the first poll, then 0xD1 at the next, then 0xD2, 0xD3, 0xD0 and one empty
// turn, each 200 polls after the previous; replies land in their slots.
TEST_F(PanelFixture, PollingOrderAndSpacing)
{
    std::vector<std::pair<int, uint8_t>> seen;
    w->amp.powerClass = '1';
    for (int i = 0; i < 1100; ++i) {
        std::size_t before = gpio.commands().size();
        polls(1);
        if (gpio.commands().size() > before) seen.push_back({poll - 1, gpio.commands().back()});
    }
    std::vector<std::pair<int, uint8_t>> expect = {{0, 0xB0},   {1, 0xD1},   {202, 0xD2},
                                                   {403, 0xD3}, {604, 0xD0}, {1006, 0xD1}};
    EXPECT_EQ(seen, expect);
    EXPECT_EQ(w->ui.panelReply[0], 0x21);
    EXPECT_EQ(w->ui.panelReply[1], SimGpio::adcByte(12.0, '1'));
    EXPECT_EQ(w->ui.panelReply[3], SimGpio::adcByte(50.0, '1'));
    EXPECT_NEAR(CalvTensVadcAmp(w, w->ui.panelReply[3]), 50.0, 0.2);
}

// A priority command goes first and leaves a waiting mailbox command for the next
// exchange; only the mailbox's own exchange empties it.
TEST_F(PanelFixture, PriorityCommandKeepsTheMailbox)
{
    polls(2);  // 0xB0, 0xD1
    w->ui.panelCmd = 0xC5;
    SetPanelPriorityCmd(w, 0x95);
    polls(201);
    EXPECT_EQ(gpio.commands().back(), 0x95);
    EXPECT_EQ(w->ui.panelCmd, 0xC5);
    polls(201);
    EXPECT_EQ(gpio.commands().back(), 0xC5);
    EXPECT_EQ(w->ui.panelCmd, 0);
    EXPECT_EQ(w->ui.tempflag_processextREMLOCOFF, 0);
}

// Press timing: one row per rule, keys pressed and released at given polls. Debouncing
// takes six polls, so a change at poll p is accepted at p + 5 (0-based: the sixth poll).
struct PressRow {
    const char* legend;
    struct Step {
        int poll;
        int key;
        bool down;
    };
    std::vector<Step> steps;
    int endPoll;
    int repeatKey;
    std::vector<KeyEvent> expect;
};

TEST_F(PanelFixture, PressTimingTable)
{
    // TIME_LONG_PRESS 0.5 s = 250 polls of 2 ms.
    const std::vector<PressRow> rows = {
        {"short press acts once, on release", {{10, 3, true}, {110, 3, false}}, 200, 0, {{115, 3, 0}}},
        {"long press without repeat: no short press after it",
         {{10, 6, true}, {510, 6, false}},
         600,
         0,
         {{266, 6, 0x20}}},
        {"a second key is ignored while one is held",
         {{10, 1, true}, {50, 2, true}, {100, 2, false}, {150, 1, false}},
         250,
         0,
         {{155, 1, 0}}},
        {"a second key held past the first's release acts afterwards",
         {{10, 1, true}, {50, 2, true}, {150, 1, false}, {300, 2, false}},
         400,
         0,
         {{155, 1, 0}, {305, 2, 0}}},
        {"glitches under five polls are ignored", {{10, 4, true}, {14, 4, false}}, 100, 0, {}},
        {"scattered one-poll glitches never add up",
         {{10, 4, true},  {11, 4, false}, {20, 4, true},  {21, 4, false}, {30, 4, true},
          {31, 4, false}, {40, 4, true},  {41, 4, false}, {50, 4, true},  {51, 4, false},
          {60, 4, true},  {61, 4, false}, {70, 4, true},  {71, 4, false}},
         150,
         0,
         {}},
    };
    for (const PressRow& r : rows) {
        PanelFixture* f = this;
        f->events.clear();
        f->run = GpioRun{};
        f->run.sink = [f](Works*, int key, int flags) {
            f->events.push_back({f->poll, key, flags});
            return (flags != 0 && key == f->repeatKey) ? 1 : 0;
        };
        f->repeatKey = r.repeatKey;
        f->poll = 0;
        std::size_t next = 0;
        while (f->poll < r.endPoll) {
            while (next < r.steps.size() && r.steps[next].poll == f->poll) {
                gpio.setKey(r.steps[next].key, r.steps[next].down);
                ++next;
            }
            polls(1);
        }
        EXPECT_EQ(events.size(), r.expect.size()) << r.legend;
        for (std::size_t i = 0; i < std::min(events.size(), r.expect.size()); ++i)
            EXPECT_EQ(events[i], r.expect[i]) << r.legend << " event " << i;
    }
}

// A repeating action: the first repeat after TIME_LONG_PRESS, then every 0.1 s for 14
// repeats, then every 0.02 s, and one more action on release.
TEST_F(PanelFixture, HeldKeyRepeatsThenActsOnRelease)
{
    repeatKey = 5;
    gpio.setKey(5, true);
    polls(1500);
    gpio.setKey(5, false);
    polls(20);
    ASSERT_GT(events.size(), 30u);
    // Accepted at poll 5; each delivery needs the elapsed time to pass the threshold.
    EXPECT_EQ(events[0], (KeyEvent{5 + 251, 5, 0x10}));
    for (std::size_t i = 1; i < events.size() - 1; ++i) {
        int gap = events[i].poll - events[i - 1].poll;
        int expectGap = i <= 14 ? 51 : 11;  // more than 0.1 s / 0.02 s in 2 ms polls
        EXPECT_EQ(gap, expectGap) << "repeat " << i;
        EXPECT_EQ(events[i].flags, 0x10);
    }
    EXPECT_EQ(events.back(), (KeyEvent{1505, 5, 0}));
    EXPECT_NE(w->ui.uiMsgFlags & 1u, 0u);
}

// Keys 4, 5 and 6 held for seven polls in a row during the countdown switch debug on
// for this run; a poll with one of them released starts the count again.
TEST_F(PanelFixture, StartupCombination)
{
    w->core.startInitThread = 1;
    w->core.EnableDebug = 0;
    for (int k : {4, 5, 6}) gpio.setKey(k, true);
    polls(6);
    gpio.setKey(5, false);
    polls(1);
    gpio.setKey(5, true);
    polls(6);
    EXPECT_EQ(w->core.EnableDebug, 0);
    polls(1);
    EXPECT_EQ(w->core.EnableDebug, 2);
    EXPECT_TRUE(events.empty());  // no key codes during the countdown
}

// Armed power-off: 0x85 at the first exchange more than 1.8 s after key 1 is released,
// then at every exchange; the simulated unit powers off after the first.
TEST_F(PanelFixture, PowerOffSequence)
{
    bool off = false;
    gpio.onPowerOff([&] { off = true; });
    polls(10);
    w->ui.powerOffState = 1;
    int64_t armedUs = now;
    std::vector<std::pair<int64_t, uint8_t>> sent;
    for (int i = 0; i < 2000; ++i) {
        std::size_t before = gpio.commands().size();
        int64_t t = now;
        polls(1);
        if (gpio.commands().size() > before) sent.push_back({t - armedUs, gpio.commands().back()});
    }
    std::size_t first = 0;
    while (first < sent.size() && sent[first].second != 0x85) ++first;
    ASSERT_LT(first, sent.size());
    EXPECT_GT(sent[first].first, 1800000);
    ASSERT_GT(first, 0u);
    EXPECT_LE(sent[first - 1].first, 1800000 + 2000);
    for (std::size_t i = first; i < sent.size(); ++i) EXPECT_EQ(sent[i].second, 0x85) << i;
    EXPECT_GE(sent.size() - first, 2u);
    EXPECT_TRUE(off);
}

// Waking the screen saver: the key does nothing else, the main screen comes back.
TEST_F(PanelFixture, ScreenSaverWake)
{
    w->ui.screenSaverOn = 1;
    w->ui.screenNum = Screen::Main;
    w->supervisor.overlayFlags = 4;
    w->ui.lastActivity = 0;
    EXPECT_EQ(DisattivoScreenSave(w), 1);
    EXPECT_EQ(w->supervisor.overlayFlags, 0);
    EXPECT_EQ(w->ui.screenSaverOn, 0);
    EXPECT_GT(w->ui.lastActivity, 0);
    EXPECT_EQ(DisattivoScreenSave(w), 0);
}

// The supply conversion and the simulator's ADC bytes agree on both amplifier classes.
TEST(PanelSupply, AdcScaleOfBothClasses)
{
    World world;
    for (char cls : {'0', '1'}) {
        world.w->amp.powerClass = static_cast<uint8_t>(cls);
        for (double v : {12.0, 15.0, 13.8}) {
            float step = CalvTensVadcAmp(world.w, 1);
            EXPECT_NEAR(CalvTensVadcAmp(world.w, SimGpio::adcByte(v, cls)), v, step / 2 + 1e-4) << cls << v;
        }
    }
    EXPECT_FLOAT_EQ(CalvTensVadcAmp(world.w, 0x1FF), CalvTensVadcAmp(world.w, 0xFF));
}

// The thread on the simulated block: two threads posting at once both get their
// command sent (neither overwrites the other); the loop ends with running.
TEST(PanelThread, ConcurrentPostsAreBothSent)
{
    World world;
    Works* w = world.w;
    SimGpio& gpio = world.sandbox->gpio();
    ASSERT_EQ(CreateThread(w->ui.thrGPIO, GPIO, w), 0);
    for (int i = 0; i < 200 && !w->ui.gpioLoopOn; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::atomic<int> ok{0};
    std::thread a([&] { ok += PostPanelCmd(w, 0x95, "test") ? 1 : 0; });
    std::thread b([&] { ok += PostPanelCmd(w, 0xA5, "test") ? 1 : 0; });
    a.join();
    b.join();
    w->core.running = 0;
    JoinThread(w->ui.thrGPIO);
    EXPECT_EQ(ok, 2);
    std::vector<uint8_t> c = gpio.commands();
    EXPECT_EQ(std::count(c.begin(), c.end(), 0x95), 1);
    EXPECT_EQ(std::count(c.begin(), c.end(), 0xA5), 1);
    EXPECT_EQ(w->ui.gpioLoopOn, 0);
}

// No GPIO block: the thread logs it, raises the error code and ends alone; a post is
// refused at once instead of waiting.
TEST(PanelThread, MissingBlockEndsOnlyThisThread)
{
    World world;
    Works* w = world.w;
    InitErrorDesc(w);
    w->core.errorsMasked = 0;
    SimGpioConfig cfg;
    cfg.openFails = true;
    SimGpio failing(cfg);
    world.sandbox->platform().gpio = &failing;
    logCaptureStart();
    ASSERT_EQ(CreateThread(w->ui.thrGPIO, GPIO, w), 0);
    JoinThread(w->ui.thrGPIO);
    EXPECT_TRUE(logCapturedContains("can't open /dev/mem"));
    EXPECT_FALSE(PostPanelCmd(w, 0xC5, "test"));
    logCaptureStop();
    EXPECT_EQ(w->core.running, 1);
    bool raised = false;
    for (int i = 0; i < w->core.errorCount; ++i)
        if (w->core.errorList[i] == ErrorCode::CmdNotAvailable) raised = true;
    EXPECT_TRUE(raised);
}

}  // namespace
