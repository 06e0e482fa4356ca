// Bank and antenna tables: file names, reading and writing the band table, storing
// the current settings into a bank, the device name.
#include "tables/Banks.h"

#include "tuner/TuneMem.h"

#include "amp/CmdQueue.h"
#include "core/Errors.h"

#include "../support/Codes.h"
#include "../support/World.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace std::string_literals;

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class Banks : public ::testing::Test {
protected:
    World world;
    Works* w = world.w;
    std::string bankFile(int bank) { return world.file(BankTableFile(bank)); }
};

// Banks 1..19 have their own file; 0 and anything else use antenna.txt.
TEST(BankNames, FileOfEachBank)
{
    struct Case {
        int bank;
        const char* file;
    } cases[] = {
        {0, "/opt/set/antenna.txt"},    {7, "/opt/set/antenna_b7.txt"}, {19, "/opt/set/antenna_b19.txt"},
        {20, "/opt/set/antenna.txt"},   {-1, "/opt/set/antenna.txt"},   {1000, "/opt/set/antenna.txt"},
    };
    for (const Case& c : cases) EXPECT_EQ(BankTableFile(c.bank), c.file) << "bank " << c.bank;
}

// A band row reads into every field and is written back as it was read.
TEST_F(Banks, RowRoundTrip)
{
    writeFile(bankFile(7), "; bank seven\r\n!817\r\n20m 14000000 14350000 1 2 0 3 1.5\r\n");
    EXPECT_EQ(LoadTabConfig(w, 7), kIfaceFt817);
    ASSERT_EQ(w->tables.bandCount, 1);
    const BandRow& r = w->tables.bandTable[0];
    EXPECT_EQ(r.name.get(), "20m");
    EXPECT_EQ(r.start, 14000000);
    EXPECT_EQ(r.stop, 14350000);
    EXPECT_EQ(r.ampEnable, 1);
    EXPECT_EQ(r.antenna, 2);
    EXPECT_EQ(r.tunerOff, 0);
    EXPECT_EQ(r.attStep, 3);
    EXPECT_FLOAT_EQ(r.powerValue, 1.5f);
    EXPECT_EQ(w->tuner.segmentIndex, -1);

    w->tables.ModeWorkIdx = kIfaceFt817;
    ASSERT_EQ(SaveTabConfig(w, 7), 0);
    EXPECT_EQ(readFile(bankFile(7)), "!817\n20m 14000000 14350000 1 2 0 3 1.5\n");
    EXPECT_FALSE(world.shell().isReadWrite("/opt/set"));
}

// An interface line alone gives its interface and an empty table.
TEST_F(Banks, InterfaceLineAlone)
{
    writeFile(bankFile(0), "!817");
    EXPECT_EQ(LoadTabConfig(w, 0), kIfaceFt817);
    EXPECT_EQ(w->tables.bandCount, 0);

    w->tables.ModeWorkIdx = 0;
    SaveTabConfig(w, 0);
    EXPECT_EQ(readFile(bankFile(0)), "!Gen\n");
}

// A missing file gives the full defaults and interface 1, and writes nothing.
TEST_F(Banks, MissingFileGivesDefaults)
{
    EXPECT_EQ(LoadTabConfig(w, 3), kIfaceOxa);
    EXPECT_EQ(w->tables.bandCount, kBandRows);
    EXPECT_EQ(w->tables.bandTable[0].name.get(), "160m");
    EXPECT_EQ(w->tables.bandTable[10].stop, 54000000);
    EXPECT_EQ(w->tables.bandTable[4].antenna, 1);
    EXPECT_EQ(w->tables.bandTable[4].tunerOff, 1);
    EXPECT_EQ(w->tables.bandTable[4].ampEnable, 0);
    EXPECT_FALSE(exists(bankFile(3)));
}

// A zero frequency restores every name and range but keeps the per-band settings.
TEST_F(Banks, ZeroFrequencyResetsNamesAndRanges)
{
    writeFile(bankFile(0), "!Oxa\nabc 100 200 1 3 0 2 2.0\nxyz 0 5000 1 2 1 1 0.5\n");
    EXPECT_EQ(LoadTabConfig(w, 0), kIfaceOxa);
    EXPECT_EQ(w->tables.bandCount, kBandRows);
    EXPECT_EQ(w->tables.bandTable[0].name.get(), "160m");
    EXPECT_EQ(w->tables.bandTable[0].start, 1800000);
    EXPECT_EQ(w->tables.bandTable[1].name.get(), "80m");
    EXPECT_EQ(w->tables.bandTable[0].antenna, 3);
    EXPECT_EQ(w->tables.bandTable[0].attStep, 2);
    EXPECT_EQ(w->tables.bandTable[1].tunerOff, 1);
    EXPECT_FLOAT_EQ(w->tables.bandTable[1].powerValue, 0.5f);
    EXPECT_EQ(w->tables.bandTable[5].ampEnable, 0);  // rows not read are switched off
}

