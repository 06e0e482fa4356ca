// Text: the UTF-8 decoder's table, pen and width rules, the blend, clipping at the
// screen's edges, empty slots, and that the glyph cache draws what FreeType draws.
#include "display/Fb.h"
#include "display/TTF.h"
#include "display/UTF8.h"

#include "../support/World.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

struct Utf8Case {
    const char* legend;
    std::vector<uint8_t> bytes;
    int valid;
    uint32_t codePoint;
    std::size_t taken;
};

// Only the well-formed sequences decode; a bad one is taken as 1, 2 or 3 bytes.
TEST(Utf8, TableOfSequences)
{
    const Utf8Case cases[] = {
        {"ASCII", {0x41}, 1, 0x41, 1},
        {"two bytes: e acute", {0xC3, 0xA9}, 1, 0xE9, 2},
        {"three bytes: euro", {0xE2, 0x82, 0xAC}, 1, 0x20AC, 3},
        {"four bytes: U+1F600", {0xF0, 0x9F, 0x98, 0x80}, 1, 0x1F600, 4},
        {"lone continuation", {0x80}, 0, 0, 1},
        {"overlong lead C0", {0xC0, 0x80}, 0, 0, 1},
        {"lead F5", {0xF5, 0x80, 0x80, 0x80}, 0, 0, 1},
        {"E0 80: overlong", {0xE0, 0x80}, 0, 0, 1},
        {"ED A0 80: surrogate", {0xED, 0xA0, 0x80}, 0, 0, 1},
        {"F4 90 80 80: past U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, 0, 0, 1},
        {"F0 80: overlong four-byte", {0xF0, 0x80, 0x80, 0x80}, 0, 0, 1},
        {"two-byte cut by the length", {0xC3}, 0, 0, 1},
        {"three-byte, third byte missing", {0xE2, 0x82}, 0, 0, 2},
        {"three-byte, third byte not continuation", {0xE2, 0x82, 0x41}, 0, 0, 2},
        {"four-byte, fourth byte missing", {0xF0, 0x9F, 0x98}, 0, 0, 3},
        {"four-byte, third byte bad", {0xF0, 0x9F, 0x41, 0x80}, 0, 0, 2},
    };
    for (const Utf8Case& c : cases) {
        std::size_t pos = 0;
        int valid = -1;
        uint32_t cp = 99;
        EXPECT_EQ(utf8_get_next_char(c.bytes.data(), c.bytes.size(), &pos, &valid, &cp), 1) << c.legend;
        EXPECT_EQ(valid, c.valid) << c.legend;
        EXPECT_EQ(cp, c.codePoint) << c.legend;
        EXPECT_EQ(pos, c.taken) << c.legend;
    }
    std::size_t pos = 2;
    int valid = 1;
    uint32_t cp = 5;
    const uint8_t ab[] = {'A', 'B'};
    EXPECT_EQ(utf8_get_next_char(ab, 2, &pos, &valid, &cp), -1) << "at the end";
    EXPECT_EQ(cp, 0u);
    EXPECT_EQ(pos, 2u);
}

class Text : public ::testing::Test {
protected:
    World world;
    Works* w = world.w;
    FbRecord* fb = fbCreateMemory(200, 60, 32);
    void SetUp() override { TTFLoadStartup(w); }
    void TearDown() override { fbRelease(fb); }
    const uint8_t* px(int x, int y) const { return fb->work + y * fb->lineLength + x * 4; }
};

// The start-up table fills slots 0..2 and 4..11; slot 3 stays empty.
TEST_F(Text, StartupTableLoadsEverySlotButThree)
{
    for (int s = 0; s <= 11; ++s) EXPECT_EQ(TTFSlotLoaded(w, s), s != 3) << "slot " << s;
    EXPECT_FALSE(TTFSlotLoaded(w, 12));
}

// An empty text draws nothing and measures 0.
TEST_F(Text, EmptyTextDrawsNothing)
{
    EXPECT_EQ(getStringSpace(w, 8, ""), 0);
    EXPECT_EQ(putString(w, 8, 10, 30, "", 255, 255, 255, fb, 0, 0, 0, 0), 10);
    for (int i = 0; i < fb->size; ++i) ASSERT_EQ(fb->work[i], 0);
}

// The width putString advances over a text is what getStringSpace reports.
TEST_F(Text, WidthMatchesThePenAdvance)
{
    int a = getStringSpace(w, 8, "A");
    int b = getStringSpace(w, 8, "B");
    int ab = getStringSpace(w, 8, "AB");
    EXPECT_GT(a, 5);
    EXPECT_EQ(ab, a + b) << "hinted advances are whole pixels";
    EXPECT_EQ(putString(w, 8, 17, 40, "AB", 255, 255, 255, fb, 0, 0, 0, 0), 17 + ab);
    EXPECT_EQ(getStringSpace(w, 8, "FORWARD"), putString(w, 8, 0, 40, "FORWARD", 1, 1, 1, fb, 0, 0, 0, 0));
}

// White on black: each pixel's three colour bytes hold the coverage; fully covered
// pixels in another colour get exactly that colour; uncovered ones stay black.
TEST_F(Text, BlendOfWhiteAndColourOnBlack)
{
    putString(w, 9, 5, 45, "Wg8", 255, 255, 255, fb, 0, 0, 0, 0);
    std::vector<uint8_t> white(fb->work, fb->work + fb->size);
    int full = 0, partial = 0;
    for (int i = 0; i < fb->size; i += 4) {
        ASSERT_EQ(white[i], white[i + 1]);
        ASSERT_EQ(white[i], white[i + 2]);
        ASSERT_EQ(white[i + 3], 0);
        full += white[i] == 255;
        partial += white[i] > 0 && white[i] < 255;
    }
    EXPECT_GT(full, 50);
    EXPECT_GT(partial, 20);

    std::memset(fb->work, 0, fb->size);
    putString(w, 9, 5, 45, "Wg8", 250, 150, 0, fb, 0, 0, 0, 0);
    for (int i = 0; i < fb->size; i += 4) {
        unsigned a = white[i];
        ASSERT_EQ(fb->work[i + 0], 0 * a / 255);
        ASSERT_EQ(fb->work[i + 1], 150 * a / 255);
        ASSERT_EQ(fb->work[i + 2], 250 * a / 255);
    }

    // Over a grey the integer formula old x (255 - a) / 255 + colour x a / 255 holds.
    std::memset(fb->work, 100, fb->size);
    putString(w, 9, 5, 45, "Wg8", 255, 255, 255, fb, 0, 0, 0, 0);
    for (int i = 0; i < fb->size; i += 4) {
        unsigned a = white[i];
        ASSERT_EQ(fb->work[i], 100 * (255 - a) / 255 + 255 * a / 255) << i;
        if (a > 0) {
            ASSERT_EQ(fb->work[i + 3], 0);
        }
    }
}

// A text at y 0 keeps only the rows inside the buffer; one past the right edge or
// the bottom is cut there and never wraps onto another line.
TEST_F(Text, ClippedAtTheEdges)
{
    putString(w, 9, 10, 0, "gjpq", 255, 255, 255, fb, 0, 0, 0, 0);
    bool row0 = false;
    for (int x = 0; x < fb->width; ++x) row0 = row0 || px(x, 0)[0] != 0;
    EXPECT_TRUE(row0) << "descenders reach row 0";
    for (int y = 20; y < fb->height; ++y)
        for (int x = 0; x < fb->width; ++x) ASSERT_EQ(px(x, y)[0], 0) << x << "," << y;

    std::memset(fb->work, 0, fb->size);
    putString(w, 9, 180, 40, "WWWW", 255, 255, 255, fb, 0, 0, 0, 0);
    for (int y = 0; y < fb->height; ++y)
        for (int x = 0; x < 170; ++x) ASSERT_EQ(px(x, y)[0], 0) << "wrapped to " << x << "," << y;
    putString(w, 9, 10, 75, "Hg", 255, 255, 255, fb, 0, 0, 0, 0);  // baseline below the buffer
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 60; ++x) ASSERT_EQ(px(x, y)[0], 0);
}

