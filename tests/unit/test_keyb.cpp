// The service keyboard: key events to actions, and the thread against the simulated
// keyboard FIFO (search, grab, unplug, exit key).
#include "core/Log.h"
#include "core/Threads.h"
#include "service/Keyb.h"
#include "sim/SimKeyboard.h"
#include "../support/World.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/input.h>

#include <algorithm>
#include <chrono>
#include <sys/stat.h>
#include <thread>

namespace {

int countLog(const std::string& text)
{
    int n = 0;
    for (const std::string& l : logCaptured())
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

bool waitFor(auto cond, int ms = 30000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

int64_t mtimeNs(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

// Only presses act, and only the four service keys; releases, repeats, other keys and
// other event types leave everything as it was.
TEST(Keyb, EventTable)
{
    struct Row {
        const char* legend;
        uint16_t type, code;
        int32_t value;
        std::vector<std::string> commands;
        bool keepsRunning;
        bool savesSetup;
        bool setsShellBit;
    };
    const std::string shot = "/usr/bin/fbgrab /tmp/screen.png >/dev/null 2>&1 </dev/null";
    const Row rows[] = {
        {"SysRq press takes a screenshot", EV_KEY, KEY_SYSRQ, 1, {shot}, true, false, false},
        {"SysRq release does nothing", EV_KEY, KEY_SYSRQ, 0, {}, true, false, false},
        {"F11 press saves the settings", EV_KEY, KEY_F11, 1, {}, true, true, false},
        {"F11 auto-repeat saves nothing more", EV_KEY, KEY_F11, 2, {}, true, false, false},
        {"F11 release saves nothing", EV_KEY, KEY_F11, 0, {}, true, false, false},
        {"F12 press ends the program", EV_KEY, KEY_F12, 1, {}, false, false, false},
        {"F12 repeat does not", EV_KEY, KEY_F12, 2, {}, true, false, false},
        {"F10 press starts the service shell", EV_KEY, KEY_F10, 1, {"/opt/sshshell"}, true, false, true},
        {"F1 does nothing", EV_KEY, KEY_F1, 1, {}, true, false, false},
        {"F5 does nothing", EV_KEY, KEY_F5, 1, {}, true, false, false},
        {"F9 does nothing", EV_KEY, KEY_F9, 1, {}, true, false, false},
        {"a letter does nothing", EV_KEY, KEY_A, 1, {}, true, false, false},
        {"a sync record with F12's code is not a key", EV_SYN, KEY_F12, 1, {}, true, false, false},
        {"an LED record with F11's code is not a key", EV_LED, KEY_F11, 1, {}, true, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        World world;
        Works* w = world.w;
        w->core.running = 1;
        std::string setupFile = world.file("/opt/set/setup.txt");
        ::unlink(setupFile.c_str());
        std::size_t before = world.shell().commands().size();
        bool goOn = KeybEvent(w, r.type, r.code, r.value);
        std::vector<std::string> cmds = world.shell().commands();
        std::vector<std::string> added(cmds.begin() + static_cast<long>(before), cmds.end());
        // The remote-service shell also removes the update markers; only the shell
        // itself is checked here.
        if (r.setsShellBit)
            added.erase(std::remove_if(added.begin(), added.end(),
                                       [](const std::string& c) { return c != "/opt/sshshell"; }),
                        added.end());
        else
            added.erase(std::remove_if(added.begin(), added.end(),
                                       [](const std::string& c) { return c.find("mount") != std::string::npos; }),
                        added.end());
        EXPECT_EQ(added, r.commands);
        EXPECT_EQ(goOn, r.keepsRunning);
        EXPECT_EQ(w->core.running.load() != 0, r.keepsRunning);
        EXPECT_EQ(::access(setupFile.c_str(), F_OK) == 0, r.savesSetup);
        EXPECT_EQ((w->amp.fwUpdateFlags.load() & 0x02) != 0, r.setsShellBit);
    }
}

// The screenshot key saves the simulated screen where the device's tool would.
TEST(Keyb, ScreenshotLandsInTmp)
{
    World world;
    world.w->core.running = 1;
    uint8_t* mem = world.sandbox->fb().map(800 * 480 * 4);
    (void)mem;
    std::vector<uint8_t> frame(800 * 480 * 4, 0x80);
    world.sandbox->fb().present(frame.data(), frame.size());
    KeybEvent(world.w, EV_KEY, KEY_SYSRQ, 1);
    std::string png = readFile(world.file("/tmp/screen.png"));
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
}

struct KeybThread : ::testing::Test {
    World world;
    Works* w = world.w;
    SimKeyboard kbd{world.sandbox->root()};

    void SetUp() override
    {
        logCaptureStart();
        w->core.running = 1;
        w->service.keybRetryMs = 300;
    }
    void TearDown() override
    {
        w->core.running = 0;
        JoinThread(w->service.thrKey);
        logCaptureStop();
    }
    void start() { ASSERT_EQ(CreateThread(w->service.thrKey, keyb, w), 0); }
};

// A keyboard plugged in after start is found at the next search, grabbed (the FIFO
// refuses the grab: logged, the keyboard still works), and a held F11 saves once.
TEST_F(KeybThread, LateKeyboardFoundAndHeldKeySavesOnce)
{
    start();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(countLog("Keyboard opened"), 0);
    ASSERT_TRUE(kbd.plug());
    ASSERT_TRUE(waitFor([] { return countLog("Continuous keyboard loop started") == 1; }));
    EXPECT_EQ(countLog("not grabbed"), 1);
    std::vector<std::string> cmds = world.shell().commands();
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "stty -echo"), cmds.end());

    std::string setupFile = world.file("/opt/set/setup.txt");
    ASSERT_TRUE(kbd.hold(KEY_F11, 5));
    ASSERT_TRUE(waitFor([] { return countLog("Save setup") == 1; }));
    // The line comes before the write: wait for the file itself.
    ASSERT_TRUE(waitFor([&] { return mtimeNs(setupFile) > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int64_t saved = mtimeNs(setupFile);
    EXPECT_GT(saved, 0);
    // A marker key after the held one: once it acted, every record before it was read.
    ASSERT_TRUE(kbd.tap(KEY_SYSRQ));
    ASSERT_TRUE(waitFor([] { return countLog("launched screenshot") == 1; }));
    EXPECT_EQ(countLog("Save setup"), 1);
    EXPECT_EQ(mtimeNs(setupFile), saved);
}

// Pulling the keyboard out logs one read error per retry period, not a flood, and the
// thread finds the keyboard again when it comes back.
TEST_F(KeybThread, UnplugLogsOnceAndSearchesAgain)
{
    w->service.keybRetryMs = 1000;
    ASSERT_TRUE(kbd.plug());
    start();
    ASSERT_TRUE(waitFor([] { return countLog("Keyboard opened") == 1; }));
    kbd.unplug();
    ASSERT_TRUE(waitFor([] { return countLog("error reading") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LE(countLog("error reading"), 1);
    ASSERT_TRUE(kbd.plug());
    ASSERT_TRUE(waitFor([] { return countLog("Keyboard opened") == 2; }));
    ASSERT_TRUE(kbd.tap(KEY_SYSRQ));
    ASSERT_TRUE(waitFor([] { return countLog("launched screenshot") == 1; }));
}

// A record cut short (a torn write, a wrong record size) is a failed read, not a key.
TEST_F(KeybThread, ShortRecordIsAFailedRead)
{
    ASSERT_TRUE(kbd.plug());
    start();
    ASSERT_TRUE(waitFor([] { return countLog("Keyboard opened") == 1; }));
    // Half a record (on a 64-bit machine also the size a 32-bit time would give).
    int fd = ::open(kbd.fifoFile().c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    char half[sizeof(input_event) / 2 + 4] = {};
    ASSERT_EQ(::write(fd, half, sizeof half), static_cast<ssize_t>(sizeof half));
    ::close(fd);
    ASSERT_TRUE(waitFor([] { return countLog("error reading") == 1; }));
    EXPECT_EQ(countLog("Save setup") + countLog("launching screenshot") + countLog("Exited by KEY_F12"), 0);
}

// F12 ends the thread and clears running; the terminal is put back.
TEST_F(KeybThread, F12EndsTheThread)
{
    ASSERT_TRUE(kbd.plug());
    start();
    ASSERT_TRUE(waitFor([] { return countLog("Keyboard opened") == 1; }));
    ASSERT_TRUE(kbd.tap(KEY_F12));
    ASSERT_TRUE(waitFor([&] { return w->core.running.load() == 0; }));
    EXPECT_TRUE(JoinThread(w->service.thrKey));
    EXPECT_EQ(countLog("Exited by KEY_F12"), 1);
    std::vector<std::string> cmds = world.shell().commands();
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[cmds.size() - 2], "/bin/stty sane");
    EXPECT_EQ(cmds.back(), "/usr/bin/tput clear");
}

// The thread ends soon after running drops, while reading and while searching
// (the join in TearDown would hang on a blocking read or a whole 20 s wait).
TEST_F(KeybThread, EndsWithRunning)
{
    w->service.keybRetryMs = 20000;
    start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    w->core.running = 0;
    EXPECT_TRUE(JoinThread(w->service.thrKey));
    EXPECT_EQ(world.shell().commands().back(), "stty sane");

    w->core.running = 1;
    ASSERT_TRUE(kbd.plug());
    start();
    ASSERT_TRUE(waitFor([] { return countLog("Keyboard opened") == 1; }));
    w->core.running = 0;
    EXPECT_TRUE(JoinThread(w->service.thrKey));
}
