// The controller's start-up and shutdown in a fresh sandbox, run as tarvik-sim.
#include "../support/SimRun.h"
#include "../support/World.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// A fresh sandbox: setup.txt is created (0600), the version lines are written,
// SIGPIPE, SIGHUP and SIGUSR1 do not end the process, and it ends with status 0.
TEST(StartupSim, FreshSandboxRunsAndEndsCleanly)
{
    std::string root = makeTempDir("tarvik-sys");
    SimProcess sim;
    sim.fastStart = false;  // the countdown's lines are checked
    ASSERT_TRUE(sim.start({"--root", root, "--seconds", "15"}, root + "/stderr.txt"));
    ::sleep(3);
    for (int sig : {SIGPIPE, SIGHUP, SIGUSR1}) sim.signal(sig);
    ::sleep(1);
    EXPECT_TRUE(sim.alive());
    EXPECT_EQ(sim.wait(90), 0);

    struct stat st;
    ASSERT_EQ(::stat((root + "/opt/set/setup.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A per-unit passphrase was made for the empty setting ("A" and six letters or digits).
    std::string file = readFile(root + "/opt/set/setup.txt");
    std::size_t at = file.find("Passphrase: A");
    ASSERT_EQ(at, 0u);
    EXPECT_EQ(file.find('\n'), std::string("Passphrase: A123456").size());
    std::string err = readFile(root + "/stderr.txt");
    EXPECT_NE(err.find("START Main ------"), std::string::npos);
    EXPECT_NE(err.find("Tarvik version 01.025\n"), std::string::npos);
    EXPECT_NE(err.find("Time Loading ...10.."), std::string::npos);
    EXPECT_NE(err.find("Closed!\n"), std::string::npos);
    std::string log = readFile(root + "/log/syslog.txt");
    EXPECT_NE(log.find("Tarvik version 01.025"), std::string::npos);
    EXPECT_NE(log.find("can't open /opt/set/setup.txt"), std::string::npos);
    EXPECT_NE(log.find("Corvane operations end"), std::string::npos);
    std::string shell = readFile(root + "/log/shell.txt");
    EXPECT_NE(shell.find("mount -o remount defaults,rw /opt/set"), std::string::npos);
    removeTree(root);
}

// Settings written by an earlier run are kept; with no remote flag on, setup.txt is not
// rewritten; SIGTERM during start-up closes as the exit key does (status 0).
TEST(StartupSim, KeepsSettingsOfAnEarlierRun)
{
    std::string root = makeTempDir("tarvik-sys");
    ASSERT_TRUE(makeDirs(root + "/opt/set"));
    std::string settings = "Passphrase: Atest12\nPSpar1: 9\nEnableGPIO: 0\nWebSocket: 0\nEnableLinear: 0\n";
    writeFile(root + "/opt/set/setup.txt", settings);
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--root", root, "--seconds", "14"}, root + "/stderr.txt"));
    EXPECT_EQ(sim.wait(90), 0);
    EXPECT_EQ(readFile(root + "/opt/set/setup.txt"), settings);
    std::string log = readFile(root + "/log/syslog.txt");
    EXPECT_NE(log.find("PSpar1: -9-"), std::string::npos);

    SimProcess again;
    ASSERT_TRUE(again.start({"--root", root}, root + "/stderr2.txt"));
    ::sleep(2);
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(120), 0);
    EXPECT_NE(readFile(root + "/stderr2.txt").find("Closed!"), std::string::npos);
    EXPECT_EQ(readFile(root + "/opt/set/setup.txt"), settings);
    removeTree(root);
}

// Start-up removes the temporary files an interrupted write left in /opt/set, and
// takes the transceiver interface from the bank's file (here the FT-817).
TEST(StartupSim, CleansStaleTemporariesAndAppliesTheBankInterface)
{
    std::string root = makeTempDir("tarvik-sys");
    ASSERT_TRUE(makeDirs(root + "/opt/set"));
    writeFile(root + "/opt/set/setup.txt", "Passphrase: Atest12\nWebSocket: 0\n");
    writeFile(root + "/opt/set/setup.txt.tmp.Q1w2E3", "Passphrase: \n");
    writeFile(root + "/opt/set/antenna.txt", "!817\n20m 14000000 14350000 1 2 0 3 1.5\n");
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--root", root}, root + "/stderr.txt"));
    std::string err;
    for (int i = 0; i < 200 && err.find("ModeWorkIdx") == std::string::npos; ++i) {
        ::usleep(100000);
        err = readFile(root + "/stderr.txt");
    }
    sim.signal(SIGTERM);
    sim.wait(30);
    EXPECT_NE(err.find("ModeWorkIdx 2 \n"), std::string::npos);
    struct stat st;
    EXPECT_NE(::stat((root + "/opt/set/setup.txt.tmp.Q1w2E3").c_str(), &st), 0);
    EXPECT_EQ(readFile(root + "/opt/set/setup.txt"), "Passphrase: Atest12\nWebSocket: 0\n");
    EXPECT_NE(readFile(root + "/log/syslog.txt").find("removed /opt/set/setup.txt.tmp.Q1w2E3"), std::string::npos);
    removeTree(root);
}

// A remote flag on at start with no transceiver to be found: remote operation is
// stopped and setup.txt saved once, with all four remote flags off.
TEST(StartupSim, RemoteFlagWithoutTransceiverIsSwitchedOff)
{
    std::string root = makeTempDir("tarvik-sys");
    ASSERT_TRUE(makeDirs(root + "/opt/set"));
    writeFile(root + "/opt/set/setup.txt", "Passphrase: Atest12\nEnableCAT: 1\nEnableFFT: 1\nWebSocket: 0\n");
    // The offsets file exists, so start-up writes setup.txt, and info.txt once the
    // amplifier's EEPROM has been read.
    writeFile(root + "/opt/set/config_offset.txt", "KostPWRIN: 150\nKostFORW: 140\nKostREFL: 100\n");
    SimProcess sim;
    // The USB bus lists the codec only: no transceiver to be found.
    ASSERT_TRUE(makeDirs(root + "/sim/answers"));
    writeFile(root + "/sim/answers/lsusb", "Bus 001 Device 003: ID 0d8c:01af C-Media Electronics, Inc. USB Audio\n");
    ASSERT_TRUE(sim.start({"--root", root, "--seconds", "17"}, root + "/stderr.txt"));
    EXPECT_EQ(sim.wait(90), 0);
    std::string file = readFile(root + "/opt/set/setup.txt");
    for (const char* l : {"EnableCAT: 0\n", "EnableRead: 0\n", "EnableWrite: 0\n", "EnableFFT: 0\n"})
        EXPECT_NE(file.find(l), std::string::npos) << l;
    std::string shell = readFile(root + "/log/shell.txt");
    std::size_t saves = 0;
    for (std::size_t p = 0; (p = shell.find("defaults,rw /opt/set", p)) != std::string::npos; ++p) ++saves;
    EXPECT_EQ(saves, 2u);
    EXPECT_FALSE(readFile(root + "/opt/set/info.txt").empty());
    EXPECT_NE(readFile(root + "/stderr.txt").find("REMOTE STOP"), std::string::npos);
    removeTree(root);
}

}  // namespace
