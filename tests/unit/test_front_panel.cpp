// The soft keys and screens: the key machine as a table (screen, key, long, state ->
// screen, frames queued, labels, files), the error manager's RESET paths, and the
// screens rendered into the simulated framebuffer against reference PNGs.
#include "app/ThreadTable.h"
#include "amp/CmdQueue.h"
#include "amp/Linear.h"
#include "core/Errors.h"
#include "core/Works.h"
#include "core/Threads.h"
#include "radio/CAT.h"
#include "display/Fb.h"
#include "display/Png.h"
#include "display/TTF.h"
#include "tables/AtuFiles.h"
#include "tuner/TuneWord.h"
#include "ui/FrontPanel.h"
#include "sim/SimPty.h"

#include "../support/World.h"

#include <gtest/gtest.h>
#include <png.h>

#include <functional>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

namespace {

struct Ui : ::testing::Test {
    World world;
    Works* w = world.w;
    void SetUp() override
    {
        InitGlobalVar(w);
        w->core.errorsMasked = 0;
        w->amp.ampBypass = 0;
        w->tables.MAXbank = 12;
        w->tables.bandCount = 0;
        w->radio.freqHz = 14200000;
        w->tuner.AutoTuneMode = 1;
        InitMenuNova(w);
        w->ui.lastActivity = 1;  // no screen saver to wake
        w->ui.screenSaverOn = 0;
    }
    // The frames queued since the last call, as the link would send them.
    std::vector<std::string> frames()
    {
        std::vector<std::string> out;
        while (auto c = TakeCmdLinear(w)) {
            char buf[64], letters[2];
            FormatLinearCmd(w, *c, buf, sizeof buf, letters);
            out.emplace_back(buf);
        }
        return out;
    }
    std::string line2(Screen s, int key) { return w->ui.Novamenu[static_cast<int>(s)].key[key - 1].line2.get(); }
    std::string line1(Screen s, int key) { return w->ui.Novamenu[static_cast<int>(s)].key[key - 1].line1.get(); }
};

std::vector<std::string> F(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

struct KeyRow {
    const char* legend;
    Screen screen;
    int key;
    int longFlags;
    std::function<void(Works*)> state;
    Screen next;
    std::vector<std::string> sent;
    std::function<bool(Works*)> check;
};

// Each row: one key on one screen from a given state gives the next screen and the frames queued.
TEST_F(Ui, KeyMachineTable)
{
    auto none = [](Works*) {};
    auto yes = [](Works*) { return true; };
    const KeyRow rows[] = {
        {"main key 2 receiving: 0 -> 2 dB", Screen::Main, 2, 0, none, Screen::Main, F({"AT01;"}),
         [](Works* w) { return w->amp.Attenuator == 1; }},
        {"main key 2 transmitting bypassed: error 17, nothing queued", Screen::Main, 2, 0,
         [](Works* w) { w->amp.statusB = 1; w->amp.ampBypass = 1; }, Screen::Main, F({}),
         [](Works* w) { return ExistError(w, ErrorCode::CmdNotAvailable) && w->amp.attState == 0; }},
        {"main key 2 long does nothing", Screen::Main, 2, 2, none, Screen::Main, F({}), yes},
        {"main key 3: antenna 2 and recall at the next cycle", Screen::Main, 3, 0, none, Screen::Main, F({"SA2;"}),
         [](Works* w) { return w->amp.selAntenna == 1 && w->tuner.segmentIndex == -1; }},
        {"main key 3 transmitting: locked", Screen::Main, 3, 0, [](Works* w) { w->amp.statusB = 1; }, Screen::Main,
         F({}), [](Works* w) { return (w->ui.uiMsgFlags & kMsgLocked) && w->amp.selAntenna == 0; }},
        {"main key 4: tuner screen", Screen::Main, 4, 0, none, Screen::Tuner, F({}), yes},
        {"main key 5: menu", Screen::Main, 5, 0, none, Screen::Menu, F({}), yes},
        {"main key 1 with the status page: only closes it", Screen::Main, 1, 0,
         [](Works* w) { w->supervisor.overlayFlags = kOverlayStatus; }, Screen::Main, F({}),
         [](Works* w) { return w->supervisor.overlayFlags == 0 && w->tables.NumBanco == 0; }},
        {"main key 1 long: bank table", Screen::Main, 1, 1, none, Screen::BankTable, F({}),
         [](Works* w) { return w->supervisor.overlayFlags == kOverlayBank; }},
        {"main key 6 long: status page", Screen::Main, 6, 0x20, none, Screen::StatusPage, F({}),
         [](Works* w) { return w->supervisor.overlayFlags == kOverlayStatus; }},
        {"main key 6: next view", Screen::Main, 6, 0, none, Screen::Main, F({}),
         [](Works* w) { return w->supervisor.ViewType == 2; }},
        {"tuner key 4: bypass word", Screen::Tuner, 4, 0, none, Screen::Tuner, F({"MT100010000;"}),
         [](Works* w) { return w->tuner.atuBypass == 1; }},
        {"tuner key 4 in bypass: the recalled word", Screen::Tuner, 4, 0, [](Works* w) { w->tuner.atuBypass = 1; },
         Screen::Tuner, F({"MT100800000;"}), [](Works* w) { return w->tuner.atuBypass == 0; }},
        {"tuner key 4, tuner not enabled", Screen::Tuner, 4, 0, [](Works* w) { w->tuner.AutoTuneMode = 0; },
         Screen::Tuner, F({}), [](Works* w) { return (w->ui.uiMsgFlags & kMsgTuneOff) != 0; }},
        {"tuner key 6: manual tuning", Screen::Tuner, 6, 0, none, Screen::ManualTune, F({"MT;"}),
         [](Works* w) { return w->ui.manualArmed == 1; }},
        {"tuner key 6 armed: only disarms", Screen::Tuner, 6, 0, [](Works* w) { w->ui.manualArmed = 1; },
         Screen::Tuner, F({}), [](Works* w) { return w->ui.manualArmed == 0; }},
        {"tuner key 6 long: machine reset", Screen::Tuner, 6, 0x20, none, Screen::Tuner,
         F({"MP0;", "CPFFFF;", "FA00014200000;", "TS", "AB0;", "AN0;", "SA1;", "AT00;"}), yes},
        {"tuner key 6 long while hot: protection stays on", Screen::Tuner, 6, 0x20,
         [](Works* w) { AddErrore(w, ErrorCode::BoardTempAlarm); }, Screen::Tuner,
         F({"CPFFFF;", "FA00014200000;", "TS", "AB0;", "AN0;", "SA1;", "AT00;"}), yes},
        {"tuner key 1: back", Screen::Tuner, 1, 0, none, Screen::Main, F({}), yes},
        {"manual key 3: L up, one frame", Screen::ManualTune, 3, 0, none, Screen::ManualTune, F({"MT1"}),
         [](Works* w) { return w->tuner.tuneL == 1; }},
        {"manual key 3 held: repeat asked", Screen::ManualTune, 3, 4, none, Screen::ManualTune, F({"MT1"}), yes},
        {"manual key 2 at L 0: nothing", Screen::ManualTune, 2, 0, none, Screen::ManualTune, F({}), yes},
        {"manual key 1: save screen", Screen::ManualTune, 1, 0, [](Works* w) { w->tables.NumBanco = 3; },
         Screen::SaveTune, F({}), [](Works* w) { return w->ui.saveTuneBank == 3 && w->ui.saveTuneAnt == 0; }},
        {"save key 2 wraps at MAXbank", Screen::SaveTune, 2, 0, [](Works* w) { w->ui.saveTuneBank = 11; },
         Screen::SaveTune, F({}), [](Works* w) { return w->ui.saveTuneBank == 0; }},
        {"save key 6 in bypass: not saved", Screen::SaveTune, 6, 0, [](Works* w) { w->tuner.tuneVal = kModeBitBypass; },
         Screen::Tuner, F({}), [](Works* w) { return (w->ui.uiMsgFlags & kMsgBypassNotSaved) != 0; }},
        {"status key 1 long: power off armed", Screen::StatusPage, 1, 1, none, Screen::StatusPage, F({}),
         [](Works* w) { return w->ui.powerOffState == 1; }},
    };
    for (const KeyRow& r : rows) {
        SetUp();
        frames();
        w->amp.statusB = 0;
        w->ui.uiMsgFlags = 0;
        w->ui.powerOffState = 0;
        w->core.errorCount = 0;
        w->core.errorFlags = 0;
        w->amp.Attenuator = 0;
        w->amp.attState = 0;
        w->amp.selAntenna = 0;
        w->tuner.atuBypass = 0;
        w->tuner.tuneVal = 0;
        w->tuner.tuneL = 0;
        w->tuner.tuneC = 0;
        w->tuner.segmentIndex = 0;
        w->supervisor.overlayFlags = 0;
        w->ui.manualArmed = 0;
        w->ui.screenNum = r.screen;
        r.state(w);
        int rep = DecodeTasto(w, r.key, r.longFlags);
        EXPECT_EQ(w->ui.screenNum.load(), r.next) << r.legend;
        std::vector<std::string> got = frames();
        ASSERT_EQ(got.size(), r.sent.size()) << r.legend;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].rfind(r.sent[i], 0), 0u) << r.legend << ": " << got[i] << " vs " << r.sent[i];
        EXPECT_TRUE(r.check(w)) << r.legend;
        if (r.longFlags == 4) {
            EXPECT_NE(rep, 0) << r.legend;
        }
    }
}

