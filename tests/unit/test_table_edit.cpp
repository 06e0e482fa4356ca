// Bank, antenna and filter table editing through the keys of screens 6..12.
#include "amp/CmdQueue.h"
#include "core/Setup.h"
#include "core/Works.h"
#include "tables/Banks.h"
#include "ui/FrontPanel.h"
#include "ui/TableEdit.h"

#include "../support/World.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace {

// Feeds key numbers to DecodeTasto and checks the tables in memory, the screen state and the files
// that result. Each test gets its own World, and SetUp loads a two-band table for bank 0 into it
// before the body runs. Tests then place the panel on a screen, send keys and compare memory with
// disk, since an edit, a save and a copy touch the two differently.
struct Tables : ::testing::Test {
    World world;
    Works* w = world.w;
    void SetUp() override
    {
        InitMenuNova(w);
        // Banks run 0 to 2, so the next bank after 2 is 0, and reset target 3 lies one past the
        // last bank.
        w->tables.MAXbank = 3;
        w->tables.NumBanco = 0;
        // The edits below count from the 20m row: antenna 3, attenuator 2 and power 1.5.
        writeFile(world.file("/opt/set/antenna.txt"), "!OXA\n20m 14000000 14350000 1 3 0 2 1.5\n40m 7000000 7200000 1 1 1 0 0.0\n");
        LoadAllBankTable(w, 0);
    }
    bool exists(const std::string& devicePath)
    {
        struct stat st;
        return ::stat(world.file(devicePath).c_str(), &st) == 0;
    }
    // The screen is set once, before the loop. A key that changes screen therefore sends the rest
    // of the list to the new one, and a later call to keys() forces the screen back.
    void keys(Screen s, std::initializer_list<int> list)
    {
        w->ui.screenNum = s;
        for (int k : list) DecodeTasto(w, k, 0);
    }
};

// Antenna column wraps both ways; BACK drops the edit, SAVE writes the file.
TEST_F(Tables, BandTableEditing)
{
    ASSERT_EQ(w->tables.bandCount, 2);
    std::string before = readFile(world.file("/opt/set/antenna.txt"));
    w->ui.bandRowSel = 0;
    keys(Screen::BankTable, {6});
    ASSERT_EQ(w->ui.screenNum.load(), Screen::BankEdit);
    EXPECT_EQ(w->ui.bandColSel, 0);
    DecodeTasto(w, 2, 0);  // column 0 -> 4
    EXPECT_EQ(w->ui.bandColSel, 4);
    DecodeTasto(w, 2, 0);  // -> 3 antenna
    // Antennas run 1 to 3 with no zero: plus takes 3 to 1, minus takes 1 back to 3 and then to 2.
    DecodeTasto(w, 5, 0);  // "+" from 3
    EXPECT_EQ(w->tables.bandTable[0].antenna, 1);
    DecodeTasto(w, 4, 0);  // "-" from 1
    EXPECT_EQ(w->tables.bandTable[0].antenna, 3);
    DecodeTasto(w, 4, 0);
    EXPECT_EQ(w->tables.bandTable[0].antenna, 2);
    DecodeTasto(w, 1, 0);  // BACK
    EXPECT_EQ(w->ui.screenNum.load(), Screen::BankTable);
    EXPECT_EQ(w->ui.bandColSel, -1);
    // Memory held 2 just before BACK, so 3 shows that the row was restored as well as the file
    // left alone.
    EXPECT_EQ(w->tables.bandTable[0].antenna, 3);
    EXPECT_EQ(readFile(world.file("/opt/set/antenna.txt")), before);

    keys(Screen::BankTable, {6});
    w->ui.bandColSel = 0;
    // Power is expected to stop at 5.0 instead of wrapping as the antenna does.
    for (int i = 0; i < 60; ++i) DecodeTasto(w, 5, 0);
    EXPECT_FLOAT_EQ(w->tables.bandTable[0].powerValue, 5.0f);
    w->ui.bandColSel = 1;
    DecodeTasto(w, 5, 0);  // attenuator 2 -> 3
    DecodeTasto(w, 5, 0);  // 3 -> 0
    EXPECT_EQ(w->tables.bandTable[0].attStep, 0);
    // The attenuator wraps only upwards: plus takes 3 to 0, but minus holds at 0.
    DecodeTasto(w, 4, 0);  // 0 - 1 stays 0
    EXPECT_EQ(w->tables.bandTable[0].attStep, 0);
    DecodeTasto(w, 6, 0);  // SAVE
    // Reloading makes the next two checks read what SAVE wrote, not the values still in memory
    // from the edit.
    LoadTabConfig(w, 0);
    EXPECT_FLOAT_EQ(w->tables.bandTable[0].powerValue, 5.0f);
    EXPECT_EQ(w->tables.bandTable[0].attStep, 0);
}

