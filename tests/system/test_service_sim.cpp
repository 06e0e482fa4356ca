// The controller under a service manager, run as tarvik-sim: a real unix datagram socket
// stands for systemd's notify socket. READY after the countdown, the watchdog fed while
// the amplifier link and the front-panel thread run and not once one of them or the
// supervisor hangs, SIGTERM closing as the exit key does; the storage of /opt/set
// without a partition of its own and with a refused remount; a missing outside program.
#include "../support/SimRun.h"
#include "../support/World.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

using Clock = std::chrono::steady_clock;

// The service manager's end of the notify socket.
struct NotifySocket {
    int fd = -1;
    std::string path;
    explicit NotifySocket(const std::string& dir)
    {
        path = dir + "/notify.sock";
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~NotifySocket()
    {
        if (fd >= 0) ::close(fd);
    }
    // The next message, or "" when none came within ms.
    std::string next(int ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return {};
        char buf[512];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    // Waits up to seconds for a message containing text; true when it came.
    bool waitFor(const std::string& text, int seconds)
    {
        auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end)
            if (next(200).find(text) != std::string::npos) return true;
        return false;
    }
    // Messages containing text that come within ms, the socket drained first.
    int countWithin(const std::string& text, int ms)
    {
        while (!next(0).empty()) {
        }
        int n = 0;
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end)
            if (next(100).find(text) != std::string::npos) ++n;
        return n;
    }
};

// Waits for text in the file; the notify socket is read meanwhile, as the service
// manager reads it (a full socket would hold the sender).
bool waitForFile(const std::string& path, const std::string& text, int seconds, NotifySocket* notify = nullptr)
{
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (readFile(path).find(text) != std::string::npos) return true;
        if (notify)
            notify->next(100);
        else
            ::usleep(100000);
    }
    return false;
}

struct ServiceRun : ::testing::Test {
    std::string root = makeTempDir("tarvik-svc");
    NotifySocket notify{root};
    SimProcess sim;
    void SetUp() override
    {
        ASSERT_GE(notify.fd, 0);
        // A watchdog of 10 s: fed every 2.5 s, a thread silent for 5 s stops it (far
        // above any pause of a loaded or emulated run).
        sim.env = {{"NOTIFY_SOCKET", notify.path}, {"WATCHDOG_USEC", "10000000"}};
    }
    void TearDown() override { removeTree(root); }
    std::string log() { return readFile(root + "/log/syslog.txt"); }
};

// READY comes once the countdown is over; a healthy run feeds the watchdog; SIGTERM
// closes as the exit key does (closing page, threads joined, status 0) and says STOPPING.
TEST_F(ServiceRun, ReadyFedAndStoppedBySigterm)
{
    sim.fastStart = false;  // the countdown runs its full length
    ASSERT_TRUE(sim.start({"--root", root}, root + "/stderr.txt"));
    ASSERT_TRUE(notify.waitFor("READY=1", 120));
    // Sent once the countdown is over: it was shown before, the first page after.
    ASSERT_TRUE(waitForFile(root + "/stderr.txt", "ready (1)", 30, &notify));
    std::string err = readFile(root + "/stderr.txt");
    std::size_t ready = err.find("ready (1)");
    ASSERT_NE(err.find("Time Loading ...10.."), std::string::npos);
    EXPECT_LT(err.find("Time Loading ...10.."), ready);
    ASSERT_TRUE(notify.waitFor("WATCHDOG=1", 60));
    EXPECT_GE(notify.countWithin("WATCHDOG=1", 6000), 2);
    EXPECT_NE(log().find("watchdog every 10000 ms"), std::string::npos);

    sim.signal(SIGTERM);
    EXPECT_TRUE(notify.waitFor("STOPPING=1", 60));
    EXPECT_EQ(sim.wait(120), 0);
    err = readFile(root + "/stderr.txt");
    EXPECT_NE(err.find("Close.."), std::string::npos);
    EXPECT_NE(err.find("Closed!"), std::string::npos);
    std::string l = log();
    EXPECT_NE(l.find("Exited by SIGTERM"), std::string::npos);
    EXPECT_NE(l.find("controller ends: stopped by SIGTERM (exit status 0)"), std::string::npos);
    EXPECT_NE(l.find("Corvane operations end"), std::string::npos);
    EXPECT_EQ(l.find("watchdog no longer fed"), std::string::npos);
}

