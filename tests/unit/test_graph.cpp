// Framebuffer record and drawing primitives: line shapes, pixel encodings, the
// two-layer page model and the rule that no pixel lands outside the visible area.
#include "display/Fb.h"
#include "display/Graph.h"

#include "../support/World.h"

#include <gtest/gtest.h>
#include <set>
#include <utility>
#include <vector>

namespace {

using Pixels = std::set<std::pair<int, int>>;

// The pixels of the work buffer that are not black.
Pixels litPixels(const FbRecord* fb)
{
    Pixels out;
    for (int y = 0; y < fb->height; ++y)
        for (int x = 0; x < fb->width; ++x) {
            const uint8_t* p = fb->work + y * fb->lineLength + x * fb->bytesPerPixel;
            bool lit = false;
            for (int b = 0; b < fb->bytesPerPixel; ++b) lit = lit || p[b] != 0;
            if (lit) out.insert({x, y});
        }
    return out;
}

struct Fb32 : ::testing::Test {
    FbRecord* fb = fbCreateMemory(40, 30, 32);
    void TearDown() override { fbRelease(fb); }
};

struct LineCase {
    const char* legend;
    int x0, y0, x1, y1;
    Pixels expect;
};

// Bresenham with both ends included, one pixel per step of the longer axis.
TEST_F(Fb32, LinesSetExactlyTheirPixels)
{
    const LineCase cases[] = {
        {"equal end points draw nothing", 10, 10, 10, 10, {}},
        {"horizontal line of four pixels, both ends", 10, 10, 13, 10, {{10, 10}, {11, 10}, {12, 10}, {13, 10}}},
        {"steep line: ten pixels, one per row", 0, 0, 3, 9,
         {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 5}, {2, 6}, {2, 7}, {3, 8}, {3, 9}}},
        {"drawn backwards: same end points", 13, 10, 10, 10, {{10, 10}, {11, 10}, {12, 10}, {13, 10}}},
        {"diagonal", 5, 5, 8, 2, {{5, 5}, {6, 4}, {7, 3}, {8, 2}}},
        {"partly outside: only the visible part", 37, 5, 42, 5, {{37, 5}, {38, 5}, {39, 5}}},
    };
    for (const LineCase& c : cases) {
        std::memset(fb->work, 0, fb->size);
        DrawLine(c.x0, c.y0, c.x1, c.y1, 255, 255, 255, fb, 0);
        EXPECT_EQ(litPixels(fb), c.expect) << c.legend;
    }
}

// x from x0 up to x1 - 1; an empty range draws nothing.
TEST_F(Fb32, HorizontalLineExcludesItsEnd)
{
    DrawHorizontalLine(4, 2, 4, 255, 255, 255, fb, 0);
    EXPECT_TRUE(litPixels(fb).empty());
    DrawHorizontalLine(4, 2, 7, 255, 255, 255, fb, 0);
    EXPECT_EQ(litPixels(fb), (Pixels{{4, 2}, {5, 2}, {6, 2}}));
}

// A rectangle: both verticals from y0 to y1, both horizontals from x0 to x1 - 1.
TEST_F(Fb32, RectangleOutline)
{
    World world;
    world.w->display.fb = fb;
    DrawRect(world.w, 2, 3, 5, 5, 1, 2, 3);
    EXPECT_EQ(litPixels(fb), (Pixels{{2, 3}, {3, 3}, {4, 3}, {5, 3}, {2, 4}, {5, 4}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}));
    world.w->display.fb = nullptr;
}

// Off the visible area a pixel is dropped: it never reappears on the next line.
TEST_F(Fb32, OffScreenPixelsDoNotWrap)
{
    DrawHorizontalLine(-5, 3, 2, 255, 255, 255, fb, 0);
    DrawLine(35, 29, 45, 29, 255, 255, 255, fb, 0);
    DrawLine(0, -3, 0, 40, 9, 9, 9, fb, 0);
    Pixels lit = litPixels(fb);
    for (auto [x, y] : lit) EXPECT_TRUE(x <= 1 || y == 29 || x >= 35) << x << "," << y;
    EXPECT_EQ(lit.count({39, 2}), 0u) << "x -1 of row 3 must not land at the end of row 2";
    EXPECT_EQ(lit.size(), 2u + 5u + 30u - 1u);
}

