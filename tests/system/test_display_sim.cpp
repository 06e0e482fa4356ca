// The real tarvik-sim on its simulated screen: the splash with the loading countdown,
// then the "statusB" page, then the closing message, as seen in <root>/screen.png; with
// the supervisor, the main screen's meter face and its top-right text.
#include "display/Fb.h"
#include "display/Png.h"
#include "display/TTF.h"

#include "../support/Launch.h"
#include "../support/ScreenText.h"
#include "../support/SimRun.h"
#include "../support/World.h"

#include "ui/FrontPanel.h"

#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The RGB triples of a framebuffer buffer (B, G, R, 0 pixels).
std::vector<uint8_t> rgbOf(const uint8_t* bgrx)
{
    std::vector<uint8_t> out(800 * 480 * 3);
    for (int i = 0; i < 800 * 480; ++i) {
        out[i * 3] = bgrx[i * 4 + 2];
        out[i * 3 + 1] = bgrx[i * 4 + 1];
        out[i * 3 + 2] = bgrx[i * 4];
    }
    return out;
}

// Runs the controller with its real countdown until two seconds after the countdown has
// ended (the statusB page is saved by then), seconds at most.
pid_t startSim(const std::string& root, int seconds)
{
    writeFile(root + ".script", "wait-ready " + std::to_string(seconds * 1000) + "\nwait 2000\nend\n");
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open((root + ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        std::string s = std::to_string(seconds);
        // The 60 W amplifier: its splash page is "start".
        execProgram({TARVIK_SIM, "--verbose", "--root", root, "--seconds", s, "--power-class", "60", "--script", root + ".script"});
        ::_exit(127);
    }
    return pid;
}

// The screen during start-up: the splash with "Loading ...NN" for each counter value,
// and the "statusB" page after it, all drawn here with the same fonts and pages.
TEST(DisplaySim, CountdownThenStatusBThenClosing)
{
    World world;
    TTFLoadStartup(world.w);
    FbRecord* fb = fbCreateMemory(800, 480, 32);
    world.w->display.fb = fb;
    world.w->display.imageName.set("start");
    getPng(world.w, 1);
    std::vector<uint8_t> splash = rgbOf(fb->background);
    std::map<std::vector<uint8_t>, int> loading;  // frame -> counter shown
    for (int counter = 10; counter >= -1; --counter) {
        fbSetBack(fb);
        char text[32];
        std::snprintf(text, sizeof text, "Loading ...%2d", counter);
        putString(world.w, 9, 300, 400, text, 255, 255, 255, fb, 0, 0, 0, 0);
        loading[rgbOf(fb->work)] = counter;
    }
    world.w->display.imageName.set("statusB");
    getPng(world.w, 1);
    std::vector<uint8_t> statusB = rgbOf(fb->background);
    // Start-up draws the soft keys and the main area over the page: the page is compared
    // above the main area, the key bar as drawn here.
    fbSetBack(fb);
    InitGlobalVar(world.w);
    world.w->amp.ampBypass = 0;  // the simulated amplifier operates from power-on
    InitMenuNova(world.w);
    LoadButtons(world.w);
    std::vector<uint8_t> keyBar = rgbOf(fb->work);
    auto rows = [](const std::vector<uint8_t>& v, int y0, int y1) {
        return std::vector<uint8_t>(v.begin() + y0 * 800 * 3, v.begin() + (y1 + 1) * 800 * 3);
    };
    ASSERT_FALSE(splash.empty());
    world.w->display.fb = nullptr;
    fbRelease(fb);

    std::string root = world.dir + "/sim";
    // The start-up pages alone: without the supervisor, whose ticks draw the live
    // screen over the "statusB" page.
    makeDirs(root + "/opt/set");
    writeFile(root + "/opt/set/setup.txt", "EnableTime: 0\n");
    pid_t pid = startSim(root, 60);
    ASSERT_GT(pid, 0);

    std::vector<int> countersSeen;
    bool sawStatusB = false;
    int status = -1;
    auto deadline = Clock::now() + std::chrono::seconds(120);
    // A screen file is decoded once per save: decoding it on every look would take the
    // time (under emulation, longer than a second) in which the next saves go by unseen.
    struct timespec seenAt{};
    off_t seenSize = -1;
    while (Clock::now() < deadline) {
        struct stat st{};
        bool fresh = ::stat((root + "/screen.png").c_str(), &st) == 0 &&
                     (st.st_mtim.tv_sec != seenAt.tv_sec || st.st_mtim.tv_nsec != seenAt.tv_nsec || st.st_size != seenSize);
        std::vector<uint8_t> screen = fresh ? readScreenRgb(root + "/screen.png") : std::vector<uint8_t>{};
        if (!screen.empty()) {
            seenAt = st.st_mtim;
            seenSize = st.st_size;
            auto it = loading.find(screen);
            if (it != loading.end() && (countersSeen.empty() || countersSeen.back() != it->second)) {
                EXPECT_FALSE(sawStatusB) << "a loading frame after the statusB page";
                countersSeen.push_back(it->second);
            }
            if (rows(screen, 0, 240) == rows(statusB, 0, 240) && rows(screen, 420, 479) == rows(keyBar, 420, 479))
                sawStatusB = true;
        }
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(fresh ? 10 : 50));
    }
    if (Clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "tarvik-sim did not end";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    ASSERT_FALSE(countersSeen.empty()) << "no loading frame was seen";
    for (std::size_t i = 1; i < countersSeen.size(); ++i)
        EXPECT_LT(countersSeen[i], countersSeen[i - 1]) << "the countdown runs downwards";
    EXPECT_GE(countersSeen.size(), 5u) << "a saved frame for most seconds of the countdown";
    EXPECT_TRUE(sawStatusB) << "the statusB page after the countdown";

    // The last frame is the closing message over the splash: only the text's rows
    // differ, and they hold white.
    std::vector<uint8_t> last = readScreenRgb(root + "/screen.png");
    ASSERT_EQ(last.size(), splash.size());
    bool white = false;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 800; ++x) {
            const uint8_t* a = &last[(y * 800 + x) * 3];
            const uint8_t* b = &splash[(y * 800 + x) * 3];
            bool same = a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
            if (!same) {
                ASSERT_TRUE(y >= 365 && y <= 410 && x < 795) << "closing frame differs at " << x << "," << y;
            }
            white = white || (a[0] == 255 && a[1] == 255 && a[2] == 255);
        }
    EXPECT_TRUE(white) << "the closing text";
    std::string log = readFile(root + "/log/syslog.txt");
    EXPECT_NE(log.find("Screen Size x: 800, y: 480, Pixel Size 4 Line size: 3200, Mem size: 1536000"),
              std::string::npos);
    EXPECT_EQ(log.find("image could not be opened"), std::string::npos);
}