// A hung front-panel thread or a hung supervisor ends the feeding.
TEST_F(ServiceRun, HungThreadStopsTheFeeding)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* logged;  // the supervisor's line, "" when the supervisor itself hangs
    } cases[] = {
        {"front-panel thread", {std::string("--panel-stall"), "40"}, "the front-panel thread has not run"},
        {"supervisor", {std::string("--shell-hang"), "my_temp:8"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = makeTempDir("tarvik-svc");
        NotifySocket sock(dir);
        ASSERT_GE(sock.fd, 0);
        SimProcess run;
        run.env = {{"NOTIFY_SOCKET", sock.path}, {"WATCHDOG_USEC", "10000000"}};
        std::vector<std::string> args{"--root", dir};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(run.start(args, dir + "/stderr.txt"));
        ASSERT_TRUE(sock.waitFor("WATCHDOG=1", 120));  // fed before the hang
        if (*c.logged) {
            EXPECT_TRUE(waitForFile(dir + "/log/syslog.txt", c.logged, 120, &sock));
        } else {
            // The supervisor probes the CPU temperature once a second; the 8th hangs.
            EXPECT_TRUE(waitForFile(dir + "/log/shell.txt", "my_temp (hangs)", 120, &sock));
        }
        // Fed every 2.5 s while healthy: nothing in six seconds is no feeding.
        EXPECT_EQ(sock.countWithin("WATCHDOG=1", 6000), 0);
        EXPECT_TRUE(run.alive());
        run.signal(SIGKILL);
        run.wait(30);
        removeTree(dir);
    }
}

// /opt/set without a partition of its own: written in place, no remount, the passphrase
// made at the first start is the one the second start reads. A refused remount (status
// 32) is logged with the status and nothing is called stored.
TEST_F(ServiceRun, SetStorageAcrossStarts)
{
    auto runOnce = [&](const std::vector<std::string>& extra, const std::string& errName) {
        SimProcess one;
        std::vector<std::string> args{"--root", root, "--seconds", "3"};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_TRUE(one.start(args, root + "/" + errName));
        EXPECT_EQ(one.wait(120), 0);
        return log();
    };
    std::string first = runOnce({"--set-plain-dir"}, "stderr1.txt");
    EXPECT_NE(first.find("/opt/set is a plain directory"), std::string::npos);
    EXPECT_NE(first.find("new remote passphrase stored"), std::string::npos);
    EXPECT_EQ(readFile(root + "/log/shell.txt").find("/opt/set"), std::string::npos);  // no remount of it
    std::string file = readFile(root + "/opt/set/setup.txt");
    ASSERT_EQ(file.rfind("Passphrase: A", 0), 0u);
    std::string pass = file.substr(0, file.find('\n'));

    std::string second = runOnce({"--set-plain-dir"}, "stderr2.txt");
    EXPECT_EQ(second.find("new remote passphrase"), std::string::npos);
    EXPECT_EQ(readFile(root + "/opt/set/setup.txt").substr(0, pass.size()), pass);

    // A fresh unit whose partition refuses the read-write remount.
    ::unlink((root + "/opt/set/setup.txt").c_str());
    std::string refused = runOnce({"--shell-fail", "defaults,rw /opt/set=32"}, "stderr3.txt");
    EXPECT_NE(refused.find("/opt/set is a partition of its own"), std::string::npos);
    EXPECT_NE(refused.find("can't mount rw /opt/set/ (mount status 32): nothing written"), std::string::npos);
    EXPECT_NE(refused.find("new remote passphrase not stored"), std::string::npos);
    EXPECT_EQ(refused.find("new remote passphrase stored"), std::string::npos);
    EXPECT_NE(::access((root + "/opt/set/setup.txt").c_str(), F_OK), 0);
}

// An outside program the image lacks is logged once with its name, however often it runs.
TEST_F(ServiceRun, MissingProgramLoggedOnce)
{
    SimProcess one;
    ASSERT_TRUE(one.start({"--root", root, "--seconds", "5", "--shell-missing", "my_temp"}, root + "/stderr.txt"));
    EXPECT_EQ(one.wait(120), 0);
    std::string l = log();
    std::string line = "outside program my_temp not found (status 127)";
    std::size_t at = l.find(line);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(l.find(line, at + 1), std::string::npos);
    std::string shell = readFile(root + "/log/shell.txt");
    EXPECT_NE(shell.find("my_temp"), shell.rfind("my_temp"));  // it ran more than once
}

}  // namespace
