// The meters: the SWR scale, needle angles and tips, power texts, and the peak hold
// and decay over simulated ticks.
#include "supervisor/Supervisor.h"

#include "../support/World.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

constexpr double kPi = 3.14159265358979323846;

// The SWR scale is piecewise linear between its fixed points, 0 below 1.0, 60 from 100.
TEST(Meters, SwrScalePositions)
{
    struct Row {
        const char* legend;
        float swr, pos;
    } rows[] = {
        {"perfect match", 1.0f, 0},      {"between 1.0 and 1.5", 1.25f, 5.5f}, {"2.0 on its mark", 2.0f, 20},
        {"10 on its mark", 10.0f, 50},   {"between 10 and 100", 55.0f, 55},    {"100 is full scale", 100.0f, 60},
        {"beyond full scale", 500.0f, 60}, {"zero (no power)", 0.0f, 0},       {"below 1", 0.5f, 0},
        {"no number", NAN, 0},
    };
    for (const Row& r : rows) EXPECT_NEAR(CalcolaSWR(r.swr), r.pos, 1e-4) << r.legend;
}

// Zero points 0.24 pi left of vertical, full scale 0.24 pi right of it.
TEST(Meters, NeedleAngles)
{
    EXPECT_NEAR(NeedleAngle(0, 60), 0.24 * kPi, 1e-6);
    EXPECT_NEAR(NeedleAngle(60, 60), -0.24 * kPi, 1e-6);
    EXPECT_NEAR(NeedleAngle(60, 120), 0, 1e-6);
    EXPECT_NEAR(NeedleAngle(30, 0), 0, 1e-6) << "a scale of 0 steps is the 60-step scale";
}

// The red needle ends where the geometry says, for each power class and view; a power
// beyond the class is shown at full scale.
TEST(Meters, RedNeedleTipPerPowerClass)
{
    struct Row {
        const char* legend;
        char powerClass;
        int view;
        float fwd, swr;
        int pivotX, tipX, tipY;
    } rows[] = {
        {"60 W, 0 W", '0', 1, 0, 0, kFwdPivotX, 62, 125},
        {"60 W, half scale", '0', 1, 30, 0, kFwdPivotX, 210, 75},
        {"60 W, full scale", '0', 1, 60, 0, kFwdPivotX, 357, 125},
        {"60 W, 90 W shown as 60 W", '0', 1, 90, 0, kFwdPivotX, 357, 125},
        {"120 W, 60 W is half scale", '1', 1, 60, 0, kFwdPivotX, 210, 75},
        {"120 W, 130 W shown as 120 W", '1', 1, 130, 0, kFwdPivotX, 357, 125},
        {"SWR view, 2.0", '0', 2, 0, 2.0f, kMeter2PivotX, 536, 80},
        {"SWR view, 1.0", '0', 2, 0, 1.0f, kMeter2PivotX, 442, 125},
    };
    for (const Row& r : rows) {
        World world;
        Works* w = world.w;
        w->amp.powerClass = r.powerClass;
        w->supervisor.ViewType = r.view;
        w->amp.measures.update([&](AmpMeasures& m) {
            m.pwrFwd = r.fwd;
            m.swr = r.swr;
        });
        FbRecord* fb = w->display.fb;
        DrawMeters(w);
        bool red = false;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const uint8_t* p = fb->work + (r.tipY + dy) * fb->lineLength + (r.tipX + dx) * 4;
                red = red || (p[2] == 255 && p[1] == 0 && p[0] == 0);
            }
        EXPECT_TRUE(red) << r.legend;
        const uint8_t* pivot = fb->work + kFwdPivotY * fb->lineLength + r.pivotX * 4;
        EXPECT_EQ(pivot[2], 255) << r.legend << ": the needle starts at its pivot";
    }
}

// Watts, or dBm with dashes below 1 mW.
TEST(Meters, PowerTexts)
{
    World world;
    struct Row {
        const char* legend;
        int units;
        float watts;
        const char* text;
    } rows[] = {
        {"watts", 0, 12.34f, "12.3W"}, {"zero watts", 0, 0, "0.0W"},     {"0 W in dBm", 1, 0, "---dBm"},
        {"100 W in dBm", 1, 100, "50.0dBm"}, {"below 1 mW", 1, 0.0005f, "---dBm"},
    };
    for (const Row& r : rows) {
        world.w->ui.PowerUnits = static_cast<uint8_t>(r.units);
        char text[32];
        PowerText(world.w, r.watts, text, sizeof text);
        EXPECT_STREQ(text, r.text) << r.legend;
    }
}

