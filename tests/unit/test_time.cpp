// The supervisor's tick: the frequency-change rule and the order of the band
// commands, the frequency range, the count-downs, the automatic-tune supervision of
// the transceiver's work mode, settings fallbacks, and the shutdown frame.
#include "supervisor/Time.h"

#include "amp/CmdQueue.h"
#include "core/Errors.h"
#include "radio/controls.h"
#include "tables/Calibration.h"

#include "../support/World.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

std::vector<AmpCmd> drain(Works* w)
{
    std::vector<AmpCmd> out;
    while (auto c = TakeCmdLinear(w)) out.push_back(*c);
    return out;
}

// A record with a 40 m band row (antenna 2, attenuator step 1, amplifier on), an
// enabled 40 m filter in position 2, and calibration rows from 1.8 to 30 MHz.
struct BandWorld : World {
    BandWorld()
    {
        InitGlobalVar(w);
        InitErrorDesc(w);
        w->core.errorsMasked = 0;
        SetDefaultOffsets(w);
        BandRow& r = w->tables.bandTable[0];
        r.name.set("40m");
        r.start = 7000000;
        r.stop = 7300000;
        r.ampEnable = 1;
        r.antenna = 2;
        r.attStep = 1;
        BandRow& r2 = w->tables.bandTable[1];
        r2.name.set("20m");
        r2.start = 14000000;
        r2.stop = 14350000;
        r2.ampEnable = 1;
        r2.antenna = 1;
        w->tables.bandCount = 2;
        w->tables.filters[1].start = 6900000;
        w->tables.filters[1].stop = 7400000;
        w->tables.filters[1].enabled = 1;
        CalRow a{};
        a.start = 1800000;
        a.kFwd = a.kRefl = a.kIn = 1e-5f;
        a.thrPwrIn = a.thrFwd = a.thrRefl = 1;
        a.thrCurrent = 10;
        CalRow b = a;
        b.start = 30000000;
        w->tables.calTable = {a, b};
        w->radio.ModeWorkIdx = 1;
        w->tuner.segmentIndex = 0;
        w->supervisor.lastFreqHz = 14070000;
        w->radio.freqHz = 14070000;
    }
};

// A new frequency while receiving queues, in this order: the frequency, the filter,
// the thresholds, the antenna, the tuner word, leaving bypass and the attenuator.
TEST(TimerFrequency, ChangeQueuesTheBandCommandsInOrder)
{
    BandWorld bw;
    Works* w = bw.w;
    w->radio.freqHz = 7050000;
    EXPECT_TRUE(ApplyFrequencyChange(w));
    std::vector<AmpCmd> expect = {AmpCmd::SetFrequency, AmpCmd::FilterRelays, AmpCmd::Thresholds,
                                  AmpCmd::SelectAntenna, AmpCmd::DefaultTune,  AmpCmd::LeaveBypass,
                                  AmpCmd::Attenuator};
    EXPECT_EQ(drain(w), expect);
    EXPECT_EQ(w->supervisor.lastFreqHz, 7050000);
    EXPECT_EQ(w->tuner.segmentIndex, 0);
    EXPECT_EQ(w->amp.selAntenna, 1);
    EXPECT_EQ(w->amp.filterRelayCode, 0x02);
}

// When nothing is applied, by rule.
TEST(TimerFrequency, NoActionCases)
{
    struct Row {
        const char* legend;
        int32_t freq;
        int32_t segment;
        uint8_t statusB;
    } rows[] = {
        {"unchanged, segment index set", 14070000, 0, 0},
        {"changed while transmitting", 7050000, 0, 0x01},
        {"re-evaluation asked while transmitting", 14070000, -1, 0x01},
        {"frequency 0", 0, -1, 0},
        {"below the amplifier's range", 1000000, 0, 0},
        {"above the amplifier's range", 60000000, 0, 0},
    };
    for (const Row& r : rows) {
        BandWorld bw;
        Works* w = bw.w;
        w->radio.freqHz = r.freq;
        w->tuner.segmentIndex = r.segment;
        w->amp.statusB = r.statusB;
        EXPECT_FALSE(ApplyFrequencyChange(w)) << r.legend;
        EXPECT_TRUE(drain(w).empty()) << r.legend;
        EXPECT_EQ(w->supervisor.lastFreqHz, 14070000) << r.legend;
    }
}

