// The soft keys end to end: a script presses the front-panel keys of the running
// controller; the screens it shows, the frames it sends to the amplifier and the
// settings files it writes in the sandbox are checked.
#include "../support/SimRun.h"
#include "../support/World.h"

#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>

namespace {

// The amplifier frames the controller sent, in order, without the two-character
// prefix of the trace ("<us> > 5bAT01;" gives "AT01;").
std::vector<std::string> framesSent(const std::string& tracePath)
{
    std::vector<std::string> out;
    std::istringstream in(readFile(tracePath));
    std::string line;
    while (std::getline(in, line)) {
        std::size_t at = line.find(" > ");
        if (at == std::string::npos || line.size() < at + 5) continue;
        out.push_back(line.substr(at + 5));
    }
    return out;
}

// Runs the script in a fresh sandbox seeded with the given settings files; returns the
// sandbox (the caller removes it) and fails the test on a script failure.
std::string runScript(const std::string& tag, const std::vector<std::pair<std::string, std::string>>& seed,
                      const std::string& script)
{
    std::string root = makeTempDir(tag.c_str());
    ::mkdir((root + "/opt").c_str(), 0755);
    ::mkdir((root + "/opt/set").c_str(), 0755);
    for (const auto& [name, text] : seed) writeFile(root + "/opt/set/" + name, text);
    writeFile(root + "/script.txt", script);
    SimProcess sim;
    EXPECT_TRUE(sim.start({"--root", root, "--script", root + "/script.txt", "--seconds", "40"}, root + "/stderr.txt"));
    int rc = sim.wait(60);
    std::string err = readFile(root + "/stderr.txt");
    std::size_t fail = err.find("SCRIPT FAIL");
    EXPECT_EQ(rc, 0) << (fail == std::string::npos ? err.substr(err.size() > 3000 ? err.size() - 3000 : 0)
                                                    : err.substr(fail, err.find('\n', fail) - fail));
    return root;
}

// The main screen's keys: the tuner screen is entered and left; the attenuator key
// steps 2, 3 and 5 dB, then bypasses the amplifier, then returns to 0 dB with the
// amplifier back in line; the antenna key selects antenna 2 and writes it into the band
// row of the current frequency. The band table is seeded for the amplifier's own
// frequency reading (no data link) so the 14.2 MHz of the simulated station has a row.
TEST(KeysSim, MainScreenKeysSendFramesAndWriteTheBandRow)
{
    std::string root = runScript("tarvik-keys-main", {{"antenna.txt", "!Gen\n20m 14000000 14350000 1 1 1 0 0.0\n"}},
                                 "wait-ready 30000\n"
                                 "expect-screen 0\n"
                                 "press 4\n"
                                 "expect-screen 3 1000\n"
                                 "press 1\n"
                                 "expect-screen 0 1000\n"
                                 "press 2\n"
                                 "expect-frame \"AT01;\" 2000\n"
                                 "press 2\n"
                                 "expect-frame \"AT10;\" 2000\n"
                                 "press 2\n"
                                 "expect-frame \"AT11;\" 2000\n"
                                 "press 2\n"
                                 "expect-frame \"AB1;\" 2000\n"
                                 "press 2\n"
                                 "expect-frame \"AT00;\" 2000\n"
                                 "press 3\n"
                                 "expect-frame \"SA2;\" 2000\n"
                                 "expect-screen 0\n"
                                 "wait 300\n"
                                 "end\n");
    // The whole cycle in order, each step once, nothing else to the attenuator, the
    // bypass or the antenna in between.
    std::vector<std::string> sent = framesSent(root + "/log/amp-trace.txt");
    std::vector<std::string> cycle;
    bool from = false;
    for (const std::string& f : sent) {
        if (f == "AT01;") from = true;
        if (from && (f.rfind("AT", 0) == 0 || f.rfind("AB", 0) == 0 || f.rfind("SA", 0) == 0)) cycle.push_back(f);
    }
    EXPECT_EQ(cycle, (std::vector<std::string>{"AT01;", "AT10;", "AT11;", "AB1;", "AT00;", "AB0;", "SA2;"}));
    // The 20 m row: amplifier in line, antenna 2, tuner bypassed, 0 dB.
    std::string table = readFile(root + "/opt/set/antenna.txt");
    EXPECT_NE(table.find("20m 14000000 14350000 1 2 1 0 "), std::string::npos) << table;
    removeTree(root);
}

// Save tune: from the tuner screen into manual tuning, a long key 1 sets the L/C mode
// and key 3 adds one inductance step (each a tuner word to the amplifier); key 1 opens
// the save screen, key 6 stores the tune for antenna 1 of bank 0 and returns to the
// tuner screen, key 1 to the main screen.
TEST(KeysSim, ManualTuneSavedToTheAntennaFile)
{
    std::string root = runScript("tarvik-keys-tune",
                                 {{"antenna.txt", "!Gen\n20m 14000000 14350000 1 1 1 0 0.0\n"},
                                  {"setup.txt", "AutoTuneMode: 1\n"}},
                                 "wait-ready 30000\n"
                                 "press 4\n"
                                 "expect-screen 3 1000\n"
                                 "press 6\n"
                                 "expect-screen 4 1000\n"
                                 "# held past the long-press time; the word goes while the key is down\n"
                                 "down 1\n"
                                 "expect-frame \"MT1\" 2000\n"
                                 "up 1\n"
                                 "press 3\n"
                                 "expect-frame \"MT1\" 2000\n"
                                 "press 1\n"
                                 "expect-screen 8 1000\n"
                                 "press 6\n"
                                 "expect-screen 3 1000\n"
                                 "press 1\n"
                                 "expect-screen 0 1000\n"
                                 // the tune file is written by the key thread, however loaded the machine
                                 "wait-file opt/set/atu_ant1.txt 20000\n"
                                 "wait 300\n"
                                 "end\n");
    // index, frequency, stored, mode 1, L 1, C 0
    std::string atu = readFile(root + "/opt/set/atu_ant1.txt");
    EXPECT_NE(atu.find(" 14200000 1 1 1 0\n"), std::string::npos) << atu;
    EXPECT_NE(::access((root + "/opt/set/atu_ant2.txt").c_str(), F_OK), 0);
    removeTree(root);
}

}  // namespace

