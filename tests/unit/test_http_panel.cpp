// The virtual front panel's server in process: the page, the screen as PNG, key
// requests and control lines against the simulated panel and screen.
#include "../support/WebClient.h"
#include "../support/World.h"
#include "sim/HttpPanel.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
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
    const std::string tk = "&token=" + panelToken(panel->port());
    ASSERT_EQ(tk.size(), 7u + 32u);
    struct Row {
        const char* legend;
        const char* method;
        std::string path;
        int status;
    } rows[] = {
        {"key 0", "POST", "/key?n=0&ms=100" + tk, 400},
        {"key 7", "POST", "/key?n=7&ms=100" + tk, 400},
        {"no key", "POST", "/key?x=1" + tk, 400},
        {"negative time", "POST", "/key?n=2&ms=-5" + tk, 400},
        {"key by GET", "GET", "/key?n=2&ms=100" + tk, 400},
        {"no token", "POST", "/key?n=2&ms=50", 403},
        {"wrong token", "POST", "/key?n=2&ms=50&token=0123", 403},
        {"a good press", "POST", "/key?n=2&ms=50" + tk, 200},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        EXPECT_EQ(httpRequest(panel->port(), r.method, r.path).status, r.status);
    }
    WsClient ws;
    ASSERT_TRUE(ws.open(panel->port(), "/ws"));
    ASSERT_TRUE(ws.send("down 9"));
    EXPECT_NE(ws.waitFor("error key is 1..6"), "");
    ASSERT_TRUE(ws.send("freq 7050000"));
    EXPECT_NE(ws.waitFor("error no simulated amplifier"), "");
}

// Only this machine's own pages drive the panel: a foreign Host (a page of another site
// reaching it by DNS rebinding) is refused for every path, a foreign Origin for POSTs
// and WebSocket upgrades; the panel's own names pass.
TEST_F(HttpPanelTest, ForeignHostAndOriginRefused)
{
    const std::string port = std::to_string(panel->port());
    const std::string tk = "&token=" + panelToken(panel->port());
    struct Row {
        const char* legend;
        const char* method;
        std::string path, host, headers;
        int status;
    } rows[] = {
        {"rebound name", "GET", "/state", "attacker.example:" + port, "", 403},
        {"rebound name, page", "GET", "/", "attacker.example", "", 403},
        {"rebound name, screen", "GET", "/screen.png", "attacker.example:" + port, "", 403},
        {"own address, other port", "GET", "/state", "127.0.0.1:1", "", 403},
        {"own address and port", "GET", "/state", "127.0.0.1:" + port, "", 200},
        {"localhost", "GET", "/state", "localhost:" + port, "", 200},
        {"foreign origin POST", "POST", "/key?n=1&ms=20" + tk, "127.0.0.1:" + port,
         "Origin: http://attacker.example\r\n", 403},
        {"own origin POST", "POST", "/key?n=1&ms=20" + tk, "127.0.0.1:" + port,
         "Origin: http://127.0.0.1:" + port + "\r\n", 200},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        EXPECT_EQ(httpRequest(panel->port(), r.method, r.path, r.host, r.headers).status, r.status);
    }
    // The 20 ms press above is released by the panel's own thread.
    for (int i = 0; i < 500 && panel->stateJson().find("true") != std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(panel->stateJson().find("\"held\":[true"), std::string::npos);
    {
        WsClient foreign;
        bool opened = foreign.open(panel->port(), "/ws", "http://attacker.example");
        EXPECT_FALSE(opened);
        if (opened) foreign.send("down 1");
        EXPECT_EQ(panel->stateJson().find("\"held\":[true"), std::string::npos);
    }
    WsClient own;
    EXPECT_TRUE(own.open(panel->port(), "/ws", ("http://127.0.0.1:" + port).c_str()));
}

// Numbers that are not finite are refused, and /state stays valid JSON whatever it holds.
TEST_F(HttpPanelTest, NotFiniteNumbersRefused)
{
    std::string why;
    for (const char* line : {"down nan", "up inf", "freq nan", "freq inf", "drive nan", "drive -inf", "temp nan",
                             "load nan,0", "load 50,nan", "load inf,0"}) {
        EXPECT_FALSE(panel->control(line, why)) << line;
    }
    HttpReply r = httpRequest(panel->port(), "GET", "/state");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("nan"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("inf"), std::string::npos) << r.body;
}

// A long press holds no worker, and idle connections hold none for long: with 20
// presses of 10 s under way and 8 connections that send nothing, /state answers (the
// time is printed; the bound checked is far below the presses' 10 s).
TEST_F(HttpPanelTest, PressesAndIdleConnectionsDoNotFreezeIt)
{
    const std::string tk = "&token=" + panelToken(panel->port());
    std::vector<std::thread> presses;
    std::atomic<int> answered{0};
    for (int i = 0; i < 20; ++i)
        presses.emplace_back([&, i] {
            if (httpRequest(panel->port(), "POST", "/key?n=" + std::to_string(1 + i % 6) + "&ms=10000" + tk).status == 200)
                ++answered;
        });
    std::vector<int> idle;
    for (int i = 0; i < 8; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(panel->port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        idle.push_back(fd);
    }
    for (std::thread& t : presses) t.join();
    EXPECT_EQ(answered.load(), 20);
    auto t0 = std::chrono::steady_clock::now();
    HttpReply r = httpRequest(panel->port(), "GET", "/state");
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("/state with 20 presses of 10 s and 8 idle connections: %.1f ms\n", ms);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"held\":[true,true,true,true,true,true]"), std::string::npos) << r.body;
    EXPECT_LT(ms, 5000.0);
    for (int fd : idle) ::close(fd);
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