// After transmitting ends the waiting change is applied; in the Generic mode the
// amplifier measures the frequency itself and gets no frequency command.
TEST(TimerFrequency, AppliedAfterTransmissionAndWithoutFrequencyInGenericMode)
{
    BandWorld bw;
    Works* w = bw.w;
    w->radio.ModeWorkIdx = 0;
    w->amp.statusB = 0x01;
    w->amp.freqMeasured = 7050000;
    FollowFrequency(w);
    EXPECT_EQ(w->radio.freqHz, 7050000);
    EXPECT_FALSE(ApplyFrequencyChange(w));
    w->amp.statusB = 0;
    EXPECT_TRUE(ApplyFrequencyChange(w));
    std::vector<AmpCmd> got = drain(w);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), AmpCmd::FilterRelays);
}

// A knob turned faster than the link sends: while the previous change is still queued
// a new frequency waits; once the link has caught up the newest one is applied, once,
// and the queue never overruns.
TEST(TimerFrequency, FastKnobLastFrequencyWins)
{
    BandWorld bw;
    Works* w = bw.w;
    w->radio.freqHz = 7050000;
    ASSERT_TRUE(ApplyFrequencyChange(w));
    for (int32_t f = 14000000; f <= 14300000; f += 10000) {
        w->radio.freqHz = f;
        EXPECT_FALSE(ApplyFrequencyChange(w)) << f;
    }
    EXPECT_EQ(drain(w).size(), 7u) << "only the first change is queued";
    EXPECT_TRUE(ApplyFrequencyChange(w));
    EXPECT_EQ(w->supervisor.lastFreqHz, 14300000);
    std::vector<AmpCmd> got = drain(w);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), AmpCmd::SetFrequency);
    EXPECT_FALSE(ApplyFrequencyChange(w)) << "nothing twice";
}

// A zero or glitched measurement never replaces the operating frequency; it is logged
// once, not every tick.
TEST(TimerFrequency, OutOfRangeMeasurementIsIgnored)
{
    BandWorld bw;
    Works* w = bw.w;
    w->radio.ModeWorkIdx = 0;
    w->radio.freqHz = 7050000;
    logCaptureStart();
    for (int32_t bad : {0, 0, 0, 900000000}) {
        w->amp.freqMeasured = bad;
        FollowFrequency(w);
        EXPECT_EQ(w->radio.freqHz, 7050000) << bad;
    }
    int lines = 0;
    for (const std::string& l : logCaptured())
        if (l.find("outside the amplifier's range") != std::string::npos) ++lines;
    logCaptureStop();
    EXPECT_EQ(lines, 2);
    // The Generic mode also returns the amplifier's input to the first one.
    w->amp.antennaIn = 1;
    w->amp.freqMeasured = 14100000;
    FollowFrequency(w);
    EXPECT_EQ(w->radio.freqHz, 14100000);
    EXPECT_EQ(w->amp.antennaIn, 0);
    EXPECT_EQ(drain(w), std::vector<AmpCmd>{AmpCmd::SelectInput});
}

