// Band following through the data link in the real tarvik-sim: the bank file's "!Oxa"
// line makes start-up open the data link, and the transceiver's frequency, changed on
// the station model by the script, reaches the amplifier with the new band's settings.
#include "../support/SimRun.h"
#include "../support/WebClient.h"
#include "../support/World.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // inside <regex> with the sanitizers (library code)
#endif
#include <regex>
#include <sstream>
#include <thread>

namespace {

bool waitUntil(auto cond, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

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
              // The start-up band from the first report, however late it comes under load.
              "wait-frame \"FA00007050000;\" 10000\n"
              "wait-frame \"SA2;\" 10000\n"
              "freq 21200000\n"
              "expect-frame \"FA00021200000;\" 5000\n"
              "freq 7100000\n"
              "expect-frame \"FA00007100000;\" 5000\n"
              // The run ends once 40 m's antenna has gone out, however loaded the machine.
              "expect-frame \"SA2;\" 10000\n"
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

// A controller in the transceiver's work mode with the automatic tune on: the 20 m row
// (amplifier on, antenna 1) of an "Oxa" bank.
std::string oxaRoot(const char* tag)
{
    std::string root = makeTempDir(tag);
    makeDirs(root + "/opt/set");
    writeFile(root + "/opt/set/antenna.txt", "!Oxa\n20m 14000000 14350000 1 1 0 0 0.0\n");
    writeFile(root + "/opt/set/setup.txt", "AutoTuneMode: 1\nSWRescAutoTune: 150\n");
    return root;
}

int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (std::size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
}

// The first word of the coarse grid (network mode 2, C 0, L 0): the search has seen
// the transceiver transmit and the drive arrive.
constexpr const char* kFirstGridWord = "MT100040000;";

// The operator keys the transceiver into a mismatched load: the transmit indication
// of the data link reaches the search, which starts and steps through its grid.
TEST(DataLinkSim, KeyingStartsTheAutomaticTune)
{
    std::string root = oxaRoot("tarvik-oxa-tune");
    writeFile(root + "/script.txt",
              "wait-ready 30000\n"
              "wait 500\n"
              "tx on\n"
              "expect-frame \"" + std::string(kFirstGridWord) + "\" 20000\n"
              "tx off\n"
              "wait 1000\n"
              "end\n");
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--root", root, "--script", root + "/script.txt", "--seconds", "60", "--freq", "14200000",
                           "--load", "100,30"},
                          root + "/stderr.txt"));
    EXPECT_EQ(sim.wait(90), 0) << readFile(root + "/stderr.txt").substr(0, 3000);
    std::string err = readFile(root + "/stderr.txt");
    EXPECT_NE(err.find("TUNE COMPLETE"), std::string::npos);
    EXPECT_NE(readFile(root + "/log/datalink-trace.txt").find("tx=1"), std::string::npos) << "reported keyed";
    removeTree(root);
}

