// The parameter menu: every entry's keys, the address editor, the entry actions and the
// simulated system image they reach.
#include "amp/CmdQueue.h"
#include "core/Errors.h"
#include "core/Setup.h"
#include "core/Works.h"
#include "display/Fb.h"
#include "display/TTF.h"
#include "ui/FrontPanel.h"
#include "ui/Menu.h"
#include "ui/Probes.h"

#include "../support/World.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Fixture for the tests that call the menu functions directly. GoogleTest builds a new object for
// each test, so settings, files and shell state start afresh each time. world must stay declared
// above w, because members are initialised in that order and w is read out of world.
struct Menu : ::testing::Test {
    World world;
    Works* w = world.w;
    void SetUp() override
    {
        InitMenuNova(w);
        w->ui.updatePauseMs = 0;
        w->ui.rebootPauseMs = 0;
        // Start on the change screen. KeysOnTheMenuScreens and MenuKeys put another screen here
        // before they press keys, so a new key test should set its own starting screen too.
        w->ui.screenNum = Screen::MenuValue;
    }
    // Takes the path as the device would name it and lets world.file() map it into the simulated
    // image. A failed stat of whatever kind reads as "not there", and a directory counts as
    // present just like a file.
    bool exists(const std::string& devicePath)
    {
        struct stat st;
        return ::stat(world.file(devicePath).c_str(), &st) == 0;
    }
};

// One key on one entry: start value, op, value after, repeat flag.
struct Case {
    int row;
    double start;
    // Passed straight to ModifyParameter. PLUS and MINUS step the value, LEFT and RIGHT are the
    // "<" and ">" keys.
    int op;
    // Compared with what get() returns after the step, so it must be in the same units and raw
    // form that get() gives for that row.
    double expect;
    // The expected return value of ModifyParameter. It depends on the key as well as on the entry:
    // the frequency period gives 1 for PLUS and MINUS but 0 for "<".
    int repeat;
};

// The entries' settings seen as numbers.
double get(Works* w, int row)
{
    // Must stay paired with the switch in set(): a row has to read the same field there and here,
    // otherwise the table test would check a value it never prepared.
    switch (row) {
    case kRowMaxBank: return w->tables.MAXbank;
    case kRowLongPress: return w->ui.TIME_LONG_PRESS;
    case kRowScreenSaver: return w->ui.SaveScreenIdx;
    case kRowPeakOn: return w->amp.EnablePwrPeak;
    case kRowPeakRelease: return w->supervisor.TimerPeakSec;
    case kRowTuneOn: return w->tuner.AutoTuneMode;
    case kRowTuneAtt: return w->amp.AttenuatorTune;
    case kRowTargetSwr: return w->tuner.SWRescAutoTune;
    case kRowTuneTimeout: return w->tuner.AutoTuneMaxCicli;
    // The raw byte, not a yes/no. That lets the table see that toggling changes only the top bit
    // and keeps the rest: 0x01 becomes 0x81 and goes back to 0x01.
    case kRowAtuInstalled: return w->tuner.TUNEenabled;
    case kRowPowerUnits: return w->ui.PowerUnits;
    case kRowTempUnits: return w->amp.TempMode;
    case kRowViewTx: return w->supervisor.ViewTX;
    case kRowRefLev: return w->supervisor.RefLevelPlot;
    case kRowRefPos: return w->supervisor.RefPosPlot;
    case kRowPointDiv: return w->supervisor.PointDivPlot;
    case kRowOffset: return w->supervisor.OffsetPlot;
    // Only the last octet is looked at; set() puts the edit cursor on the same one.
    case kRowIp: return w->tables.IP_v[3];
    case kRowSubnet: return w->tables.CntNetMask;
    case kRowFanMode: return w->amp.FANmode;
    case kRowFreqPeriod: return w->amp.FreqPeriodTime;
    case kRowFactory: return w->ui.factoryArmed;
    // This arm flag and the firmware one share a single byte, so each is masked out and reduced to
    // 0 or 1 to match the table.
    case kRowRemoteService: return (w->amp.fwUpdateFlags & kRemoteServiceArmed) ? 1 : 0;
    case kRowFwUpdate: return (w->amp.fwUpdateFlags & kFwUpdateArmed) ? 1 : 0;
    case kRowTurnOff: return w->ui.turnOffArmed;
    case kRowFilters: return w->ui.filterEditArmed;
    // A row without a case gives a number that no table line expects, so forgetting to add an
    // entry here fails the comparison instead of passing by chance.
    default: return -999;
    }
}