namespace {

// The parameter menu end to end: SET opens the menu, ENTER the first entry (the number
// of banks), + raises it, ENTER saves it and BACK leaves; the value is in setup.txt and
// a second run of the controller reads it back.
TEST(KeysSim, MenuChangeIsSavedAndReadAfterARestart)
{
    std::string root = runScript("tarvik-keys-menu", {},
                                 "wait-ready 30000\n"
                                 "press 5\n"
                                 "expect-screen 1 1000\n"
                                 "press 6\n"
                                 "expect-screen 2 1000\n"
                                 "press 5\n"
                                 "press 6\n"
                                 "expect-screen 1 1000\n"
                                 "press 1\n"
                                 "expect-screen 0 1000\n"
                                 "end\n");
    std::string setup = readFile(root + "/opt/set/setup.txt");
    EXPECT_NE(setup.find("MAXbank: 4\n"), std::string::npos) << setup;

    SimProcess again;
    ASSERT_TRUE(again.start({"--root", root, "--seconds", "3"}, root + "/stderr2.txt"));
    EXPECT_EQ(again.wait(60), 0);
    EXPECT_NE(readFile(root + "/log/syslog.txt").find("MAXbank: -4-"), std::string::npos);
    EXPECT_NE(readFile(root + "/opt/set/setup.txt").find("MAXbank: 4\n"), std::string::npos);
    removeTree(root);
}

}  // namespace