// Receiving, the attenuator cycles 0, 2, 3, 5 dB, standby and back with AB0; transmitting never AB.
TEST_F(Ui, AttenuatorCycle)
{
    const char* expect[] = {"AT01;", "AT10;", "AT11;", "AB1;", "AT00;|AB0;"};
    for (const char* e : expect) {
        DecodeTasto(w, 2, 0);
        std::string got;
        for (auto& f : frames()) got += (got.empty() ? "" : "|") + f.substr(0, f.find(';') + 1);
        EXPECT_EQ(got, e);
        w->amp.ampBypass = w->amp.attState == 4 ? 1 : 0;  // the status reply after AB1 / AB0
    }
    w->amp.statusB = 1;
    for (int i = 0; i < 6; ++i) {
        DecodeTasto(w, 2, 0);
        for (auto& f : frames()) EXPECT_EQ(f.find("AB"), std::string::npos) << f;
    }
}

// A held manual key keeps one pending tuner word; the queue never fills, labels follow the word.
TEST_F(Ui, HeldManualKeyNeverOverflows)
{
    w->ui.screenNum = Screen::ManualTune;
    for (int i = 0; i < 600; ++i) DecodeTasto(w, 3, 4);
    EXPECT_EQ(w->tuner.tuneL, 511);
    EXPECT_EQ(CmdQueueCount(w), 1);
    LoadButtons(w);
    EXPECT_EQ(line2(Screen::ManualTune, 3), "     511");
    EXPECT_EQ(DecodeInduttanzaFromTuneval(w->tuner.tuneVal), 511);
}