// Hostile and sloppy lines: each gets a defined outcome and the rest of the file still reads.
TEST(BankParser, BadInput)
{
    struct Case {
        const char* legend;
        std::string text;
        int iface;
        int count;
        const char* name0;
        int32_t start0;
        int antenna0;
        int att0;
    } cases[] = {
        {"name over 7 characters: cut, frequencies still read", "verylongname 0x1b7740 3600000 1 1 0 0 0\n",
         1, 1, "verylon", 1800000, 1, 0},
        {"octal and hex C numbers", "x 07 0x10 1 1 0 0 0\n", 1, 1, "x", 7, 1, 0},
        {"antenna 9 and attenuator 7 refused", "40m 7000000 7300000 1 9 0 7 0.0\n", 1, 1, "40m", 7000000, 0, 0},
        {"negative frequency read as 0", "40m -7000000 7300000 1 1 0 0 0.0\n", 1, 1, "40m", 0, 0, 0},
        {"blank lines and unknown interface skipped", "\n   \n!Foo\n!Gen\n6m 50000000 54000000 1 1 0 0 0\n", 0,
         1, "6m", 50000000, 1, 0},
        {"binary garbage with a NUL", "\x01\x02\x00zz 5 6\n!817\n"s, 2, 1, "\x01\x02", 0, 0, 0},
    };
    for (const Case& c : cases) {
        BandRow rows[kBandRows];
        int32_t count = -1;
        EXPECT_EQ(ParseTabConfig(c.text, rows, count), c.iface) << c.legend;
        ASSERT_EQ(count, c.count) << c.legend;
        EXPECT_EQ(rows[0].name.get(), c.name0) << c.legend;
        EXPECT_EQ(rows[0].start, c.start0) << c.legend;
        EXPECT_EQ(rows[0].antenna, c.antenna0) << c.legend;
        EXPECT_EQ(rows[0].attStep, c.att0) << c.legend;
    }

    // More than 11 rows: the rest of the file, interface lines included, is ignored.
    std::string many;
    for (int i = 1; i <= 13; ++i) many += "b" + std::to_string(i) + " " + std::to_string(i * 1000) + " 1 1 1 0 0 0\n";
    many += "!817\n";
    BandRow rows[kBandRows];
    int32_t count = 0;
    EXPECT_EQ(ParseTabConfig(many, rows, count), kIfaceOxa);
    EXPECT_EQ(count, kBandRows);
    EXPECT_EQ(rows[10].name.get(), "b11");

    // An over-long line is cut at 511 characters and does not spill into a next row.
    std::string longLine = "20m 14000000 14350000 1 2 0 3 1.5 " + std::string(2000, 'x') + "\n";
    EXPECT_EQ(ParseTabConfig(longLine, rows, count), kIfaceOxa);
    EXPECT_EQ(count, 1);
}

// Storing into a bank changes the row of the frequency; with no row it still rewrites the file.
TEST_F(Banks, SaveToBank)
{
    InitTabAntenna(w, 0);
    w->tables.ModeWorkIdx = kIfaceOxa;
    w->supervisor.freqHz = 27000000;
    w->tuner.atuBypass = 0;
    w->amp.Attenuator = 2;
    w->amp.attState = 0;
    SaveToBank(w, 0, 2);
    std::string expected = FormatTabConfig(w);
    EXPECT_EQ(readFile(bankFile(0)), expected);
    for (int i = 0; i < kBandRows; ++i) EXPECT_EQ(w->tables.bandTable[i].antenna, 1) << i;

    w->supervisor.freqHz = 14070000;
    SaveToBank(w, 4, 2);
    EXPECT_EQ(w->tables.bandTable[5].antenna, 3);
    EXPECT_EQ(w->tables.bandTable[5].tunerOff, 0);
    EXPECT_EQ(w->tables.bandTable[5].attStep, 2);
    EXPECT_EQ(w->tables.bandTable[5].ampEnable, 1);
    EXPECT_NE(readFile(bankFile(4)).find("20m 14000000 14350000 1 3 0 2 0.0\n"), std::string::npos);

    w->amp.attState = 4;  // amplifier bypassed
    SaveToBank(w, 4, 0);
    EXPECT_EQ(w->tables.bandTable[5].ampEnable, 0);
}

// The service reset puts one setting into every row in use and saves the bank.
TEST_F(Banks, SaveToBankDebug)
{
    InitTabAntenna(w, 0);
    w->tables.bandCount = 3;
    w->amp.Attenuator = 2;
    w->amp.selAntenna = 1;
    SaveToBankDebug(w, 1, 3);
    // The amplifier follows at once: attenuator off, antenna 1, tuner word bypassed.
    EXPECT_EQ(DrainCmdQueue(w), (std::vector<AmpCmd>{AmpCmd::Attenuator, AmpCmd::SelectAntenna, AmpCmd::TunerBypass}));
    EXPECT_EQ(w->amp.Attenuator, 0);
    EXPECT_EQ(w->amp.selAntenna, 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(w->tables.bandTable[i].attStep, 3);
        EXPECT_EQ(w->tables.bandTable[i].ampEnable, 1);
    }
    EXPECT_EQ(w->tables.bandTable[3].ampEnable, 0);
    SaveToBankDebug(w, 1, 4);
    EXPECT_EQ(w->tables.bandTable[0].attStep, 0);
    EXPECT_EQ(w->tables.bandTable[0].ampEnable, 0);
    EXPECT_EQ(readFile(bankFile(1)).substr(5), "160m 1800000 2000000 0 1 1 0 0.0\n80m 3500000 4000000 0 1 1 0 0.0\n"
                                               "60m 5330500 5450000 0 1 1 0 0.0\n");
}

