// The supervisor's tick: the frequency-change rule and the order of the band
// commands, the frequency range, the count-downs, the automatic-tune supervision of
// the transceiver's work mode, settings fallbacks, the system probes and what they
// feed (the CPU fan rule, the top-right text), the first frame and the shutdown frame.
#include "app/ThreadTable.h"
#include "supervisor/Supervisor.h"

#include "amp/CmdQueue.h"
#include "amp/Linear.h"
#include "core/Errors.h"
#include "core/Threads.h"
#include "display/Png.h"
#include "display/TTF.h"
#include "radio/Serial.h"
#include "radio/ParamRecord.h"
#include "sim/SimDataLink.h"
#include "ui/FrontPanel.h"
#include "tables/Calibration.h"
#include "tables/Network.h"
#include "ui/Probes.h"

#include "../support/World.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <thread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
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
        // A tick would start the LAN probe thread, which outlives this record (it runs
        // shell commands for a while): marked busy, no tick starts it.
        w->tables.lanProbeBusy = 1;
        w->tuner.segmentIndex = 0;
        w->supervisor.lastFreqHz = 14070000;
        w->radio.freqHz = 14070000;
    }
    // A tick may start the LAN probe thread: it must end before the record goes.
    ~BandWorld() { JoinThread(w->core.thDebug); }
};

int commandsStarting(World& world, const std::string& prefix)
{
    int n = 0;
    for (const std::string& c : world.shell().commands()) n += c.rfind(prefix, 0) == 0;
    return n;
}