namespace {

#ifdef TARVIK_SIM_PEER
// The transceiver switched on after the amplifier (work mode 1, the default interface):
// the data link finds no port at start-up and its thread ends; opening the status page
// (key 6 held) starts it again, and it opens the port that has appeared since.
TEST(KeysSim, StatusPageStartsTheDataLinkOfATransceiverSwitchedOnLater)
{
    std::string root = makeTempDir("tarvik-keys-status");
    ::mkdir((root + "/opt").c_str(), 0755);
    ::mkdir((root + "/opt/set").c_str(), 0755);
    std::string later = root + "/datalink-later";  // nothing there when the controller starts
    writeFile(root + "/script.txt",
              "wait-ready 30000\n"
              "expect-log \"Unable to open device /dev/ZANTSER\" 20000\n"
              "# the test switches the transceiver on now\n"
              "wait-file datalink-later 20000\n"
              "press 6 1000\n"
              "expect-screen 13 2000\n"
              "expect-log \"OK works->serFD\" 5000\n"
              "end\n");
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--root", root, "--script", root + "/script.txt", "--seconds", "60", "--peer",
                           "datalink=" + later},
                          root + "/stderr.txt"));
    bool missed = false;
    for (int i = 0; i < 600 && !missed; ++i) {
        missed = readFile(root + "/log/syslog.txt").find("Unable to open device /dev/ZANTSER") != std::string::npos;
        if (!missed) ::usleep(100000);
    }
    ASSERT_TRUE(missed) << readFile(root + "/stderr.txt");
    SimProcess peer;
    peer.program = TARVIK_SIM_PEER;
    ASSERT_TRUE(peer.start({"datalink", "--link", later}, root + "/peer-stderr.txt"));
    int rc = sim.wait(90);
    std::string err = readFile(root + "/stderr.txt");
    std::size_t fail = err.find("SCRIPT FAIL");
    EXPECT_EQ(rc, 0) << (fail == std::string::npos ? err.substr(err.size() > 3000 ? err.size() - 3000 : 0)
                                                    : err.substr(fail, err.find('\n', fail) - fail));
    peer.signal(SIGTERM);
    peer.wait(10);
    removeTree(root);
}
#endif

}  // namespace

namespace {

// Remote operation switched off from the menu ("Use Mode" to Local) ends the controller
// with the restart status, saying why; the saved settings make the next start, which
// the service manager makes on that status, come up in local mode and stay up.
TEST(KeysSim, LocalFromTheMenuEndsForARestartInLocalMode)
{
    std::string root = makeTempDir("tarvik-keys-local");
    ::mkdir((root + "/opt").c_str(), 0755);
    ::mkdir((root + "/opt/set").c_str(), 0755);
    writeFile(root + "/opt/set/setup.txt", "EnableWrite: 1\nEnableRead: 1\nEnableCAT: 1\n");
    writeFile(root + "/script.txt",
              "wait-ready 30000\n"
              "# remote operation came up at start-up: the playback thread has its device\n"
              "expect-log \"output audio interface\" 20000\n"
              "press 5\n"
              "expect-screen 1 1000\n"
              "press 4\n"
              "wait 300\n"
              "press 4\n"
              "wait 300\n"
              "press 6\n"
              "expect-screen 2 1000\n"
              "press 5\n"
              "wait 300\n"
              "press 6\n");
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--root", root, "--script", root + "/script.txt", "--seconds", "60"}, root + "/stderr.txt"));
    int rc = sim.wait(90);
    std::string err = readFile(root + "/stderr.txt");
    EXPECT_EQ(rc, 75) << err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
    EXPECT_NE(err.find("tarvik-sim: the controller ended with status 75 (remote operation switched off"),
              std::string::npos)
        << err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
    std::string log = readFile(root + "/log/syslog.txt");
    EXPECT_NE(log.find("controller ends: remote operation switched off"), std::string::npos);
    std::string setup = readFile(root + "/opt/set/setup.txt");
    for (const char* line : {"EnableWrite: 0\n", "EnableRead: 0\n", "EnableCAT: 0\n", "EnableFFT: 0\n"})
        EXPECT_NE(setup.find(line), std::string::npos) << line << setup;

    // The next start: local, and it runs until it is stopped.
    SimProcess again;
    ASSERT_TRUE(again.start({"--root", root, "--seconds", "20"}, root + "/stderr2.txt"));
    EXPECT_EQ(again.wait(60), 0) << readFile(root + "/stderr2.txt");
    std::string log2 = readFile(root + "/log/syslog.txt");  // each run writes its own
    EXPECT_EQ(log2.find("output audio interface"), std::string::npos) << "no remote threads in local mode";
    EXPECT_NE(log2.find("controller ends: stop requested (exit status 0)"), std::string::npos);
    removeTree(root);
}

}  // namespace