// The manual-tuning keys step L and C within 0..511 and cycle the mode, each change
// leaving one tuner word pending however often the key repeats; at a limit, or with a
// search running, the mode key, nothing changes and nothing is sent.
TEST_F(Ui, ManualTuningKeys)
{
    struct Row {
        const char* legend;
        int key, longFlags, l, c, mode;
        int expectL, expectC, expectMode;
        bool sent;
    };
    const Row rows[] = {
        {"down L", 2, 0, 10, 20, 1, 9, 20, 1, true},
        {"up L", 3, 0, 10, 20, 1, 11, 20, 1, true},
        {"down C", 4, 0, 10, 20, 1, 10, 19, 1, true},
        {"up C", 5, 0, 10, 20, 1, 10, 21, 1, true},
        {"down L at 0", 2, 0, 0, 20, 1, 0, 20, 1, false},
        {"up L at 511", 3, 0, 511, 20, 1, 511, 20, 1, false},
        {"down C at 0", 4, 0, 10, 0, 1, 10, 0, 1, false},
        {"up C at 511", 5, 0, 10, 511, 1, 10, 511, 1, false},
        {"mode CL -> LC", 1, 1, 10, 20, 1, 10, 20, 2, true},
        {"mode bypass -> CL", 1, 1, 10, 20, 3, 10, 20, 1, true},
    };
    for (const Row& r : rows) {
        w->ui.screenNum = Screen::ManualTune;
        w->tuner.tuneState = 0;
        w->tuner.tuneVal = 0;
        w->tuner.tuneL = r.l;
        w->tuner.tuneC = r.c;
        SetI(w, r.l);
        SetC(w, r.c);
        SetMode(w, r.mode);
        frames();
        DecodeTasto(w, r.key, r.longFlags);
        EXPECT_EQ(w->tuner.tuneL, r.expectL) << r.legend;
        EXPECT_EQ(w->tuner.tuneC, r.expectC) << r.legend;
        EXPECT_EQ(w->tuner.tuneMode, r.expectMode) << r.legend;
        EXPECT_EQ(DecodeInduttanzaFromTuneval(w->tuner.tuneVal), r.expectL) << r.legend;
        EXPECT_EQ(DecodeCapacitaFromTuneval(w->tuner.tuneVal), r.expectC) << r.legend;
        EXPECT_EQ(DecodeModoFromTuneval(w->tuner.tuneVal), r.expectMode) << r.legend;
        EXPECT_EQ(CmdQueueCount(w), r.sent ? 1 : 0) << r.legend;
        // Repeats of a held step key: still one word waiting.
        if (r.key != 1 && r.sent) {
            EXPECT_NE(DecodeTasto(w, r.key, 1 << (r.key - 1)), 0) << r.legend << ": the key repeats";
            EXPECT_EQ(CmdQueueCount(w), 1) << r.legend;
        }
        EXPECT_EQ(w->ui.screenNum.load(), Screen::ManualTune) << r.legend;
    }
    // The mode key does nothing while a search runs.
    frames();
    SetMode(w, 1);
    w->tuner.tuneState = 1;
    DecodeTasto(w, 1, 1);
    EXPECT_EQ(w->tuner.tuneMode, 1);
    EXPECT_EQ(CmdQueueCount(w), 0);
    w->tuner.tuneState = 0;
}

