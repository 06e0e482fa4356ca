// Operator stories end to end: the real tarvik-sim in each work mode, driven only from
// the outside world (the simulated station's frequency, keying and load; the front-panel
// keys; a remote client), checked on the amplifier's wire, the files under /opt/set,
// the data link's requests and the screen. Whatever joins two parts of the controller
// (the transmit state, the request flags, the frequency) comes from the running program.
#include "../support/Children.h"
#include "../support/Launch.h"
#include "../support/ScreenText.h"
#include "../support/SimRun.h"
#include "../support/Ports.h"
#include "../support/World.h"
#include "display/Fb.h"
#include "display/Png.h"
#include "display/TTF.h"
#include "sim/SimGpio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cmath>
#include <complex>
#include <ctime>
#include <netinet/in.h>
#include <png.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

namespace {

// One frame of the amplifier trace: its monotonic time and its text without the CRC.
struct Frame {
    int64_t us = 0;
    bool fromController = false;
    std::string text;
};

std::vector<Frame> traceFrames(const std::string& root)
{
    std::vector<Frame> out;
    std::istringstream in(readFile(root + "/log/amp-trace.txt"));
    for (std::string l; std::getline(in, l);) {
        std::size_t sp = l.find(' ');
        if (sp == std::string::npos || l.size() < sp + 5) continue;
        Frame f;
        f.us = std::atoll(l.c_str());
        f.fromController = l[sp + 1] == '>';
        f.text = l.substr(sp + 5);
        out.push_back(f);
    }
    return out;
}

// The controller's frames from index `from` on, without the status and frequency polls.
std::vector<std::string> commandsFrom(const std::vector<Frame>& frames, std::size_t from = 0)
{
    std::vector<std::string> out;
    for (std::size_t i = from; i < frames.size(); ++i)
        if (frames[i].fromController && frames[i].text != "ST;" && frames[i].text != "FM;")
            out.push_back(frames[i].text);
    return out;
}

std::string joined(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& x : v) s += x + " ";
    return s;
}

// Index of the first controller frame equal to text at or after `from`; npos when none.
std::size_t findFrame(const std::vector<Frame>& frames, const std::string& text, std::size_t from = 0)
{
    for (std::size_t i = from; i < frames.size(); ++i)
        if (frames[i].fromController && frames[i].text == text) return i;
    return std::string::npos;
}

// True when `want` occurs in `got` in this order (other frames may come between).
bool inOrder(const std::vector<std::string>& got, const std::vector<std::string>& want)
{
    std::size_t k = 0;
    for (const std::string& g : got)
        if (k < want.size() && g == want[k]) ++k;
    return k == want.size();
}

// The data link's requests as the simulated transceiver received them: time and text.
std::vector<std::pair<int64_t, std::string>> dataLinkRequests(const std::string& root)
{
    std::vector<std::pair<int64_t, std::string>> out;
    std::istringstream in(readFile(root + "/log/datalink-trace.txt"));
    for (std::string l; std::getline(in, l);) {
        std::size_t p = l.find(" > ");
        if (p != std::string::npos) out.emplace_back(std::atoll(l.c_str()), l.substr(p + 3));
    }
    return out;
}

int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// A run of tarvik-sim in its own sandbox with a script; the tables and settings seeded.
struct Story {
    std::string root;
    int rc = -1;
    SimProcess sim;

    Story(const char* tag, const std::vector<std::pair<std::string, std::string>>& seed)
    {
        root = makeTempDir(tag);
        makeDirs(root + "/opt/set");
        for (const auto& [name, text] : seed) writeFile(root + "/opt/set/" + name, text);
    }
    ~Story()
    {
        if (sim.pid > 0) {
            sim.signal(SIGKILL);
            sim.wait(10);
        }
        if (!::testing::Test::HasFailure()) removeTree(root);
    }
    bool start(const std::string& script, std::vector<std::string> args, int seconds)
    {
        writeFile(root + "/script.txt", script);
        std::vector<std::string> all{"--root", root, "--script", root + "/script.txt", "--seconds",
                                     std::to_string(seconds)};
        all.insert(all.end(), args.begin(), args.end());
        return sim.start(all, root + "/stderr.txt");
    }
    // Waits for the end; the script's failure line, when there is one, goes in the message.
    void finish(int timeoutS)
    {
        rc = sim.wait(timeoutS);
        std::string err = readFile(root + "/stderr.txt");
        std::size_t fail = err.find("SCRIPT FAIL");
        EXPECT_EQ(rc, 0) << (fail == std::string::npos ? err.substr(err.size() > 2000 ? err.size() - 2000 : 0)
                                                        : err.substr(fail, err.find('\n', fail) - fail))
                         << " (sandbox " << root << ")";
    }
    // The controller's diagnostic lines (standard error, wherever the run put it).
    std::string diagnostics() const
    {
        return readFile(root + "/stderr.txt") + readFile(root + "/log/stderr.txt");
    }
    std::string file(const std::string& name) const { return readFile(root + "/opt/set/" + name); }
};

