// Calibration, fan-curve and offset files, and the temperature-limit check.
#include "tables/Calibration.h"

#include "../support/World.h"

#include <gtest/gtest.h>

namespace {

class Calibration : public ::testing::Test {
protected:
    World world;
    Works* w = world.w;
    void put(const char* devicePath, const std::string& text) { writeFile(world.file(devicePath), text); }
};

const char* kExampleRow = "1800000 2000000 100 300 10 200 5 150 -0.007 20 10 50 600 1 2 3 4 5 6 7 8 9 10 11";

// The three constants of a row come from its calibration points and the offsets.
TEST_F(Calibration, ConstantsOfARow)
{
    w->amp.offsetIn = 150;
    w->amp.offsetFwd = 140;
    w->amp.offsetRefl = 100;
    put("/opt/set/config.txt", std::string("; start stop ...\r\n") + kExampleRow + "\r\n");
    ReadConfigFile(w);
    ASSERT_EQ(w->tables.calTable.size(), 1u);
    const CalRow& r = w->tables.calTable[0];
    EXPECT_EQ(r.start, 1800000u);
    EXPECT_EQ(r.stop, 2000000u);
    EXPECT_FLOAT_EQ(r.kFwd, 100.0f / (440.0f * 440.0f));
    EXPECT_FLOAT_EQ(r.kRefl, 10.0f / (300.0f * 300.0f));
    EXPECT_FLOAT_EQ(r.kIn, 5.0f / (300.0f * 300.0f));
    EXPECT_FLOAT_EQ(r.directivity, -0.007f);
    EXPECT_FLOAT_EQ(r.thrPwrIn, 20.0f);
    EXPECT_FLOAT_EQ(r.thrCurrent, 10.0f);
    EXPECT_FLOAT_EQ(r.thrRefl, 50.0f);
    EXPECT_FLOAT_EQ(r.thrFwd, 600.0f);
    EXPECT_EQ(r.spare[0], 1);
    EXPECT_EQ(r.spare[9], 10);
    EXPECT_EQ(r.spareLast, 11);
}

// A row whose offset plus reading is 0 is refused with a line naming it; the others stay.
TEST_F(Calibration, ZeroSumRowIsRefused)
{
    logCaptureStart();
    std::string text = std::string(kExampleRow) + "\n" + "0x1C9C380 30000000 100 -140 10 200 5 150 0 1 1 1 1\n" +
                       "30000000 54000000 50 100 10 200 5 150 0 1 1 1 1\n";
    std::vector<CalRow> rows = ParseConfigText(text, 150, 140, 100);
    EXPECT_TRUE(logCapturedContains("config.txt line 2: offset plus reading is 0, row refused"));
    logCaptureStop();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].start, 1800000u);
    EXPECT_EQ(rows[1].start, 30000000u);
}

// Every non-comment line is a row, an empty one too; bad numbers read as 0.
TEST_F(Calibration, SloppyLines)
{
    std::vector<CalRow> rows = ParseConfigText(";c\n\n7000000 junk 1 1\n", 150, 140, 100);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].start, 0u);
    EXPECT_EQ(rows[1].start, 7000000u);
    EXPECT_EQ(rows[1].stop, 0u);
    EXPECT_EQ(rows[1].kFwd, 0.0f);
}

// Without config.txt there are no rows (the built-in constants apply).
TEST_F(Calibration, MissingConfigFile)
{
    ReadConfigFile(w);
    EXPECT_EQ(w->tables.calTable.size(), 0u);
}

// An offsets file with one key sets only that offset; the others keep their start value.
TEST_F(Calibration, OffsetsFileWithOneKey)
{
    put("/opt/set/config_offset.txt", "KostFORW: 120\r\n");
    LoadConfigOffsetFile(w);
    EXPECT_EQ(w->amp.offsetIn, 0);
    EXPECT_EQ(w->amp.offsetFwd, 120);
    EXPECT_EQ(w->amp.offsetRefl, 0);

    int32_t in = 1, fwd = 2, refl = 3;
    ParseConfigOffset("KostPWRIN: 0x10\nKostREFL: nonsense\nKostFORWX\n", in, fwd, refl);
    EXPECT_EQ(in, 16);
    EXPECT_EQ(fwd, 2);
    EXPECT_EQ(refl, 3);
}

// A missing offsets file gives the defaults and is created with them.
TEST_F(Calibration, MissingOffsetsFileIsCreated)
{
    LoadConfigOffsetFile(w);
    EXPECT_EQ(w->amp.offsetIn, 150);
    EXPECT_EQ(w->amp.offsetFwd, 140);
    EXPECT_EQ(w->amp.offsetRefl, 100);
    EXPECT_EQ(readFile(world.file("/opt/set/config_offset.txt")), "KostPWRIN: 150\nKostFORW: 140\nKostREFL: 100\n");
    EXPECT_FALSE(world.shell().isReadWrite("/opt/set"));
}

