// The service keyboard end to end: tarvik-sim's simulated keyboard FIFO, keys pressed
// by a script; F12 ends the program cleanly with the settings intact.
#include "../support/SimRun.h"
#include "../support/World.h"

#include <gtest/gtest.h>

TEST(KeybSim, ScriptKeysSaveShootAndExit)
{
    std::string root = makeTempDir("tarvik-keyb");
    writeFile(root + "/script.txt",
              "wait-ready 30000\n"
              "key F11\n"
              "expect-log \"Save setup\" 20000\n"
              "key SYSRQ\n"
              "expect-log \"launched screenshot\" 20000\n"
              "key F12\n"
              "expect-log \"Exited by KEY_F12\" 20000\n");
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--root", root, "--script", root + "/script.txt", "--seconds", "60"}, root + "/stderr.txt"));
    int status = sim.wait(70);
    EXPECT_EQ(status, 0) << readFile(root + "/stderr.txt");
    std::string setup = readFile(root + "/opt/set/setup.txt");
    EXPECT_NE(setup.find("EnableKeyb: 1"), std::string::npos);
    std::string png = readFile(root + "/tmp/screen.png");
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    std::string shell = readFile(root + "/log/shell.txt");
    EXPECT_NE(shell.find("/bin/stty sane\n/usr/bin/tput clear\n"), std::string::npos);
    // Ended by the key long before the 60 s limit: the closing message and the joins ran.
    EXPECT_NE(readFile(root + "/log/syslog.txt").find("Corvane joined Key end"), std::string::npos);
    removeTree(root);
}