// A whole bank: band table, interface and the three tune tables of that bank.
TEST_F(Banks, LoadAllBankTable)
{
    writeFile(bankFile(2), "!Gen\n40m 7000000 7300000 1 1 0 0 0.0\n");
    writeFile(world.file("/opt/set/atu_ant3_b2.txt"), "2110 7050000 1 2 200 100\n");
    w->tuner.tuneMem[0][5].valid = 1;
    LoadAllBankTable(w, 2);
    EXPECT_EQ(w->tables.ModeWorkIdx, kIfaceGeneric);
    EXPECT_EQ(w->tables.bandCount, 1);
    EXPECT_EQ(w->tuner.tuneMem[0][5].valid, 0);
    EXPECT_EQ(w->tuner.tuneMem[2][2110].L, 200);
}

// The bank's interface line decides which transceiver link runs: after the settings
// read every run flag is '1', and loading the bank leaves exactly the bank's link on
// (none for a generic bank), withdraws the data link's error 8 when that link goes off,
// and queues the general settings once.
TEST_F(Banks, LoadingABankAppliesItsInterface)
{
    InitErrorDesc(w);
    struct Case {
        const char* legend;
        const char* file;  // nullptr: no bank file
        char dataLink, ft817;
        bool error8Kept;
    } cases[] = {
        {"generic", "!Gen\n", '0', '0', false},
        {"the maker's transceiver", "!Oxa\n", '1', '0', true},
        {"FT-817", "!817\n", '0', '1', false},
        {"no file: the maker's transceiver", nullptr, '1', '0', true},
        {"no interface line: the maker's transceiver", "20m 14000000 14350000 1 2 0 3 1.5\n", '1', '0', true},
    };
    for (const Case& c : cases) {
        initSetup(w);
        w->core.errorsMasked = 0;
        ASSERT_EQ(w->core.setup.dataLinkOn.load(), '1');
        ASSERT_EQ(w->core.setup.ft817LinkOn.load(), '1');
        if (c.file)
            writeFile(bankFile(4), c.file);
        else
            ::unlink(bankFile(4).c_str());
        AddErrore(w, ErrorCode::OxaExtio);
        DrainCmdQueue(w);
        LoadAllBankTable(w, 4);
        EXPECT_EQ(w->core.setup.dataLinkOn.load(), c.dataLink) << c.legend;
        EXPECT_EQ(w->core.setup.ft817LinkOn.load(), c.ft817) << c.legend;
        EXPECT_EQ(ExistError(w, ErrorCode::OxaExtio) != 0, c.error8Kept) << c.legend;
        EXPECT_EQ(DrainCmdQueue(w), std::vector<AmpCmd>{AmpCmd::WriteGeneralSettings}) << c.legend;
        DeleteErrore(w, ErrorCode::OxaExtio);
    }
}

// Byte fields are checked on the number read: one that a byte would wrap into 1 is not
// taken as "amplifier on" or "tuner off".
TEST(BankParser, ByteFieldsDoNotWrap)
{
    BandRow rows[kBandRows];
    int32_t count = 0;
    ParseTabConfig("20m 14000000 14350000 257 2 513 3 1.5\n", rows, count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(rows[0].ampEnable, 0);
    EXPECT_EQ(rows[0].tunerOff, 0);
    EXPECT_EQ(rows[0].antenna, 2);
}

// The device name is the last line of name.txt, without its line end.
TEST_F(Banks, DeviceName)
{
    LoadNameTARVIK(w);
    EXPECT_EQ(w->tables.deviceName.get(), "");
    writeFile(world.file("/opt/set/name.txt"), "old name\r\nTarvik shack 2\r\n");
    LoadNameTARVIK(w);
    EXPECT_EQ(w->tables.deviceName.get(), "Tarvik shack 2");
    EXPECT_EQ(ParseNameText(std::string(300, 'n')), std::string(99, 'n'));
}

// A refused remount keeps the previous file.
TEST_F(Banks, FailedRemountKeepsTheFile)
{
    writeFile(bankFile(0), "!Gen\n");
    world.shell().failCommandsContaining("defaults,rw /opt/set");
    InitTabAntenna(w, 0);
    EXPECT_EQ(SaveTabConfig(w, 0), -1);
    EXPECT_EQ(readFile(bankFile(0)), "!Gen\n");
}

}  // namespace
