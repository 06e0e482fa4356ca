// Start-up helpers: the update-marker clean-up, the panel mailbox handshake, the
// loading countdown and the remote stop.
#include "app/Main.h"
#include "remote/RemoteControl.h"
#include "ui/GPIO.h"
#include "core/Threads.h"
#include "core/Errors.h"

#include "../support/World.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

class StartupHelpers : public ::testing::Test {
protected:
    World world;
    Works* w = world.w;
};

// With /opt/good present, the root is remounted around its removal, then /opt/set's marker goes.
TEST_F(StartupHelpers, MarkerCleanUpWithBothMarkers)
{
    writeFile(world.file("/opt/good"), "x");
    writeFile(world.file("/opt/set/good"), "x");
    DeleteLastGoodLink(w);
    std::vector<std::string> expected = {
        "/bin/mount -o remount defaults,rw /",   "rm -f /opt/good >/dev/null 2>&1",
        "/bin/mount -o remount defaults,ro /",   "mount -o remount defaults,rw /opt/set",
        "rm -f /opt/set/good >/dev/null 2>&1",   "mount -v -n -o remount -r /opt/set"};
    EXPECT_EQ(world.shell().commands(), expected);
    EXPECT_NE(::access(world.file("/opt/good").c_str(), F_OK), 0);
    EXPECT_NE(::access(world.file("/opt/set/good").c_str(), F_OK), 0);
    EXPECT_FALSE(world.shell().isReadWrite("/"));
    EXPECT_FALSE(world.shell().isReadWrite("/opt/set"));
}

// Without /opt/good only the /opt/set part runs; a failed rw remount of /opt/set stops there.
TEST_F(StartupHelpers, MarkerCleanUpPartialPaths)
{
    DeleteLastGoodLink(w);
    EXPECT_EQ(world.shell().commands().size(), 3u);
    EXPECT_EQ(world.shell().commands()[0], "mount -o remount defaults,rw /opt/set");

    World other;
    other.shell().failCommandsContaining("defaults,rw /opt/set");
    logCaptureStart();
    DeleteLastGoodLink(other.w);
    EXPECT_EQ(other.shell().commands().size(), 1u);
    EXPECT_TRUE(logCapturedContains("can't mount rw /opt/set/ (mount status"));
    logCaptureStop();
}

// Without a front-panel thread the post is skipped (logged) instead of waiting forever.
TEST_F(StartupHelpers, PanelPostSkippedWithoutFrontPanelThread)
{
    w->ui.gpioLoopOn = 0;
    logCaptureStart();
    CmandoTinyconAttesaStato(w, 0xC5);
    EXPECT_EQ(w->ui.panelCmd, 0);
    EXPECT_TRUE(logCapturedContains("not posted"));
    logCaptureStop();
}

