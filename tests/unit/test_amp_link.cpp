// The amplifier link: framing vectors, the command table, and the Linear thread on a
// real pseudo-terminal against the simulated microcontroller.
#include "amp/Linear.h"
#include "tables/Calibration.h"
#include "core/Threads.h"
#include "sim/SimAmp.h"
#include "tuner/AutoTune.h"
#include "tuner/TuneMem.h"
#include "tuner/TuneWord.h"
#include "core/Errors.h"
#include "radio/ParamRecord.h"
#include "ui/FrontPanel.h"

#include "../support/Codes.h"
#include "../support/World.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <thread>
#include <unistd.h>

namespace {

// The CRC is CRC-8/MAXIM and goes out in lower case before the text.
TEST(AmpFraming, CrcVectorsAndWireForm)
{
    EXPECT_EQ(Sys_Crc8Calculation("123456789", 9), 0xA1);
    EXPECT_EQ(Sys_Crc8Calculation("ST;", 3), 0x4D);

    World world;
    int m = -1, s = -1;
    ASSERT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
    termios t{};
    ::tcgetattr(s, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(s, TCSANOW, &t);
    world.w->amp.counterrortimeout = 77;
    EXPECT_GT(writeLinearPort(s, "ST;", 3, world.w), 0);
    EXPECT_EQ(world.w->amp.counterrortimeout.load(), 0);
    char buf[16] = {};
    ::usleep(20000);
    ASSERT_EQ(::read(m, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "4dST;");
    // A closed port is reported as a failed write, not retried forever.
    ::close(s);
    EXPECT_LT(writeLinearPort(s, "ST;", 3, world.w), 0);
    ::close(m);
}

struct CmdCase {
    const char* legend;
    AmpCmd cmd;
    std::function<void(Works*)> set;
    const char* text;
};

// Each command takes its values from works at sending time, with its exact width.
TEST(AmpCommands, TableExamples)
{
    const CmdCase cases[] = {
        {"7.05 MHz: eleven digits with leading zeros", AmpCmd::SetFrequency,
         [](Works* w) { w->radio.freqHz = 7050000; },
         "FA00007050000;"},
        {"tuner word in upper-case hex, eight digits", AmpCmd::TuneWord, [](Works* w) { w->tuner.tuneVal = 0x810A2C; },
         "MT100810A2C;"},
        {"TunerBypassCleared is always the bare bypass word", AmpCmd::TunerBypassCleared,
         [](Works* w) { w->tuner.tuneVal = 0x12345; },
         "MT100010000;"},
        {"DefaultTune is always mode 1 with all relays off", AmpCmd::DefaultTune,
         [](Works* w) { w->tuner.tuneVal = 0x12345; },
         "MT100800000;"},
        {"TunerBypass sets bypass and keeps L and C", AmpCmd::TunerBypass,
         [](Works* w) { w->tuner.tuneVal = 0x840002 | 0x4; },
         "MT100010006;"},
        {"gate period 1000 with sensor input 1", AmpCmd::FreqSensor,
         [](Works* w) {
             w->amp.FreqPeriodTime = 1000;
             w->amp.FreqSensIn = 1;
         },
         "FS10100;"},
        {"filter relay code in lower-case hex", AmpCmd::FilterRelays, [](Works* w) { w->amp.filterRelayCode = 0x1B; },
         "SF300001b;"},
        {"multiplier 1.0 with nine decimals", AmpCmd::CalMultiplier,
         [](Works* w) {
             w->amp.calMultiplier = 1.0;
             w->amp.eepromReadMask = 8;  // block 3 read
         },
         "CM1.000000000;"},
        {"fan mode 0 drives fan 1", AmpCmd::Fan,
         [](Works* w) {
             w->amp.FANmode = 0;
             w->amp.fanValue = 100;
         },
         "FN1100;"},
        {"fan mode 1 drives fan 2", AmpCmd::Fan,
         [](Works* w) {
             w->amp.FANmode = 1;
             w->amp.fanValue = 100;
         },
         "FN2100;"},
        {"fan mode 5 (hand-edited settings) drives fan 1 as mode 0", AmpCmd::Fan,
         [](Works* w) {
             w->amp.FANmode = 5;
             w->amp.fanValue = 40;
         },
         "FN1040;"},
        {"general settings: generic mode sets bit 1 of the second character", AmpCmd::WriteGeneralSettings,
         [](Works* w) {
             w->amp.generalSettings.set("0000000000");
             w->radio.ModeWorkIdx = 0;
         },
         "GS0200000000;"},
        {"general settings: other modes clear it", AmpCmd::WriteGeneralSettings,
         [](Works* w) {
             w->amp.generalSettings.set("0200000000");
             w->radio.ModeWorkIdx = 1;
         },
         "GS0000000000;"},
        {"attenuator step 2 is the 3 dB cell", AmpCmd::Attenuator, [](Works* w) { w->amp.Attenuator = 2; }, "AT10;"},
        {"tuning attenuator step 1 is the 2 dB cell", AmpCmd::TuneAttenuator,
         [](Works* w) { w->amp.AttenuatorTune = 1; },
         "AT01;"},
        {"protection attenuator is always both cells", AmpCmd::FullAttenuator, [](Works*) {}, "AT11;"},
        {"antenna output is one-based", AmpCmd::SelectAntenna, [](Works* w) { w->amp.selAntenna = 2; }, "SA3;"},
        {"thresholds out of range are kept at four digits", AmpCmd::Thresholds,
         [](Works* w) {
             w->amp.tsPar.publish({12000, -5, 1500, 3700});
         },
         "TS9999000015003700;"},
    };
    for (const CmdCase& c : cases) {
        World world;
        c.set(world.w);
        char out[48], letters[2];
        int n = FormatLinearCmd(world.w, c.cmd, out, sizeof out, letters);
        ASSERT_GT(n, 0) << c.legend;
        EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), c.text) << c.legend;
        EXPECT_EQ(std::string(letters, 2), std::string(c.text, 2)) << c.legend;
    }
}

// Every command of the table formats to the letters and the width listed beside it,
// and no command is listed twice.
TEST(AmpCommands, EveryCommandSendsItsShape)
{
    for (const CmdShape& s : kCmdShapes) {
        World world;
        world.w->amp.generalSettings.set("0000000000");  // read from the microcontroller
        world.w->amp.eepromReadMask = 15;                 // and its EEPROM blocks
        char out[48], letters[2];
        int n = FormatLinearCmd(world.w, s.cmd, out, sizeof out, letters);
        EXPECT_EQ(n, s.chars) << CmdNumber(s.cmd);
        if (n <= 0) continue;
        EXPECT_EQ(std::string(out, 2), s.letters) << CmdNumber(s.cmd);
        EXPECT_EQ(std::string(letters, 2), s.letters) << CmdNumber(s.cmd);
        EXPECT_EQ(out[n - 1], ';') << CmdNumber(s.cmd);
        EXPECT_EQ(CmdShapeOf(s.cmd), &s) << "listed twice: " << CmdNumber(s.cmd);
    }
}

// Side effects of sending: the tuner word commands and the GS guard.
TEST(AmpCommands, SideEffectsAndRefusals)
{
    World world;
    Works* w = world.w;
    char out[48], letters[2];
    w->tuner.tuneVal = 0x12345;
    w->tuner.tuneC = 7;
    ASSERT_GT(FormatLinearCmd(w, AmpCmd::TunerBypassCleared, out, sizeof out, letters), 0);
    AfterLinearCmdSent(w, AmpCmd::TunerBypassCleared, out);
    EXPECT_EQ(w->tuner.tuneVal.load(), 0x10000u);
    EXPECT_EQ(w->tuner.tuneC.load(), 0);
    EXPECT_EQ(w->tuner.atuBypass.load(), 1);
    // General settings never read from the microcontroller are not written back.
    w->amp.generalSettings.set("");
    EXPECT_EQ(FormatLinearCmd(w, AmpCmd::WriteGeneralSettings, out, sizeof out, letters), -1);
    // Numbers without a frame (the link's steps, numbers beyond the table) are refused.
    for (LinkStep s : {LinkStep::SendStatus, LinkStep::Receive, LinkStep::Decode, LinkStep::Idle, LinkStep::Parked})
        EXPECT_EQ(FormatLinearCmd(w, static_cast<AmpCmd>(s), out, sizeof out, letters), -1) << static_cast<int>(s);
    for (int n : {45, -1}) EXPECT_EQ(FormatLinearCmd(w, static_cast<AmpCmd>(n), out, sizeof out, letters), -1) << n;
    // The fan command ends the pending state and records the value sent.
    w->amp.fanSendPending = 1;
    w->amp.fanValue = 80;
    AfterLinearCmdSent(w, AmpCmd::Fan, "FN1080;");
    EXPECT_EQ(w->amp.fanSendPending.load(), 0);
    EXPECT_EQ(w->amp.fanValueSent.load(), 80);
}

// The Linear thread in this process against the simulated microcontroller.
struct LinkRig {
    World world;
    Works* w = world.w;
    std::unique_ptr<SimAmp> amp;
    std::thread link;

