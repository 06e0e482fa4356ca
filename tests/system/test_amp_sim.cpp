// The amplifier link of the real tarvik-sim program against the simulated
// microcontroller (and against an outside peer), read back from the trace.
#include "../support/SimRun.h"
#include "../support/World.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <termios.h>
#include <time.h>

namespace {

struct TraceLine {
    long long us;
    bool in;  // from the controller
    std::string frame;
};

std::vector<TraceLine> readTrace(const std::string& path)
{
    std::vector<TraceLine> out;
    std::istringstream ss(readFile(path));
    std::string line;
    while (std::getline(ss, line)) {
        TraceLine t;
        char dir = 0;
        std::istringstream ls(line);
        ls >> t.us >> dir >> t.frame;
        if (!ls.fail() && (dir == '>' || dir == '<')) {
            t.in = dir == '>';
            out.push_back(t);
        }
    }
    return out;
}

double monotonicS()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The start-up commands go out in queue order with a status poll before each; the
// amplifier's identity (60 W, USA) reaches the controller.
TEST(AmpSim, StartupSequenceAndIdentity)
{
    std::string root = makeTempDir("tarvik-amp");
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--root", root, "--seconds", "4", "--power-class", "60", "--region", "USA"},
                          root + "/stderr.txt"));
    EXPECT_EQ(sim.wait(120), 0);
    std::vector<TraceLine> trace = readTrace(root + "/log/amp-trace.txt");
    std::vector<std::string> sent;
    for (const TraceLine& t : trace) {
        if (!t.in) {
            // replies carry upper-case CRC digits
            std::string crc = t.frame.substr(0, 2);
            for (char c : crc) EXPECT_FALSE(c >= 'a' && c <= 'f') << t.frame;
            continue;
        }
        sent.push_back(t.frame);
    }
    const std::vector<std::string> commands = {"c2VSM;", "efER0000;", "2bER0001;", "7eER0002;", "baER0003;",
                                               "b5MP0;", "35TS4095409515003700;", "ccFN1100;", "19AN0;",
                                               "bdSA1;"};
    ASSERT_GE(sent.size(), 2 * commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
        EXPECT_EQ(sent[2 * i], "4dST;") << i;
        EXPECT_EQ(sent[2 * i + 1], commands[i]) << i;
    }
    std::string err = readFile(root + "/stderr.txt");
    EXPECT_NE(err.find("EE2: 31 30 HW1.20"), std::string::npos);
    EXPECT_NE(readFile(root + "/log/syslog.txt").find("OK works->amp.linFD="), std::string::npos);
    removeTree(root);
}

// With 10 % of the replies dropped and 5 % corrupted the link runs on: no hang (frames
// go out in every quarter of the run and until its end), the faults are seen and
// retried, a clean end. (The processor share of such a run is tarvik-bench faults.)
TEST(AmpSim, KeepsRunningUnderFaults)
{
    constexpr int kSeconds = 30;
    std::string root = makeTempDir("tarvik-amp");
    SimProcess sim;
    long long t0Us = static_cast<long long>(monotonicS() * 1e6);
    ASSERT_TRUE(sim.start({"--root", root, "--seconds", std::to_string(kSeconds), "--amp-drop", "0.1",
                           "--amp-bad-crc", "0.05", "--amp-seed", "7"},
                          root + "/stderr.txt"));
    EXPECT_EQ(sim.wait(240), 0);

    std::vector<TraceLine> trace = readTrace(root + "/log/amp-trace.txt");
    std::vector<long long> sentUs;
    for (const TraceLine& t : trace)
        if (t.in) sentUs.push_back(t.us);
    ASSERT_GE(sentUs.size(), 100u);
    // The run is stopped after kSeconds from its start (the trace and this test read the
    // same monotonic clock): frames still go out in its last part, however late a loaded
    // machine got the link going.
    EXPECT_GE(sentUs.back(), t0Us + kSeconds * 750000LL);
    // A missing reply costs one 1.5 s time-out before the next frame; a hang leaves a
    // quarter of the run without any.
    long long span = sentUs.back() - sentUs.front();
    for (int q = 0; q < 4; ++q) {
        long long from = sentUs.front() + span * q / 4, to = sentUs.front() + span * (q + 1) / 4;
        int n = 0;
        for (long long us : sentUs) n += us > from && us <= to;
        EXPECT_GT(n, 0) << "no frame in quarter " << q + 1 << " of the run";
    }
    EXPECT_NE(readFile(root + "/stderr.txt").find("**** CHK ERROR!!"), std::string::npos);
    EXPECT_NE(readFile(root + "/log/syslog.txt").find("ERROR LINEAR: RETRAY"), std::string::npos);
    removeTree(root);
}

// With a fifth of the replies failing their check, every start-up query is still
// answered: the identity file is complete and the restart detection is armed.
TEST(AmpSim, StartupQueriesSurviveBadChecks)
{
    std::string root = makeTempDir("tarvik-amp");
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--root", root, "--seconds", "8", "--amp-bad-crc", "0.2", "--amp-seed", "3"},
                          root + "/stderr.txt"));
    EXPECT_EQ(sim.wait(120), 0);
    std::string err = readFile(root + "/stderr.txt");
    ASSERT_NE(err.find("**** CHK ERROR!!"), std::string::npos);  // the faults did happen
    std::string info = readFile(root + "/opt/set/info.txt");
    ASSERT_NE(info.find("FW ver."), std::string::npos) << info;
    EXPECT_EQ(info.substr(info.find("FW ver.")),
              "FW ver. 1.04.07\nHW ver. HW1.20\nSerial Number: TARVIK SN 0000001 \nCompany: CORVANE ELETTRONICA\n"
              "TYPE: EU\nMAXPOWER: 120W\n");
    EXPECT_NE(err.find("RESET MICRO ----------------------------------  1"), std::string::npos);
    // the multiplier written back is the one read from block 3
    EXPECT_NE(readFile(root + "/log/amp-trace.txt").find("CM1.000000000;"), std::string::npos);
    removeTree(root);
}

// --peer amp=PATH puts an outside terminal in place of the simulator: the controller
// polls it with "4dST;" and, with no answer, polls again after the timeout.
TEST(AmpSim, OutsidePeer)
{
    std::string root = makeTempDir("tarvik-amp");
    int m = -1, s = -1;
    char name[128] = {};
    ASSERT_EQ(::openpty(&m, &s, name, nullptr, nullptr), 0);
    termios t{};
    ::tcgetattr(s, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(s, TCSANOW, &t);
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--root", root, "--peer", std::string("amp=") + name}, root + "/stderr.txt"));
    std::string got;
    double end = monotonicS() + 30;
    while (monotonicS() < end && got.size() < 10) {
        pollfd p{m, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buf[64];
            ssize_t n = ::read(m, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        }
    }
    sim.signal(SIGTERM);
    sim.wait(30);
    EXPECT_EQ(got.substr(0, 10), "4dST;4dST;");
    ::close(s);
    ::close(m);
    removeTree(root);
}

}  // namespace