// The queue refuses the command that would take its last free slot, and stays right after.
TEST_F(Ui, QueueRefusesAtLastFreeSlot)
{
    for (int i = 0; i < 29; ++i) EXPECT_TRUE(IncPNTIn_CMDLinear(AmpCmd::ReadVersion, w));
    EXPECT_FALSE(IncPNTIn_CMDLinear(AmpCmd::ReadFrequency, w));
    EXPECT_EQ(CmdQueueCount(w), 29);
    EXPECT_FALSE(CmdQueueEmpty(w));
    EXPECT_EQ(frames().size(), 29u);
    EXPECT_TRUE(CmdQueueEmpty(w));
}

// Save tune writes the line of the chosen bank and antenna; the live table keeps its entries.
TEST_F(Ui, SaveTuneWritesChosenFileFromPrivateCopy)
{
    w->tables.NumBanco = 0;
    {
        MutexLock g(w->tuner.tuneMemLock);
        w->tuner.tuneMem[1][10] = TuneMemEntry{1, 1, 5, 6};
    }
    w->tuner.tuneVal = 0;
    SetMode(w, 2);
    SetI(w, 7);
    SetC(w, 9);
    w->ui.screenNum = Screen::SaveTune;
    w->ui.saveTuneBank = 2;
    w->ui.saveTuneAnt = 1;
    DecodeTasto(w, 6, 0);
    EXPECT_EQ(w->ui.screenNum.load(), Screen::Tuner);
    std::string text = readFile(world.file(AtuTableFile(2, 1)));
    EXPECT_NE(text.find(" 2 7 9"), std::string::npos) << text;
    MutexLock g(w->tuner.tuneMemLock);
    EXPECT_EQ(w->tuner.tuneMem[1][10].L, 5) << "the active bank's table is untouched";
}

// RESET with a protection code queues the reset and finishes on the next status reply;
// temperature alarms stay listed.
TEST_F(Ui, ResetKeepsTemperatureAlarms)
{
    AddErrore(w, ErrorCode::HighSwr);
    AddErrore(w, ErrorCode::BoardTempAlarm);
    w->amp.statusB = 2;
    EXPECT_EQ(GPIO_Errori(w), 1);
    std::string got;
    for (auto& f : frames()) got += f.substr(0, f.find(';') + 1);
    EXPECT_EQ(got, "CPFFFF;AB0;AT00;") << "no MP0 while hot";
    EXPECT_EQ(w->amp.errRecoveryStep, 1);
    GestErroreSerial(w);
    EXPECT_FALSE(ExistError(w, ErrorCode::HighSwr));
    EXPECT_TRUE(ExistError(w, ErrorCode::BoardTempAlarm));
}

