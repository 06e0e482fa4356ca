// The reply decoder: status layout and rules, SWR, temperatures, EEPROM blocks,
// peak limits, refused and unknown replies, and the link's next step.
#include "amp/Linear.h"
#include "tables/Calibration.h"
#include "tuner/TuneMem.h"
#include "core/Errors.h"
#include "supervisor/Supervisor.h"
#include "ui/FrontPanel.h"

#include "../support/Codes.h"
#include "../support/World.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

namespace {

constexpr float kKFwd = 5.1565789e-6f, kKRefl = 3.3262754e-6f;

// The detector count that reads as the power (offset a, constant K), on either branch.
int countFor(double watts, double a, double K)
{
    if (watts <= 0) return 0;
    double c = watts >= 4 * K * a * a ? std::sqrt(watts / K) - a : watts / (4 * K * a);
    return static_cast<int>(std::lround(c));
}

struct Status {
    int a = 0, b = 0, in = 0, fwd = 0, refl = 0, cur = 0, board = 2048, heat = 2048;
    const char* prot = "00";  // positions 28..29, low nibble first
    int d = 0, peak = 0;
    std::string text() const
    {
        char buf[64];
        std::snprintf(buf, sizeof buf, "ST%X%X%04d%04d%04d%04d%04d%04d%s%X0%04d;", a, b, in, fwd, refl, cur, board,
                      heat, prot, d, peak);
        return buf;
    }
};

struct Decoder : ::testing::Test {
    World world;
    Works* w = world.w;
    void SetUp() override
    {
        InitErrorDesc(w);
        w->core.errorsMasked = 0;
        SetDefaultOffsets(w);
    }
    void decode(const std::string& text) { DecodeCatCmd(w, text.c_str(), static_cast<int>(text.size()) + 2); }
};

// Positions 28..29 "A0" are low nibble first: 0x0A, bits 1 and 3; the highest names the trip.
TEST_F(Decoder, ProtectionByteLowNibbleFirst)
{
    Status s;
    s.prot = "A0";
    decode(s.text());
    EXPECT_EQ(w->amp.statusC.load(), 0x0A);
    EXPECT_EQ(ErrorDescOf(w, ErrorCode::Protection).line2.get(), "SENS PW");
    EXPECT_EQ(ExistError(w, ErrorCode::Protection), 1);
    // bit 6 raises the band warning instead; a clear byte withdraws the protection
    s.prot = "04";
    decode(s.text());
    EXPECT_EQ(ExistError(w, ErrorCode::BandStandby), 1);
    s.prot = "00";
    decode(s.text());
    EXPECT_EQ(ExistError(w, ErrorCode::Protection), 0);
}

struct SwrCase {
    const char* legend;
    double fwdW, reflW;  // powers the controller should see
    float swr, tol;
};

// SWR from the decoded powers: 0 without power, 100 at the limits.
TEST_F(Decoder, SwrCases)
{
    const SwrCase cases[] = {
        {"100 W forward, 11.1 W reflected", 100, 11.1, 2.0f, 0.02f},
        {"0.2 W forward, 0.6 W reflected", 0.2, 0.6, 100.0f, 0.0f},
        {"no power at all", 0, 0, 0.0f, 0.0f},
        {"reflected above forward", 10, 12, 100.0f, 0.0f},
    };
    for (const SwrCase& c : cases) {
        Status s;
        s.fwd = countFor(c.fwdW, 140, kKFwd);
        // the reflected detector also sees 0.7 % of the forward power
        s.refl = countFor(c.reflW + 0.007 * c.fwdW, 100, kKRefl);
        decode(s.text());
        EXPECT_NEAR(w->amp.measures.read().swr, c.swr, c.tol) << c.legend;
        EXPECT_LE(w->amp.measures.read().swr, 100.0f) << c.legend;
    }
}

// The first reply sets the temperatures; later ones move them by a tenth.
TEST_F(Decoder, TemperatureFirstReplyAndSmoothing)
{
    Status s;
    s.board = 2048;
    s.heat = 1000;
    decode(s.text());
    EXPECT_NEAR(w->amp.measures.read().tempBoard, 24.99f, 0.01f);
    EXPECT_NEAR(w->amp.measures.read().tempHeatsink, 53.28f, 0.01f);
    s.board = 1000;
    decode(s.text());
    EXPECT_NEAR(w->amp.measures.read().tempBoard, (9 * 24.99f + 53.28f) / 10, 0.02f);
    EXPECT_NEAR(w->amp.measures.read().tempHeatsink, 53.28f, 0.01f);
}

// Status reply side rules: bypass, attenuator follow-up, restart after MR0.
TEST_F(Decoder, StatusSideRules)
{
    Status s;
    s.b = 8;   // amplifier in bypass
    s.a = 12;  // both attenuator cells on
    s.prot = "08";  // restart bit (high nibble 8)
    w->amp.ampBypass = 0;
    w->amp.microResetFlags = 1;
    decode(s.text());
    EXPECT_EQ(w->amp.ampBypass.load(), 1);
    EXPECT_EQ(w->amp.Attenuator.load(), 3);
    EXPECT_EQ(w->amp.attState.load(), 3);
    EXPECT_EQ(ExistError(w, ErrorCode::MicroReset), 1);
    EXPECT_EQ(w->amp.microResetFlags.load(), 3);
    s.b = 2;  // error-1 condition
    decode(s.text());
    EXPECT_EQ(w->amp.ampBypass.load(), 0);
    EXPECT_EQ(ExistError(w, ErrorCode::HighSwr), 1);
}

// The amplifier switching its attenuator on its own is followed and shown on the main
// screen's attenuator key: the link reaches the label through the start-up wiring.
TEST_F(Decoder, AttenuatorChangedByTheAmplifierIsShown)
{
    w->ui.screenNum = Screen::Main;
    Status s;
    s.a = 12;  // both cells on
    decode(s.text());
    EXPECT_EQ(w->amp.Attenuator.load(), 3);
    EXPECT_EQ(w->ui.Novamenu[static_cast<int>(Screen::Main)].key[1].line2.get(),
              std::string("  ") + AttVectStr(3) + "dB");
}

// After a status reply: one queued command, else the frequency query; the search
// states insert CPFFFF or a settle poll.
TEST_F(Decoder, NextStepAfterStatus)
{
    Status s;
    decode(s.text());
    EXPECT_EQ(w->amp.linearProcessStatus.load(), AmpCmd::ReadFrequency);
    IncPNTIn_CMDLinear(AmpCmd::Thresholds, w);
    IncPNTIn_CMDLinear(AmpCmd::SelectAntenna, w);
    decode(s.text());
    EXPECT_EQ(w->amp.linearProcessStatus.load(), AmpCmd::Thresholds);
    w->tuner.tuneState = 2;
    decode(s.text());
    EXPECT_EQ(w->amp.linearProcessStatus.load(), AmpCmd::ClearProtections);
    EXPECT_EQ(w->tuner.tuneState.load(), 1);
    w->tuner.tuneState = 3;
    decode(s.text());
    EXPECT_EQ(w->amp.linearProcessStatus.load(), LinkStep::SendStatus);
    EXPECT_EQ(w->tuner.tuneState.load(), 1);
    w->tuner.tuneState = 0;
    decode(s.text());
    EXPECT_EQ(w->amp.linearProcessStatus.load(), AmpCmd::SelectAntenna);
}

// A truncated status reply never reads past its text; missing decimal fields read 0.
TEST_F(Decoder, TruncatedStatusStaysInside)
{
    w->amp.EnablePwrPeak = 1;
    decode("ST12;");
    EXPECT_EQ(w->amp.statusA.load(), 1);
    EXPECT_EQ(w->amp.statusB.load(), 2);
    EXPECT_EQ(w->amp.measures.read().rawIn, 0);
    EXPECT_EQ(w->amp.measures.read().rawFwd, 0);
    EXPECT_EQ(w->amp.measures.read().pwrPeak, 0.0f);
}

struct EeCase {
    const char* legend;
    std::string text;
    std::function<void(Works*)> check;
};

std::string hex(const std::string& s)
{
    std::string out;
    char b[3];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

// EEPROM blocks: identity texts, region and class, the multiplier within (0, 2).
TEST_F(Decoder, EepromBlocks)
{
    const EeCase cases[] = {
        {"block 0: serial text", "ER0000" + hex("SN 42") + "00;",
         [](Works* w) { EXPECT_EQ(w->amp.serialText.get(), "SN 42"); }},
        {"block 1: company", "ER0001" + hex("ACME") + ";", [](Works* w) { EXPECT_EQ(w->amp.serialText2.get(), "ACME"); }},
        {"block 2: USA 120 W", "ER0002" + hex("11HW2.00") + ";",
         [](Works* w) {
             EXPECT_EQ(w->amp.regionCode.load(), '1');
             EXPECT_EQ(w->amp.powerClass.load(), '1');
             EXPECT_EQ(w->amp.hwVersion.get(), "HW2.00");
             EXPECT_EQ(ForwardMeterSteps(w), 120);
         }},
        {"block 2: EU 60 W", "ER0002" + hex("00HW2.00") + ";",
         [](Works* w) {
             EXPECT_EQ(w->amp.powerClass.load(), '0');
             EXPECT_EQ(ForwardMeterSteps(w), 60);
         }},
        {"block 3: 1.02 accepted", "ER0003" + hex("1.020000000") + ";",
         [](Works* w) { EXPECT_NEAR(w->amp.calMultiplier.load(), 1.02, 1e-9); }},
        {"block 3: 2.5 refused", "ER0003" + hex("2.500000000") + ";",
         [](Works* w) { EXPECT_NEAR(w->amp.calMultiplier.load(), 1.02, 1e-9); }},
        {"block 2 cut short: nothing read past the text", "ER0002;",
         [](Works* w) { EXPECT_EQ(w->amp.powerClass.load(), '0'); }},
    };
    for (const EeCase& c : cases) {
        decode(c.text);
        c.check(w);
        EXPECT_EQ(w->amp.linearProcessStatus.load(), LinkStep::SendStatus) << c.legend;
    }
}

// Peak power is limited to the model's class.
TEST_F(Decoder, PeakLimits)
{
    w->amp.EnablePwrPeak = 1;
    Status s;
    s.peak = 9999;
    w->amp.powerClass = '1';
    decode(s.text());
    EXPECT_EQ(w->amp.measures.read().pwrPeak, 130.0f);
    w->amp.powerClass = '0';
    decode(s.text());
    EXPECT_EQ(w->amp.measures.read().pwrPeak, 70.0f);
    s.peak = 2000;
    decode(s.text());
    EXPECT_NEAR(w->amp.measures.read().pwrPeak, kKFwd * 2000.0f * 2000.0f, 1e-3f);
}

// A refused command ('?' third) and an unknown reply are retransmitted, not decoded.
TEST_F(Decoder, RefusedAndUnknownRepliesRetransmit)
{
    LastCmdSent(w, 'S', 'A', AmpCmd::SelectAntenna);
    w->amp.retryCount = 0;
    w->amp.selAntenna = 1;
    decode("SA?;");
    EXPECT_EQ(w->amp.linearProcessStatus.load(), AmpCmd::SelectAntenna);
    EXPECT_EQ(w->amp.retryCount.load(), 1);
    EXPECT_EQ(w->amp.selAntenna.load(), 1);
    decode("QQ1;");
    EXPECT_EQ(w->amp.linearProcessStatus.load(), AmpCmd::SelectAntenna);
    EXPECT_EQ(w->amp.retryCount.load(), 2);
    // A good echo resets the retries.
    decode("SA3;");
    EXPECT_EQ(w->amp.selAntenna.load(), 2);
    EXPECT_EQ(w->amp.retryCount.load(), 0);
}

// Echo replies that carry state.
TEST_F(Decoder, EchoesThatCarryState)
{
    w->core.errorsMasked = 1;
    decode("CPFFFF;");
    EXPECT_EQ(w->core.errorsMasked.load(), 0);
    decode("AT10;");
    EXPECT_EQ(w->amp.attReported.load(), 2);
    decode("AN2;");
    EXPECT_EQ(w->amp.antennaIn.load(), 2);
    decode("MR0;");
    EXPECT_EQ(w->amp.microResetFlags.load() & 3, 1);
    decode("GS01234;");  // cut short: the part up to ';'
    EXPECT_EQ(w->amp.generalSettings.get(), "01234");
    decode("FM000014074000;");
    EXPECT_EQ(w->amp.freqMeasured.load(), 14074000);
    decode("VSM1.04.07;");
    EXPECT_EQ(w->amp.fwVersion.get(), "1.04.07");
}

}  // namespace

namespace {

// RecallTune sends the tune stored for the frequency and antenna (mode 2, C 100, L 200).
TEST_F(Decoder, RecallCommandSendsTheStoredTune)
{
    w->supervisor.freqHz = 7050000;
    w->amp.selAntenna = 1;
    w->tuner.tuneVal = 0;
    TuneMemEntry e{1, 2, 200, 100};
    ASSERT_GE(InsertTuneEntryToMem(w, 0, 1, e), 0);
    char out[48], letters[2];
    int n = FormatLinearCmd(w, AmpCmd::RecallTune, out, sizeof out, letters);
    ASSERT_EQ(n, 12);
    EXPECT_EQ(std::string(out, 12), "MT1000C1690;");
    w->tuner.atuBypass = 1;
    AfterLinearCmdSent(w, AmpCmd::RecallTune, out);
    EXPECT_EQ(w->tuner.atuBypass.load(), 0);
    EXPECT_EQ(w->tuner.tuneC.load(), 100);
    EXPECT_EQ(w->tuner.tuneL.load(), 200);
}

// A transmission starts a new temperature log; block 3 rewrites the info file.
TEST_F(Decoder, TemperatureLogAndInfoFile)
{
    w->amp.EnableLOGTemp = 1;
    Status s;
    s.b = 1;  // transmitting
    decode(s.text());
    EXPECT_EQ(w->amp.logTempActive.load(), 1);
    EXPECT_FALSE(readFile(world.file("/opt/set/LOGtemp.txt")).empty());
    decode("ER0000" + hex("SN 42") + ";");
    EXPECT_TRUE(readFile(world.file("/opt/set/info.txt")).empty());
    decode("ER0003" + hex("1.010000000") + ";");
    EXPECT_NE(readFile(world.file("/opt/set/info.txt")).find("Serial Number: SN 42"), std::string::npos);
}

}  // namespace

namespace {

struct ShortStatusCase {
    const char* legend;
    const char* text;
    int a, b;  // the status nibbles expected afterwards (the earlier ones when cut off)
};

// A status reply too short to reach a field leaves that field and the rules that
// read it alone: no 0xFF bytes, no errors from missing digits, temperatures kept.
TEST_F(Decoder, ShortStatusLeavesMissingFieldsAlone)
{
    const ShortStatusCase cases[] = {
        {"no fields at all", "ST;", 1, 1},
        {"only the two nibbles", "ST12;", 1, 2},
        {"cut inside the forward count", "ST100123012;", 1, 0},
    };
    for (const ShortStatusCase& c : cases) {
        World fresh;
        Works* v = fresh.w;
        InitErrorDesc(v);
        v->core.errorsMasked = 0;
        SetDefaultOffsets(v);
        auto dec = [v](const std::string& t) { DecodeCatCmd(v, t.c_str(), static_cast<int>(t.size()) + 2); };
        Status s;
        s.a = 1;
        s.b = 1;
        s.fwd = 900;
        s.d = 3;
        dec(s.text());
        const float board = v->amp.measures.read().tempBoard, heat = v->amp.measures.read().tempHeatsink;
        const int fwd = v->amp.measures.read().rawFwd;
        int before[kErrorCodes];
        for (int e = 0; e < kErrorCodes; ++e) before[e] = ExistError(v, static_cast<ErrorCode>(e));
        EXPECT_EQ(before[ErrorNumber(ErrorCode::BandStandby)] + before[ErrorNumber(ErrorCode::Protection)], 0);
        logCaptureStart();
        dec(c.text);
        EXPECT_TRUE(logCapturedContains("short status reply")) << c.legend;
        logCaptureStop();
        EXPECT_EQ(v->amp.statusA.load(), c.a) << c.legend;
        EXPECT_EQ(v->amp.statusB.load(), c.b) << c.legend;
        EXPECT_EQ(v->amp.statusC.load(), 0) << c.legend;
        EXPECT_EQ(v->amp.statusD.load(), 3) << c.legend;
        EXPECT_EQ(v->amp.measures.read().rawFwd, fwd) << c.legend;
        EXPECT_EQ(v->amp.measures.read().tempBoard, board) << c.legend;
        EXPECT_EQ(v->amp.measures.read().tempHeatsink, heat) << c.legend;
        EXPECT_EQ(v->amp.Attenuator.load(), 0) << c.legend;
        for (ErrorCode e : {ErrorCode::BandStandby, ErrorCode::InputPower, ErrorCode::Protection,
                            ErrorCode::BoardTempAlarm, ErrorCode::HeatsinkTempAlarm})
            EXPECT_EQ(ExistError(v, e), before[ErrorNumber(e)]) << c.legend << " error " << ErrorNumber(e);
        EXPECT_EQ(ExistError(v, ErrorCode::HighSwr), (c.b & 2) ? 1 : 0) << c.legend;
        // the link still moves on
        EXPECT_EQ(v->amp.linearProcessStatus.load(), AmpCmd::ReadFrequency) << c.legend;
    }
}

// The calibration multiplier is not written before EEPROM block 3 has been read
// (the default would overwrite the amplifier's own); it goes out once it has.
TEST_F(Decoder, CalMultiplierWaitsForBlockThree)
{
    char out[48], letters[2];
    w->amp.calMultiplier = 1.0;
    EXPECT_EQ(FormatLinearCmd(w, AmpCmd::CalMultiplier, out, sizeof out, letters), -1);
    EXPECT_TRUE(CmdQueueEmpty(w));
    decode("ER0003" + hex("1.020000000") + ";");
    std::optional<AmpCmd> queued = TakeCmdLinear(w);
    ASSERT_TRUE(queued.has_value());
    EXPECT_EQ(*queued, AmpCmd::CalMultiplier);
    int n = FormatLinearCmd(w, AmpCmd::CalMultiplier, out, sizeof out, letters);
    ASSERT_EQ(n, 14);
    EXPECT_EQ(std::string(out, 14), "CM1.020000000;");
    // a second read of the block does not queue it again when nothing waits
    decode("ER0003" + hex("1.020000000") + ";");
    EXPECT_TRUE(CmdQueueEmpty(w));
}

// A block-3 text outside (0, 2) is no reading: the multiplier still waits.
TEST_F(Decoder, CalMultiplierKeepsWaitingOnABadBlock)
{
    char out[48], letters[2];
    EXPECT_EQ(FormatLinearCmd(w, AmpCmd::CalMultiplier, out, sizeof out, letters), -1);
    decode("ER0003" + hex("2.500000000") + ";");
    EXPECT_TRUE(CmdQueueEmpty(w));
    EXPECT_EQ(FormatLinearCmd(w, AmpCmd::CalMultiplier, out, sizeof out, letters), -1);
}

}  // namespace