// The tuner word of a mode, L and C (mode 1 "CL" bit 23, mode 2 "LC" bit 18, a stored
// bypass comes back as mode 1), built from the relay layout of the tuner.
uint32_t tuneWord(int mode, int l, int c)
{
    static const int kC[9] = {15, 2, 4, 6, 14, 12, 10, 8, 20};
    static const int kL[9] = {1, 3, 5, 7, 13, 11, 9, 19, 21};
    uint32_t w = mode == 2 ? (1u << 18) : (1u << 23);
    for (int i = 0; i < 9; ++i) {
        if (c & (1 << i)) w |= 1u << kC[i];
        if (l & (1 << i)) w |= 1u << kL[i];
    }
    return w;
}

std::string mt1(uint32_t word)
{
    char b[16];
    std::snprintf(b, sizeof b, "MT1%08X;", word);
    return b;
}

// The SWR the amplifier sees through the L network of the simulated tuner (C steps of
// 10 pF, L steps of 0.05 uH) into a fixed load, 50 ohm reference.
double plantSwr(double hz, int mode, int l, int c, std::complex<double> load)
{
    const std::complex<double> j(0, 1);
    double w = 2 * M_PI * hz;
    std::complex<double> zl = j * w * (l * 0.05e-6);
    std::complex<double> yc = j * w * (c * 10e-12);
    std::complex<double> zin =
        mode == 2 ? zl + 1.0 / (yc + 1.0 / load) : 1.0 / (yc + 1.0 / (zl + load));
    double g = std::abs((zin - 50.0) / (zin + 50.0));
    return (1 + g) / (1 - g);
}