// Writes the field directly, without the limits of the menu. The table needs this to start from
// values out of range, such as 30 banks or a target SWR of 12. A row without a case is silently
// left unchanged.
void set(Works* w, int row, double v)
{
    switch (row) {
    case kRowMaxBank: w->tables.MAXbank = static_cast<int>(v); break;
    case kRowLongPress: w->ui.TIME_LONG_PRESS = v; break;
    case kRowScreenSaver: w->ui.SaveScreenIdx = static_cast<int>(v); break;
    case kRowPeakOn: w->amp.EnablePwrPeak = static_cast<uint8_t>(v); break;
    case kRowPeakRelease: w->supervisor.TimerPeakSec = static_cast<int>(v); break;
    case kRowTuneOn: w->tuner.AutoTuneMode = static_cast<uint8_t>(v); break;
    case kRowTuneAtt: w->amp.AttenuatorTune = static_cast<uint8_t>(v); break;
    case kRowTargetSwr: w->tuner.SWRescAutoTune = static_cast<float>(v); break;
    case kRowTuneTimeout: w->tuner.AutoTuneMaxCicli = static_cast<int>(v); break;
    case kRowAtuInstalled: w->tuner.TUNEenabled = static_cast<uint8_t>(v); break;
    case kRowPowerUnits: w->ui.PowerUnits = static_cast<uint8_t>(v); break;
    case kRowTempUnits: w->amp.TempMode = static_cast<uint8_t>(v); break;
    case kRowViewTx: w->supervisor.ViewTX = static_cast<int>(v); break;
    case kRowRefLev: w->supervisor.RefLevelPlot = static_cast<int>(v); break;
    case kRowRefPos: w->supervisor.RefPosPlot = static_cast<int>(v); break;
    case kRowPointDiv: w->supervisor.PointDivPlot = static_cast<int>(v); break;
    case kRowOffset: w->supervisor.OffsetPlot = v; break;
    // The address keys act on the octet under the cursor, so CntIP must be 3 for the step to land
    // on the octet written here and read back by get().
    case kRowIp: w->tables.IP_v[3] = static_cast<uint8_t>(v); w->tables.CntIP = 3; break;
    case kRowSubnet: w->tables.CntNetMask = static_cast<int>(v); break;
    case kRowFanMode: w->amp.FANmode = static_cast<uint8_t>(v); break;
    case kRowFreqPeriod: w->amp.FreqPeriodTime = static_cast<int>(v); break;
    case kRowFactory: w->ui.factoryArmed = static_cast<uint8_t>(v); break;
    // Assigns the whole byte, which also drops any other arm bit left by an earlier table line.
    case kRowRemoteService: w->amp.fwUpdateFlags = static_cast<uint8_t>(v ? kRemoteServiceArmed : 0); break;
    case kRowFwUpdate: w->amp.fwUpdateFlags = static_cast<uint8_t>(v ? kFwUpdateArmed : 0); break;
    case kRowTurnOff: w->ui.turnOffArmed = static_cast<uint8_t>(v); break;
    case kRowFilters: w->ui.filterEditArmed = static_cast<uint8_t>(v); break;
    default: break;
    }
}

