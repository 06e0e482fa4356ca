// Conversions of the status reply: watts, NTC temperatures, calibration rows, the
// temperature protection and the fan rules.
#include "amp/Linear.h"
#include "core/Errors.h"

#include "../support/Codes.h"
#include "../support/World.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr float kKFwd = 5.1565789e-6f;

// Both branches of the square law meet at b = a; the linear branch runs to 0.
TEST(AmpConvert, CalcolaWatt)
{
    EXPECT_FLOAT_EQ(CalcolaWatt(140, 140, kKFwd), kKFwd * 280.0f * 280.0f);
    EXPECT_FLOAT_EQ(CalcolaWatt(140, 0, kKFwd), 0.0f);
    EXPECT_FLOAT_EQ(CalcolaWatt(140, 70, kKFwd), 4.0f * kKFwd * 140.0f * 70.0f);
    EXPECT_NEAR(CalcolaWatt(140, 1000, kKFwd), 6.70f, 0.01f);
    EXPECT_NEAR(CalcolaWatt(140, 3000, kKFwd), 50.8f, 0.1f);
}

struct TempCase {
    uint16_t count;
    float celsius;
    const char* legend;
};

// The NTC table, its interpolation and its limits.
TEST(AmpConvert, CalcolaTemp)
{
    const TempCase cases[] = {
        {2048, 24.99f, "10 kΩ: 25 °C"}, {2000, 26.17f, "between 25 and 30"}, {1000, 53.28f, "between 50 and 55"},
        {500, 77.64f, "between 75 and 80"}, {3000, 3.57f, "between 0 and 5"}, {3500, -10.0f, "cold limit"},
        {4095, -10.0f, "open sensor"}, {100, 101.0f, "beyond the scale"}, {0, 101.0f, "shorted sensor"},
        {5000, 101.0f, "count above the converter's range"},
    };
    for (const TempCase& c : cases) EXPECT_NEAR(CalcolaTemp(c.count), c.celsius, 0.01f) << c.legend;
}

// Calibration rows: a frequency uses the row whose range holds it; outside, 1.0.
TEST(AmpConvert, SearchKRows)
{
    const CalRow rows[] = {{1800000, 0, 2e-6f, 3e-6f, 4e-6f, -0.01f, 0, 0, 0, 0, {}, 0},
                           {30000000, 0, 9e-6f, 9e-6f, 9e-6f, 9.0f, 0, 0, 0, 0, {}, 0}};
    EXPECT_FLOAT_EQ(SearchKRows(rows, 2, 1800000, 0), 2e-6f);
    EXPECT_FLOAT_EQ(SearchKRows(rows, 2, 29999999, 1), 3e-6f);
    EXPECT_FLOAT_EQ(SearchKRows(rows, 2, 14000000, 3), -0.01f);
    EXPECT_FLOAT_EQ(SearchKRows(rows, 2, 14000000, 7), 1.0f);
    EXPECT_FLOAT_EQ(SearchKRows(rows, 2, 30000000, 0), 1.0f);
    EXPECT_FLOAT_EQ(SearchKRows(rows, 2, 1799999, 2), 1.0f);
    // No rows: the built-in constants.
    EXPECT_FLOAT_EQ(SearchKRows(nullptr, 0, 14000000, 0), 5.1565789e-6f);
    EXPECT_FLOAT_EQ(SearchKRows(nullptr, 0, 14000000, 1), 3.3262754e-6f);
    EXPECT_FLOAT_EQ(SearchKRows(nullptr, 0, 14000000, 2), 5.5078103e-6f);
    EXPECT_FLOAT_EQ(SearchKRows(nullptr, 0, 14000000, 3), -0.007f);
    EXPECT_FLOAT_EQ(SearchKRows(nullptr, 0, 14000000, 4), 1.0f);
}

// The board sensor at setpoint 70 with a 3 °C band: warning, alarm with the
// protection commands, hold inside the band, end of alarm below it.
TEST(AmpConvert, TemperatureProtectionSequence)
{
    World world;
    Works* w = world.w;
    InitErrorDesc(w);
    w->core.errorsMasked = 0;
    w->amp.Isteresi1 = 3;
    auto board = [w](float t) {
        GestTemperatureFunction(w, ErrorCode::BoardTempAlarm, ErrorCode::BoardTempCooled,
                                ErrorCode::BoardTempWarning, t, 70.0f);
    };
    board(68.0f);
    EXPECT_EQ(ExistError(w, ErrorCode::BoardTempWarning), 1);
    EXPECT_EQ(ExistError(w, ErrorCode::BoardTempAlarm), 0);
    EXPECT_TRUE(DrainCmdQueue(w).empty());
    board(70.0f);  // at the setpoint: still the band
    EXPECT_EQ(ExistError(w, ErrorCode::BoardTempAlarm), 0);
    board(70.5f);
    EXPECT_EQ(ExistError(w, ErrorCode::BoardTempWarning), 0);
    EXPECT_EQ(ExistError(w, ErrorCode::BoardTempAlarm), 1);
    EXPECT_EQ(DrainCmdQueue(w),
              (std::vector<AmpCmd>{AmpCmd::ProtectionOn, AmpCmd::FullAttenuator, AmpCmd::LeaveBypass}));
    board(68.0f);
    EXPECT_EQ(ExistError(w, ErrorCode::BoardTempAlarm), 1);
    EXPECT_EQ(ExistError(w, ErrorCode::BoardTempWarning), 0);
    EXPECT_TRUE(DrainCmdQueue(w).empty());
    board(66.9f);
    EXPECT_EQ(ExistError(w, ErrorCode::BoardTempAlarm), 0);
    EXPECT_EQ(ExistError(w, ErrorCode::BoardTempCooled), 1);
    EXPECT_EQ(DrainCmdQueue(w), (std::vector<AmpCmd>{AmpCmd::EnterBypass}));
    // Masked errors: the protection does nothing at all.
    w->core.errorsMasked = 1;
    GestTemperatureFunction(w, ErrorCode::HeatsinkTempAlarm, ErrorCode::HeatsinkTempCooled,
                            ErrorCode::HeatsinkTempWarning, 95.0f, 80.0f);
    EXPECT_TRUE(DrainCmdQueue(w).empty());
}