    explicit LinkRig(SimAmpConfig cfg = {})
    {
        cfg.linkPath = world.file("/dev/ttyAMA0");
        amp = std::make_unique<SimAmp>(cfg);
        EXPECT_TRUE(amp->start());
        SetDefaultOffsets(w);
        InitErrorDesc(w);
    }
    void start() { link = std::thread([this] { Linear(w); }); }
    ~LinkRig()
    {
        w->core.running = 0;
        if (link.joinable()) link.join();
        amp->stop();
    }
    // The texts (without CRC) of the frames the controller sent.
    std::vector<std::string> sent() const
    {
        std::vector<std::string> out;
        for (const SimAmpFrame& f : amp->frames())
            if (f.fromController) out.push_back(f.frame.substr(2));
        return out;
    }
    static bool waitFor(const std::function<bool()>& pred, double seconds)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pred();
    }
};

// The start-up sequence goes out in queue order, each command after a status poll,
// and the replies fill the identity and end the error mask.
TEST(AmpLink, StartupSequenceInQueueOrder)
{
    SimAmpConfig cfg;
    cfg.powerClass = '0';
    cfg.region = '1';
    cfg.multiplier = 1.02;
    LinkRig rig(cfg);
    InitMicroCmd(rig.w);
    rig.start();
    const std::vector<std::string> commands = {"VSM;",  "ER0000;", "ER0001;",  "ER0002;", "ER0003;",
                                               "MP0;",  "TS4095409515003700;", "FN1100;", "AN0;",     "SA1;",    "FS00001;",
                                               "MT100000000;", "PS0001100000000000;", "GM00020100;", "GS;",
                                               "CPFFFF;", "MR0;",  "CM1.020000000;"};  // the multiplier read from EEPROM
    // one frame past the frequency query: its reply has been decoded
    ASSERT_TRUE(LinkRig::waitFor([&] { return rig.sent().size() >= 2 * commands.size() + 3; }, 30));
    std::vector<std::string> expect;
    for (const std::string& c : commands) {
        expect.push_back("ST;");
        expect.push_back(c);
    }
    expect.push_back("ST;");
    expect.push_back("FM;");  // queue empty: the frequency query
    std::vector<std::string> got = rig.sent();
    got.resize(expect.size());
    EXPECT_EQ(got, expect);
    Works* w = rig.w;
    EXPECT_EQ(w->amp.fwVersion.get(), "1.04.07");
    EXPECT_EQ(w->amp.serialText.get(), "TARVIK SN 0000001");
    EXPECT_EQ(w->amp.serialText2.get(), "CORVANE ELETTRONICA");
    EXPECT_EQ(w->amp.hwVersion.get(), "HW1.20");
    EXPECT_EQ(w->amp.powerClass.load(), '0');
    EXPECT_EQ(w->amp.regionCode.load(), '1');
    EXPECT_EQ(w->supervisor.number_ofStep_meter_FWD.load(), 60);
    EXPECT_NEAR(w->amp.calMultiplier.load(), 1.02, 1e-9);
    EXPECT_EQ(w->amp.generalSettings.get(), "0000000000");
    EXPECT_EQ(w->core.errorsMasked.load(), 0);
    EXPECT_EQ(w->amp.microResetFlags.load() & 1, 1);
    EXPECT_EQ(w->amp.freqMeasured.load(), 14200000);
    EXPECT_EQ(w->amp.linkErrCount.load(), 0);
}