TEST_F(Menu, EveryEntryStepsWithinItsRange)
{
    // Each line is one key press from a given start. Some entries do not step evenly: the target
    // SWR moves by 0.01 but jumps between 0 and 1.00, and the plot division runs 1, 2, 5, 10, 20.
    // The tune timeout runs backwards, with PLUS lowering the index (1 to 0) and MINUS raising it
    // (3 to 4), stopping at both ends. Others wrap, like the screen saver from 5 to 0.
    const Case cases[] = {
        {kRowMaxBank, 3, kOpPlus, 4, 0},        {kRowMaxBank, 20, kOpPlus, 20, 0},
        {kRowMaxBank, 2, kOpMinus, 2, 0},       {kRowMaxBank, 30, kOpLeft, 20, 0},  // bad file value limited
        {kRowFilters, 0, kOpPlus, 1, 0},        {kRowFilters, 1, kOpRight, 0, 0},
        {kRowLongPress, 4.95, kOpPlus, 5.0, 0}, {kRowLongPress, 0.3, kOpMinus, 0.3, 0},
        {kRowLongPress, 0.5, kOpPlus, 0.6, 0},  {kRowScreenSaver, 5, kOpPlus, 0, 0},
        {kRowScreenSaver, 0, kOpMinus, 5, 0},   {kRowScreenSaver, 2, kOpLeft, 2, 0},
        {kRowPeakOn, 0, kOpPlus, 1, 0},         {kRowPeakOn, 1, kOpRight, 0, 0},
        {kRowPeakRelease, 4995, kOpPlus, 5000, 1}, {kRowPeakRelease, 5, kOpMinus, 0, 1},
        {kRowTuneOn, 1, kOpPlus, 0, 0},         {kRowTuneOn, 0, kOpMinus, 1, 0},
        {kRowTuneAtt, 3, kOpPlus, 0, 0},        {kRowTuneAtt, 1, kOpMinus, 2, 0},
        {kRowTargetSwr, 1.0, kOpMinus, 0.0, 1}, {kRowTargetSwr, 0.0, kOpPlus, 1.0, 1},
        {kRowTargetSwr, 1.5, kOpPlus, 1.51, 1}, {kRowTargetSwr, 12.0, kOpLeft, 10.0, 1},
        {kRowTuneTimeout, 1, kOpPlus, 0, 0},    {kRowTuneTimeout, 0, kOpPlus, 0, 0},
        {kRowTuneTimeout, 4, kOpMinus, 4, 0},   {kRowTuneTimeout, 3, kOpMinus, 4, 0},
        {kRowAtuInstalled, 0x01, kOpPlus, 0x81, 0}, {kRowAtuInstalled, 0x81, kOpLeft, 0x01, 0},
        {kRowPowerUnits, 0, kOpMinus, 1, 0},    {kRowTempUnits, 1, kOpPlus, 0, 0},
        {kRowViewTx, 5, kOpPlus, 5, 0},         {kRowViewTx, 0, kOpMinus, 0, 0},
        {kRowRefLev, 100, kOpPlus, 100, 1},     {kRowRefLev, -300, kOpMinus, -300, 1},
        {kRowRefLev, 0, kOpPlus, 10, 1},        {kRowRefPos, 10, kOpPlus, 10, 0},
        {kRowRefPos, 0, kOpMinus, 0, 0},        {kRowPointDiv, 1, kOpPlus, 2, 1},
        {kRowPointDiv, 2, kOpPlus, 5, 1},       {kRowPointDiv, 5, kOpPlus, 10, 1},
        {kRowPointDiv, 10, kOpPlus, 20, 1},     {kRowPointDiv, 20, kOpPlus, 20, 1},
        {kRowPointDiv, 20, kOpMinus, 10, 1},    {kRowPointDiv, 5, kOpMinus, 2, 1},
        {kRowPointDiv, 1, kOpMinus, 1, 1},      {kRowOffset, 0, kOpPlus, 0.1, 1},
        {kRowOffset, -200, kOpMinus, -200, 1},  {kRowIp, 0, kOpMinus, 255, 1},
        {kRowIp, 255, kOpPlus, 0, 1},           {kRowSubnet, 0, kOpLeft, 3, 1},
        {kRowSubnet, 3, kOpRight, 0, 1},        {kRowFanMode, 1, kOpPlus, 0, 0},
        {kRowFanMode, 0, kOpMinus, 1, 0},       {kRowFanMode, 2, kOpMinus, 1, 0},
        {kRowFreqPeriod, 9995, kOpPlus, 10005, 1}, {kRowFreqPeriod, 10000, kOpPlus, 10000, 1},
        {kRowFreqPeriod, 10, kOpMinus, 10, 1},  {kRowFreqPeriod, 100, kOpLeft, 100, 0},
        {kRowFactory, 0, kOpPlus, 1, 0},        {kRowRemoteService, 0, kOpMinus, 1, 0},
        {kRowFwUpdate, 0, kOpPlus, 1, 0},       {kRowTurnOff, 0, kOpPlus, 1, 0},
        // The hidden "<" and ">" keys of the service entries do nothing.
        {kRowFactory, 1, kOpLeft, 1, 0},        {kRowTurnOff, 1, kOpRight, 1, 0},
        {kRowFwUpdate, 1, kOpLeft, 1, 0},       {kRowRemoteService, 0, kOpRight, 0, 0},
    };
    // All lines share one Works, so what a line leaves behind is still there for the next. Only
    // the start value and the selected row are set again each time.
    for (const Case& c : cases) {
        set(w, c.row, c.start);
        w->ui.menuSel = c.row;
        int r = ModifyParameter(w, c.op);
        double expect = c.expect;
        // The table gives the plain sum for the step near the top: 9995 + 10 = 10005. The limit
        // then cuts it to 10000, which is what the entry must hold.
        if (c.row == kRowFreqPeriod && expect > 10000) expect = 10000;  // limited after the step
        // The tolerance absorbs float rounding, as 1.51 has no exact float form, yet stays far
        // below the smallest step in the table, 0.01.
        EXPECT_NEAR(get(w, c.row), expect, 1e-4) << "row " << c.row << " from " << c.start << " op " << c.op;
        EXPECT_EQ(r, c.repeat) << "row " << c.row << " op " << c.op;
    }
}

