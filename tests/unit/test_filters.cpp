// Filter table: reading, writing and the selection of the filter for a frequency.
#include "tables/Filters.h"

#include "amp/CmdQueue.h"

#include "../support/Codes.h"
#include "../support/World.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

class Filters : public ::testing::Test {
protected:
    World world;
    Works* w = world.w;
    std::string path() { return world.file("/opt/set/filter.txt"); }
};

// The first enabled filter covering the frequency wins; the pattern changes only when
// the choice does; between all ranges no filter is selected.
TEST_F(Filters, SelectionFollowsTheFrequency)
{
    writeFile(path(), "1800000 2000000 1\n1500000 30000000 1\n50000000 54000000 0\n");
    LoadTabFiltri(w);
    struct Step {
        const char* legend;
        int32_t freqHz;
        int chosen;
        uint8_t code;
    } steps[] = {
        {"first matching entry wins", 1900000, 0, 0x01},
        {"only the wide filter covers 10 MHz", 10000000, 1, 0x02},
        {"same range again: pattern kept", 12000000, 1, 0x02},
        {"a disabled filter is never chosen", 52000000, -1, 0x00},
        {"between all ranges: still none", 40000000, -1, 0x00},
        {"stop is inclusive", 30000000, 1, 0x02},
    };
    for (const Step& s : steps) {
        uint8_t before = w->amp.filterRelayCode;
        w->supervisor.freqHz = s.freqHz;
        EXPECT_EQ(SetFilterFromfreq(w), s.chosen) << s.legend;
        EXPECT_EQ(w->amp.filterRelayCode, s.code) << s.legend;
        // The relay command goes out only when the pattern changes.
        std::vector<AmpCmd> expect;
        if (before != s.code) expect.push_back(AmpCmd::FilterRelays);
        EXPECT_EQ(DrainCmdQueue(w), expect) << s.legend;
    }
}

// Only the first eight entry lines count; comments, CRLF and C numbers are read.
TEST_F(Filters, ReadingTheFile)
{
    std::string text = ";comment\r\n";
    for (int i = 0; i < 9; ++i) text += std::to_string(i * 1000) + "\t\t0x" + std::to_string(i + 10) + "\t\t1 \r\n";
    writeFile(path(), text);
    LoadTabFiltri(w);
    EXPECT_EQ(w->tables.filters[7].start, 7000);
    EXPECT_EQ(w->tables.filters[7].stop, 0x17);
    EXPECT_EQ(w->tables.filters[7].enabled, 1);
    EXPECT_EQ(ParseTabFiltri(text, w->tables.filters), 8);

    // Garbage reads as 0 (disabled) and never shifts the entries after it.
    FilterEntry f[kFilters];
    const char garbage[] = "\x7f\x00garbage\n\n   \n100 200 1\n";
    EXPECT_EQ(ParseTabFiltri(std::string(garbage, sizeof garbage - 1), f), 2);
    EXPECT_EQ(f[0].enabled, 0);
    EXPECT_EQ(f[1].start, 100);
    EXPECT_EQ(f[1].enabled, 1);
    EXPECT_EQ(f[2].enabled, 0);
}

// Only 1 enables a filter: an enable number that a byte would wrap to 1 stays disabled.
TEST_F(Filters, EnableNumberDoesNotWrap)
{
    FilterEntry f[kFilters];
    EXPECT_EQ(ParseTabFiltri("1800000 2000000 257\n1800000 2000000 -255\n1800000 2000000 1\n", f), 3);
    EXPECT_EQ(f[0].enabled, 0);
    EXPECT_EQ(f[1].enabled, 0);
    EXPECT_EQ(f[2].enabled, 1);
}

// A missing file leaves every filter disabled.
TEST_F(Filters, MissingFileDisablesAll)
{
    w->tables.filters[3].enabled = 1;
    LoadTabFiltri(w);
    for (const FilterEntry& f : w->tables.filters) EXPECT_EQ(f.enabled, 0);
}

// The writer's comment line and entry lines, and a file that reads back the same.
TEST_F(Filters, WritingTheFile)
{
    writeFile(path(), "1800000 2000000 1\n0 54000000 0\n");
    LoadTabFiltri(w);
    ASSERT_EQ(SaveTabFiltri(w), 0);
    std::string text = readFile(path());
    std::size_t lf = text.find('\n');
    EXPECT_EQ(lf, 159u);
    EXPECT_EQ(text.substr(0, lf + 1), kFilterFileComment);
    const std::string entries = "1800000\t\t2000000\t\t1 \n0\t\t54000000\t\t0 \n0\t\t0\t\t0 \n";
    EXPECT_EQ(text.substr(lf + 1, entries.size()), entries);
    EXPECT_EQ(text.size(), 160u + entries.size() + 5 * std::strlen("0\t\t0\t\t0 \n"));
    FilterEntry back[kFilters];
    EXPECT_EQ(ParseTabFiltri(text, back), 8);
    EXPECT_EQ(back[1].stop, 54000000);
}

// Switching off the filter in use re-selects at once (the next covering entry, or none)
// and saves the table.
TEST_F(Filters, EnDisFilterReselects)
{
    writeFile(path(), "1800000 2000000 1\n1500000 30000000 1\n");
    LoadTabFiltri(w);
    w->supervisor.freqHz = 1900000;
    SetFilterFromfreq(w);
    ASSERT_EQ(w->amp.filterRelayCode, 0x01);

    w->ui.filterRowSel = 0;
    EnDisFilter(w, 0);
    EXPECT_EQ(w->amp.filterRelayCode, 0x02);
    EXPECT_NE(readFile(path()).find("1800000\t\t2000000\t\t0 \n"), std::string::npos);

    w->ui.filterRowSel = 1;
    EnDisFilter(w, 0);
    EXPECT_EQ(w->amp.filterRelayCode, 0x00);

    w->ui.filterRowSel = 9;  // outside the table: nothing changes
    EnDisFilter(w, 1);
    EXPECT_EQ(w->amp.filterRelayCode, 0x00);
}

}  // namespace
