// Band following through the data link in the real tarvik-sim: the bank file's "!Oxa"
// line makes start-up open the data link, and the transceiver's frequency, changed on
// the station model by the script, reaches the amplifier with the new band's settings.
#include "../support/SimRun.h"
#include "../support/World.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// The controller's frames of the amplifier trace (CRC digits cut), without the polls.
std::vector<std::string> controllerFrames(const std::string& trace)
{
    std::vector<std::string> out;
    std::istringstream in(trace);
    for (std::string l; std::getline(in, l);) {
        std::size_t p = l.find(" > ");
        if (p == std::string::npos || l.size() < p + 5) continue;
        std::string frame = l.substr(p + 5);
        if (frame == "ST;" || frame == "FM;") continue;
        out.push_back(frame);
    }
    return out;
}

// The frame that follows the first frame equal to `after`, or "" (none).
std::string frameAfter(const std::vector<std::string>& frames, const std::string& after, const std::string& prefix)
{
    bool seen = false;
    for (const std::string& f : frames) {
        if (f == after) seen = true;
        else if (seen && f.rfind(prefix, 0) == 0) return f;
    }
    return "";
}

// Receiving on 7.05 MHz (40 m, antenna 2), the transceiver moves to 21.2 MHz (15 m,
// antenna 3) and back to 7.1 MHz: each move sends the frequency and the band's
// antenna, and the data link's trace shows that the reports came that way.
TEST(DataLinkSim, BandFollowsTheTransceiver)
{
    std::string root = makeTempDir("tarvik-datalink");
    makeDirs(root + "/opt/set");
    writeFile(root + "/opt/set/antenna.txt",
              "!Oxa\n40m 7000000 7300000 1 2 0 1 0.0\n15m 21000000 21450000 1 3 0 0 0.0\n");
    writeFile(root + "/script.txt",
              "wait-ready 20000\n"
              "wait 500\n"
              "freq 21200000\n"
              "expect-frame \"FA00021200000;\" 5000\n"
              "freq 7100000\n"
              "expect-frame \"FA00007100000;\" 5000\n"
              "wait 1000\n"
              "end\n");
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--root", root, "--script", root + "/script.txt", "--seconds", "40", "--freq", "7050000"},
                          root + "/stderr.txt"));
    EXPECT_EQ(sim.wait(60), 0) << readFile(root + "/stderr.txt").substr(0, 2000);

    std::vector<std::string> frames = controllerFrames(readFile(root + "/log/amp-trace.txt"));
    EXPECT_EQ(frameAfter(frames, "FA00007050000;", "SA"), "SA2;") << "start-up band from the first report";
    EXPECT_EQ(frameAfter(frames, "FA00021200000;", "SA"), "SA3;") << "15 m's antenna";
    EXPECT_EQ(frameAfter(frames, "FA00007100000;", "SA"), "SA2;") << "back on 40 m";
    std::string link = readFile(root + "/log/datalink-trace.txt");
    EXPECT_NE(link.find("freq=21200000"), std::string::npos) << "reported by the data link";
    EXPECT_NE(readFile(root + "/log/syslog.txt").find("Init Serial Port"), std::string::npos);
    removeTree(root);
}

}  // namespace