// What a confirmed change writes, and that a key that does not save leaves the file.
TEST_F(Menu, EnterAndHiddenKeysSaveTheSetting)
{
    const std::string path = "/opt/set/setup.txt";
    w->tables.MAXbank = 3;
    w->ui.menuSel = kRowMaxBank;
    ModifyParameter(w, kOpPlus);
    // True when the file is missing or when it lacks the new value. The exists() test comes first
    // so that a missing file is never read.
    EXPECT_FALSE(exists(path) && readFile(world.file(path)).find("MAXbank: 4\n") != std::string::npos);
    ModifyParameter(w, kOpLeft);  // the hidden "<" saves like ENTER here
    EXPECT_NE(readFile(world.file(path)).find("MAXbank: 4\n"), std::string::npos);

    w->ui.menuSel = kRowTargetSwr;
    w->tuner.SWRescAutoTune = 1.0f;
    // One MINUS from 1.00 goes to 0, not 0.99, so the saved number is 0. The file holds this
    // setting in hundredths: 1.50 is written as 150.
    ModifyParameter(w, kOpMinus);
    ModifyParameter(w, kOpEnter);
    EXPECT_NE(readFile(world.file(path)).find("SWRescAutoTune: 0\n"), std::string::npos)
        << readFile(world.file(path));
    w->ui.menuSel = kRowLongPress;
    w->ui.TIME_LONG_PRESS = 0.5;
    ModifyParameter(w, kOpPlus);
    ModifyParameter(w, kOpEnter);
    // Saved in tenths of a second: 0.5 plus one step of 0.1 is 0.6, written as 6.
    EXPECT_NE(readFile(world.file(path)).find("BTN_longpress_Time: 6\n"), std::string::npos);
}

TEST_F(Menu, ModifyIpOnEachOctet)
{
    // ModifyIP is tested on a local address, so the settings in Works are not involved. start
    // keeps the original octets, from which the expected values are worked out.
    At<uint8_t> o[4];
    const uint8_t start[4] = {192, 168, 1, 0};
    for (int i = 0; i < 4; ++i) o[i] = start[i];
    for (int c = 0; c < 4; ++c) {
        // Op 2 adds one, op 1 takes one away, and both return the cursor where it was.
        EXPECT_EQ(ModifyIP(2, c, o), c);
        EXPECT_EQ(o[c], static_cast<uint8_t>(start[c] + 1));
        EXPECT_EQ(ModifyIP(1, c, o), c);
        // The second step down is needed to get below the start: for 192 the octet goes 193, 192,
        // 191.
        EXPECT_EQ(ModifyIP(1, c, o), c);
        // The cast makes the expected value wrap like the octet itself. For the last one, 0 - 1
        // becomes 255 rather than -1.
        EXPECT_EQ(o[c], static_cast<uint8_t>(start[c] - 1)) << c;
    }
    EXPECT_EQ(o[3], 255);  // 0 stepped down wraps
    // Op 3 moves the cursor left and op 4 moves it right, and both wrap: from 0 to 3, and from 3
    // to 0.
    EXPECT_EQ(ModifyIP(3, 0, o), 3);
    EXPECT_EQ(ModifyIP(4, 3, o), 0);
    EXPECT_EQ(ModifyIP(3, 2, o), 1);
    EXPECT_EQ(ModifyIP(9, 7, o), 3);  // a bad cursor is taken as the last octet
}

TEST_F(Menu, ValueTexts)
{
    char buf[64];
    // Each prep sets only the fields its text depends on, just before that text is built. In the
    // last row the "C" is a literal of its own because C is a hex digit and would otherwise be
    // read as part of the escape \xB0.
    struct {
        int row;
        std::function<void()> prep;
        const char* text;
    } rows[] = {
        {kRowTargetSwr, [&] { w->tuner.SWRescAutoTune = 1.5f; }, "1.50"},
        {kRowTuneTimeout, [&] { w->tuner.AutoTuneMaxCicli = 0; }, "25sec"},
        {kRowLongPress, [&] { w->ui.TIME_LONG_PRESS = 0.5; }, "0.5sec"},
        {kRowViewTx, [&] { w->supervisor.ViewTX = 0; }, "Off"},
        {kRowViewTx, [&] { w->supervisor.ViewTX = 3; }, "View 3"},
        {kRowFanMode, [&] { w->amp.FANmode = 2; }, "DIG"},
        {kRowAtuInstalled, [&] { w->tuner.TUNEenabled = 0x80; }, "No"},
        {kRowIp, [&] { w->tables.IP_v[0] = 10; w->tables.IP_v[1] = 0; w->tables.IP_v[2] = 0; w->tables.IP_v[3] = 7; }, "10.0.0.7"},
        {kRowFactory, [&] { w->ui.factoryArmed = 1; }, "Set Default"},
        {kRowAlarm1, [&] { w->amp.MaxTemperature = 55.0f; }, "55.00\xC2\xB0" "C"},
    };
    for (auto& r : rows) {
        r.prep();
        LoadParameterMenu(w, buf, sizeof buf, r.row, 0);
        EXPECT_STREQ(buf, r.text) << r.row;
    }
}

