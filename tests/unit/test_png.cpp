// Page images: what a load writes into which buffer, which files are refused with
// which text, and that a page already decoded follows its file when that changes.
#include "display/Fb.h"
#include "display/Png.h"

#include "../support/World.h"

#include <gtest/gtest.h>
#include <png.h>
#include <vector>

namespace {

// Writes an RGB PNG without alpha (colour type 2), which the loader must refuse.
void writeRgbPng(const std::string& path, int width, int height)
{
    FILE* fp = std::fopen(path.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, fp);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row(width * 3, 200);
    for (int i = 0; i < height; ++i) png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(fp);
}

// An RGBA image whose pixel (x, y) is (x, y, x ^ y, 77), cut to 8 bits.
std::vector<uint8_t> pattern(int width, int height)
{
    std::vector<uint8_t> px(width * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &px[(y * width + x) * 4];
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = uint8_t(x ^ y);
            p[3] = 77;
        }
    return px;
}

class PageImages : public ::testing::Test {
protected:
    World world;
    Works* w = world.w;
    FbRecord* fb = nullptr;

    void SetUp() override
    {
        fb = fbInit(world.sandbox->platform());
        ASSERT_NE(fb, nullptr);
        w->display.fb = fb;
        std::memset(fb->background, 0x11, fb->size);
        std::memset(fb->work, 0x22, fb->size);
        fbRealize(fb);
        std::memset(fb->work, 0x33, fb->size);
        logCaptureStart();
    }
    void TearDown() override
    {
        logCaptureStop();
        w->display.fb = nullptr;
        fbRelease(fb);
    }
    std::string page(const char* name) { return world.sandbox->paths().imagesDir() + "/" + name + ".png"; }
    void writeRgba(const char* name, int width, int height)
    {
        std::vector<uint8_t> px = pattern(width, height);
        ASSERT_EQ(writePngRgba(page(name), width, height, px.data(), width * 4), 0);
    }
    void load(const char* name, int target)
    {
        w->display.imageName.set(name);
        getPng(w, target);
    }
    // True when every byte of buf equals v.
    bool allBytes(const uint8_t* buf, uint8_t v)
    {
        for (int i = 0; i < fb->size; ++i)
            if (buf[i] != v) return false;
        return true;
    }
};

// Full screen RGBA: every pixel becomes B, G, R, 0 in the background; nothing is shown.
TEST_F(PageImages, FullScreenImageFillsTheBackground)
{
    writeRgba("full", 800, 480);
    load("full", 1);
    std::vector<uint8_t> px = pattern(800, 480);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 800; ++x) {
            const uint8_t* b = fb->background + y * fb->lineLength + x * 4;
            const uint8_t* s = &px[(y * 800 + x) * 4];
            ASSERT_EQ(b[0], s[2]) << x << "," << y;
            ASSERT_EQ(b[1], s[1]);
            ASSERT_EQ(b[2], s[0]);
            ASSERT_EQ(b[3], 0);
        }
    EXPECT_TRUE(allBytes(fb->screen, 0x22)) << "target 1 shows nothing";
    EXPECT_TRUE(allBytes(fb->work, 0x33)) << "target 1 leaves the work buffer";
}

// A smaller image lands at the top-left; target 0 writes the work buffer and shows it.
TEST_F(PageImages, SmallerImageKeepsTheRestAndTargetZeroShows)
{
    writeRgba("small", 100, 50);
    load("small", 0);
    const uint8_t* in = fb->work + 49 * fb->lineLength + 99 * 4;
    EXPECT_EQ(in[0], uint8_t(99 ^ 49));
    EXPECT_EQ(in[2], 99);
    EXPECT_EQ(fb->work[49 * fb->lineLength + 100 * 4], 0x33) << "right of the image";
    EXPECT_EQ(fb->work[50 * fb->lineLength + 0], 0x33) << "below the image";
    EXPECT_EQ(std::memcmp(fb->screen, fb->work, fb->size), 0) << "target 0 shows the work buffer";
    EXPECT_TRUE(allBytes(fb->background, 0x11));
}

struct Refusal {
    const char* legend;
    const char* name;
    const char* logText;
};

// Refused files leave the buffer unchanged and say why.
TEST_F(PageImages, RefusalsLeaveTheBufferAndLogTheirText)
{
    ::unlink(page("start").c_str());  // the sandbox comes with the generated pages
    writeRgbPng(page("rgb"), 800, 480);
    writeRgba("wide", 801, 10);
    writeRgba("tall", 10, 481);
    writeFile(page("text"), "this is not a picture at all");
    std::vector<uint8_t> px = pattern(800, 480);
    ASSERT_EQ(writePngRgba(page("cut"), 800, 480, px.data(), 800 * 4), 0);
    std::string whole = readFile(page("cut"));
    writeFile(page("cut"), whole.substr(0, whole.size() / 2));
    const Refusal cases[] = {
        {"missing file", "start", "start.png image could not be opened"},
        {"colour type 2", "rgb", "rgb.png image has 8 pixels not 4 or color_type is 2 not 6"},
        {"too wide", "wide", "wide.png image has 801 cols not 800"},
        {"too tall", "tall", "tall.png image has 481 rows not 480"},
        {"not a PNG", "text", "text.png image is not a PNG file"},
        {"truncated data", "cut", "cut.png error during reading image"},
        {"a path, not a page name", "../opt/set/setup", "image name refused"},
    };
    for (const Refusal& c : cases) {
        load(c.name, 1);
        EXPECT_TRUE(logCapturedContains(c.logText)) << c.legend;
        EXPECT_TRUE(allBytes(fb->background, 0x11)) << c.legend;
    }
}

// A page decoded before is still read again when its file has been replaced.
TEST_F(PageImages, ReplacedFileIsDecodedAgain)
{
    writeRgba("p", 20, 20);
    load("p", 1);
    EXPECT_EQ(fb->background[0 * fb->lineLength + 5 * 4 + 2], 5);
    std::vector<uint8_t> red(40 * 40 * 4, 0);
    for (std::size_t i = 0; i < red.size(); i += 4) red[i] = 255, red[i + 3] = 255;
    ASSERT_EQ(writePngRgba(page("p"), 40, 40, red.data(), 40 * 4), 0);
    load("p", 1);
    EXPECT_EQ(fb->background[30 * fb->lineLength + 30 * 4 + 2], 255);
    EXPECT_EQ(fb->background[0 * fb->lineLength + 5 * 4 + 2], 255);
    ::unlink(page("p").c_str());
    std::memset(fb->background, 0x11, fb->size);
    load("p", 1);
    EXPECT_TRUE(logCapturedContains("p.png image could not be opened"));
    EXPECT_TRUE(allBytes(fb->background, 0x11));
}

// The generated pages are what the system loads: 800 x 480, accepted as they are.
TEST_F(PageImages, GeneratedPagesAreLoadable)
{
    for (const char* name : kPageNames) {
        std::memset(fb->background, 0x11, fb->size);
        load(name, 1);
        EXPECT_FALSE(logCapturedContains(std::string(name) + ".png")) << name;
        // An opaque full-screen page overwrites the last pixel too.
        EXPECT_EQ(fb->background[fb->size - 1], 0) << name;
    }
}

}  // namespace