// A peak is held for TimerPeakSec, sinking by PeakDecrement every PeakDecrementTime + 1
// ticks; after the hold the live value pulls it down by averaging; a higher value
// restarts the hold.
TEST(Meters, PeakHoldAndDecayOverTicks)
{
    World world;
    Works* w = world.w;
    InitGlobalVar(w);  // 3000 ms hold, step 1.0 every second tick, weight 2
    CalcolaPwrPeak(w, 50);
    EXPECT_FLOAT_EQ(w->supervisor.peakValue, 50);
    EXPECT_DOUBLE_EQ(w->supervisor.peakHold, 3000);
    for (int tick = 0; tick < 74; ++tick) {
        CalcolaPwrPeak(w, 10);  // lower: the hold keeps it
        TimerCountDown(w, 40);
    }
    EXPECT_FLOAT_EQ(w->supervisor.peakValue, 13) << "37 decay steps in 74 ticks";
    EXPECT_GT(w->supervisor.peakHold, 0);
    CalcolaPwrPeak(w, 10);
    TimerCountDown(w, 40);  // the 75th tick ends the 3 s
    EXPECT_LE(w->supervisor.peakHold, 0);
    EXPECT_FLOAT_EQ(w->supervisor.peakValue, 13);
    CalcolaPwrPeak(w, 10);
    EXPECT_FLOAT_EQ(w->supervisor.peakValue, 12) << "(2 x 13 + 10) / 3";
    CalcolaPwrPeak(w, 40);
    EXPECT_FLOAT_EQ(w->supervisor.peakValue, 40);
    EXPECT_DOUBLE_EQ(w->supervisor.peakHold, 3000) << "a new higher peak restarts the hold";

    // The second meter's peak runs the same rules on its own fields.
    CalcolaPwrPeak2(w, 20);
    TimerCountDown(w, 40);
    TimerCountDown(w, 40);
    EXPECT_FLOAT_EQ(w->supervisor.peak2Value, 19);
    EXPECT_DOUBLE_EQ(w->supervisor.peak2Hold, 2920);
}

// The held peak never sinks below 0, and a negative averaging weight (a setting of -1
// would divide by zero) averages with the default weight.
TEST(Meters, PeakEdges)
{
    World world;
    Works* w = world.w;
    InitGlobalVar(w);
    w->supervisor.PeakDecrement = 5.0;
    w->supervisor.PeakDecrementTime = 0;
    CalcolaPwrPeak(w, 3);
    TimerCountDown(w, 40);
    EXPECT_FLOAT_EQ(w->supervisor.peakValue, 0);
    w->supervisor.peakHold = 0;
    w->supervisor.peakValue = 9;
    w->supervisor.fattoremedia = -1;
    CalcolaPwrPeak(w, 0);
    EXPECT_FLOAT_EQ(w->supervisor.peakValue, 6);
}

// With the peak needle on, the first tick seeds the held peak from the reading (also
// when the needle then points straight up, angle 0), later ticks hold it.
TEST(Meters, FirstTickSeedsThePeak)
{
    World world;
    Works* w = world.w;
    InitGlobalVar(w);
    w->amp.powerClass = '0';
    w->amp.EnablePwrPeak = 1;
    w->supervisor.ViewType = 1;
    w->amp.measures.update([&](AmpMeasures& m) { m.pwrPeak = 30; });  // half scale: angle 0
    DrawMeters(w);
    EXPECT_FLOAT_EQ(w->supervisor.peakValue, 30);
    EXPECT_NEAR(w->supervisor.peakNeedleAngle, 0, 1e-6);
    w->amp.measures.update([&](AmpMeasures& m) { m.pwrPeak = 5; });
    DrawMeters(w);
    EXPECT_NEAR(w->supervisor.peakValue, 65.0 / 3, 1e-4) << "seeded once, then averaged (no hold after a seed)";
}

}  // namespace