// Browse and change screens: the read-only entry cannot be opened (its page is on key 5),
// ENTER returns to browsing.
TEST_F(Menu, KeysOnTheMenuScreens)
{
    w->ui.screenNum = Screen::Menu;
    w->ui.menuSel = 0;
    // Key 3 goes up and key 4 down, and the list is a ring: up from the first entry lands on the
    // last, and down from there returns to the first.
    DecodeTasto(w, 3, 0);
    EXPECT_EQ(w->ui.menuSel, kMenuEntries - 1);
    DecodeTasto(w, 4, 0);
    EXPECT_EQ(w->ui.menuSel, 0);
    w->ui.menuSel = kRowPassword;
    DecodeTasto(w, 6, 0);
    EXPECT_EQ(w->ui.screenNum.load(), Screen::Menu);  // "Remote Password" cannot be opened
    DecodeTasto(w, 5, 0);
    EXPECT_EQ(w->ui.screenNum.load(), Screen::RemotePage);  // its page: TLS port and fingerprint
    DecodeTasto(w, 1, 0);
    EXPECT_EQ(w->ui.screenNum.load(), Screen::Menu);
    w->ui.menuSel = kRowMaxBank;
    DecodeTasto(w, 6, 0);
    EXPECT_EQ(w->ui.screenNum.load(), Screen::MenuValue);
    w->tables.MAXbank = 3;
    // A key's meaning depends on the screen: here 5 is PLUS, while on the browse screen it opened
    // the remote page. Likewise 6 opens an entry when browsing and confirms it here.
    DecodeTasto(w, 5, 0);
    EXPECT_EQ(w->tables.MAXbank, 4);
    DecodeTasto(w, 6, 0);
    EXPECT_EQ(w->ui.screenNum.load(), Screen::Menu);
    DecodeTasto(w, 1, 0);
    EXPECT_EQ(w->ui.screenNum.load(), Screen::Main);
}

// A factory reset restores the settings, removes every bank file and makes a new
// passphrase, and leaves the live state (a connected client, the tuner word) alone.
TEST_F(Menu, FactoryResetKeepsLiveState)
{
    // The three names cover the shapes a reset has to find: an antenna bank file, a tuner file
    // with a bank suffix and a tuner file without one.
    writeFile(world.file("/opt/set/antenna_b2.txt"), "!OXA\n");
    writeFile(world.file("/opt/set/atu_ant1_b5.txt"), "1 2\n");
    writeFile(world.file("/opt/set/atu_ant3.txt"), "1 2\n");
    w->remote.Passphrase.set("Aoldpas");
    // Arbitrary values that differ from a cleared state, so a reset that wiped these fields would
    // be noticed.
    w->remote.clientFD = 42;
    w->remote.clientActive = 1;
    w->tuner.tuneVal = 0x1234;
    w->amp.powerClass = '1';
    w->tables.MAXbank = 7;
    w->ui.menuSel = kRowFactory;
    ModifyParameter(w, kOpEnter);  // not armed: nothing
    EXPECT_TRUE(exists("/opt/set/antenna_b2.txt"));
    ModifyParameter(w, kOpPlus);
    ModifyParameter(w, kOpEnter);
    EXPECT_FALSE(exists("/opt/set/antenna_b2.txt"));
    EXPECT_FALSE(exists("/opt/set/atu_ant1_b5.txt"));
    EXPECT_FALSE(exists("/opt/set/atu_ant3.txt"));
    std::string pass = w->remote.Passphrase.get();
    // Stops the test on a wrong length, because the next check indexes the first character.
    ASSERT_EQ(pass.size(), 7u);
    EXPECT_EQ(pass[0], 'A');
    EXPECT_NE(pass, "Aoldpas");
    EXPECT_NE(readFile(world.file("/opt/set/setup.txt")).find("Passphrase: " + pass + "\n"), std::string::npos);
    EXPECT_EQ(w->tables.MAXbank, 3);
    EXPECT_EQ(w->remote.clientFD, 42);
    EXPECT_EQ(w->remote.clientActive, 1);
    EXPECT_EQ(w->tuner.tuneVal, 0x1234u);
    EXPECT_EQ(w->amp.powerClass, '1');
    // The reset disarms itself, so another ENTER needs a new PLUS first.
    EXPECT_EQ(w->ui.factoryArmed, 0);
    EXPECT_TRUE(CmdPending(w, AmpCmd::WriteGeneralSettings));
}