// The transceiver's own links give the frequency in work modes 1 (the data link's
// record) and 2 (the FT-817); a link that has not reported yet (zero) or a keyed
// amplifier leaves the band alone, without a log line.
TEST(TimerFrequency, FollowsTheTransceiverLinks)
{
    struct Row {
        const char* legend;
        int mode;
        int32_t reported;
        uint8_t statusB;
        int32_t expect;
    } rows[] = {
        {"data link record", 1, 21200000, 0, 21200000},
        {"data link, amplifier transmitting", 1, 21200000, 0x01, 7050000},
        {"data link record still zero", 1, 0, 0, 7050000},
        {"FT-817 reply", 2, 14234560, 0, 14234560},
        {"FT-817 not read yet", 2, 0, 0, 7050000},
        {"FT-817 outside the amplifier's range", 2, 900000000, 0, 7050000},
    };
    for (const Row& r : rows) {
        BandWorld bw;
        Works* w = bw.w;
        w->radio.ModeWorkIdx = r.mode;
        w->radio.freqHz = 7050000;
        w->amp.statusB = r.statusB;
        if (r.mode == 1) {
            MutexLock g(w->radio.serMut);
            w->radio.radioParams[RP::freqCurrent] = r.reported;
        } else {
            w->radio.ft817Freq = r.reported;
        }
        logCaptureStart();
        FollowFrequency(w);
        int lines = 0;
        for (const std::string& l : logCaptured())
            if (l.find("outside the amplifier's range") != std::string::npos) ++lines;
        logCaptureStop();
        EXPECT_EQ(w->radio.freqHz, r.expect) << r.legend;
        EXPECT_EQ(lines, r.reported > 60000000 ? 1 : 0) << r.legend;
    }
    // The FT-817 mode also returns the amplifier's input to the first one.
    BandWorld bw;
    Works* w = bw.w;
    w->radio.ModeWorkIdx = 2;
    w->amp.antennaIn = 1;
    w->radio.ft817Freq = 14100000;
    FollowFrequency(w);
    EXPECT_EQ(w->radio.freqHz, 14100000);
    EXPECT_EQ(w->amp.antennaIn, 0);
    EXPECT_EQ(drain(w), std::vector<AmpCmd>{AmpCmd::SelectInput});
}

// The link's error hold-off counts down by the elapsed time and stops at 0, so that a
// new link error is raised again after 2 s.
TEST(TimerCountDowns, LinkErrorHoldOff)
{
    World world;
    Works* w = world.w;
    w->amp.linkErrHold = 2000;
    for (int i = 0; i < 49; ++i) TimerCountDown(w, 40.7);
    EXPECT_EQ(w->amp.linkErrHold, 2000 - 49 * 40);
    TimerCountDown(w, 100);
    EXPECT_EQ(w->amp.linkErrHold, 0);
}

// While transmitting with the temperature log on, one record is written every 5 s.
TEST(TimerCountDowns, TemperatureLogEveryFiveSeconds)
{
    World world;
    Works* w = world.w;
    InitGlobalVar(w);
    w->amp.EnableLOGTemp = 1;
    w->amp.logTempActive = 1;
    auto records = [&] {
        std::string t = readFile(world.file("/opt/set/LOGtemp.txt"));
        int n = 0;
        for (char c : t) n += c == '\n';
        return n;
    };
    int before = records();
    for (int i = 0; i < 124; ++i) TimerCountDown(w, 40);
    EXPECT_EQ(records(), before);
    TimerCountDown(w, 40);
    EXPECT_GT(records(), before);
    EXPECT_DOUBLE_EQ(w->supervisor.tempLogTimer, 0);
    w->amp.logTempActive = 0;
    TimerCountDown(w, 40);
    EXPECT_DOUBLE_EQ(w->supervisor.tempLogTimer, 0) << "no count while the log is not started";
}

// The transceiver starts transmitting: a tune starts, unless the key requests or the
// hold after a key-driven transmission are pending (the hold counts down per tick).
TEST(TimerAutoTune, TransmissionStartsATune)
{
    BandWorld bw;
    Works* w = bw.w;
    w->tuner.AutoTuneMode = 1;
    w->tuner.rigTx = 1;
    w->tuner.txHold = 2;
    SuperviseAutoTune(w);
    SuperviseAutoTune(w);
    EXPECT_EQ(w->tuner.txHold, 0);
    EXPECT_EQ(w->tuner.tuneState, 0);
    SuperviseAutoTune(w);
    EXPECT_EQ(w->tuner.tuneState, 1);
    EXPECT_EQ(w->tuner.autoTuneFlags & 0x02, 0x02);
    // Running: no second start.
    drain(w);
    SuperviseAutoTune(w);
    EXPECT_TRUE(drain(w).empty());
}