// Started by the tuner screen's TUNE key the search keys the transceiver with a tune
// carrier through the data link and, once the data link reports it transmitting,
// searches (no "Auto Tune OXA aborts"), then returns the transceiver to receive. The
// transmit-test key of the manual-tuning screen then keys it and, pressed again,
// returns it to receive.
TEST(DataLinkSim, TuneKeyAndTransmitTestReachTheTransceiver)
{
    std::string root = oxaRoot("tarvik-oxa-key");
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--root", root, "--http", "0", "--seconds", "120", "--freq", "14200000", "--load",
                           "100,30"},
                          root + "/stderr.txt"));
    std::regex re("front panel on http://127.0.0.1:([0-9]+)/");
    int port = 0;
    ASSERT_TRUE(waitUntil([&] {
        std::smatch m;
        std::string err = readFile(root + "/stderr.txt");
        if (!std::regex_search(err, m, re)) return false;
        port = std::stoi(m[1]);
        return true;
    }, 20000));
    ASSERT_TRUE(waitUntil([&] { return readFile(root + "/log/syslog.txt").find("Timer thread started") != std::string::npos; },
                          40000));
    auto screen = [&] {
        std::smatch m;
        std::string st = httpRequest(port, "GET", "/state").body;
        static const std::regex s("\"screen\":([0-9]+)");
        return std::regex_search(st, m, s) ? std::stoi(m[1]) : -1;
    };
    // A press is answered at once; the next one waits for its release.
    const std::string token = panelToken(port);
    auto press = [&](int k) {
        httpRequest(port, "POST", "/key?n=" + std::to_string(k) + "&ms=150&token=" + token);
        waitUntil([&] { return httpRequest(port, "GET", "/state").body.find("\"held\":[false,false,false,false,false,false]") != std::string::npos; }, 5000);
    };
    auto link = [&] { return readFile(root + "/log/datalink-trace.txt"); };
    auto amp = [&] { return readFile(root + "/log/amp-trace.txt"); };

    press(4);
    ASSERT_TRUE(waitUntil([&] { return screen() == 3; }, 5000)) << "tuner screen";
    press(3);  // TUNE, complete search
    EXPECT_TRUE(waitUntil([&] { return count(link(), "> TX2;") == 1; }, 10000)) << "the tune carrier";
    EXPECT_TRUE(waitUntil([&] { return amp().find(kFirstGridWord) != std::string::npos; }, 20000)) << "searching";
    EXPECT_TRUE(waitUntil([&] { return count(link(), "> RX;") == 1; }, 90000)) << "the search ended";
    std::string err = readFile(root + "/stderr.txt");
    EXPECT_EQ(err.find("err:14"), std::string::npos) << "Auto Tune OXA aborts";

    // Key 6 first resets what the search raised (the plant's reflected-power trip on
    // the worst grid settings), then opens manual tuning.
    for (int i = 0; i < 3 && screen() != 4; ++i) {
        press(6);
        waitUntil([&] { return screen() == 4; }, 2000);
    }
    ASSERT_EQ(screen(), 4) << "manual tuning";
    press(6);  // StartTX
    EXPECT_TRUE(waitUntil([&] { return count(link(), "> TX2;") == 2; }, 10000)) << "the transmit test keys";
    press(6);  // StopTX
    EXPECT_TRUE(waitUntil([&] { return count(link(), "> RX;") == 2; }, 10000)) << "and returns to receive";
    sim.signal(SIGTERM);
    sim.wait(30);
    removeTree(root);
}

// Keyed from power-up no band row can be applied (a band change waits for the end of
// transmission): the amplifier is put in standby, not left operating with whatever
// filter and antenna it had. When the transmission ends the 20 m row is applied and
// the amplifier operates again.
TEST(DataLinkSim, KeyedFromPowerUpStandbyUntilTheBandIsApplied)
{
    std::string root = oxaRoot("tarvik-oxa-standby");
    writeFile(root + "/opt/set/setup.txt", "AutoTuneMode: 0\n");
    writeFile(root + "/script.txt",
              "wait-ready 30000\n"
              "wait 2000\n"
              "tx off\n"
              "expect-frame \"FA00014200000;\" 5000\n"
              "expect-frame \"AB0;\" 5000\n"
              "wait 500\n"
              "end\n");
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--root", root, "--script", root + "/script.txt", "--seconds", "60", "--freq", "14200000",
                           "--tx"},
                          root + "/stderr.txt"));
    EXPECT_EQ(sim.wait(90), 0) << readFile(root + "/stderr.txt").substr(0, 3000);
    std::vector<std::string> frames = controllerFrames(readFile(root + "/log/amp-trace.txt"));
    auto at = [&](const std::string& f) { return std::find(frames.begin(), frames.end(), f) - frames.begin(); };
    EXPECT_LT(at("AB1;"), at("FA00014200000;")) << "standby first, the band after the transmission";
    EXPECT_LT(at("FA00014200000;"), at("AB0;")) << "the row operates the amplifier";
    EXPECT_NE(readFile(root + "/log/syslog.txt").find("amplifier in standby until the band is applied"), std::string::npos);
    removeTree(root);
}

}  // namespace