// Keys on the menu screens as the operator presses them: SET from the main screen,
// DOWN to the entry, ENTER to open it.
struct MenuKeys : Menu {
    void SetUp() override
    {
        // The base set-up must run first: it selects the change screen, which the next line
        // replaces with the main screen.
        Menu::SetUp();
        w->ui.screenNum = Screen::Main;
        w->ui.lastActivity = 1;  // no screen saver to wake
        w->ui.screenSaverOn = 0;
    }
    void press(int key, int times = 1)
    {
        for (int i = 0; i < times; ++i) DecodeTasto(w, key, 0);
    }
    // From the browse screen (or the main screen) to the entry, opened for a change.
    void open(int row)
    {
        if (w->ui.screenNum.load() == Screen::Main) press(5);
        ASSERT_EQ(w->ui.screenNum.load(), Screen::Menu);
        // DOWN wraps, so every row can be reached from any starting entry within kMenuEntries
        // presses. The bound ends the loop for a row that does not exist, and the check below then
        // reports it.
        for (int i = 0; i < kMenuEntries && w->ui.menuSel != row; ++i) press(4);
        // A failed ASSERT here leaves only open(), not the test that called it, so the key presses
        // that follow would still run, on the wrong entry or screen.
        ASSERT_EQ(w->ui.menuSel, row);
        press(6);
        ASSERT_EQ(w->ui.screenNum.load(), Screen::MenuValue);
    }
    // Pixels of key box k (1..6) that are not the bar's grey, above the long-press marks.
    int inked(int k)
    {
        // Left and right edge columns of the six boxes. The scan stays strictly between them, so
        // for box 1 it covers columns 1 to 129. k is not checked and must be 1 to 6.
        static constexpr int x0[6] = {0, 133, 266, 399, 532, 665}, x1[6] = {130, 263, 396, 529, 662, 799};
        FbRecord* fb = w->display.fb;
        int n = 0;
        for (int y = 421; y < 478; ++y)
            for (int x = x0[k - 1] + 1; x < x1[k - 1]; ++x) {
                const uint8_t* p = fb->work + y * fb->lineLength + x * fb->bytesPerPixel;
                // A pixel counts as soon as one of its first three bytes differs from 40. An empty
                // box therefore gives exactly 0, which the label tests rely on.
                n += !(p[0] == 40 && p[1] == 40 && p[2] == 40);
            }
        return n;
    }
};

// A factory reset from the menu does what the first start does: the settings with a
// default of their own go back to it, the settings that only start at zero keep the
// values the operator gave them (here through the menu too), in memory and in the file.
TEST_F(MenuKeys, FactoryResetKeepsTheSettingsThatStartAtZero)
{
    open(kRowTempUnits);
    press(5);  // Fahrenheit
    press(6);
    open(kRowTargetSwr);
    // The first press jumps from 0 to 1.00 and the other 50 add 0.01 each, which makes 1.50.
    press(5, 51);  // 0.00 -> 1.00 -> 1.50
    press(6);
    open(kRowAtuInstalled);
    press(5);  // "No": the no-tuner bit
    press(6);
    open(kRowOffset);
    // On the change screen key 4 is MINUS, no longer DOWN: 15 steps of 0.1 from 0 give -1.5.
    press(4, 15);  // -1.5 dBm
    press(6);
    open(kRowMaxBank);
    press(5, 2);  // 5 banks: a setting with a default of its own
    press(6);
    // Checked before the reset, so that a key sequence that failed to set a value stops the test
    // here and is not taken for a fault of the reset.
    ASSERT_EQ(w->amp.TempMode, 1);
    ASSERT_NEAR(w->tuner.SWRescAutoTune, 1.5f, 1e-4);
    ASSERT_EQ(w->tuner.TUNEenabled, 0x80);
    ASSERT_NEAR(w->supervisor.OffsetPlot, -1.5, 1e-9);
    ASSERT_EQ(w->tables.MAXbank, 5);

    open(kRowFactory);
    press(5);  // "Set Default"
    press(6);
    EXPECT_EQ(w->ui.factoryArmed, 0) << "the reset ran";
    EXPECT_EQ(w->tables.MAXbank, 3);
    EXPECT_EQ(w->amp.TempMode, 1);
    EXPECT_NEAR(w->tuner.SWRescAutoTune, 1.5f, 1e-4);
    EXPECT_EQ(w->tuner.TUNEenabled, 0x80);
    EXPECT_NEAR(w->supervisor.OffsetPlot, -1.5, 1e-9);
    std::string file = readFile(world.file("/opt/set/setup.txt"));
    // The file's own scaling shows here: 1.50 is stored in hundredths as 150, -1.5 in tenths as
    // -15, and the tuner byte 0x80 in decimal as 128.
    for (const char* line : {"MAXbank: 3\n", "TempMode: 1\n", "SWRescAutoTune: 150\n", "TUNEenabled: 128\n",
                             "OffsetPlot: -15\n"})
        EXPECT_NE(file.find(line), std::string::npos) << line << file;
}

