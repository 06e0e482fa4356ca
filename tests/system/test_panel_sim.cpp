// The front panel end to end: tarvik-sim runs a script that presses keys during and
// after the countdown; the panel trace and the log show what the controller did.
#include "../support/SimRun.h"
#include "../support/World.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

struct TraceLine {
    long long us;
    std::string text;
};

std::vector<TraceLine> readTrace(const std::string& path)
{
    std::vector<TraceLine> out;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        std::size_t sp = line.find(' ');
        if (sp == std::string::npos) continue;
        out.push_back({std::atoll(line.substr(0, sp).c_str()), line.substr(sp + 1)});
    }
    return out;
}

// 0xC5 twice before the first amplifier frame, 0xB5 twice during the countdown, no
// protocol violations; the start-up combination and the presses reach the log.
TEST(PanelSim, KeysDuringAndAfterCountdown)
{
    std::string root = makeTempDir("tarvik-panel");
    writeFile(root + "/script.txt",
              "# keys 4, 5, 6 during the countdown (it starts about 1 s after the first\n"
              "# amplifier frame and runs 11 s), held until the controller has taken them\n"
              "wait-frame \"4dST;\" 60000\n"
              "wait 2500\n"
              "down 4\ndown 5\ndown 6\n"
              "expect-log \"debug mode on\" 20000\n"
              "up 4\nup 5\nup 6\n"
              "wait-ready 60000\n"
              "# then a short and a long press\n"
              "press 3 100\n"
              "expect-log \"key 3 short\" 20000\n"
              "press 6 900\n"
              "expect-log \"key 6 long 0x20\" 20000\n"
              "end\n");
    SimProcess sim;
    sim.fastStart = false;  // the real countdown: keys are pressed during it
    ASSERT_TRUE(sim.start({"--root", root, "--script", root + "/script.txt", "--seconds", "150"}, root + "/stderr.txt"));
    EXPECT_EQ(sim.wait(200), 0) << readFile(root + "/stderr.txt");
    std::vector<TraceLine> panel = readTrace(root + "/log/panel-trace.txt");
    std::vector<TraceLine> amp = readTrace(root + "/log/amp-trace.txt");
    ASSERT_FALSE(amp.empty());
    long long firstFrame = amp.front().us;
    int c5Before = 0, b5 = 0;
    long long firstB5 = 0, lastB5 = 0, key3Down = 0;
    for (const TraceLine& l : panel) {
        EXPECT_NE(l.text[0], '!') << l.text;
        if (l.text == "> C5" && l.us < firstFrame) ++c5Before;
        if (l.text == "> B5") {
            if (!b5) firstB5 = l.us;
            lastB5 = l.us;
            ++b5;
        }
        if (l.text == "key 3 down" && !key3Down) key3Down = l.us;
    }
    EXPECT_EQ(c5Before, 2);
    EXPECT_EQ(b5, 2);
    // The countdown starts about 1 s after the first amplifier frame and 0xB5 goes when
    // it shows 5, 5 s later (the countdown sleeps: a loaded machine only delays it); both
    // go before the countdown is over, which the script waited for before key 3.
    EXPECT_GT(firstB5, firstFrame + 3000000);
    ASSERT_GT(key3Down, 0);
    EXPECT_LT(lastB5, key3Down);
    std::string err = readFile(root + "/stderr.txt");
    EXPECT_EQ(err.find("SCRIPT FAIL"), std::string::npos);
    removeTree(root);
}

// A refused script never starts the controller (exit 2, line named); a failed
// expectation ends the run with exit 3.
TEST(PanelSim, ScriptRefusedOrFailed)
{
    std::string root = makeTempDir("tarvik-script");
    writeFile(root + "/bad.txt", "wait 10\npress 7\n");
    SimProcess bad;
    ASSERT_TRUE(bad.start({"--root", root + "/r1", "--script", root + "/bad.txt"}, root + "/bad-err.txt"));
    EXPECT_EQ(bad.wait(20), 2);
    EXPECT_NE(readFile(root + "/bad-err.txt").find("line 2: press: key is 1..6"), std::string::npos);
    EXPECT_NE(::access((root + "/r1/log/syslog.txt").c_str(), F_OK), 0);

    writeFile(root + "/fail.txt", "expect-log \"no such line\" 300\n");
    SimProcess fail;
    ASSERT_TRUE(fail.start({"--root", root + "/r2", "--script", root + "/fail.txt", "--seconds", "30"},
                           root + "/fail-err.txt"));
    EXPECT_EQ(fail.wait(40), 3);
    EXPECT_NE(readFile(root + "/fail-err.txt").find("SCRIPT FAIL line 1: no log line"), std::string::npos);
    removeTree(root);
}

}  // namespace