std::vector<FanRow> curve(Works* w, int mode) { return w->tables.fanTable[mode]; }

bool sameRows(const std::vector<FanRow>& a, const std::vector<FanRow>& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].tempC != b[i].tempC || a[i].percent != b[i].percent) return false;
    return true;
}

const std::vector<FanRow> kDefault = {{45.0f, 70}, {50.0f, 80}, {55.0f, 100}};

// Missing or empty fan files fall back: mode 0 to the default curve, modes 1 and 2 to mode 0's.
TEST_F(Calibration, FanCurveFallbacks)
{
    struct Case {
        const char* legend;
        const char* normal;  // nullptr = missing
        const char* ssb;
        const char* dig;
        std::vector<FanRow> expect[3];
    } cases[] = {
        {"only the SSB file", nullptr, "40 60\n60 100\n", nullptr,
         {kDefault, {{40.0f, 60}, {60.0f, 100}}, kDefault}},
        {"normal file, the others missing", ";t p\r\n30 50\r\n\r\n70 100\r\n", nullptr, nullptr,
         {{{30.0f, 50}, {70.0f, 100}}, {{30.0f, 50}, {70.0f, 100}}, {{30.0f, 50}, {70.0f, 100}}}},
        {"comments only count as missing", ";nothing\n;here\n", "  \n", "35.5 120\n",
         {kDefault, kDefault, {{35.5f, 100}}}},
    };
    for (const Case& c : cases) {
        World fresh;
        const char* files[3] = {c.normal, c.ssb, c.dig};
        for (int m = 0; m < 3; ++m)
            if (files[m]) writeFile(fresh.file(FanFileName(m)), files[m]);
        for (int m = 0; m < 3; ++m) ReadVentolaFile(fresh.w, m);
        for (int m = 0; m < 3; ++m) EXPECT_TRUE(sameRows(curve(fresh.w, m), c.expect[m])) << c.legend << ", mode " << m;
    }
}

// A percentage beyond the int range is limited before it is converted: far above 100
// is full speed, never a wrapped-around 0 %.
TEST(FanCurve, HugePercentagesAreLimitedFirst)
{
    std::vector<FanRow> rows = ParseFanText("40 2e26\n45 -3e30\n50 100.5\n55 99.9\n");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].percent, 100);
    EXPECT_EQ(rows[1].percent, 0);
    EXPECT_EQ(rows[2].percent, 100);
    EXPECT_EQ(rows[3].percent, 99);
}

// Re-reading mode 0 never leaves a fallen-back curve pointing at freed rows.
TEST_F(Calibration, FallbackCurveIsACopy)
{
    put("/opt/set/ventola.txt", "30 50\n");
    ReadVentolaFile(w, 0);
    ReadVentolaFile(w, 1);
    put("/opt/set/ventola.txt", "31 51\n32 52\n33 53\n34 54\n35 55\n36 56\n37 57\n38 58\n39 59\n");
    ReadVentolaFile(w, 0);
    EXPECT_TRUE(sameRows(curve(w, 1), {{30.0f, 50}}));
}

// Each limit is clamped to 20 .. its allowed maximum.
TEST_F(Calibration, VerifyTemperatureClamps)
{
    struct Case {
        const char* legend;
        float t1, t2;
        int allowed1, allowed2;
        float e1, e2;
    } cases[] = {
        {"above the allowed maximum", 90.0f, 95.0f, 75, 85, 75.0f, 85.0f},
        {"below 20", 15.0f, 5.0f, 75, 85, 20.0f, 20.0f},
        {"inside the range", 60.5f, 80.0f, 75, 85, 60.5f, 80.0f},
        {"an allowed maximum under 20 still wins", 50.0f, 50.0f, 10, 15, 10.0f, 15.0f},
    };
    for (const Case& c : cases) {
        w->amp.MaxTemperature = c.t1;
        w->amp.MaxTemperature2 = c.t2;
        w->amp.MaxTempAllowed = c.allowed1;
        w->amp.MaxTempAllowed2 = c.allowed2;
        VerifyTemperature(w);
        EXPECT_FLOAT_EQ(w->amp.MaxTemperature, c.e1) << c.legend;
        EXPECT_FLOAT_EQ(w->amp.MaxTemperature2, c.e2) << c.legend;
    }
}

// Reading the settings ends with the temperature check.
TEST_F(Calibration, ReadSetupChecksTheLimits)
{
    put("/opt/set/setup.txt", "MaxTemperature: 900\nMaxTemperature2: 100\nMaxTempAllowed: 75\n");
    readSetup(w);
    EXPECT_FLOAT_EQ(w->amp.MaxTemperature, 75.0f);
    EXPECT_FLOAT_EQ(w->amp.MaxTemperature2, 20.0f);
}

}  // namespace
