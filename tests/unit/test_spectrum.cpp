// The spectrum plot: grid geometry, point mapping at the level range's edges, the
// trace drawn from the levels, the frequency text.
#include "supervisor/Supervisor.h"

#include "../support/World.h"

#include <gtest/gtest.h>

namespace {

bool whiteAt(FbRecord* fb, int x, int y)
{
    const uint8_t* p = fb->work + y * fb->lineLength + x * 4;
    return p[0] == 255 && p[1] == 255 && p[2] == 255;
}

// The grid of view 4 and the wider columns of view 5.
TEST(Spectrum, GridGeometry)
{
    World world;
    Works* w = world.w;
    InitGrid(w);
    SupervisorState& s = w->supervisor;
    EXPECT_EQ(s.r_x, 43);
    EXPECT_EQ(s.r_y, 17);
    EXPECT_EQ(s.bound_left, 70);
    EXPECT_EQ(s.bound_right, 758);
    EXPECT_EQ(s.b_top, 60);
    EXPECT_EQ(s.b_bottom, 230);
    s.divX = 8;
    s.xRangeEnd = 427;
    DrawGrid(w);
    EXPECT_EQ(s.r_x, 86);
    EXPECT_EQ(s.bound_right, 758);
}

// With the default levels (0 dBm at the top row, -100 at the bottom) a level above the
// range is drawn at the top edge and one below it at the bottom edge.
TEST(Spectrum, PointsAtTheRangeEdges)
{
    World world;
    Works* w = world.w;
    InitGrid(w);
    struct Row {
        const char* legend;
        float c, d, x, y;
    } rows[] = {
        {"top of the range", 0, 0, 70, 60},     {"above it", 0, 12, 70, 60},
        {"bottom of the range", 0, -100, 70, 230}, {"below it", 0, -130, 70, 230},
        {"middle", 427, -50, 414, 145},         {"last sample", 854, -50, 758, 145},
    };
    for (const Row& r : rows) {
        float x = 0, y = 0;
        CalculatePoint(w, -100, 0, r.c, r.d, &x, &y);
        EXPECT_NEAR(x, r.x, 1e-3) << r.legend;
        EXPECT_NEAR(y, r.y, 1e-3) << r.legend;
    }
}

// The trace is drawn from the record's levels plus the offset; a divisor of 0 in the
// settings falls back to 10 dB a row instead of dividing by zero.
TEST(Spectrum, TraceFromTheLevels)
{
    World world;
    Works* w = world.w;
    InitGlobalVar(w);
    InitGrid(w);
    {
        std::lock_guard g(w->radio.serMut);
        for (int i = 0; i < kSpectrumLevels; ++i) w->radio.spectrum.levels[i] = -60;
    }
    w->supervisor.OffsetPlot = 10;  // -50 dBm: y 145
    w->supervisor.PointDivPlot = 0;
    logCaptureStart();
    CheckSupervisorSettings(w);
    DrawGrid(w);
    EXPECT_TRUE(logCapturedContains("PointDivPlot 0 is out of range: 10 used"));
    logCaptureStop();
    EXPECT_EQ(w->supervisor.PointDivPlot, 10);
    EXPECT_TRUE(whiteAt(w->display.fb, 300, 145));
    EXPECT_TRUE(whiteAt(w->display.fb, 700, 145));
    EXPECT_FALSE(whiteAt(w->display.fb, 300, 150));
    // Nothing is drawn while an overlay covers the main area.
    fbSetBack(w->display.fb);
    w->supervisor.overlayFlags = 2;
    DrawGrid(w);
    EXPECT_FALSE(whiteAt(w->display.fb, 300, 145));
}

// Hz, kHz and MHz texts; nothing for 0.
TEST(Spectrum, FrequencyTexts)
{
    struct Row {
        const char* legend;
        int32_t hz;
        const char* text;
    } rows[] = {
        {"40 m", 7050000, "7.050MHz"}, {"just below 1 MHz", 999999, "999.999kHz"}, {"1 kHz", 1000, "1.000kHz"},
        {"below 1 kHz", 999, "999Hz"}, {"zero", 0, ""},                            {"negative", -5, ""},
    };
    for (const Row& r : rows) {
        char text[32];
        FreqText(r.hz, text, sizeof text);
        EXPECT_STREQ(text, r.text) << r.legend;
    }
}

}  // namespace