// Colours: 32-bit pixels are B, G, R, 0; 16-bit are RGB565, low byte first.
TEST(PixelEncoding, BytesOfBothFormats)
{
    FbRecord* fb32 = fbCreateMemory(4, 4, 32);
    std::memset(fb32->work, 0x77, fb32->size);
    fbPutPixel(fb32, 1, 1, 250, 150, 0, 0);
    const uint8_t* p = fb32->work + 1 * fb32->lineLength + 4;
    EXPECT_EQ(std::vector<int>(p, p + 4), (std::vector<int>{0, 150, 250, 0}));
    fbRelease(fb32);

    struct Case {
        const char* legend;
        uint8_t r, g, b;
        uint16_t expect;
    };
    const Case cases[] = {
        {"white", 255, 255, 255, 0xFFFF},
        {"red", 255, 0, 0, 0xF800},
        {"green", 0, 255, 0, 0x07E0},
        {"blue", 0, 0, 255, 0x001F},
        {"low bits dropped", 7, 3, 7, 0x0000},
    };
    FbRecord* fb16 = fbCreateMemory(4, 4, 16);
    for (const Case& c : cases) {
        DrawLine(0, 2, 1, 2, c.r, c.g, c.b, fb16, 0);
        const uint8_t* q = fb16->work + 2 * fb16->lineLength;
        EXPECT_EQ(q[0] | (q[1] << 8), c.expect) << c.legend;
        EXPECT_EQ(q[2] | (q[3] << 8), c.expect) << c.legend << " (second pixel)";
    }
    fbRelease(fb16);

    // 24-bit screens: nothing is drawn.
    FbRecord* fb24 = fbCreateMemory(4, 4, 24);
    DrawLine(0, 0, 3, 0, 255, 255, 255, fb24, 0);
    for (int i = 0; i < fb24->size; ++i) ASSERT_EQ(fb24->work[i], 0);
    fbRelease(fb24);
}

// The page model: the background reaches the screen only through fbSetBack + fbRealize.
TEST(PageLayers, BackgroundShowsOnlyAfterBothCopies)
{
    World world;
    FbRecord* fb = fbInit(world.sandbox->platform());
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb->width, 800);
    EXPECT_EQ(fb->height, 480);
    EXPECT_EQ(fb->bytesPerPixel, 4);
    EXPECT_EQ(fb->size, 800 * 480 * 4);
    std::memset(fb->background, 0, fb->size);
    std::memset(fb->work, 0, fb->size);
    fbRealize(fb);

    const int off = 100 * fb->lineLength + 10 * 4;
    DrawLine(10, 100, 20, 100, 10, 20, 30, fb, 1);
    EXPECT_EQ(fb->screen[off + 2], 0) << "drawing into the background shows nothing";
    EXPECT_EQ(fb->work[off + 2], 0);
    fbRealize(fb);
    EXPECT_EQ(fb->screen[off + 2], 0) << "the work buffer does not hold it yet";
    fbSetBack(fb);
    EXPECT_EQ(fb->screen[off + 2], 0) << "copied to work, not yet shown";
    fbRealize(fb);
    EXPECT_EQ(fb->screen[off + 0], 30);
    EXPECT_EQ(fb->screen[off + 1], 20);
    EXPECT_EQ(fb->screen[off + 2], 10);
    EXPECT_GE(world.sandbox->fb().framesShown(), 3u);
    fbRelease(fb);
}

// A device that reports an unknown pixel format gives no record.
TEST(FbInit, UnknownPixelFormatRefused)
{
    struct OddFb : FbDevice {
        bool closed = false;
        int open(FbScreenInfo& i) override
        {
            i.width = 800;
            i.height = 480;
            i.bitsPerPixel = 12;
            return 0;
        }
        uint8_t* map(std::size_t) override { return nullptr; }
        void close() override { closed = true; }
        void present(const uint8_t*, std::size_t) override {}
    } odd;
    Platform p;
    p.fb = &odd;
    logCaptureStart();
    EXPECT_EQ(fbInit(p), nullptr);
    EXPECT_TRUE(logCapturedContains("Unknown pixel format"));
    EXPECT_TRUE(odd.closed);
    logCaptureStop();
}

}  // namespace
