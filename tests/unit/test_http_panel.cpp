// The virtual front panel's server in process: the page, the screen as PNG, key
// requests and control lines against the simulated panel and screen.
#include "../support/WebClient.h"
#include "../support/World.h"
#include "sim/HttpPanel.h"

#include <gtest/gtest.h>
#include <png.h>

namespace {

// Decodes a PNG held in memory into packed RGB, three bytes per pixel with no row padding. An
// empty result means the header or the pixel data was rejected; w and h stay untouched when the
// header fails, so callers initialise them first.
std::vector<uint8_t> decodeRgb(const std::string& png, int& w, int& h)
{
    png_image img;
    // libpng's simplified reader requires a zeroed structure with its version set before the first
    // call.
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    std::vector<uint8_t> px;
    if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return px;
    // The output format has to be chosen after the header is read and before the size is computed,
    // since PNG_IMAGE_SIZE depends on it: 800 x 480 in RGB gives 1152000 bytes.
    img.format = PNG_FORMAT_RGB;
    px.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) px.clear();
    w = static_cast<int>(img.width);
    h = static_cast<int>(img.height);
    return px;
}

// Starts a fresh server for each test. The panel is declared after world, so it is destroyed first
// and its pointers into the sandbox stay valid until then.
struct HttpPanelTest : ::testing::Test {
    World world;
    std::unique_ptr<HttpPanel> panel;
    void SetUp() override
    {
        HttpPanelTargets t;
        t.platform = &world.sandbox->platform();
        t.gpio = &world.sandbox->gpio();
        t.fb = &world.sandbox->fb();
        panel = std::make_unique<HttpPanel>(t);
        // Port 0 names no fixed port, so the tests connect to whatever port() reports after the
        // start.
        ASSERT_TRUE(panel->start(0));
        ASSERT_GT(panel->port(), 0);
    }
};

}  // namespace

// The page is one self-contained file: six soft keys, the screen, no outside fetches.
TEST_F(HttpPanelTest, PageListsSixKeysAndFetchesNothingOutside)
{
    HttpReply r = httpRequest(panel->port(), "GET", "/");
    ASSERT_EQ(r.status, 200);
    int keys = 0;
    // The search resumes one character past the start of the last match, so each key is counted
    // once.
    for (std::size_t p = 0; (p = r.body.find("class=\"key\" data-key=\"", p)) != std::string::npos; ++p) ++keys;
    EXPECT_EQ(keys, 6);
    EXPECT_NE(r.body.find("id=\"screen\""), std::string::npos);
    EXPECT_EQ(r.body.find("http://"), std::string::npos);
    EXPECT_EQ(r.body.find("https://"), std::string::npos);
    EXPECT_EQ(httpRequest(panel->port(), "GET", "/nothing").status, 404);
}

// /screen.png is the simulated framebuffer pixel for pixel, and an unchanged frame is
// not encoded again.
TEST_F(HttpPanelTest, ScreenEqualsFramebufferAndIsEncodedOnlyOnChange)
{
    SimFb& fb = world.sandbox->fb();
    std::vector<uint8_t> frame(800 * 480 * 4);
    // Each channel follows the pixel index differently, so swapped channels or shifted pixels show
    // up. Pixel 1000 gets B 232, G 3, R 125; the fourth byte stays 0 and is not compared.
    for (std::size_t i = 0; i < 800 * 480; ++i) {
        frame[i * 4] = static_cast<uint8_t>(i);          // B
        frame[i * 4 + 1] = static_cast<uint8_t>(i >> 8); // G
        frame[i * 4 + 2] = static_cast<uint8_t>(i >> 3); // R
    }
    fb.map(frame.size());
    fb.present(frame.data(), frame.size());
    HttpReply r = httpRequest(panel->port(), "GET", "/screen.png");
    ASSERT_EQ(r.status, 200);
    int w = 0, h = 0;
    std::vector<uint8_t> rgb = decodeRgb(r.body, w, h);
    ASSERT_EQ(w, 800);
    ASSERT_EQ(h, 480);
    ASSERT_EQ(rgb.size(), 800u * 480 * 3);
    // Mismatches are counted and reported once, instead of up to 384000 separate failures.
    int wrong = 0;
    for (std::size_t i = 0; i < 800 * 480; ++i)
        if (rgb[i * 3] != frame[i * 4 + 2] || rgb[i * 3 + 1] != frame[i * 4 + 1] || rgb[i * 3 + 2] != frame[i * 4])
            ++wrong;
    EXPECT_EQ(wrong, 0);
    // Taken after the first fetch, so that fetch's own encoding is already included.
    uint64_t encodes = panel->encodes();
    fb.present(frame.data(), frame.size());  // shown again, same pixels
    EXPECT_EQ(httpRequest(panel->port(), "GET", "/screen.png").body, r.body);
    EXPECT_EQ(panel->encodes(), encodes);
    // One changed byte, the blue of pixel 0 going from 0 to 255, must be enough to cause exactly
    // one more encoding.
    frame[0] ^= 0xFF;
    fb.present(frame.data(), frame.size());
    EXPECT_NE(httpRequest(panel->port(), "GET", "/screen.png").body, r.body);
    EXPECT_EQ(panel->encodes(), encodes + 1);
}

// Bad requests and control lines are refused with a reason; nothing is pressed.
TEST_F(HttpPanelTest, BadRequestsRefused)
{
    struct Row {
        const char* legend;
        const char* method;
        const char* path;
        int status;
    } rows[] = {
        {"key 0", "POST", "/key?n=0&ms=100", 400},
        {"key 7", "POST", "/key?n=7&ms=100", 400},
        {"no key", "POST", "/key", 400},
        {"negative time", "POST", "/key?n=2&ms=-5", 400},
        {"key by GET", "GET", "/key?n=2&ms=100", 400},
        {"a good press", "POST", "/key?n=2&ms=50", 200},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        EXPECT_EQ(httpRequest(panel->port(), r.method, r.path).status, r.status);
    }
    WsClient ws;
    ASSERT_TRUE(ws.open(panel->port(), "/ws"));
    ASSERT_TRUE(ws.send("down 9"));
    EXPECT_NE(ws.waitFor("error key is 1..6"), "");
    // The fixture sets only platform, gpio and fb as targets, so a frequency command has no
    // amplifier to act on.
    ASSERT_TRUE(ws.send("freq 7050000"));
    EXPECT_NE(ws.waitFor("error no simulated amplifier"), "");
}

// /state is one JSON object with the fields scripts read.
TEST_F(HttpPanelTest, StateHasTheFields)
{
    HttpReply r = httpRequest(panel->port(), "GET", "/state");
    ASSERT_EQ(r.status, 200);
    // The quotes and colon make each search match a field name rather than a value; the values
    // themselves are not checked.
    for (const char* k : {"\"screen\":", "\"freq\":", "\"tx\":", "\"fwd_w\":", "\"refl_w\":", "\"swr\":", "\"frame\":"})
        EXPECT_NE(r.body.find(k), std::string::npos) << k;
    EXPECT_EQ(r.body.front(), '{');
    EXPECT_EQ(r.body.back(), '}');
}