// The default curve with the fan at 100 %: a fall waits for the hysteresis, a rise
// goes out at once, nothing while a fan command is pending.
TEST(AmpConvert, FanCurveSequence)
{
    World world;
    Works* w = world.w;
    w->core.initDone = 1;
    w->amp.Isteresi2 = 1;
    w->amp.fanApplied = 100;
    auto at = [w](float t) {
        w->amp.measures.update([&](AmpMeasures& m) {
            m.tempBoard = t;
            m.tempHeatsink = t - 10;
        });
        searchPercentVentola(w);
        return DrainCmdQueue(w);
    };
    EXPECT_TRUE(at(56.0f).empty());
    EXPECT_TRUE(at(54.5f).empty());  // within the hysteresis below 55
    EXPECT_EQ(at(53.9f), (std::vector<AmpCmd>{AmpCmd::Fan}));
    EXPECT_EQ(w->amp.fanValue.load(), 80);
    EXPECT_EQ(w->amp.fanSendPending.load(), 1);
    EXPECT_TRUE(at(58.0f).empty());  // pending: no rule runs
    w->amp.fanSendPending = 0;
    EXPECT_EQ(at(55.0f), (std::vector<AmpCmd>{AmpCmd::Fan}));
    EXPECT_EQ(w->amp.fanValue.load(), 100);
    w->amp.fanSendPending = 0;
    w->amp.fanApplied = -1;
    EXPECT_EQ(at(30.0f), (std::vector<AmpCmd>{AmpCmd::Fan}));  // below the first row: its percentage
    EXPECT_EQ(w->amp.fanValue.load(), 70);
    // Before the end of the start-up countdown no fan rule runs.
    w->amp.fanSendPending = 0;
    w->core.initDone = 0;
    w->amp.fanModeChanged = 1;
    EXPECT_TRUE(at(30.0f).empty());
}

// With the curve off, the CPU rule drives fan 1 with its own hysteresis.
TEST(AmpConvert, CpuFanRule)
{
    World world;
    Works* w = world.w;
    w->core.initDone = 1;
    w->amp.Isteresi2 = 1;
    w->amp.fanApplied = 0;
    w->amp.measures.update([&](AmpMeasures& m) {
        m.tempBoard = 30;
        m.tempHeatsink = 30;
    });
    const FanRow curve[] = {{45.0f, 0}, {50.0f, 80}, {55.0f, 100}};
    auto cpu = [&](float c) {
        w->ui.cpuTemp = c;
        w->ui.gpuTemp = c - 5;
        searchPercentVentolaCurve(w, curve, 3);
        return DrainCmdQueue(w);
    };
    EXPECT_EQ(cpu(80.0f), (std::vector<AmpCmd>{AmpCmd::CpuFan}));
    EXPECT_EQ(w->amp.fanCpuValue.load(), 70);
    EXPECT_TRUE(cpu(79.5f).empty());
    EXPECT_EQ(cpu(78.9f), (std::vector<AmpCmd>{AmpCmd::CpuFan}));
    EXPECT_EQ(w->amp.fanCpuValue.load(), 0);
    // An empty curve drives the fan by the default curve (70 % at 30 °C).
    w->amp.fanApplied = 0;
    searchPercentVentolaCurve(w, nullptr, 0);
    EXPECT_EQ(DrainCmdQueue(w), (std::vector<AmpCmd>{AmpCmd::Fan}));
    EXPECT_EQ(w->amp.fanValue.load(), 70);
}

}  // namespace

namespace {

// The constant search and the fan rule read the tables built at start-up.
TEST(AmpConvert, TablesFromTheFiles)
{
    World world;
    Works* w = world.w;
    w->tables.calTable = {{1800000, 0, 2e-6f, 3e-6f, 4e-6f, -0.01f, 0, 0, 0, 0, {}, 0},
                   {30000000, 0, 9e-6f, 9e-6f, 9e-6f, 9.0f, 0, 0, 0, 0, {}, 0}};
    w->supervisor.freqHz = 14070000;
    EXPECT_FLOAT_EQ(SearchK(w, 0), 2e-6f);
    w->supervisor.freqHz = 50000000;
    EXPECT_FLOAT_EQ(SearchK(w, 0), 1.0f);

    w->tables.fanTable[0] = {{20.0f, 10}, {40.0f, 90}};
    w->tables.fanTable[1] = {{20.0f, 30}};
    w->tables.fanTable[2].clear();  // an empty curve: mode 0's rows
    w->core.initDone = 1;
    w->amp.measures.update([&](AmpMeasures& m) {
        m.tempBoard = 25;
        m.tempHeatsink = 25;
    });
    const int expect[3] = {10, 30, 10};
    for (int mode = 0; mode < 3; ++mode) {
        w->amp.FANmode = static_cast<uint8_t>(mode);
        w->amp.fanApplied = -1;
        w->amp.fanSendPending = 0;
        searchPercentVentola(w);
        EXPECT_EQ(w->amp.fanValue.load(), expect[mode]) << mode;
        DrainCmdQueue(w);
    }
}

}  // namespace