// One stored line of an ATU table ("index freq valid mode L C") at an index.
bool storedEntry(const std::string& table, int index, int& mode, int& l, int& c)
{
    std::istringstream in(table);
    for (std::string line; std::getline(in, line);) {
        int idx = 0, valid = 0;
        long freq = 0;
        if (std::sscanf(line.c_str(), "%d %ld %d %d %d %d", &idx, &freq, &valid, &mode, &l, &c) == 6 &&
            idx == index && valid == 1)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// A band change from the transceiver side reaches the amplifier, in every work mode.

// Two bands with their own antenna and attenuator; calibration rows below and above
// 10 MHz with their own thresholds; eight filters; a tune stored for antenna 3 at
// 21.2 MHz (mode LC, L 200, C 100).
std::vector<std::pair<std::string, std::string>> bandTables(const char* interfaceLine)
{
    return {
        {"antenna.txt", std::string(interfaceLine) +
                            "\n40m 7000000 7300000 1 2 0 1 0.0\n15m 21000000 21450000 1 3 0 0 0.0\n"},
        {"filter.txt", "1800000 2000000 1\n3500000 4000000 1\n6900000 7400000 1\n10000000 10200000 1\n"
                       "14000000 14400000 1\n18000000 18200000 1\n21000000 21500000 1\n24800000 29700000 1\n"},
        {"config.txt", "1800000 10000000 100 300 10 200 5 150 -0.007 25 10 50 600 1 2 3 4 5 6 7 8 9 10 11\n"
                       "10000000 30000000 100 300 10 200 5 150 -0.007 16 5 45 500 1 2 3 4 5 6 7 8 9 10 11\n"
                       "30000000 54000000 100 300 10 200 5 150 -0.007 16 5 45 500 1 2 3 4 5 6 7 8 9 10 11\n"},
        {"atu_ant3.txt", "3820 21200000 1 2 200 100\n"},
    };
}

struct BandCase {
    const char* name;
    const char* legend;
    const char* interfaceLine;  // the bank's interface: the work mode
    bool frequencyToAmp;        // command 9 goes out (not when the amplifier measures it)
};

void PrintTo(const BandCase& c, std::ostream* os) { *os << c.legend; }

class StoriesBand : public ::testing::TestWithParam<BandCase> {};

// Receiving on 7.05 MHz (40 m: antenna 2, 2 dB; the transceiver came there from 10.1 MHz,
// which no band holds), the transceiver moves to 21.2 MHz
// (15 m: antenna 3, 0 dB): the filter of 21 MHz, the thresholds of the row above 10 MHz,
// the antenna, the tune stored for that antenna and the band's attenuator go out in
// this order, after the frequency itself where the amplifier does not measure it.
TEST_P(StoriesBand, BandChangeFromTheTransceiverReachesTheAmplifier)
{
    const BandCase& bc = GetParam();
    Story story("tarvik-story-band", bandTables(bc.interfaceLine));
    // Started between the bands; each move waits for the frames of the one before.
    ASSERT_TRUE(story.start("wait-ready 90000\n"
                            "freq 7050000\n"
                            "expect-frame \"SA2;\" 20000\n"
                            "wait 1000\n"
                            "freq 21200000\n"
                            "expect-frame \"MT1000C1690;\" 20000\n"
                            "expect-frame \"AT00;\" 20000\n"
                            "wait 1000\n"
                            "end\n",
                            {"--freq", "10100000"}, 150));
    story.finish(200);

    std::vector<Frame> frames = traceFrames(story.root);
    std::size_t start = findFrame(frames, "SA2;");
    ASSERT_NE(start, std::string::npos) << "the 40 m row at the start: " << joined(commandsFrom(frames));
    std::vector<std::string> first = commandsFrom(frames, 0);
    EXPECT_TRUE(inOrder(first, {"SF3000004;", "TS0670107706702915;", "SA2;", "MT100800000;", "AT01;"}))
        << bc.legend << ": 40 m: " << joined(first);
    std::size_t change = findFrame(frames, "SA3;", start);
    ASSERT_NE(change, std::string::npos) << bc.legend << ": " << joined(commandsFrom(frames, start));
    // From the 40 m antenna on: the whole change, each once.
    std::vector<std::string> after = commandsFrom(frames, start + 1);
    std::vector<std::string> want = {"SF3000040;", "TS0536098306361457;", "SA3;", "MT1000C1690;", "AT00;"};
    if (bc.frequencyToAmp) want.insert(want.begin(), "FA00021200000;");
    EXPECT_TRUE(inOrder(after, want)) << bc.legend << ": " << joined(after);
    EXPECT_EQ(count(joined(after), "SA"), 1) << bc.legend << ": " << joined(after);
    EXPECT_EQ(count(joined(after), "FA"), bc.frequencyToAmp ? 1 : 0) << bc.legend << ": " << joined(after);
    EXPECT_NE(story.diagnostics().find("MEMTUNE: load a Tune for 21200000"), std::string::npos) << bc.legend;
}

INSTANTIATE_TEST_SUITE_P(Stories, StoriesBand,
                         ::testing::Values(BandCase{"Generic", "mode 0, the amplifier measures", "!Gen", false},
                                           BandCase{"Oxa", "mode 1, the data link reports", "!Oxa", true},
                                           BandCase{"Ft817", "mode 2, the FT-817 is polled", "!817", true}),
                         [](const ::testing::TestParamInfo<BandCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------
// Mode 1 with automatic tuning: the transceiver keys into a mismatched load.

const std::complex<double> kMismatch{150, 80};  // SWR about 3.7 straight through
constexpr double kTargetSwr = 1.5;               // SWRescAutoTune 150

std::vector<std::pair<std::string, std::string>> tuneTables()
{
    return {{"antenna.txt", "!Oxa\n20m 14000000 14350000 1 1 0 0 0.0\n15m 21000000 21450000 1 3 0 0 0.0\n"},
            {"setup.txt", "AutoTuneMode: 1\nSWRescAutoTune: 150\n"}};
}

// Keying on 14.2 MHz starts a search that ends at the target, stores the setting for
// antenna 1 and returns the transceiver to receive; after a visit to 15 m, coming back
// to 14.2 MHz sends the stored word from memory and nothing of a search.
TEST(Stories, KeyingTunesStoresAndTheNextVisitRecalls)
{
    Story story("tarvik-story-autotune", tuneTables());
    ASSERT_TRUE(story.start("wait-ready 90000\n"
                            "# to 20 m from outside every band; the row is applied before anything else\n"
                            "freq 14200000\n"
                            "expect-frame \"MT100800000;\" 20000\n"
                            "wait 500\n"
                            "tx on\n"
                            "# the search's start commands: protection on first\n"
                            "expect-frame \"MP1;\" 20000\n"
                            "# the search has ended and sent the transceiver back to receive\n"
                            "expect-request \"RX;\" 150000\n"
                            "wait 1500\n"
                            "freq 21200000\n"
                            "expect-frame \"SA3;\" 20000\n"
                            "wait 1000\n"
                            "freq 14200000\n"
                            "expect-frame \"SA1;\" 20000\n"
                            "# the recalled word; then time for any frame of a search to show\n"
                            "expect-frame \"MT1\" 20000\n"
                            "wait 2000\n"
                            "end\n",
                            {"--freq", "10100000", "--drive", "0.5", "--load", "150,80"}, 240));
    story.finish(280);

    std::string diag = story.diagnostics();
    EXPECT_EQ(count(diag, "TUNE COMPLETE"), 1) << "one search, started by the keying";
    EXPECT_EQ(diag.find("err:14"), std::string::npos) << "no 'OXA aborts'";
    // Stored for bank 0, antenna 1, at the index of 14.2 MHz.
    int mode = 0, l = 0, c = 0;
    std::string table = story.file("atu_ant1.txt");
    ASSERT_TRUE(storedEntry(table, 3130, mode, l, c)) << table;
    double swr = plantSwr(14.2e6, mode, l, c, kMismatch);
    // The controller measures through its detectors; the plant's own SWR of the stored
    // setting is within a little of what it measured below the target.
    EXPECT_LE(swr, kTargetSwr + 0.1) << "mode " << mode << " L " << l << " C " << c;
    EXPECT_GT(plantSwr(14.2e6, 3, 0, 0, kMismatch), 3.0) << "the load needs the tuner";

    std::vector<Frame> frames = traceFrames(story.root);
    std::size_t away = findFrame(frames, "FA00021200000;");
    ASSERT_NE(away, std::string::npos) << joined(commandsFrom(frames));
    std::size_t back = findFrame(frames, "FA00014200000;", away);
    ASSERT_NE(back, std::string::npos) << joined(commandsFrom(frames, away));
    std::vector<std::string> after = commandsFrom(frames, back);
    EXPECT_TRUE(inOrder(after, {"SA1;", mt1(tuneWord(mode, l, c))})) << joined(after);
    EXPECT_EQ(count(joined(after), "MT1"), 1) << "the recalled word only: " << joined(after);
    EXPECT_EQ(count(joined(after), "MP1;"), 0) << "no search: " << joined(after);
    EXPECT_NE(diag.find("MEMTUNE: load a Tune for 14200000"), std::string::npos) << "recalled from tune memory";
}

// ---------------------------------------------------------------------------------------
// Mode 1: the keys of the tuner screens.

// TUNE on the tuner screen: the data link asks the transceiver for its tune carrier,
// the search waits for that carrier, runs, stores its setting and sends the transceiver
// back to receive; it is not given up as "OXA aborts".
TEST(Stories, TuneKeyKeysTheTuneCarrierAndSearches)
{
    Story story("tarvik-story-tunekey", tuneTables());
    ASSERT_TRUE(story.start("wait-ready 90000\n"
                            "# to 20 m from outside every band; the row is applied before anything else\n"
                            "freq 14200000\n"
                            "expect-frame \"MT100800000;\" 20000\n"
                            "wait 500\n"
                            "press 4\n"
                            "expect-screen 3 20000\n"
                            "# complete search\n"
                            "press 3\n"
                            "expect-request \"TX2;\" 20000\n"
                            "expect-request \"RX;\" 150000\n"
                            "wait 1500\n"
                            "end\n",
                            {"--freq", "10100000", "--drive", "0.5", "--load", "150,80"}, 240));
    story.finish(280);

    std::string diag = story.diagnostics();
    EXPECT_EQ(diag.find("err:14"), std::string::npos) << "the search waited for the carrier";
    EXPECT_NE(diag.find("TUNE COMPLETE"), std::string::npos);
    int mode = 0, l = 0, c = 0;
    std::string table = story.file("atu_ant1.txt");
    ASSERT_TRUE(storedEntry(table, 3130, mode, l, c)) << table;
    EXPECT_LE(plantSwr(14.2e6, mode, l, c, kMismatch), kTargetSwr + 0.1) << "mode " << mode << " L " << l << " C " << c;
    // The carrier came after the key and the search's frames after the carrier.
    std::vector<std::pair<int64_t, std::string>> req = dataLinkRequests(story.root);
    int64_t carrierUs = 0;
    std::string before;  // the request just before the carrier: its tune power
    for (const auto& [us, text] : req) {
        if (text == "TX2;" && carrierUs == 0) carrierUs = us;
        if (carrierUs == 0) before = text;
    }
    ASSERT_GT(carrierUs, 0);
    EXPECT_EQ(before, "TU120;");
    std::vector<Frame> frames = traceFrames(story.root);
    int grid = 0;
    for (const Frame& f : frames)
        if (f.fromController && f.us > carrierUs && f.text.rfind("MT1", 0) == 0) ++grid;
    EXPECT_GT(grid, 20) << "the search's settings went out while the carrier was on";
}

// The transmit test of the manual-tuning screen: its first press has the transceiver
// send the tune carrier, the second sends it back to receive and holds the automatic
// tuning off for 30 supervisor ticks, so an operator keying at once starts a search
// only after the hold has run down.
TEST(Stories, TransmitTestKeyRequestsAndHolds)
{
    Story story("tarvik-story-txtest", tuneTables());
    ASSERT_TRUE(story.start("wait-ready 90000\n"
                            "# to 20 m from outside every band; the row is applied before anything else\n"
                            "freq 14200000\n"
                            "expect-frame \"MT100800000;\" 20000\n"
                            "wait 500\n"
                            "press 4\n"
                            "expect-screen 3 20000\n"
                            "press 6\n"
                            "expect-screen 4 20000\n"
                            "press 6\n"
                            "expect-request \"TX2;\" 20000\n"
                            "wait 1000\n"
                            "press 6\n"
                            "expect-request \"RX;\" 20000\n"
                            "tx on\n"
                            "# the search starts once the hold has run down (its time is checked below)\n"
                            "expect-frame \"MP1;\" 30000\n"
                            "tx off\n"
                            "wait 2000\n"
                            "end\n",
                            {"--freq", "10100000", "--drive", "0.5", "--load", "150,80"}, 150));
    story.finish(200);

    std::vector<std::pair<int64_t, std::string>> req = dataLinkRequests(story.root);
    int64_t carrierUs = 0, rxUs = 0;
    for (const auto& [us, text] : req) {
        if (text == "TX2;" && carrierUs == 0) carrierUs = us;
        if (text == "RX;" && carrierUs != 0 && rxUs == 0) rxUs = us;
    }
    ASSERT_GT(carrierUs, 0) << "the transmit test's carrier";
    ASSERT_GT(rxUs, 0) << "the transmit test's end";
    std::vector<Frame> frames = traceFrames(story.root);
    int64_t searchUs = 0;
    for (const Frame& f : frames)
        if (f.fromController && f.us > rxUs && f.text == "MP1;") {
            searchUs = f.us;
            break;
        }
    ASSERT_GT(searchUs, 0) << "a search once the hold has run down";
    // 30 ticks, each of them sleeping 40 ms, less the data link's 10 ms read of the end.
    EXPECT_GE(searchUs - rxUs, 1150 * 1000) << "the search started " << (searchUs - rxUs) / 1000
                                            << " ms after the transmit test, before the hold ran down";
    // No search while the transmit test's carrier was on.
    for (const Frame& f : frames) {
        EXPECT_FALSE(f.fromController && f.us > carrierUs && f.us < rxUs && f.text == "MP1;")
            << "a search during the transmit test";
    }
}

// ---------------------------------------------------------------------------------------
// Remote operation.

// Waits for a syslog line of the run (the controller's readiness as it logs it).
bool waitForLog(const std::string& root, const std::string& text, int seconds)
{
    for (int i = 0; i < seconds * 10; ++i) {
        if (readFile(root + "/log/syslog.txt").find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool waitForTrace(const std::string& root, const std::string& frame, int seconds)
{
    for (int i = 0; i < seconds * 10; ++i) {
        if (findFrame(traceFrames(root), frame) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A remote client's CAT command moves the transceiver: the controller relays it to the
// transceiver's CAT port, the data link reports the new frequency and the amplifier gets
// the band; the transceiver's own report of the move comes back to the client.
TEST(Stories, RemoteCatCommandMovesTheBand)
{
    int port = freePort(1);
    ASSERT_GT(port, 0);
    auto seed = bandTables("!Oxa");
    seed.push_back({"setup.txt", "Passphrase: Cat4567\nTcpPort: " + std::to_string(port) +
                                     "\nWebSocket: 1\nEnableCAT: 1\n"});
    Story story("tarvik-story-cat", seed);
    ASSERT_TRUE(story.start("wait-ready 90000\n"
                            "freq 7050000\n"
                            "expect-frame \"SA2;\" 20000\n"
                            "expect-frame \"MT1000C1690;\" 120000\n"
                            "# the client's time runs out first\n"
                            "wait 5000\n"
                            "end\n",
                            {"--freq", "10100000"}, 180));
    // The relay thread has found the transceiver's CAT port and 40 m is set.
    bool relay = waitForLog(story.root, "OK works->catFD=", 120) && waitForTrace(story.root, "SA2;", 60);
    EXPECT_TRUE(relay) << readFile(story.root + "/log/syslog.txt");
    pid_t client = -1;
    if (relay)
        client = spawnRemote({"--host", "127.0.0.1", "--port", std::to_string(port), "--passphrase", "Cat4567",
                              "--seconds", "3", "--connect-timeout", "30", "--cat", "FA00021200000;"},
                             story.root + "/remote.out");
    if (client > 0) {
        EXPECT_EQ(waitChild(client), 0) << readFile(story.root + "/remote.out.err");
    }
    story.finish(200);

    std::vector<Frame> frames = traceFrames(story.root);
    std::size_t start = findFrame(frames, "SA2;");
    ASSERT_NE(start, std::string::npos) << joined(commandsFrom(frames));
    std::vector<std::string> after = commandsFrom(frames, start + 1);
    EXPECT_TRUE(inOrder(after, {"FA00021200000;", "SF3000040;", "SA3;", "MT1000C1690;"})) << joined(after);
    EXPECT_NE(readFile(story.root + "/log/cat-trace.txt").find("FA00021200000;"), std::string::npos);
    EXPECT_NE(readFile(story.root + "/remote.out").find("cat FA00021200000;"), std::string::npos)
        << readFile(story.root + "/remote.out");
}

// The remote status record carries the amplifier's supply voltage as the front panel's
// converter reads it (50 V on the 120 W model's scale), not dashes.
TEST(Stories, RemoteStatusRecordCarriesTheSupplyVoltage)
{
    int port = freePort(2);
    ASSERT_GT(port, 0);
    Story story("tarvik-story-volt", {{"antenna.txt", "!Gen\n20m 14000000 14350000 1 1 0 0 0.0\n"},
                                      {"setup.txt", "Passphrase: Vlt4567\nTcpPort: " + std::to_string(port) +
                                                        "\nWebSocket: 1\n"}});
    ASSERT_TRUE(story.start("wait-ready 90000\nwait 12000\nend\n", {"--freq", "14200000"}, 150));
    pid_t client = spawnRemote({"--host", "127.0.0.1", "--port", std::to_string(port), "--passphrase", "Vlt4567",
                                "--seconds", "4", "--connect-timeout", "120", "--status"},
                               story.root + "/remote.out");
    EXPECT_EQ(waitChild(client), 0) << readFile(story.root + "/remote.out.err");
    story.finish(200);

    double adc = SimGpio::adcByte(50.0, '1');
    char want[16];
    std::snprintf(want, sizeof want, "%4.1f", adc * 3.3 * 348 / 255 / 18);
    std::string last;
    std::istringstream in(readFile(story.root + "/remote.out"));
    for (std::string l; std::getline(in, l);)
        if (l.rfind("band=", 0) == 0) last = l;
    ASSERT_FALSE(last.empty()) << readFile(story.root + "/remote.out");
    EXPECT_NE(last.find(std::string(" volt=") + want + " "), std::string::npos) << "want " << want << ": " << last;
}

// ---------------------------------------------------------------------------------------
// The status page.

// Draws texts over a page image as the controller draws them, to compare with its screen.
struct Painter {
    World world;
    FbRecord* fb = nullptr;
    explicit Painter(const char* page)
    {
        TTFLoadStartup(world.w);
        fb = fbCreateMemory(800, 480, 32);
        world.w->display.fb = fb;
        world.w->display.imageName.set(page);
        getPng(world.w, 1);
    }
    ~Painter()
    {
        world.w->display.fb = world.panel;
        fbRelease(fb);
    }
    // The text alone over the page: its pixels as RGB, and the box it inked.
    std::vector<uint8_t> paint(int slot, int x, int y, const std::string& text, int box[4])
    {
        fbSetBack(fb);
        std::vector<uint8_t> bare = rgb();
        putString(world.w, slot, x, y, text.c_str(), 255, 255, 255, fb, 0, 0, 0, 0);
        std::vector<uint8_t> out = rgb();
        box[0] = 800, box[1] = 480, box[2] = -1, box[3] = -1;
        for (int py = 0; py < 480; ++py)
            for (int px = 0; px < 800; ++px)
                if (std::memcmp(&out[(py * 800 + px) * 3], &bare[(py * 800 + px) * 3], 3) != 0) {
                    box[0] = std::min(box[0], px), box[1] = std::min(box[1], py);
                    box[2] = std::max(box[2], px), box[3] = std::max(box[3], py);
                }
        return out;
    }
    std::vector<uint8_t> rgb() const
    {
        std::vector<uint8_t> v(800 * 480 * 3);
        for (int i = 0; i < 800 * 480; ++i) {
            v[i * 3] = fb->work[i * 4 + 2];
            v[i * 3 + 1] = fb->work[i * 4 + 1];
            v[i * 3 + 2] = fb->work[i * 4];
        }
        return v;
    }
};

// True when the screen holds the text's pixels inside its box, widened to the right so
// that a longer text on the screen does not pass.
bool shows(const std::vector<uint8_t>& screen, const std::vector<uint8_t>& painted, const int box[4], int widen)
{
    if (screen.size() != painted.size() || box[2] < 0) return false;
    for (int y = box[1]; y <= box[3]; ++y)
        for (int x = box[0]; x <= std::min(799, box[2] + widen); ++x)
            if (std::memcmp(&screen[(y * 800 + x) * 3], &painted[(y * 800 + x) * 3], 3) != 0) return false;
    return true;
}

// The status page (main key 6 held) shows the CPU and GPU temperatures the system probe
// reads and the date and time of the run.
TEST(Stories, StatusPageShowsCpuTemperatureAndDate)
{
    Story story("tarvik-story-status", {{"antenna.txt", "!Gen\n20m 14000000 14350000 1 1 0 0 0.0\n"}});
    std::time_t from = std::time(nullptr);
    ASSERT_TRUE(story.start("wait-ready 90000\n"
                            "wait 1000\n"
                            "press 6 1500\n"
                            "expect-screen 13 20000\n"
                            "wait 2500\n"
                            "shot status-page.png\n"
                            "end\n",
                            {"--freq", "14200000"}, 150));
    story.finish(200);
    std::time_t to = std::time(nullptr);
    std::vector<uint8_t> screen = readScreenRgb(story.root + "/status-page.png");
    ASSERT_FALSE(screen.empty());

    Painter painter("status");
    int box[4];
    // my_temp of the simulated system answers 48.3 and "temp=47.2'C".
    std::vector<uint8_t> cpu = painter.paint(8, 180, 220, "CPU:48.3°C, GPU:47.2°C", box);
    EXPECT_TRUE(shows(screen, cpu, box, 60)) << "the CPU line of the status page";
    bool date = false;
    for (std::time_t t = from - 2; t <= to + 2 && !date; ++t) {
        std::tm tm{};
        localtime_r(&t, &tm);
        char text[80];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
        std::vector<uint8_t> painted = painter.paint(8, 320, 400, text, box);
        date = shows(screen, painted, box, 20);
    }
    EXPECT_TRUE(date) << "a date and time of the run at the foot of the status page";
}

}  // namespace