// Cached glyphs draw exactly the pixels FreeType renders, wherever the pen stands.
TEST_F(Text, GlyphCacheIsPixelIdentical)
{
    auto draw = [&] {
        std::memset(fb->work, 60, fb->size);
        for (int slot : {0, 1, 2, 4, 6, 8, 11}) {
            putString(w, slot, 3 + slot, 20 + slot * 3, "Ag 7.050MHz \xc3\xa9\xe2\x82\xac", 250, 150, 0, fb, 0, 0, 0, 0);
            putString(w, slot, -4, 55, "WATT \xff!", 0, 200, 255, fb, 0, 0, 0, 0);
        }
        return std::vector<uint8_t>(fb->work, fb->work + fb->size);
    };
    TTFSetGlyphCache(w, false);
    std::vector<uint8_t> direct = draw();
    TTFSetGlyphCache(w, true);
    std::vector<uint8_t> first = draw();
    std::vector<uint8_t> cached = draw();
    EXPECT_TRUE(direct == first);
    EXPECT_TRUE(direct == cached);
}

// A slot that was never loaded draws nothing and says so once.
TEST_F(Text, EmptySlotDrawsNothingAndLogsOnce)
{
    logCaptureStart();
    for (int i = 0; i < 3; ++i) putString(w, 3, 10, 40, "ABC", 255, 255, 255, fb, 0, 0, 0, 0);
    EXPECT_EQ(getStringSpace(w, 3, "ABC"), 0);
    putString(w, 25, 10, 40, "ABC", 255, 255, 255, fb, 0, 0, 0, 0);
    int lines = 0;
    for (const std::string& l : logCaptured()) lines += l.find("font slot 3 is not loaded") != std::string::npos;
    EXPECT_EQ(lines, 1);
    EXPECT_TRUE(logCapturedContains("font slot 25 does not exist"));
    logCaptureStop();
    for (int i = 0; i < fb->size; ++i) ASSERT_EQ(fb->work[i], 0);
}

// Loading a missing or non-font file logs and leaves the slot empty.
TEST_F(Text, BadFontFilesLeaveTheSlotEmpty)
{
    writeFile(world.file("/notafont.ttf"), "plain text");
    logCaptureStart();
    TTFLoad(w, world.file("/missing.ttf").c_str(), 20, 14);
    EXPECT_TRUE(logCapturedContains("FreeType: file error"));
    TTFLoad(w, world.file("/notafont.ttf").c_str(), 20, 15);
    EXPECT_TRUE(logCapturedContains("FreeType: file format not supported"));
    logCaptureStop();
    EXPECT_FALSE(TTFSlotLoaded(w, 14));
    EXPECT_FALSE(TTFSlotLoaded(w, 15));
}

}  // namespace