// With cmdBurst set the queued commands go out back to back; then the flag clears
// and the status poll resumes.
TEST(AmpLink, BurstGoesOutBackToBack)
{
    LinkRig rig;
    rig.start();
    ASSERT_TRUE(LinkRig::waitFor([&] { return rig.sent().size() >= 4; }, 10));
    std::size_t before = rig.sent().size();
    for (AmpCmd c : {AmpCmd::ProtectionOff, AmpCmd::ProtectionOn, AmpCmd::ClearProtections, AmpCmd::LeaveBypass,
                     AmpCmd::EnterBypass})
        IncPNTIn_CMDLinear(c, rig.w);
    rig.w->amp.cmdBurst = 1;
    ASSERT_TRUE(LinkRig::waitFor([&] { return rig.sent().size() >= before + 10; }, 10));
    std::vector<std::string> s = rig.sent();
    auto first = std::find(s.begin() + static_cast<long>(before), s.end(), "MP0;");
    ASSERT_NE(first, s.end());
    std::vector<std::string> run(first, first + 6);
    EXPECT_EQ(run, (std::vector<std::string>{"MP0;", "MP1;", "CPFFFF;", "AB0;", "AB1;", "ST;"}));
    EXPECT_EQ(rig.w->amp.cmdBurst.load(), 0);
    EXPECT_EQ(rig.amp->state().ampBypass, true);
    EXPECT_EQ(rig.w->amp.attState.load(), 4);
}