// The local time of t as the probes format it.
std::string localText(std::time_t t)
{
    struct tm lt;
    ::localtime_r(&t, &lt);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
    return buf;
}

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
        if (r.mode == 1) w->radio.radioParams.update([&](RadioParamRecord& p) { p.v[RP::freqCurrent] = r.reported; }); else {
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

// What the data link sends after each message, for the tests that serve its requests.
std::vector<std::string>* g_sent = nullptr;
bool capture(Works*, const std::string& text)
{
    if (g_sent) g_sent->push_back(text);
    return true;
}

// The data link stores one report of the station, as the simulated transceiver sends it
// (inputB: byte 11 bit 5, the transceiver's choice of the amplifier's input).
void report(Works* w, bool keyed, bool inputB = false, uint32_t hz = 14070000)
{
    DataLinkParams p;
    p.freqHz = hz;
    p.tx = keyed;
    std::string pay = SimDataLink::parameterPayload(p);
    if (inputB) pay[11] = static_cast<char>(pay[11] | 0x20);
    storeParameters(w, reinterpret_cast<const uint8_t*>(pay.data()), static_cast<int>(pay.size()));
}

bool queued(const std::vector<AmpCmd>& cmds, AmpCmd c) { return std::find(cmds.begin(), cmds.end(), c) != cmds.end(); }

// The transceiver's transmit indication, stored by the data link, is what the tick
// takes as rigTx: keying starts the automatic tune and ends the screen saver;
// the end of the transmission is seen on the next report.
TEST(TimerTransceiver, KeyingStartsTheAutomaticTune)
{
    BandWorld bw;
    Works* w = bw.w;
    w->tuner.AutoTuneMode = 1;
    report(w, false);
    TimerTick(w);
    EXPECT_EQ(w->tuner.rigTx, 0);
    EXPECT_EQ(w->tuner.tuneState, 0);
    drain(w);

    w->ui.screenSaverOn = 1;
    report(w, true);
    TimerTick(w);
    EXPECT_EQ(w->tuner.rigTx, 1);
    EXPECT_EQ(w->ui.screenSaverOn, 0) << "keying ends the screen saver";
    EXPECT_EQ(w->tuner.tuneState, 1) << "the automatic tune started";
    EXPECT_EQ(w->tuner.autoTuneFlags & 0x02, 0x02);
    EXPECT_TRUE(queued(drain(w), AmpCmd::ProtectionOn)) << "the search's start commands";

    report(w, false);
    TimerTick(w);
    EXPECT_EQ(w->tuner.rigTx, 0);
    // Out of the transceiver's work mode the indication is never taken.
    report(w, true);
    w->radio.ModeWorkIdx = 0;
    TimerTick(w);
    EXPECT_EQ(w->tuner.rigTx, 0);
}

// The amplifier's input follows byte 11 bit 5 of the report while nothing transmits
// and no search or transmit test has chosen the input: command 21 and its log line.
TEST(TimerTransceiver, AmplifierInputFollowsTheReport)
{
    struct Row {
        const char* legend;
        std::function<void(Works*)> state;
        bool keyed, inputB;
        int inputBefore, inputAfter;
        bool sent;
    } rows[] = {
        {"receiving, input B asked", [](Works*) {}, false, true, 0, 1, true},
        {"receiving, back to input A", [](Works*) {}, false, false, 1, 0, true},
        {"already on the asked input", [](Works*) {}, false, true, 1, 1, false},
        {"the amplifier transmits", [](Works* w) { w->amp.statusB = 0x01; }, false, true, 0, 0, false},
        {"the transceiver transmits", [](Works*) {}, true, true, 0, 0, false},
        {"a search runs", [](Works* w) { w->tuner.tuneState = 1; }, false, true, 0, 0, false},
        {"the transmit test chose the input", [](Works* w) { w->radio.txKeyFlags = 0x13; }, false, true, 0, 0,
         false},
    };
    for (const Row& r : rows) {
        BandWorld bw;
        Works* w = bw.w;
        w->amp.antennaIn = r.inputBefore;
        r.state(w);
        report(w, r.keyed, r.inputB);
        logSetQuietStderr(false);
        ::testing::internal::CaptureStderr();
        TimerTick(w);
        std::string err = ::testing::internal::GetCapturedStderr();
        logSetQuietStderr(true);
        EXPECT_EQ(w->amp.antennaIn, r.inputAfter) << r.legend;
        EXPECT_EQ(queued(drain(w), AmpCmd::SelectInput), r.sent) << r.legend;
        char line[96];
        std::snprintf(line, sizeof line, "----------***************** SET ANTENNA IN:%i (%i ", r.inputAfter,
                      r.inputBefore);
        EXPECT_EQ(err.find(line) != std::string::npos, r.sent) << r.legend << "\n" << err;
    }
}

// The transmit test of the manual-tuning screen and its hold, each one field for the
// key, the data link and the supervisor: the key's request reaches the data link,
// whose receive request starts a hold, and the supervisor counts that hold down (one
// tick each while the transceiver keys) before an automatic tune may start.
TEST(TimerAutoTune, TransmitTestRequestsAndItsHold)
{
    BandWorld bw;
    Works* w = bw.w;
    w->tuner.AutoTuneMode = 1;
    w->ui.screenNum = Screen::ManualTune;
    w->ui.lastActivity = 1;
    std::vector<std::string> sent;
    g_sent = &sent;

    DecodeTasto(w, 6, 0);  // StartTX
    ServeRequests(w, capture);
    EXPECT_EQ(sent, std::vector<std::string>{kReqTune}) << "the tune carrier for the test";
    report(w, true);
    TimerTick(w);
    EXPECT_EQ(w->tuner.tuneState, 0) << "no automatic tune during the test";

    DecodeTasto(w, 6, 0);  // StopTX
    sent.clear();
    ServeRequests(w, capture);
    EXPECT_EQ(sent, std::vector<std::string>{kReqRx});
    g_sent = nullptr;
    ASSERT_EQ(w->radio.txHold, 30);
    ASSERT_EQ(w->radio.txKeyFlags, 0);

    // Still keyed (the carrier ends a moment later): the hold counts down, no tune.
    for (int i = 0; i < 30; ++i) TimerTick(w);
    EXPECT_EQ(w->radio.txHold, 0);
    EXPECT_EQ(w->tuner.tuneState, 0);
    TimerTick(w);
    EXPECT_EQ(w->tuner.tuneState, 1) << "the hold is over: the automatic tune starts";
    // Running: no second start.
    drain(w);
    TimerTick(w);
    EXPECT_FALSE(queued(drain(w), AmpCmd::ProtectionOn));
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

// The amplifier's replies, decoded as the link decodes them.
void reply(Works* w, const std::string& text) { DecodeCatCmd(w, text.c_str(), static_cast<int>(text.size()) + 2); }
// A status reply: keyed (bit 0) and amplifier bypass (bit 3) of the second nibble.
std::string status(bool keyed, bool bypass)
{
    char b[64];
    std::snprintf(b, sizeof b, "ST0%X000000000000000020472047000000;", (keyed ? 1 : 0) | (bypass ? 8 : 0));
    return b;
}

// Keyed from power-up, no band row has been applied: the amplifier goes to standby and
// the screen says why; when the transmission ends the band row is applied and the
// amplifier is taken out of standby, also when the standby command's reply had not
// come back yet (it was on its way when the row was applied).
TEST(TimerBandStandby, HeldUntilTheBandIsApplied)
{
    for (bool replied : {true, false}) {
        BandWorld bw;
        Works* w = bw.w;
        w->tuner.segmentIndex = -1;  // start-up: nothing applied yet
        reply(w, status(true, false));
        logCaptureStart();
        TimerTick(w);
        std::vector<AmpCmd> first = drain(w);
        EXPECT_TRUE(queued(first, AmpCmd::EnterBypass)) << replied;
        EXPECT_FALSE(queued(first, AmpCmd::SetFrequency)) << "the band change waits for the end of transmission";
        EXPECT_TRUE(logCapturedContains("amplifier in standby until the band is applied (14070000 Hz)"));
        logCaptureStop();
        ASSERT_NE(MainScreenMessage(w), nullptr);
        EXPECT_STREQ(MainScreenMessage(w), "StandBy: band is set when TX ends.");
        if (replied) {
            reply(w, "AB1;");
            reply(w, status(true, true));
        }
        for (int i = 0; i < 3; ++i) TimerTick(w);
        EXPECT_TRUE(drain(w).empty()) << "asked once";

        reply(w, status(false, replied));
        TimerTick(w);
        std::vector<AmpCmd> applied = drain(w);
        EXPECT_TRUE(queued(applied, AmpCmd::SetFrequency)) << replied;
        EXPECT_TRUE(queued(applied, AmpCmd::LeaveBypass)) << "the 20 m row operates the amplifier; " << replied;
        EXPECT_EQ(w->tuner.bandStandby, 0);
        EXPECT_EQ(MainScreenMessage(w), nullptr);
    }
}

// After the band is applied: a frequency that leaves the row while transmitting (the
// measured frequency of the Generic mode) puts the amplifier in standby, and coming
// back into the row takes it out again; a frequency that no row holds keeps it in
// standby also while receiving, and a key that takes it out is overruled (once a
// second, not every tick).
TEST(TimerBandStandby, FrequencyOutsideTheAppliedRow)
{
    BandWorld bw;
    Works* w = bw.w;
    w->radio.ModeWorkIdx = 0;
    w->amp.ampBypass = 0;
    reply(w, "FM000007050000;");
    TimerTick(w);
    ASSERT_EQ(w->tuner.bandRowApplied, 0) << "40 m applied";
    drain(w);

    reply(w, status(true, false));
    reply(w, "FM000014200000;");
    TimerTick(w);
    EXPECT_EQ(drain(w), std::vector<AmpCmd>{AmpCmd::EnterBypass});
    EXPECT_EQ(w->tuner.bandStandby, kStandbyUntilRx);
    reply(w, "AB1;");
    reply(w, "FM000007060000;");
    TimerTick(w);
    EXPECT_EQ(drain(w), std::vector<AmpCmd>{AmpCmd::LeaveBypass}) << "back inside the 40 m row";
    EXPECT_EQ(w->tuner.bandStandby, 0);
    reply(w, "AB0;");

    reply(w, status(false, false));
    reply(w, "FM000010120000;");
    TimerTick(w);
    std::vector<AmpCmd> cmds = drain(w);
    EXPECT_TRUE(queued(cmds, AmpCmd::EnterBypass));
    EXPECT_EQ(w->tuner.bandStandby, kStandbyNoBand);
    EXPECT_STREQ(MainScreenMessage(w), "StandBy: no band for this frequency.");
    reply(w, "AB1;");
    reply(w, "AB0;");  // the attenuator key left standby
    int asked = 0;
    for (int i = 0; i < 30; ++i) {
        TimerTick(w);
        for (AmpCmd c : drain(w)) asked += c == AmpCmd::EnterBypass;
    }
    EXPECT_EQ(asked, 1) << "asked again, once";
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

// The tick reads the CPU temperature (one my_temp run a second, with the screen saver
// on as well) and the clock, so the status texts and the temperature log's date are
// real.
TEST(TimerProbes, TickReadsCpuTemperatureAndClock)
{
    for (bool saver : {false, true}) {
        BandWorld bw;
        Works* w = bw.w;
        w->tables.lanProbeBusy = 1;
        w->ui.screenSaverOn = saver ? 1 : 0;
        bw.shell().setAnswer("my_temp", "61.5\ntemp=59.0'C\n");
        std::time_t before = std::time(nullptr);
        TimerTick(w);
        std::time_t after = std::time(nullptr);
        EXPECT_FLOAT_EQ(w->ui.cpuTemp, 61.5f) << saver;
        EXPECT_FLOAT_EQ(w->ui.gpuTemp, 59.0f) << saver;
        std::string when = w->ui.dateTimeText.get();
        EXPECT_TRUE(when == localText(before) || when == localText(after)) << when;
        TimerTick(w);
        TimerTick(w);
        EXPECT_EQ(commandsStarting(bw, "my_temp"), 1) << "once a second, not every tick";
        // The temperature log's record carries the date the tick read.
        w->amp.EnableLOGTemp = 1;
        w->amp.logTempActive = 1;
        TimerCountDown(w, 5000);
        std::string log = readFile(bw.file("/opt/set/LOGtemp.txt"));
        EXPECT_NE(log.find("\n" + when + " , 0,"), std::string::npos) << log;
    }
}

// The CPU fan rule of the link thread acts on the temperature the tick read: with the
// curve's fan off, a CPU at 85 degrees asks for the CPU rule's percentage.
TEST(TimerProbes, CpuFanRuleUsesTheProbedTemperature)
{
    BandWorld bw;
    Works* w = bw.w;
    w->tables.lanProbeBusy = 1;
    w->core.initDone = 1;
    w->tables.fanTable[0] = {{20.0f, 0}, {45.0f, 0}, {55.0f, 100}};
    w->amp.measures.update([&](AmpMeasures& m) {
        m.tempBoard = 30;
        m.tempHeatsink = 30;
    });
    bw.shell().setAnswer("my_temp", "85.0\ntemp=84.0'C\n");
    TimerTick(w);
    drain(w);
    searchPercentVentola(w);
    EXPECT_EQ(drain(w), (std::vector<AmpCmd>{AmpCmd::Fan, AmpCmd::CpuFan}));
    EXPECT_EQ(w->amp.fanCpuValue, w->amp.CPUPercVentola.load());
    EXPECT_GT(w->amp.fanCpuValue, 0);
}

// A my_temp that cannot be started keeps the values and is logged once, not every
// second; its return is logged as well.
TEST(TimerProbes, MissingCpuProbeLoggedOnce)
{
    World world;
    Works* w = world.w;
    world.shell().setAnswer("my_temp", "50.0\ntemp=49.0'C\n");
    ReadCPUTemp(w);
    world.shell().failToStartContaining("my_temp");
    logCaptureStart();
    for (int i = 0; i < 5; ++i) ReadCPUTemp(w);
    world.shell().failToStartContaining("");
    world.shell().setAnswer("my_temp", "52.0\ntemp=49.0'C\n");
    ReadCPUTemp(w);
    int failures = 0, back = 0;
    for (const std::string& l : logCaptured()) {
        failures += l.find("probe my_temp could not be started") != std::string::npos;
        back += l.find("probe my_temp answers again") != std::string::npos;
    }
    logCaptureStop();
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(back, 1);
    EXPECT_FLOAT_EQ(w->ui.cpuTemp, 52.0f);
}

// The top-right text is the LAN probe's text and the date, right-aligned to x 780.
TEST(TimerTickFrame, TopRightShowsLanTextAndDate)
{
    BandWorld bw;
    Works* w = bw.w;
    TTFLoadStartup(w);
    bw.shell().setAnswer("my_zant", "01.025   001.000\n10.0.0.7\n");
    ReadLANconnection(w);  // what the LAN probe thread runs
    w->tables.lanProbeBusy = 1;
    FbRecord* fb = w->display.fb;
    TimerTick(w);
    std::string text = w->ui.lanText.get() + " " + w->ui.dateTimeText.get();
    ASSERT_EQ(w->ui.lanText.get(), "10.0.0.7");
    // The same text drawn over the same background.
    FbRecord* ref = fbCreateMemory(800, 480, 32);
    std::memcpy(ref->work, fb->background, static_cast<std::size_t>(fb->size));
    int x = 780 - getStringSpace(w, 6, text.c_str());
    putString(w, 6, x, 17, text.c_str(), 255, 255, 255, ref, 0, 0, 0, 0);
    int differ = 0, white = 0;
    for (int y = 0; y < 26; ++y)
        for (int px = x - 4; px < 790; ++px) {
            std::size_t i = static_cast<std::size_t>(y * fb->lineLength + px * 4);
            differ += std::memcmp(fb->screen + i, ref->work + i, 4) != 0;
            white += ref->work[i] == 255 && ref->work[i + 1] == 255 && ref->work[i + 2] == 255;
        }
    fbRelease(ref);
    EXPECT_GT(white, 20) << "the text is drawn";
    EXPECT_EQ(differ, 0) << text;
}

// The timer thread's first frames show the current view's meter face over the page
// start-up left; a page opened over the view keeps its own picture.
TEST(TimerTickFrame, FirstFramesShowTheViewsFace)
{
    for (bool statusPage : {false, true}) {
        BandWorld bw;
        Works* w = bw.w;
        w->tables.lanProbeBusy = 1;
        w->core.setup.EnableTime = '1';
        w->core.running = 1;
        w->amp.powerClass = '1';
        w->supervisor.ViewType = 2;
        w->supervisor.overlayFlags = statusPage ? 1 : 0;
        FbRecord* fb = w->display.fb;
        w->display.imageName.set("statusB");
        getPng(w, 1);
        std::vector<uint8_t> page(fb->background, fb->background + fb->size);
        ASSERT_GT(StartTableThread(w, ThreadId::Timer), -1);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (w->supervisor.ticks < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        w->core.running = 0;
        JoinThread(w->supervisor.thrTime);
        ASSERT_GE(w->supervisor.ticks, 3);
        bool same = std::memcmp(fb->background, page.data(), page.size()) == 0;
        if (statusPage) {
            EXPECT_EQ(w->display.imageName.get(), "statusB");
            EXPECT_TRUE(same) << "the page keeps its picture";
        } else {
            EXPECT_EQ(w->display.imageName.get(), "img3b");
            EXPECT_FALSE(same) << "the face replaced the start-up page";
        }
        EXPECT_EQ(w->supervisor.redrawRequest, 0);
    }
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
    // With the status page open the view changes underneath, the page's picture stays.
    w->amp.statusB = 0;
    w->supervisor.ViewTX = 2;
    w->supervisor.overlayFlags = 1;
    w->display.imageName.set("status");
    getPng(w, 1);
    w->amp.statusB = 0x01;
    TimerTick(w);
    EXPECT_EQ(w->supervisor.ViewType, 2);
    EXPECT_EQ(w->display.imageName.get(), "status");
}

}  // namespace
