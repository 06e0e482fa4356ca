// Hamlib's own rigctl (Debian's hamlib, the Kenwood TS-2000 backend) on the operator's
// machine reads and sets the remote transceiver's frequency through tarvik-remote's
// --cat-pty bridge, over the controller's CAT relay to the simulated transceiver.
#include "../support/Launch.h"
#include "../support/Ports.h"
#include "../support/SimRun.h"
#include "../support/World.h"

#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

pid_t spawnTo(const std::vector<std::string>& args, const std::string& out)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        execProgram(args);
        ::_exit(127);
    }
    return pid;
}

int waitEnd(pid_t pid, int timeoutS)
{
    auto end = Clock::now() + std::chrono::seconds(timeoutS);
    while (Clock::now() < end) {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

bool waitText(const std::string& path, const std::string& text, int timeoutS)
{
    auto end = Clock::now() + std::chrono::seconds(timeoutS);
    while (Clock::now() < end) {
        if (readFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Runs rigctl with the commands on the bridge's link; its output, "failed" when it failed.
std::string rigctl(const std::string& link, const std::vector<std::string>& cmds, const std::string& out)
{
    std::vector<std::string> args = {"/usr/bin/rigctl", "-m", "2014", "-r", link};
    args.insert(args.end(), cmds.begin(), cmds.end());
    int rc = waitEnd(spawnTo(args, out), 60);
    return rc == 0 ? readFile(out) : std::string("failed");
}

}  // namespace

TEST(HamlibBridge, RigctlReadsAndSetsTheRemoteTransceiverFrequency)
{
    if (::access("/usr/bin/rigctl", X_OK) != 0) GTEST_SKIP() << "Hamlib's rigctl is not installed (scripts/setup.sh)";
    std::string dir = makeTempDir("tarvik-hamlib");
    ASSERT_FALSE(dir.empty());
    int port = freePort(7);
    ASSERT_GT(port, 0);
    makeDirs(dir + "/opt/set");
    writeFile(dir + "/opt/set/setup.txt",
              "Passphrase: Ham4567\nTcpPort: " + std::to_string(port) + "\nWebSocket: 1\nEnableCAT: 1\n");
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--root", dir, "--freq", "14200000", "--seconds", "200"}, dir + "/sim.err"));
    // The relay runs once the controller has found the transceiver's CAT port.
    ASSERT_TRUE(waitText(dir + "/log/syslog.txt", "OK works->catFD=", 120)) << readFile(dir + "/sim.err");

    const std::string link = dir + "/rig";
    pid_t bridge = spawnTo({std::string(TARVIK_BINARY_DIR) + "/tarvik-remote", "--host", "127.0.0.1", "--port",
                            std::to_string(port), "--passphrase", "Ham4567", "--cat-pty", link, "--seconds", "150",
                            "--connect-timeout", "60"},
                           dir + "/bridge.out");
    ASSERT_TRUE(waitText(dir + "/bridge.out", "cat-pty " + link, 90)) << readFile(dir + "/bridge.out");

    std::string got = rigctl(link, {"f"}, dir + "/rig1.out");
    EXPECT_EQ(got, "14200000\n") << readFile(dir + "/rig1.out");

    got = rigctl(link, {"F", "7050000"}, dir + "/rig2.out");
    EXPECT_EQ(got, "") << readFile(dir + "/rig2.out");
    // The simulated transceiver was set: it says so on its CAT trace, and the next
    // rigctl (a fresh start, nothing cached) reads it back.
    EXPECT_TRUE(waitText(dir + "/log/cat-trace.txt", "> FA00007050000;", 30)) << readFile(dir + "/log/cat-trace.txt");
    got = rigctl(link, {"f"}, dir + "/rig3.out");
    EXPECT_EQ(got, "7050000\n") << readFile(dir + "/rig3.out");

    ::kill(bridge, SIGTERM);
    waitEnd(bridge, 30);
    sim.signal(SIGINT);
    EXPECT_EQ(sim.wait(60), 0);
    removeTree(dir);
}