// A micro restart plus a restart bit queues the start-up commands once.
TEST_F(Ui, ResetQueuesStartupOnce)
{
    AddErrore(w, ErrorCode::MicroReset);
    AddErrore(w, ErrorCode::HighSwr);
    w->amp.statusC = 0x80;
    GPIO_Errori(w);
    int versions = 0;
    for (auto& f : frames()) versions += f.rfind("VSM", 0) == 0;
    EXPECT_EQ(versions, 1);
}

// Reset-key warnings go in one press.
TEST_F(Ui, ResetKeyWarningsInOnePress)
{
    AddErrore(w, ErrorCode::TuneTimeout);
    AddErrore(w, ErrorCode::TuneSwr);
    EXPECT_EQ(GPIO_Errori(w), 1);
    EXPECT_EQ(w->core.errorCount, 0);
    EXPECT_EQ(w->core.errorFlags & kErrFlagResetWarn, 0);
}

// RESET after a remote thread failed restarts it: the CAT relay of this world finds no
// transceiver port, ends through its exit routine (flag '0', remote fault, error 20);
// the RESET key brings it back through the remote start, and nothing else is started.
TEST_F(Ui, ResetRestartsAFailedRemoteThread)
{
    ::Setup& s = w->core.setup;
    w->remote.remoteMode = 1;  // the operator switched remote operation on
    s.EnableWrite = '1';
    s.EnableRead = '1';
    s.EnableFFT = '1';
    s.EnableCAT = '1';
    ASSERT_EQ(StartTableThread(w, ThreadId::CatRelay), 0);
    auto until = [](const std::function<bool()>& done) {
        for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    ASSERT_TRUE(until([&] { return s.EnableCAT.load() == '0'; })) << "the relay did not fail";
    JoinThread(w->radio.thrCat);
    ASSERT_EQ(w->remote.remoteFault, 1);
    ASSERT_TRUE(ExistError(w, ErrorCode::RemoteCat));
    ASSERT_EQ(VerifyError(w), 1);

    DecodeTasto(w, 6, 0);
    EXPECT_EQ(s.EnableCAT.load(), '1');
    EXPECT_TRUE(w->radio.thrCat.created) << "a new relay thread";
    EXPECT_EQ(w->remote.remoteFault, 0);
    EXPECT_FALSE(w->audio.thrScrivi.created) << "the running threads are left alone";
    EXPECT_FALSE(w->radio.thrFFT.created);
    EXPECT_NE(readFile(world.file("/opt/set/setup.txt")).find("EnableCAT: 1\n"), std::string::npos);
    s.EnableCAT = '0';
    JoinThread(w->radio.thrCat);
}

// Opening the status page starts a stopped data link in work mode 1 only; the
// generic and FT-817 interfaces have none to start.
TEST_F(Ui, StatusPageStartsTheDataLinkInModeOneOnly)
{
    ::Setup& s = w->core.setup;
    // A port to open: a link whose port fails switches itself off at once.
    SimPty port;
    ASSERT_TRUE(port.open(world.file(s.SerPort.get())));
    w->ui.linksStarted = 1;
    for (int mode : {0, 2, 1}) {
        w->radio.ModeWorkIdx = mode;
        s.dataLinkOn = '0';
        w->ui.screenNum = Screen::Main;
        w->supervisor.overlayFlags = 0;
        DecodeTasto(w, 6, 0x20);
        EXPECT_EQ(w->ui.screenNum.load(), Screen::StatusPage) << "mode " << mode;
        EXPECT_EQ(s.dataLinkOn.load(), mode == 1 ? '1' : '0') << "mode " << mode;
        EXPECT_EQ(w->radio.thrSer.created, mode == 1) << "mode " << mode;
    }
    s.dataLinkOn = '0';
    JoinThread(w->radio.thrSer);
}

// Key 6 is RESET exactly when its label says so.
TEST_F(Ui, KeySixLabelAndActionAgree)
{
    AddErrore(w, ErrorCode::BoardTempAlarm);
    w->core.errorFlags = kErrFlagProtection;  // a stale flag must not turn VIEW into RESET
    DecodeTasto(w, 6, 0);
    EXPECT_EQ(w->supervisor.ViewType, 2) << "VIEW acts with only a temperature alarm";
    AddErrore(w, ErrorCode::TuneTimeout);
    EXPECT_EQ(VerifyError(w), 1);
    DecodeTasto(w, 6, 0);
    EXPECT_EQ(w->supervisor.ViewType, 2) << "RESET acts instead of VIEW";
    EXPECT_EQ(w->amp.errRecoveryStep, 1) << "the protection reset started";
}

// Labels: StdBy in standby, 3dB at step 2, BANK11, long texts cut at 11 characters.
TEST_F(Ui, MainLabels)
{
    TTFLoadStartup(w);
    w->tables.NumBanco = 11;
    w->amp.Attenuator = 2;
    LoadButtons(w);
    EXPECT_EQ(line2(Screen::Main, 1), "BANK11");
    EXPECT_EQ(line2(Screen::Main, 2), "  3dB");
    w->amp.ampBypass = 1;
    SetAttenuatorLabel(w);
    EXPECT_EQ(line2(Screen::Main, 2), "  StdBy");
    w->ui.screenNum = Screen::Tuner;
    LabelByPassNova(w, "a label far longer than eleven");
    EXPECT_EQ(line2(Screen::Tuner, 4), "a label far");
    w->tuner.TUNEenabled = 0x80;
    LoadButtons(w);
    EXPECT_EQ(line2(Screen::Tuner, 4), "NotInst");
    SharedText<12> t;
    t.set("keep");
    GetLblInterface(7, t);
    EXPECT_EQ(t.get(), "keep");
}

// Settings used as indexes are clamped on read.
TEST_F(Ui, SettingsClamped)
{
    w->tables.MAXbank = 99;
    w->tables.NumBanco = 40;
    w->amp.Attenuator = 9;
    w->ui.TIME_LONG_PRESS = 0.0;
    ClampUiSettings(w);
    EXPECT_EQ(w->tables.MAXbank, 20);
    EXPECT_EQ(w->tables.NumBanco, 19);
    EXPECT_EQ(w->amp.Attenuator, 3);
    EXPECT_DOUBLE_EQ(w->ui.TIME_LONG_PRESS, 0.3);
}

// Reference pictures: rendered here, compared pixel for pixel with tests/fixtures/display.
std::vector<uint8_t> readRgba(const std::string& path, int& wdt, int& hgt)
{
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return {};
    img.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return {};
    wdt = img.width;
    hgt = img.height;
    return px;
}

void compareWithReference(Works* w, const char* name)
{
    FbRecord* fb = w->display.fb;
    std::string ref = std::string(TARVIK_FIXTURES) + "/display/" + name + ".png";
    if (std::getenv("TARVIK_REGEN_DISPLAY")) writePngFromFb(ref, 800, 480, fb->work);
    std::string mine = makeTempDir("front_panel") + "/shot.png";
    ASSERT_EQ(writePngFromFb(mine, 800, 480, fb->work), 0);
    int w1 = 0, h1 = 0, w2 = 0, h2 = 0;
    std::vector<uint8_t> a = readRgba(ref, w1, h1), b = readRgba(mine, w2, h2);
    removeTree(mine.substr(0, mine.rfind('/')));
    ASSERT_FALSE(a.empty()) << "missing reference " << ref;
    ASSERT_EQ(w1, w2);
    ASSERT_EQ(h1, h2);
    std::size_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff += a[i] != b[i];
    EXPECT_EQ(diff, 0u) << name;
}

struct Pictures : Ui {
    void render(Screen s)
    {
        TTFLoadStartup(w);
        w->ui.screenNum = s;
        w->supervisor.ViewType = 1;
        SetWorkImg(w);
        if (w->supervisor.overlayFlags & kOverlayStatus) LoadBackground(w, "status");
        fbSetBack(w->display.fb);
        LoadButtons(w);
    }
};

TEST_F(Pictures, MainScreen)
{
    render(Screen::Main);
    compareWithReference(w, "main");
}

TEST_F(Pictures, TunerScreen)
{
    render(Screen::Tuner);
    compareWithReference(w, "tuner");
}

TEST_F(Pictures, StatusPage)
{
    w->supervisor.overlayFlags = kOverlayStatus;
    render(Screen::StatusPage);
    compareWithReference(w, "status");
}

TEST_F(Pictures, ErrorTiles)
{
    AddErrore(w, ErrorCode::HighSwr);
    AddErrore(w, ErrorCode::TuneTimeout);
    AddErrore(w, ErrorCode::BoardTempAlarm);
    render(Screen::Main);
    compareWithReference(w, "errors");
}

}  // namespace