// No reply: the command goes out four times, then it is given up with the link
// warning and its letters in the label; within the hold-off the warning is not raised again.
TEST(AmpLink, DroppedRepliesGiveUpAfterFourSends)
{
    SimAmpConfig cfg;
    cfg.faults.dropOnly = "MP";
    LinkRig rig(cfg);
    rig.w->core.errorsMasked = 0;
    rig.start();
    IncPNTIn_CMDLinear(AmpCmd::ProtectionOff, rig.w);
    ASSERT_TRUE(LinkRig::waitFor([&] { return rig.w->amp.linkStopCount >= 1; }, 20));
    std::vector<std::string> s = rig.sent();
    EXPECT_EQ(std::count(s.begin(), s.end(), "MP0;"), 4);
    auto firstMp = std::find(s.begin(), s.end(), "MP0;");
    ASSERT_LE(firstMp + 4, s.end());
    EXPECT_EQ(std::vector<std::string>(firstMp, firstMp + 4), std::vector<std::string>(4, "MP0;"));
    EXPECT_EQ(ExistError(rig.w, ErrorCode::AmpLink), 1);
    EXPECT_EQ(ErrorDescOf(rig.w, ErrorCode::AmpLink).line2.get(), "Err MP");
    EXPECT_EQ(rig.w->amp.linkErrHold.load(), kLinkErrHoldMs);
    EXPECT_EQ(rig.w->amp.linkErrCount.load(), 4);
    // The link carries on with the status poll.
    ASSERT_TRUE(LinkRig::waitFor([&] { return rig.sent().back() == "FM;"; }, 5));

    // The operator clears the code; a second give-up inside the hold-off stays quiet.
    DeleteErrore(rig.w, ErrorCode::AmpLink);
    IncPNTIn_CMDLinear(AmpCmd::ProtectionOn, rig.w);
    ASSERT_TRUE(LinkRig::waitFor([&] { return rig.w->amp.linkStopCount >= 2; }, 20));
    EXPECT_EQ(ExistError(rig.w, ErrorCode::AmpLink), 0);
    EXPECT_EQ(ErrorDescOf(rig.w, ErrorCode::AmpLink).line2.get(), "Err MP");
}

// A reply whose CRC letters are lower case is refused and not decoded; the link
// keeps polling without counting it as a failed exchange.
TEST(AmpLink, LowerCaseCrcIsRefused)
{
    SimAmpConfig cfg;
    cfg.faults.lowerCrc = 1;
    LinkRig rig(cfg);
    rig.start();
    ASSERT_TRUE(LinkRig::waitFor([&] { return rig.sent().size() >= 6; }, 10));
    // Every status reply carries the letter C in its CRC ("4C"): none was decoded.
    for (const std::string& f : rig.sent()) EXPECT_EQ(f, "ST;");
    EXPECT_EQ(rig.w->amp.measures.read().tempBoard, 0.0f);
    EXPECT_EQ(rig.w->amp.linkErrCount.load(), 0);
}

// Conditions the microcontroller raises on its own reach the controller's status
// rules through the link: the attenuator step it takes after a protection is
// followed (rule 4), status-C bits 5 and 6 raise errors 3 and 19, and status-B bit 2
// keeps the error flags until it drops (rule 9).
TEST(AmpLink, RaisedConditionsRunTheStatusRules)
{
    LinkRig rig;
    Works* w = rig.w;
    w->core.errorsMasked = 0;
    rig.start();
    ASSERT_TRUE(LinkRig::waitFor([&] { return rig.sent().size() >= 4; }, 10));
    rig.amp->tripProtection(0x04, 3);
    ASSERT_TRUE(LinkRig::waitFor([&] { return w->amp.Attenuator == 3; }, 5));
    EXPECT_EQ(w->amp.attState.load(), 3);
    EXPECT_EQ(ExistError(w, ErrorCode::Protection), 1);
    EXPECT_EQ(ErrorDescOf(w, ErrorCode::Protection).line2.get(), "FWD");
    rig.amp->raiseStatusC(0x60);
    ASSERT_TRUE(LinkRig::waitFor([&] { return ExistError(w, ErrorCode::InputPower) == 1; }, 5));
    ASSERT_TRUE(LinkRig::waitFor([&] { return ExistError(w, ErrorCode::BandStandby) == 1; }, 5));

    // the flags survive while status-B bit 2 is set (protection and error-1 condition held)
    rig.amp->injectStatus(0x01, true);
    rig.amp->setStatusB2(true);
    std::size_t n = rig.amp->frameCount();
    ASSERT_TRUE(LinkRig::waitFor([&] { return rig.amp->frameCount() > n + 4; }, 5));
    w->core.errorFlags = kErrFlagProtection | kErrFlagCleared;
    n = rig.amp->frameCount();
    ASSERT_TRUE(LinkRig::waitFor([&] { return rig.amp->frameCount() > n + 8; }, 5));
    EXPECT_EQ(w->core.errorFlags.load(), kErrFlagProtection | kErrFlagCleared);
    rig.amp->setStatusB2(false);
    ASSERT_TRUE(LinkRig::waitFor([&] { return w->core.errorFlags == 0; }, 5));
}