// Keys without a use for the selected entry show no label: ENTER on a read-only entry,
// "<" and ">" on every entry that is not an address, every key but BACK on the remote
// page; key 5 shows "TLS" only on the row whose page it opens; the others keep theirs.
TEST_F(MenuKeys, LabelsOfKeysWithoutUseAreBlank)
{
    TTFLoadStartup(w);
    press(5);
    LoadButtons(w);
    EXPECT_GT(inked(6), 0) << "ENTER on Max Banks Number";
    // One press per row, counted from entry 0, which is where the selection must be at this point.
    for (int i = 0; i < kRowPassword; ++i) press(4);
    ASSERT_EQ(w->ui.menuSel, kRowPassword);
    // inked() reads the pixels already in the work buffer, so the bar is drawn again after each
    // change of entry or screen, before anything is measured.
    LoadButtons(w);
    EXPECT_EQ(inked(6), 0) << "no ENTER on Remote Password";
    EXPECT_GT(inked(3), 0) << "UP stays";
    EXPECT_GT(inked(5), 0) << "TLS opens the remote page of Remote Password";
    press(5);
    ASSERT_EQ(w->ui.screenNum.load(), Screen::RemotePage);
    LoadButtons(w);
    EXPECT_GT(inked(1), 0) << "BACK on the remote page";
    for (int k = 2; k <= 6; ++k) EXPECT_EQ(inked(k), 0) << "no label on key " << k << " of the remote page";
    // Back to browsing, since open() accepts only the main or the browse screen as its starting
    // point. The press of ENTER further down does the same job between two entries.
    press(1);

    open(kRowLongPress);
    LoadButtons(w);
    EXPECT_EQ(inked(2), 0) << "no < on Long Press Time";
    EXPECT_EQ(inked(3), 0) << "no > on Long Press Time";
    EXPECT_GT(inked(4), 0) << "- stays";
    EXPECT_GT(inked(6), 0) << "ENTER stays";
    press(6);
    open(kRowIp);
    LoadButtons(w);
    EXPECT_GT(inked(2), 0) << "< on IP";
    EXPECT_GT(inked(3), 0) << "> on IP";
}

TEST_F(Menu, TurnOffAndFirmwareUpdate)
{
    w->ui.menuSel = kRowTurnOff;
    // A start value different from the power-off code 0x85, so that an ENTER without arming can be
    // shown to leave the field untouched.
    w->ui.panelCmdNow = 255;
    ModifyParameter(w, kOpEnter);
    EXPECT_EQ(w->ui.panelCmdNow, 255);
    ModifyParameter(w, kOpPlus);
    ModifyParameter(w, kOpEnter);
    EXPECT_EQ(w->ui.panelCmdNow, 0x85);

    w->ui.menuSel = kRowFwUpdate;
    ModifyParameter(w, kOpPlus);
    w->amp.statusB = 1;  // transmitting: refused
    ModifyParameter(w, kOpEnter);
    EXPECT_TRUE(w->ui.uiMsgFlags & kMsgLocked);
    EXPECT_FALSE(CmdPending(w, AmpCmd::FirmwareUpdate));
    w->amp.statusB = 0;
    // No new PLUS is pressed: the refusal while transmitting left the entry armed, so ENTER alone
    // now queues the update.
    ModifyParameter(w, kOpEnter);
    EXPECT_TRUE(CmdPending(w, AmpCmd::FirmwareUpdate));
}