// A mailbox reader that takes each code: the sender posts the code twice and waits
// for it to be taken; the countdown posts 0xB5 exactly once, when it shows 5.
TEST_F(StartupHelpers, CountdownPostsOnceAtFive)
{
    std::atomic<bool> stop{false};
    std::vector<int> taken;
    std::mutex m;
    w->ui.gpioLoopOn = 1;  // stands for the front-panel thread that empties the mailbox
    std::thread reader([&] {
        while (!stop) {
            if (int c = w->ui.panelCmd.load()) {
                {
                    std::lock_guard<std::mutex> g(m);
                    taken.push_back(c);
                }
                w->ui.panelCmd = 0;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    w->core.waitOXA = 10;
    w->core.startInitThread = 1;
    std::thread countdown(LoadThread, w);
    std::this_thread::sleep_for(std::chrono::milliseconds(7500));
    w->core.startInitThread = 0;
    countdown.join();
    stop = true;
    reader.join();
    w->ui.gpioLoopOn = 0;
    EXPECT_EQ(w->core.initDone, 1);
    EXPECT_EQ(taken, (std::vector<int>{0xB5, 0xB5}));
}

// Stopping remote operation clears the four flags, withdraws their errors and saves once.
TEST_F(StartupHelpers, ExitThreadRemoteClearsFlagsAndSaves)
{
    InitErrorDesc(w);
    w->core.errorsMasked = 0;
    for (ErrorCode c : {ErrorCode::AudioRead, ErrorCode::AudioWrite, ErrorCode::RemoteUsb, ErrorCode::RemoteCat,
                        ErrorCode::HighSwr})
        AddErrore(w, c);
    w->core.setup.EnableCAT = '1';
    w->core.setup.EnableRead = '1';
    ExitThreadRemote(w);
    EXPECT_EQ(w->core.errorCount, 1);
    EXPECT_EQ(ExistError(w, ErrorCode::HighSwr), 1);
    std::string file = readFile(world.file("/opt/set/setup.txt"));
    for (const char* l : {"EnableCAT: 0\n", "EnableRead: 0\n", "EnableWrite: 0\n", "EnableFFT: 0\n"})
        EXPECT_NE(file.find(l), std::string::npos) << l;
    EXPECT_EQ(world.shell().commands().size(), 2u);
}

// A refused real-time priority is logged with its code and the thread runs on.
TEST_F(StartupHelpers, RefusedRealTimePriorityIsLoggedAndThreadRuns)
{
    static std::atomic<int> ran{0};
    static std::atomic<bool> release{false};
    // Set afresh each run: with the release left from an earlier run the thread could end
    // before the request, which is then refused for a missing thread (ESRCH) instead.
    ran = 0;
    release = false;
    ThreadHandle h;
    logCaptureStart();
    // Priority 1000 is outside every policy's range: the request is refused.
    // The thread stays alive until then, so the refusal is about the priority.
    int rc = CreateThreadRR(
        h, [](void*) -> void* {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ran = 1;
            return nullptr;
        },
        w, 1000, "pthread_setschedparam pthread 6 failed Error %d errno %d");
    release = true;
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(JoinThread(h));
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(logCapturedContains("pthread_setschedparam pthread 6 failed Error 22"));
    EXPECT_FALSE(JoinThread(h));  // joined once only
    logCaptureStop();
}

}  // namespace

namespace {

// The service unit and the controller agree on the end that asks for a new start: the
// unit, read as systemd applies Restart=, SuccessExitStatus= and RestartForceExitStatus=
// to a main process that exited, restarts the controller after kExitRestart without
// counting a failure, restarts it after a crash status, and leaves it down after 0.
TEST(ServiceUnit, RestartsTheControllerOnItsRestartStatus)
{
    std::string unit = readFile(std::string(TARVIK_FIXTURES) + "/../../packaging/tarvik.service");
    ASSERT_FALSE(unit.empty());
    auto values = [&](const std::string& key) {
        std::vector<std::string> out;
        std::istringstream in(unit);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(key + "=", 0) != 0) continue;
            std::istringstream words(line.substr(key.size() + 1));
            for (std::string v; words >> v;) out.push_back(v);
        }
        return out;
    };
    auto listed = [&](const std::string& key, int status) {
        for (const std::string& v : values(key))
            if (v == std::to_string(status)) return true;
        return false;
    };
    std::vector<std::string> restart = values("Restart");
    ASSERT_EQ(restart.size(), 1u);
    auto clean = [&](int status) { return status == 0 || listed("SuccessExitStatus", status); };
    auto restarts = [&](int status) {
        if (listed("RestartForceExitStatus", status)) return true;
        const std::string& r = restart[0];
        if (r == "always") return true;
        if (r == "on-failure") return !clean(status);
        if (r == "on-success") return clean(status);
        return false;
    };
    EXPECT_TRUE(restarts(kExitRestart));
    EXPECT_TRUE(clean(kExitRestart)) << "a mode change is no failure";
    EXPECT_TRUE(restarts(1)) << "a crash status";
    EXPECT_FALSE(restarts(0)) << "the exit key and a power-off leave it down";
}

}  // namespace