TEST_F(Tables, ResetOfAllBanksRemovesEveryFile)
{
    // Bank 0 files carry no suffix, while the others end in _b1 or _b2. The list mixes banks and
    // antennas so that a reset skipping either kind fails.
    for (const char* f : {"/opt/set/antenna_b1.txt", "/opt/set/antenna_b2.txt", "/opt/set/atu_ant1.txt",
                          "/opt/set/atu_ant2_b1.txt", "/opt/set/atu_ant3_b2.txt"})
        writeFile(world.file(f), "!OXA\n");
    keys(Screen::BankUtilities, {3});
    ASSERT_EQ(w->ui.screenNum.load(), Screen::BankReset);
    EXPECT_EQ(w->ui.resetTarget, 0);
    DecodeTasto(w, 2, 0);
    DecodeTasto(w, 2, 0);
    DecodeTasto(w, 2, 0);
    EXPECT_EQ(w->ui.resetTarget, 3);  // "ALL"
    DecodeTasto(w, 6, 0);
    for (const char* f : {"/opt/set/antenna.txt", "/opt/set/antenna_b1.txt", "/opt/set/antenna_b2.txt",
                          "/opt/set/atu_ant1.txt", "/opt/set/atu_ant2_b1.txt", "/opt/set/atu_ant3_b2.txt"})
        EXPECT_FALSE(exists(f)) << f;
    EXPECT_EQ(w->ui.screenNum.load(), Screen::BankTable);
    EXPECT_EQ(w->tuner.segmentIndex, -1);
}

// Copy is file to file: the destination gets the origin's interface, the current
// bank's tables stay as they were.
TEST_F(Tables, CopyKeepsTheOriginInterfaceAndTheCurrentTables)
{
    // The origin's header and band both differ from bank 0's, so a copy that passed through the
    // current tables would show up in the checks on ModeWorkIdx and the band name.
    writeFile(world.file("/opt/set/antenna_b1.txt"), "!817\n10m 28000000 29700000 1 2 0 1 2.0\n");
    writeFile(world.file("/opt/set/atu_ant2_b1.txt"), "100 12345\n");
    w->ui.copyOrigin = 1;
    w->ui.copyDest = 2;
    w->ui.screenNum = Screen::BankCopy;
    DecodeTasto(w, 6, 0);
    EXPECT_EQ(readFile(world.file("/opt/set/antenna_b2.txt")), readFile(world.file("/opt/set/antenna_b1.txt")));
    EXPECT_EQ(readFile(world.file("/opt/set/atu_ant2_b2.txt")), "100 12345\n");
    EXPECT_EQ(w->tables.ModeWorkIdx, 1);  // bank 0's interface, in memory
    EXPECT_EQ(w->tables.bandTable[0].name.get(), "20m");
    // A later store into the current bank writes bank 0's own table.
    SaveTabConfig(w, 0);
    EXPECT_NE(readFile(world.file("/opt/set/antenna.txt")).find("20m"), std::string::npos);
}

TEST_F(Tables, InterfaceStepsAndFilterKeys)
{
    w->tables.ModeWorkIdx = 2;
    w->core.setup.ft817LinkOn = '1';
    w->core.setup.dataLinkOn = '0';
    // Key 2 moves the interface from 2 to 0, which must also drop the ft817 link and queue a
    // settings write.
    keys(Screen::BankTable, {2});
    EXPECT_EQ(w->tables.ModeWorkIdx, 0);
    EXPECT_EQ(w->core.setup.ft817LinkOn.load(), '0');
    EXPECT_TRUE(CmdPending(w, AmpCmd::WriteGeneralSettings));

    // Set by hand so that the last check can see BACK clear it.
    w->supervisor.overlayFlags = kOverlayFilter;
    w->ui.filterRowSel = 0;
    keys(Screen::FilterTable, {2});
    // Filter rows run 0 to 7, and the selection wraps in both directions.
    EXPECT_EQ(w->ui.filterRowSel, 7);
    DecodeTasto(w, 3, 0);
    EXPECT_EQ(w->ui.filterRowSel, 0);
    // Switching off first means the later 1 must come from key 5 and not from a starting value.
    DecodeTasto(w, 6, 0);
    EXPECT_EQ(w->tables.filters[0].enabled, 0);
    DecodeTasto(w, 5, 0);
    EXPECT_EQ(w->tables.filters[0].enabled, 1);
    DecodeTasto(w, 1, 0);
    EXPECT_EQ(w->ui.screenNum.load(), Screen::Menu);
    EXPECT_EQ(w->supervisor.overlayFlags, 0);
}

TEST_F(Tables, NextBankWrapsAndSaves)
{
    w->tables.NumBanco = 2;
    ChangeBanco(w);
    EXPECT_EQ(w->tables.NumBanco, 0);
    // The newline in the search text keeps a longer number starting with 0 from matching.
    EXPECT_NE(readFile(world.file("/opt/set/setup.txt")).find("NumBanco: 0\n"), std::string::npos);
    ChangeBanco(w);
    EXPECT_EQ(w->tables.NumBanco, 1);
    EXPECT_EQ(w->tuner.segmentIndex, -1);
}

}  // namespace