// A tune started from the key asks the data link for a tune carrier once the queue is
// empty; when the transceiver does not transmit within 30 ticks the tune ends with
// error 14.
TEST(TimerAutoTune, KeyTuneWithoutCarrierEndsWithError14)
{
    BandWorld bw;
    Works* w = bw.w;
    w->tuner.AutoTuneMode = 1;
    w->tuner.autoTuneFlags = 0x10;
    IncPNTIn_CMDLinear(AmpCmd::ReadVersion, w);
    SuperviseAutoTune(w);
    EXPECT_EQ(w->tuner.autoTuneFlags & 0x20, 0) << "queue not empty yet";
    drain(w);
    SuperviseAutoTune(w);
    EXPECT_EQ(w->tuner.autoTuneFlags & 0x20, 0x20);
    w->tuner.autoTuneFlags = 0x50;  // the data link sent the carrier request
    for (int i = 0; i < 31; ++i) SuperviseAutoTune(w);
    EXPECT_EQ(ExistError(w, ErrorCode::TuneOxaAbort), 0);
    SuperviseAutoTune(w);
    EXPECT_EQ(ExistError(w, ErrorCode::TuneOxaAbort), 1);
    EXPECT_EQ(w->tuner.autoTuneFlags & 0x50, 0);
}

// Settings used as indexes or divisors fall back to their defaults with a log line.
TEST(TimerSettings, OutOfRangeSettingsFallBack)
{
    World world;
    Works* w = world.w;
    InitGlobalVar(w);
    w->ui.SaveScreenIdx = 9;
    w->supervisor.fattoremedia = -1;
    w->supervisor.divX = 0;
    w->supervisor.tickUsecs = 0;
    logCaptureStart();
    CheckSupervisorSettings(w);
    EXPECT_TRUE(logCapturedContains("SaveScreenIdx 9 is out of range: 0 used"));
    EXPECT_TRUE(logCapturedContains("Peak_media -1 is out of range: 2 used"));
    logCaptureStop();
    EXPECT_EQ(w->ui.SaveScreenIdx, 0);
    EXPECT_EQ(w->supervisor.fattoremedia, 2);
    EXPECT_EQ(w->supervisor.divX, 16);
    EXPECT_EQ(w->supervisor.tickUsecs, 40000);
    struct Row {
        int idx, minutes;
    } rows[] = {{0, 5}, {4, 60}, {5, 1}};
    for (const Row& r : rows) {
        w->ui.SaveScreenIdx = r.idx;
        EXPECT_EQ(SaveScreenMinutes(w), r.minutes) << r.idx;
    }
}

// The system probes run once a second, not every tick.
TEST(TimerSettings, ProbesOnceASecond)
{
    World world;
    Works* w = world.w;
    int64_t t = 5'000'000'000LL;
    EXPECT_TRUE(ProbeDue(w, t));
    EXPECT_FALSE(ProbeDue(w, t + 40'000'000));
    EXPECT_FALSE(ProbeDue(w, t + 999'000'000));
    EXPECT_TRUE(ProbeDue(w, t + 1'000'000'000));
}

// A tick once running has dropped composes its frame but does not show it: the
// closing message stays on screen.
TEST(TimerTickFrame, NoFrameShownAfterShutdown)
{
    BandWorld bw;
    Works* w = bw.w;
    FbRecord* fb = w->display.fb;
    std::fill(fb->screen, fb->screen + fb->size, 0x55);
    w->core.running = 0;
    TimerTick(w);
    EXPECT_EQ(fb->screen[1000], 0x55);
    EXPECT_EQ(fb->screen[fb->size / 2], 0x55);
    w->core.running = 1;
    TimerTick(w);
    EXPECT_NE(fb->screen[1000], 0x55);
}

// The transmit view replaces the view while transmitting and the old one comes back.
TEST(TimerTickFrame, ViewWhileTransmitting)
{
    BandWorld bw;
    Works* w = bw.w;
    w->supervisor.ViewType = 1;
    w->supervisor.ViewTX = 2;
    w->amp.statusB = 0x01;
    TimerTick(w);
    EXPECT_EQ(w->supervisor.ViewType, 2);
    EXPECT_EQ(w->supervisor.viewSaved, 1);
    w->amp.statusB = 0;
    TimerTick(w);
    EXPECT_EQ(w->supervisor.ViewType, 1);
    EXPECT_EQ(w->supervisor.viewSaved, -1);
    w->supervisor.ViewTX = 0;
    w->amp.statusB = 0x01;
    TimerTick(w);
    EXPECT_EQ(w->supervisor.ViewType, 1) << "ViewTX 0 never changes the view";
}

}  // namespace
