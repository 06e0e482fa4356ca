// Reference pictures of the menu list, a value being changed, the bank table and the
// filter table: rendered here, compared pixel for pixel with tests/fixtures/display.
#include "core/Works.h"
#include "display/Fb.h"
#include "display/Png.h"
#include "display/TTF.h"
#include "tables/Banks.h"
#include "ui/FrontPanel.h"
#include "ui/Menu.h"

#include "../support/World.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Decodes a PNG file into four bytes per pixel with libpng's simplified API. Any failure returns
// an empty vector and leaves wdt and hgt untouched, which compare() relies on by starting them at
// 0.
std::vector<uint8_t> rgba(const std::string& path, int& wdt, int& hgt)
{
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return {};
    // The format has to be set before PNG_IMAGE_SIZE, which derives the buffer size from it: 800 x
    // 480 pixels give 1536000 bytes.
    img.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return {};
    wdt = img.width;
    hgt = img.height;
    return px;
}

struct MenuPictures : ::testing::Test {
    World world;
    Works* w = world.w;
    void SetUp() override
    {
        InitMenuNova(w);
        TTFLoadStartup(w);
        w->supervisor.ViewType = 1;
    }
    // Draws one screen into the frame buffer's work image. Tests set their selection and overlay
    // flags first, since the flags decide whether the statusB background is loaded.
    void render(Screen s)
    {
        w->ui.screenNum = s;
        SetWorkImg(w);
        if (w->supervisor.overlayFlags & (kOverlayBank | kOverlayFilter)) LoadBackground(w, "statusB");
        fbSetBack(w->display.fb);
        LoadButtons(w);
    }
    void compare(const char* name)
    {
        FbRecord* fb = w->display.fb;
        std::string ref = std::string(TARVIK_FIXTURES) + "/display/" + name + ".png";
        // With the variable set, the current frame replaces the reference before the comparison,
        // so that run accepts whatever was drawn.
        if (std::getenv("TARVIK_REGEN_DISPLAY")) writePngFromFb(ref, 800, 480, fb->work);
        std::string dir = makeTempDir("menupic");
        std::string mine = dir + "/shot.png";
        ASSERT_EQ(writePngFromFb(mine, 800, 480, fb->work), 0);
        int w1 = 0, h1 = 0, w2 = 0, h2 = 0;
        std::vector<uint8_t> a = rgba(ref, w1, h1), b = rgba(mine, w2, h2);
        // Both pictures are in memory by now, so the directory can go before an assertion returns
        // early.
        removeTree(dir);
        ASSERT_FALSE(a.empty()) << "missing reference " << ref;
        // Equal sizes keep b[i] in bounds below; an unreadable shot has width 0 and stops here.
        ASSERT_EQ(w1, w2);
        ASSERT_EQ(h1, h2);
        std::size_t diff = 0;
        // Counts differing bytes, not pixels: one pixel can add up to 4.
        for (std::size_t i = 0; i < a.size(); ++i) diff += a[i] != b[i];
        EXPECT_EQ(diff, 0u) << name;
    }
};

TEST_F(MenuPictures, FirstPage)
{
    w->ui.menuSel = 0;
    render(Screen::Menu);
    compare("menu");
}

TEST_F(MenuPictures, AddressBeingChanged)
{
    const uint8_t ip[4] = {192, 168, 1, 10};
    for (int i = 0; i < 4; ++i) w->tables.IP_v[i] = ip[i];
    w->tables.CntIP = 1;
    w->ui.menuSel = kRowIp;
    render(Screen::MenuValue);
    compare("menu_value");
}

TEST_F(MenuPictures, BankTable)
{
    writeFile(world.file("/opt/set/antenna.txt"),
              "!OXA\n20m 14000000 14350000 1 3 0 2 1.5\n40m 7000000 7200000 0 1 1 0 0.0\n");
    w->tables.MAXbank = 3;
    LoadAllBankTable(w, 0);
    w->supervisor.overlayFlags = kOverlayBank;
    w->ui.bandRowSel = 0;
    w->ui.bandColSel = 3;
    render(Screen::BankEdit);
    compare("bank_table");
}

TEST_F(MenuPictures, FilterTable)
{
    for (int i = 0; i < kFilters; ++i) {
        // The ranges adjoin without overlap: i = 0 spans 1000000 to 1999999, i = 1 starts at
        // 2000000. Odd entries are enabled, even ones are not.
        w->tables.filters[i].start = 1000000 * (i + 1);
        w->tables.filters[i].stop = 1000000 * (i + 2) - 1;
        w->tables.filters[i].enabled = i % 2;
    }
    w->supervisor.overlayFlags = kOverlayFilter;
    w->ui.filterRowSel = 2;
    render(Screen::FilterTable);
    compare("filter_table");
}

}  // namespace
