// Line splitting and number conversion shared by the table readers, and every table
// parser fed with random bytes.
#include "tables/TextLines.h"

#include "tables/Banks.h"
#include "tables/Calibration.h"
#include "tables/Filters.h"
#include "tables/Network.h"
#include "tuner/TuneMem.h"

#include "../support/World.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

using namespace std::string_literals;

// Each view is copied into an owned string, so the result does not depend on how long the view
// handed to the callback stays valid.
std::vector<std::string> lines(std::string_view text, std::size_t maxLen)
{
    std::vector<std::string> out;
    tables::forEachLine(text, maxLen, [&](std::string_view l, int) {
        out.emplace_back(l);
        return true;
    });
    return out;
}

// Line ends, NUL bytes and the length limit.
TEST(TextLines, Splitting)
{
    struct Case {
        const char* legend;
        // A std::string built from an s literal keeps its full length; from a plain literal the
        // NUL case would end at "ab" and "ef" would never be reached.
        std::string text;
        std::vector<std::string> expect;
    } cases[] = {
        {"CRLF and a last line without a line feed", "a\r\nb\nc", {"a", "b", "c"}},
        {"empty lines are lines", "\n\nx\n", {"", "", "x"}},
        {"a NUL ends the line's text", "ab\0cd\nef\n"s, {"ab", "ef"}},
        {"long line cut, its rest skipped", "abcdefgh\nij\n", {"abcd", "ij"}},
        {"only the last CR goes", "a\r\r\n", {"a\r"}},
    };
    // The limit is 4 for all cases: "abcdefgh" gives "abcd", and "efgh" must not turn up as a line
    // of its own.
    for (const Case& c : cases) EXPECT_EQ(lines(c.text, 4), c.expect) << c.legend;
}

// Conversions as sscanf reads them; after the first failure everything reads 0.
TEST(TextLines, Scanner)
{
    enum Kind { Dec, CNum };
    struct Case {
        const char* legend;
        Kind kind;
        const char* text;
        int64_t a, b;
        // The state after both reads: "0x" yields a valid 0 first, then nothing is left for the
        // second read, so ok is false.
        bool ok;
    } cases[] = {
        {"decimal with blanks and tabs", Dec, "  12\t-7", 12, -7, true},
        {"decimal stops at the first non-digit", Dec, "12abc 3", 12, 0, false},
        {"hex and octal C numbers", CNum, "0x1F 010", 31, 8, true},
        {"0x without digits reads the 0", CNum, "0x", 0, 0, false},
        {"a sign is refused for C numbers", CNum, "-5 6", 0, 0, false},
        {"beyond 32 bits is refused", CNum, "4294967296 1", 0, 0, false},
        {"failure stops the rest", CNum, "zz 5", 0, 0, false},
    };
    for (const Case& c : cases) {
        tables::Scanner sc(c.text);
        // Neither variable has a starting value, so the expected zeros also prove that a failed
        // read writes its output.
        int64_t a, b;
        if (c.kind == Dec) {
            sc.dec(a);
            sc.dec(b);
        } else {
            sc.cnum(a);
            sc.cnum(b);
        }
        EXPECT_EQ(sc.ok(), c.ok) << c.legend;
        EXPECT_EQ(a, c.a) << c.legend;
        EXPECT_EQ(b, c.b) << c.legend;
    }
    // 1.5e2 reads as 150, while nan is refused and leaves 0, although the C library's own float
    // conversions accept that word.
    tables::Scanner f("1.5e2 -0.007 nan");
    float x, y, z;
    EXPECT_TRUE(f.flt(x));
    EXPECT_TRUE(f.flt(y));
    EXPECT_FALSE(f.flt(z));
    EXPECT_FLOAT_EQ(x, 150.0f);
    EXPECT_FLOAT_EQ(y, -0.007f);
    EXPECT_EQ(z, 0.0f);
}

// No parser crashes, overflows or leaves a count beyond its table on random bytes.
TEST(TextLines, EveryParserSurvivesRandomBytes)
{
    World world;
    // The fixed seed repeats the same texts on every run, so a failing round can be reproduced.
    std::mt19937 rng(4242);
    const char alphabet[] = "0123456789 \t\n\r;!.-+xX0aAfF:KostPWRINFOREaddress netmask gateway nameserver\0\xff"
                            "OxaGen817";
    std::vector<TuneMemEntry> atu(kTuneMemEntries);
    for (int round = 0; round < 300; ++round) {
        std::string text(rng() % 3000, ' ');
        // About one byte in four is arbitrary, the rest come from the alphabet so that some text
        // resembles real fields. Subtracting 1 from sizeof drops just the closing NUL; strlen
        // would stop at the embedded one.
        for (char& c : text) c = rng() % 4 == 0 ? static_cast<char>(rng()) : alphabet[rng() % (sizeof alphabet - 1)];

        BandRow rows[kBandRows];
        int32_t count = 0;
        ParseTabConfig(text, rows, count);
        ASSERT_LE(count, kBandRows);
        FilterEntry filters[kFilters];
        ASSERT_LE(ParseTabFiltri(text, filters), kFilters);
        int32_t a = 0, b = 0, c = 0;
        // No result is checked here: returning normally is the whole test, as for the other calls
        // without an assertion.
        ParseConfigOffset(text, a, b, c);
        ParseConfigText(text, 150, 140, 100);
        for (const FanRow& r : ParseFanText(text)) ASSERT_TRUE(r.percent >= 0 && r.percent <= 100);
        ParseTabAtu(text, atu.data());
        // The whole table is checked, not just the lines parsed; 511 is the largest 9-bit value.
        for (const TuneMemEntry& e : atu) ASSERT_TRUE(e.mode <= 3 && e.L <= 511 && e.C <= 511);
        ParseLanText(text);
        RewriteLanText(world.w, text);
        ParseNameText(text);
        At<uint8_t> v[4];
        SplitAddr(text.substr(0, 40), v);
    }
}

}  // namespace