// The peer hangs up: the port fault is shown, the thread reopens about once a second
// and the link resumes on the new terminal.
TEST(AmpLink, ResumesAfterHangUp)
{
    LinkRig rig;
    rig.start();
    ASSERT_TRUE(LinkRig::waitFor([&] { return rig.sent().size() >= 4; }, 10));
    rig.amp->hangUp(2500);
    ASSERT_TRUE(LinkRig::waitFor([&] { return rig.w->core.portErrorKind == 1; }, 10));
    EXPECT_EQ(rig.w->core.portErrorText.get(), "Linear: Unable to open device /dev/ttyAMA0");
    std::size_t n = rig.amp->frameCount();
    ASSERT_TRUE(LinkRig::waitFor([&] { return rig.w->core.portErrorKind == 0 && rig.amp->frameCount() > n + 4; }, 15));
    EXPECT_GE(rig.w->amp.linFD.load(), 0);
}

}  // namespace

namespace {

// A peer scripted by the test on a raw pseudo-terminal in place of the simulator.
struct ScriptedPeer {
    World world;
    Works* w = world.w;
    int master = -1, slave = -1;
    std::thread link;

    ScriptedPeer()
    {
        char name[128] = {};
        EXPECT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        termios t{};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
        EXPECT_EQ(::symlink(name, world.file("/dev/ttyAMA0").c_str()), 0);
        SetDefaultOffsets(w);
        InitErrorDesc(w);
        link = std::thread([this] { Linear(w); });
    }
    ~ScriptedPeer()
    {
        w->core.running = 0;
        link.join();
        ::close(slave);
        ::close(master);
    }
    // The next frame from the controller ("" after 5 s).
    std::string nextFrame()
    {
        std::string f;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char c;
            if (::read(master, &c, 1) != 1) continue;
            f.push_back(c);
            if (c == ';') return f;
        }
        return f;
    }
    void send(const std::string& bytes) { EXPECT_EQ(::write(master, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
    static std::string framed(const std::string& text)
    {
        char crc[3];
        std::snprintf(crc, sizeof crc, "%02X", Sys_Crc8Calculation(text.data(), text.size()));
        return std::string(crc, 2) + text;
    }
};

const char kStatus[] = "ST4000000000000000020472047000000000;";

// A frame too short to carry a command is not decoded and is no failed exchange:
// the link goes on with the status poll.
TEST(AmpLinkPeer, ShortFrameGoesOnWithStatusPoll)
{
    ScriptedPeer peer;
    ASSERT_EQ(peer.nextFrame(), "4dST;");
    peer.send(";");
    ASSERT_EQ(peer.nextFrame(), "4dST;");
    EXPECT_EQ(peer.w->amp.linkErrCount.load(), 0);
    peer.send(ScriptedPeer::framed(kStatus));
    EXPECT_EQ(peer.nextFrame(), "6cFM;");
    EXPECT_EQ(peer.w->amp.statusA.load(), 4);
}

// Characters of a reply that timed out are dropped before the retransmission, so
// the complete reply to the retransmitted command is decoded.
TEST(AmpLinkPeer, LeftoverOfTimedOutReplyIsDiscarded)
{
    ScriptedPeer peer;
    ASSERT_EQ(peer.nextFrame(), "4dST;");
    peer.send("4DST40");  // cut off: no ';'
    ASSERT_EQ(peer.nextFrame(), "4dST;");  // retransmitted after the timeout
    EXPECT_EQ(peer.w->amp.linkErrCount.load(), 1);
    peer.send(ScriptedPeer::framed(kStatus));
    EXPECT_EQ(peer.nextFrame(), "6cFM;");
    EXPECT_EQ(peer.w->amp.statusA.load(), 4);
    EXPECT_EQ(peer.w->amp.retryCount.load(), 1);  // a status reply does not reset the count
}

// A reply that fails its check is not decoded; the link moves on without a retry.
TEST(AmpLinkPeer, FailedCheckIsNotDecoded)
{
    ScriptedPeer peer;
    ASSERT_EQ(peer.nextFrame(), "4dST;");
    std::string bad = ScriptedPeer::framed(kStatus);
    bad[1] = bad[1] == '0' ? '1' : '0';
    peer.send(bad);
    ASSERT_EQ(peer.nextFrame(), "4dST;");
    EXPECT_EQ(peer.w->amp.statusA.load(), 0);
    EXPECT_EQ(peer.w->amp.linkErrCount.load(), 0);
}

// A query whose reply fails its check is asked again, so a corrupted start-up
// reply does not lose the amplifier's identity for the whole run.
TEST(AmpLinkPeer, QueryWithFailedCheckIsAskedAgain)
{
    ScriptedPeer peer;
    IncPNTIn_CMDLinear(AmpCmd::ReadEeprom2, peer.w);
    ASSERT_EQ(peer.nextFrame(), "4dST;");
    peer.send(ScriptedPeer::framed(kStatus));
    ASSERT_EQ(peer.nextFrame(), "7eER0002;");
    std::string reply = ScriptedPeer::framed("ER000231314857322E3030;");  // USA, 120 W, HW2.00
    std::string bad = reply;
    bad[1] = bad[1] == '0' ? '1' : '0';
    peer.send(bad);
    ASSERT_EQ(peer.nextFrame(), "7eER0002;");  // the same query again
    EXPECT_EQ(peer.w->amp.retryCount.load(), 1);
    peer.send(reply);
    ASSERT_EQ(peer.nextFrame(), "4dST;");
    EXPECT_EQ(peer.w->amp.powerClass.load(), '1');
    EXPECT_EQ(peer.w->amp.hwVersion.get(), "HW2.00");
    EXPECT_EQ(peer.w->amp.retryCount.load(), 0);
    // a reply that keeps failing its check ends like a missing one: given up, link warning
    peer.w->core.errorsMasked = 0;
    IncPNTIn_CMDLinear(AmpCmd::ReadVersion, peer.w);
    peer.send(ScriptedPeer::framed(kStatus));
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(peer.nextFrame(), "c2VSM;") << i;
        std::string v = ScriptedPeer::framed("VSM1.04.07;");
        v[1] = v[1] == '0' ? '1' : '0';
        peer.send(v);
    }
    ASSERT_EQ(peer.nextFrame(), "4dST;");
    EXPECT_EQ(ExistError(peer.w, ErrorCode::AmpLink), 1);
    EXPECT_EQ(ErrorDescOf(peer.w, ErrorCode::AmpLink).line2.get(), "Err VS");
}

}  // namespace

namespace {

// End to end: the search runs on the link thread, one step per status reply of the
// simulated amplifier, and leaves a word that matches the load the plant sees.
TEST(AmpLinkSearch, SearchThroughTheLinkMatchesTheLoad)
{
    SimAmpConfig cfg;
    cfg.keyed = true;
    cfg.fixedLoad = true;
    cfg.loadOhm = {12.5, -35};
    LinkRig rig(cfg);
    Works* w = rig.w;
    w->core.errorsMasked = 0;
    w->radio.ModeWorkIdx = 0;
    w->tuner.SWRescAutoTune = 1.5f;
    SetMode(w, 1);
    ReadTnePar(w);
    rig.start();
    ASSERT_TRUE(LinkRig::waitFor([&] { return rig.sent().size() >= 4; }, 10));
    auto t0 = std::chrono::steady_clock::now();
    StartAutotune(w);
    ASSERT_TRUE(LinkRig::waitFor([&] { return w->tuner.tuneState == 0; }, 240));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    uint32_t word = rig.amp->state().tuneWord;
    std::complex<double> zin = SimAmp::tunerInput(word, cfg.freqHz, cfg.loadOhm);
    double g = std::abs((zin - 50.0) / (zin + 50.0));
    EXPECT_LT((1 + g) / (1 - g), 1.6) << std::hex << word << std::dec << " after " << s << " s";
    EXPECT_EQ(word, w->tuner.tuneVal.load());
}

}  // namespace

namespace {

// The model-based search (AutoTuneTipo '1') through the link against a plant with
// component tolerance: it ends matched in far fewer exchanges than the specified search,
// its result is stored in tune memory like the specified search's, and the recall of
// command 27 puts the stored word back on the wire.
TEST(AmpLinkSearch, ModelSearchThroughTheLinkIsStoredAndRecalled)
{
    SimAmpConfig cfg;
    cfg.keyed = true;
    cfg.fixedLoad = true;
    cfg.loadOhm = {12.5, -35};
    cfg.plantTolerance = 0.10;
    cfg.seed = 5;
    LinkRig rig(cfg);
    Works* w = rig.w;
    w->core.errorsMasked = 0;
    w->radio.ModeWorkIdx = 0;
    w->tuner.SWRescAutoTune = 1.5f;
    w->core.setup.AutoTuneTipo = '1';
    SetMode(w, 1);
    ReadTnePar(w);
    rig.start();
    ASSERT_TRUE(LinkRig::waitFor([&] { return rig.sent().size() >= 4; }, 10));
    long before = TuneEvaluationsTotal(w);
    StartAutotune(w);
    ASSERT_TRUE(LinkRig::waitFor([&] { return w->tuner.tuneState == 0; }, 60));
    long evaluations = TuneEvaluationsTotal(w) - before;
    uint32_t word = rig.amp->state().tuneWord;
    std::complex<double> zin = rig.amp->plantInput(word, cfg.freqHz, cfg.loadOhm);
    double g = std::abs((zin - 50.0) / (zin + 50.0));
    EXPECT_LT((1 + g) / (1 - g), 1.6) << std::hex << word << std::dec;
    EXPECT_LE(evaluations, 30);
    EXPECT_EQ(word, w->tuner.tuneVal.load());
    TuneMemEntry e{};
    ASSERT_GE(LoadTuneEntryFromMEM(w, w->amp.selAntenna, e), 0);
    EXPECT_EQ(e.C, DecodeCapacitaFromTuneval(word));
    EXPECT_EQ(e.L, DecodeInduttanzaFromTuneval(word));
    EXPECT_NE(readFile(rig.world.file(AtuTableFile(0, 0))), "");

    // Leave the setting, then recall it from tune memory.
    {
        MutexLock lock(w->tuner.tuneValLock);
        w->tuner.tuneVal = kModeBitBypass;
        IncPNTIn_CMDLinear(AmpCmd::TuneWord, w);
    }
    ASSERT_TRUE(LinkRig::waitFor([&] { return rig.amp->state().tuneWord == kModeBitBypass; }, 5));
    IncPNTIn_CMDLinear(AmpCmd::RecallTune, w);
    EXPECT_TRUE(LinkRig::waitFor([&] { return rig.amp->state().tuneWord == word; }, 5));
}

// The model-based search against relays that take their time, through the link: with
// signal relays (a few ms) every reading is of the settled network, the search matches
// and no relay moves under drive (counted by the plant, up to the end's attenuator
// command); with relays slower than the link's pace behind a word, each reading is of a
// network in between and the search misses.
TEST(AmpLinkSearch, ModelSearchReadsSettledRelaysAndSwitchesNoneUnderDrive)
{
    struct Case {
        const char* legend;
        double operateMs;
        bool matches;
    } cases[] = {
        {"signal relays", 3.0, true},
        {"relays slower than the readings", 3000.0, false},
    };
    for (const Case& c : cases) {
        SimAmpConfig cfg;
        cfg.keyed = true;
        cfg.fixedLoad = true;
        cfg.loadOhm = {12.5, -35};
        cfg.plantTolerance = 0.10;
        cfg.seed = 5;
        cfg.relayOperateMs = c.operateMs;
        cfg.relaySpreadMs = 0;
        LinkRig rig(cfg);
        Works* w = rig.w;
        w->core.errorsMasked = 0;
        w->radio.ModeWorkIdx = 0;
        w->tuner.SWRescAutoTune = 1.5f;
        w->tuner.AutoTuneMaxCicli = 4;  // the fewest evaluations before the limit
        w->core.setup.AutoTuneTipo = '1';
        SetMode(w, 1);
        ReadTnePar(w);
        rig.start();
        // The amplifier holds the controller's word (as after start-up), its relays at rest.
        ASSERT_TRUE(LinkRig::waitFor([&] { return rig.sent().size() >= 4; }, 10));
        IncPNTIn_CMDLinear(AmpCmd::TuneWord, w);
        ASSERT_TRUE(LinkRig::waitFor([&] { return rig.amp->state().tuneWord == w->tuner.tuneVal.load() &&
                                                  CmdQueueEmpty(w) && rig.amp->relaysSettled(); }, 10));
        SimRelayCounts before = rig.amp->relayCounts();
        StartAutotune(w);
        ASSERT_TRUE(LinkRig::waitFor([&] { return w->tuner.tuneState == 0; }, 120)) << c.legend;
        // The end's tail: the attenuator back to its setting (full drive) and the queue empty.
        ASSERT_TRUE(LinkRig::waitFor([&] { return w->tuner.endPending == false && CmdQueueEmpty(w) &&
                                                  rig.amp->state().attStep == w->amp.Attenuator; }, 10))
            << c.legend;
        uint32_t word = rig.amp->state().tuneWord;
        std::complex<double> zin = rig.amp->plantInput(word, cfg.freqHz, cfg.loadOhm);
        double g = std::abs((zin - 50.0) / (zin + 50.0));
        double swr = (1 + g) / (1 - g);
        if (c.matches) {
            EXPECT_LT(swr, 1.6) << c.legend << std::hex << " word " << word;
            SimRelayCounts after = rig.amp->relayCounts();
            EXPECT_GT(after.operations, before.operations) << c.legend;
            EXPECT_EQ(after.hot, before.hot) << c.legend << ": a relay moved at " << after.hotMaxW << " W";
        } else {
            EXPECT_GT(swr, 1.5) << c.legend << std::hex << " word " << word;
        }
    }
}

int64_t monotonicUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The search's waits on the wire: a fine search that finds no match ends with six settle
// steps of 100 ms and the end's second. Each of those steps runs on a status reply, and
// the word after it goes out no sooner than the step's wait plus the link's 10 ms pause.
TEST(AmpLinkSearch, TheSearchsWaitsHoldBeforeTheNextWord)
{
    SimAmpConfig cfg;
    cfg.keyed = true;
    cfg.fixedLoad = true;
    cfg.loadOhm = {5, 0};  // far from any setting near the start: no match, the whole search runs
    LinkRig rig(cfg);
    Works* w = rig.w;
    w->core.errorsMasked = 0;
    w->radio.ModeWorkIdx = 0;
    w->tuner.SWRescAutoTune = 0.0f;  // the target rule "at most 1.1"
    w->tuner.tuneFine = 1;
    SetMode(w, 2);
    ReadTnePar(w);
    rig.start();
    ASSERT_TRUE(LinkRig::waitFor([&] { return rig.sent().size() >= 4; }, 10));
    int64_t t0 = monotonicUs();
    StartAutotune(w);
    ASSERT_TRUE(LinkRig::waitFor([&] { return w->tuner.tuneState == 0; }, 120));
    ASSERT_EQ(w->tuner.tuneStep, 211) << "the search ended through its settle steps";
    ASSERT_TRUE(LinkRig::waitFor([&] { return CmdQueueEmpty(w) && !w->tuner.endPending; }, 10));
    // Each status reply during the search and the word the controller sent next.
    std::vector<SimAmpFrame> f = rig.amp->frames();
    std::vector<double> gapsMs;
    for (std::size_t i = 0; i + 1 < f.size(); ++i) {
        if (f[i].us < t0 || f[i].fromController || f[i].frame.compare(2, 2, "ST") != 0) continue;
        const SimAmpFrame& next = f[i + 1];
        if (next.fromController && next.frame.compare(2, 3, "MT1") == 0)
            gapsMs.push_back((next.us - f[i].us) / 1000.0);
    }
    ASSERT_GE(gapsMs.size(), 7u);
    std::vector<double> last(gapsMs.end() - 7, gapsMs.end());
    for (int k = 0; k < 6; ++k) EXPECT_GE(last[k], 110.0) << "settle step " << k + 1;
    EXPECT_GE(last[6], 1010.0) << "the end's second";
}

// The tune key's abort through the link: the search ends at once, the link goes on
// polling, and the attenuator goes back a second after the abort, sent by the link.
TEST(AmpLinkSearch, AbortEndsAtOnceAndTheLinkSendsTheAttenuatorASecondLater)
{
    SimAmpConfig cfg;
    cfg.keyed = true;
    cfg.fixedLoad = true;
    cfg.loadOhm = {12.5, -35};
    LinkRig rig(cfg);
    Works* w = rig.w;
    w->core.errorsMasked = 0;
    w->radio.ModeWorkIdx = 0;
    w->tuner.SWRescAutoTune = 1.5f;
    w->amp.Attenuator = 2;  // "AT10;" once the search gives the attenuator back
    SetMode(w, 1);
    ReadTnePar(w);
    rig.start();
    ASSERT_TRUE(LinkRig::waitFor([&] { return rig.sent().size() >= 4; }, 10));
    StartAutotune(w);
    ASSERT_TRUE(LinkRig::waitFor([&] { return TuneEvaluationsTotal(w) >= 3; }, 60));
    ASSERT_NE(w->tuner.tuneState, 0);
    int64_t abortUs = monotonicUs();
    EscAutoTune(w, 0);
    EXPECT_EQ(w->tuner.tuneState, 0);
    ASSERT_TRUE(LinkRig::waitFor([&] { return !w->tuner.endPending && CmdQueueEmpty(w); }, 10));
    ASSERT_TRUE(LinkRig::waitFor(
        [&] {
            for (const SimAmpFrame& fr : rig.amp->frames())
                if (fr.fromController && fr.us > abortUs && fr.frame.compare(2, 5, "AT10;") == 0) return true;
            return false;
        },
        10));
    int64_t atUs = -1;
    int polls = 0;
    for (const SimAmpFrame& fr : rig.amp->frames()) {
        if (!fr.fromController || fr.us <= abortUs) continue;
        if (fr.frame.compare(2, 5, "AT10;") == 0) {
            atUs = fr.us;
            break;
        }
        if (fr.frame.compare(2, 3, "ST;") == 0) ++polls;
    }
    EXPECT_GE(atUs - abortUs, 1000000) << "the attenuator a second after the abort";
    EXPECT_GE(polls, 3) << "the link polled on while the end's second ran";
}

// The transmit test on input B: the key asks for input A and waits; the amplifier's
// own AN reply to that command confirms the change (decoder), and only then does the
// data link key the transceiver.
TEST(AmpLink, InputReplyConfirmsTheTransmitTestsInputChange)
{
    LinkRig rig;
    Works* w = rig.w;
    rig.start();
    w->amp.antennaIn = 1;
    IncPNTIn_CMDLinear(AmpCmd::SelectInput, w);
    ASSERT_TRUE(LinkRig::waitFor([&] { return (w->amp.statusA & 1) != 0; }, 10)) << "the amplifier reports input B";

    w->ui.screenNum = Screen::ManualTune;
    DecodeTasto(w, 6, 0);
    EXPECT_EQ(w->amp.antennaIn, 0);
    ASSERT_TRUE(LinkRig::waitFor([&] { return (w->radio.txKeyFlags & kTxkAntennaConfirmed) != 0; }, 10))
        << "txKeyFlags 0x" << std::hex << int(w->radio.txKeyFlags.load());
    std::vector<std::string> s = rig.sent();
    EXPECT_NE(std::find(s.begin(), s.end(), "AN0;"), s.end());
    static std::vector<std::string> served;
    served.clear();
    ServeRequests(w, [](Works*, const std::string& t) {
        served.push_back(t);
        return true;
    });
    EXPECT_EQ(served, std::vector<std::string>{kReqTune});
}

}  // namespace