// Once the supervisor runs, the main screen shows the current view's meter face (view
// 1 of the 120 W amplifier: "img1b") without a VIEW press, and at the top right the
// LAN probe's text with the date.
TEST(DisplaySim, MainScreenShowsTheViewsFaceAndTopRightText)
{
    World world;
    std::string root = world.dir + "/run";
    makeDirs(root + "/opt/set");
    makeDirs(root + "/sim/answers");
    writeFile(root + "/opt/set/setup.txt", "ViewType: 1\n");
    writeFile(root + "/sim/answers/my_zant", "01.025   001.000\n10.0.0.7\n");
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--root", root, "--seconds", "100"}, root + ".err"));
    TTFLoadStartup(world.w);

    std::string png = root + "/screen.png";
    std::vector<uint8_t> face;
    bool faceShown = false, topRight = false;
    auto deadline = Clock::now() + std::chrono::seconds(100);
    while (sim.alive() && Clock::now() < deadline && !(faceShown && topRight)) {
        if (face.empty()) face = readScreenRgb(root + "/img1b.png");  // the sandbox's copy of the page
        std::time_t at = fileTime(png);
        std::vector<uint8_t> screen = readScreenRgb(png);
        // Both lower corners of the face, where nothing is drawn over it.
        if (!screen.empty() && !face.empty() && screenDiff(screen, face, 15, 140, 45, 240) == 0 &&
            screenDiff(screen, face, 755, 140, 785, 240) == 0) {
            faceShown = true;
            for (const std::string& d : dateTexts(at - 2, at + 1))
                topRight = topRight || textDiff(world, screen, "img1b", 6, -780, 17, "10.0.0.7 " + d) == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    sim.signal(SIGTERM);
    sim.wait(60);
    ASSERT_FALSE(face.empty());
    EXPECT_TRUE(faceShown) << "the view's meter face on the main screen";
    EXPECT_TRUE(topRight) << "the LAN text and the date at the top right";
}

}  // namespace