// The UI update: success reboots, an error stays on screen, no newer version runs
// nothing and never reboots.
TEST_F(Menu, UiUpdateThroughTheScripts)
{
    struct {
        int state;
        const char* output;
        int result;
        int reboots;
    } cases[] = {
        {1, "fetching\nALLOK\n", 0, 1},
        {1, "disk full\nZANTE err 12\n", 12, 0},
        {1, "nothing useful\n", -1, 0},
        {0, "ALLOK\n", 0, 0},  // no newer version: the script is not run
    };
    for (auto& c : cases) {
        world.shell().setAnswer("/opt/Tarvik/getpack.sh", c.output);
        // The reboot counter runs on through all cases, so each case is judged by the difference
        // from its own start.
        int before = world.shell().rebootCount();
        w->ui.uiUpdateState = c.state;
        // PLUS toggles the arm flag, so it is cleared first; left set by the case before, it could
        // be switched off instead.
        w->amp.fwUpdateFlags = 0;
        w->ui.menuSel = kRowUiUpdate;
        ModifyParameter(w, kOpPlus);
        ASSERT_TRUE(w->amp.fwUpdateFlags & kUiUpdateArmed);
        ModifyParameter(w, kOpEnter);
        // The last case also shows that the result is written when no script runs: it must be 0,
        // although the case before it left -1.
        EXPECT_EQ(w->ui.swUpdateResult, c.result) << c.output;
        EXPECT_EQ(world.shell().rebootCount() - before, c.reboots) << c.output;
        EXPECT_TRUE(w->ui.uiMsgFlags & kMsgUpdate);
    }
    EXPECT_EQ(w->ui.swUpdateText.get(), "0");
}

TEST(Probes, ScriptOutputParse)
{
    World world;
    Works* w = world.w;
    // The code is read past the double blank, and the message kept is the line just before the
    // error line, not the first line of the output.
    EXPECT_EQ(ParseGetpackOutput(w, "x\nbad text\nZANTE err  12\n"), 12);
    EXPECT_EQ(w->ui.swUpdateText.get(), "bad text");
    EXPECT_EQ(ParseGetpackOutput(w, "ZANTE\n"), 0);  // a short error line: no code
    // Empty output gives -1, the same result as output with neither a success nor an error line.
    EXPECT_EQ(ParseGetpackOutput(w, ""), -1);
}

TEST(Probes, LanVersionAndTemperatures)
{
    World world;
    Works* w = world.w;
    // The script's first line carries two versions, compared with this one and with the firmware
    // version below. With 01.026 only the first is newer and the state is 1; with 002.006 as well
    // it is 2; equal versions give 0.
    w->core.version.set("01.025");
    w->amp.fwVersion.set("002.005");
    struct {
        const char* out;
        int state;
        const char* lan;
    } cases[] = {
        {"No Conn\n", 0, "No Conn"},
        {"01.026   002.005\neth0 up\n", 1, "eth0 up"},
        {"01.026   002.006\neth0 up\n", 2, "eth0 up"},
        {"01.025   002.005\neth0 up\n", 0, "eth0 up"},
        {"01\neth0 up\n", 0, "eth0 up"},  // short version line: no state, no crash
        {"", 0, "No Conn"},
    };
    // The order matters: state 0 straight after state 2, and "No Conn" straight after "eth0 up",
    // prove that old values are replaced rather than kept.
    for (auto& c : cases) {
        world.shell().setAnswer("my_zant", c.out);
        ReadLANconnection(w);
        EXPECT_EQ(w->ui.uiUpdateState, c.state) << c.out;
        EXPECT_EQ(w->ui.lanText.get(), c.lan) << c.out;
    }
    // The first line is a bare number for the CPU; the GPU value stands on the second, between
    // "temp=" and the unit.
    world.shell().setAnswer("my_temp", "51.5\ntemp=47.2'C\n");
    ReadCPUTemp(w);
    EXPECT_FLOAT_EQ(w->ui.cpuTemp, 51.5f);
    EXPECT_FLOAT_EQ(w->ui.gpuTemp, 47.2f);
    world.shell().setAnswer("my_temp", "40\ntemp\n");  // short second line: GPU kept
    ReadCPUTemp(w);
    EXPECT_FLOAT_EQ(w->ui.cpuTemp, 40.0f);
    EXPECT_FLOAT_EQ(w->ui.gpuTemp, 47.2f);
    // Unlike the LAN probe, which falls back to "No Conn" on empty output, this one keeps its last
    // reading, here the 40 from the call before.
    world.shell().failToStartContaining("my_temp");  // cannot start: values kept, no exit
    ReadCPUTemp(w);
    EXPECT_FLOAT_EQ(w->ui.cpuTemp, 40.0f);
    world.shell().setAnswer("lsusb", "Bus 1 Device 3: ID 0d8c:01af audio\nBus 1 Device 4: ID 1209:0a5a x\n");
    EXPECT_EQ(Get_AudioOXA(w), 1);
    world.shell().failToStartContaining("lsusb");
    // The earlier 1 is not remembered: a listing that cannot be started counts as no device found.
    EXPECT_EQ(Get_AudioOXA(w), 0);
}

}  // namespace
