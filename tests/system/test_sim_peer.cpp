// tarvik-sim-peer amp: the simulated amplifier alone on a pseudo-terminal, spoken to
// through its link path by this test and by the controller program.
#include "../support/SimRun.h"
#include "../support/World.h"
#include "amp/Linear.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>

namespace {

bool waitForPath(const std::string& path, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    struct stat st {};
    while (std::chrono::steady_clock::now() < end) {
        if (::stat(path.c_str(), &st) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The controller's side of the line: frames a text and reads one reply.
struct Line {
    int fd = -1;
    explicit Line(const std::string& path)
    {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
    ~Line()
    {
        if (fd >= 0) ::close(fd);
    }
    // The whole reply frame, "" when none came within ms.
    std::string ask(const std::string& text, bool upperCrc = false, int ms = 1500)
    {
        char crc[3];
        std::snprintf(crc, sizeof crc, upperCrc ? "%02X" : "%02x", Sys_Crc8Calculation(text.data(), text.size()));
        std::string frame = std::string(crc, 2) + text;
        EXPECT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        std::string got;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char c;
            if (::read(fd, &c, 1) != 1) continue;
            got.push_back(c);
            if (c == ';') break;
        }
        return got;
    }
};

std::string framedUpper(const std::string& text)
{
    char crc[3];
    std::snprintf(crc, sizeof crc, "%02X", Sys_Crc8Calculation(text.data(), text.size()));
    return std::string(crc, 2) + text;
}

// Through its link the peer answers as the microcontroller does: the station's
// drive and the model's gain in the status reply, its identity from EEPROM, refusals
// of loose frames, silence after MR1; it ends on SIGTERM and leaves its trace.
TEST(SimPeer, AmpAnswersThroughItsLink)
{
    std::string root = makeTempDir("tarvik-peer");
    std::string link = root + "/amp", trace = root + "/trace.txt";
    SimProcess peer;
    peer.program = TARVIK_SIM_PEER;
    ASSERT_TRUE(peer.start({"amp", "--link", link, "--trace", trace, "--power-class", "60", "--tx", "--drive", "2",
                            "--load", "50,0", "--mode", "USB"},
                           root + "/stderr.txt"));
    ASSERT_TRUE(waitForPath(link, 10)) << readFile(root + "/stderr.txt");
    {
        Line line(link);
        std::string st = line.ask("ST;");
        ASSERT_EQ(st.size(), 39u) << st;  // CRC digits + 37 characters
        EXPECT_EQ(st.substr(0, 2), framedUpper(st.substr(2)).substr(0, 2));  // upper-case CRC digits
        EXPECT_EQ(charToInt(st[5]) & 1, 1);                                    // transmitting
        int fwd = std::stoi(st.substr(10, 4));
        EXPECT_NEAR(CalcolaWatt(140, static_cast<uint32_t>(fwd), 5.1565789e-6f), 24.0, 0.2);  // 2 W x 12
        EXPECT_EQ(line.ask("ER0002;"), framedUpper("ER000230304857312E3230;"));  // EU, 60 W, HW1.20
        EXPECT_EQ(line.ask("ST;", true), framedUpper("ST?;"));                   // CRC digits must be lower case
        EXPECT_EQ(line.ask("MR1;"), framedUpper("MR1;"));
        EXPECT_EQ(line.ask("ST;", false, 500), "");  // the firmware loader answers nothing
    }
    peer.signal(SIGTERM);
    EXPECT_EQ(peer.wait(10), 0);
    struct stat st {};
    EXPECT_NE(::lstat(link.c_str(), &st), 0);  // the link goes with the terminal
    std::string t = readFile(trace);
    EXPECT_NE(t.find(" > 4dST;\n"), std::string::npos) << t;
    EXPECT_NE(t.find(" < " + framedUpper("ER000230304857312E3230;") + "\n"), std::string::npos) << t;
    EXPECT_NE(t.find(" ! CRC digits not in lower case: 4DST;"), std::string::npos) << t;
    EXPECT_NE(t.find(" ! firmware loader: frame not answered 4dST;"), std::string::npos) << t;
    removeTree(root);
}

// The controller program with --peer amp=LINK runs its start-up against the peer
// program and reads the identity the peer was given.
TEST(SimPeer, ControllerAgainstThePeerProgram)
{
    std::string root = makeTempDir("tarvik-peer");
    std::string link = root + "/amp", trace = root + "/trace.txt";
    SimProcess peer;
    peer.program = TARVIK_SIM_PEER;
    ASSERT_TRUE(peer.start({"amp", "--link", link, "--trace", trace, "--power-class", "60", "--region", "USA"},
                           root + "/peer-stderr.txt"));
    ASSERT_TRUE(waitForPath(link, 10));
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--root", root + "/sim", "--seconds", "4", "--peer", "amp=" + link},
                          root + "/stderr.txt"));
    EXPECT_EQ(sim.wait(120), 0);
    peer.signal(SIGINT);
    EXPECT_EQ(peer.wait(10), 0);
    EXPECT_NE(readFile(root + "/stderr.txt").find("EE2: 31 30 HW1.20"), std::string::npos);
    std::string t = readFile(trace);
    for (const char* f : {" > c2VSM;", " > baER0003;", " > faMR0;", " > 8cCM1.000000000;"})
        EXPECT_NE(t.find(f), std::string::npos) << f;
    EXPECT_EQ(t.find(" ! "), std::string::npos) << "the controller sent a frame the peer refuses:\n" << t;
    removeTree(root);
}

// The raw bytes that arrive on fd within ms (at most want of them).
std::string readBytes(int fd, int ms, std::size_t want)
{
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char b[256];
        ssize_t n = ::read(fd, b, std::min(sizeof b, want - got.size()));
        if (n > 0) got.append(b, static_cast<std::size_t>(n));
    }
    return got;
}

// The transceiver's peers alone, each on a station set by the same options: the CAT
// port answers the probe and the frequency query, the FT-817 its frequency and mode
// read and then a new frequency, the data link reports the station; each ends on
// SIGTERM and takes its link along.
TEST(SimPeer, TransceiverPeersReportTheStationOptions)
{
    struct Row {
        const char* legend;
        const char* kind;
        std::vector<std::pair<std::string, std::string>> exchanges;  // request, whole reply
        const char* traceText;  // "" none looked for
    } rows[] = {
        {"CAT port", "cat", {{"DT;", "DT001;"}, {"FA;", "FA00021074000;"}}, ""},
        {"FT-817: read, set 7.04 MHz, read",
         "ft817",
         {{std::string("\0\0\0\0\x03", 5), std::string("\x02\x10\x74\x00\x02", 5)},
          {std::string("\x00\x70\x40\x00\x01", 5), std::string("\0", 1)},
          {std::string("\0\0\0\0\x03", 5), std::string("\x00\x70\x40\x00\x02", 5)}},
         ""},
        {"data link", "datalink", {}, "freq=21074000 mode=4"},
    };
    for (const Row& r : rows) {
        std::string root = makeTempDir("tarvik-peer");
        std::string link = root + "/port", trace = root + "/trace.txt";
        SimProcess peer;
        peer.program = TARVIK_SIM_PEER;
        ASSERT_TRUE(peer.start({r.kind, "--link", link, "--trace", trace, "--freq", "21074000", "--mode", "CW"},
                               root + "/stderr.txt"))
            << r.legend;
        ASSERT_TRUE(waitForPath(link, 10)) << r.legend << readFile(root + "/stderr.txt");
        {
            Line line(link);
            for (const auto& [ask, want] : r.exchanges) {
                ASSERT_EQ(::write(line.fd, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
                EXPECT_EQ(readBytes(line.fd, 1500, want.size()), want) << r.legend;
            }
            if (*r.traceText) {
                std::string t;
                for (int i = 0; i < 50 && t.find(r.traceText) == std::string::npos; ++i) {
                    readBytes(line.fd, 100, 1 << 16);  // the line is drained as the controller does
                    t = readFile(trace);
                }
                EXPECT_NE(t.find(r.traceText), std::string::npos) << r.legend << "\n" << t.substr(0, 500);
            }
        }
        peer.signal(SIGTERM);
        EXPECT_EQ(peer.wait(10), 0) << r.legend;
        struct stat st {};
        EXPECT_NE(::lstat(link.c_str(), &st), 0) << r.legend << ": the link goes with the peer";
        removeTree(root);
    }
}

// Options a transceiver peer cannot take are refused before anything starts.
TEST(SimPeer, TransceiverPeerOptionsRefused)
{
    struct Row {
        std::vector<std::string> args;
        const char* why;
    } rows[] = {
        {{"datalink", "--link", "L", "--load", "50,0"}, "--load is an amplifier option"},
        {{"ft817", "--link", "L", "--mode", "XYZ"}, "--mode wants one of LSB USB CW CWR AM FM DIG PKT DATA, not 'XYZ'"},
        {{"cat"}, "--link PATH is required"},
        {{"radio", "--link", "L"}, "unknown peer kind radio"},
    };
    std::string root = makeTempDir("tarvik-peer");
    for (const Row& r : rows) {
        SimProcess peer;
        peer.program = TARVIK_SIM_PEER;
        std::vector<std::string> args = r.args;
        for (std::string& a : args)
            if (a == "L") a = root + "/port";
        ASSERT_TRUE(peer.start(args, root + "/stderr.txt"));
        EXPECT_EQ(peer.wait(10), 2) << r.why;
        EXPECT_NE(readFile(root + "/stderr.txt").find(r.why), std::string::npos) << readFile(root + "/stderr.txt");
    }
    struct stat st {};
    EXPECT_NE(::lstat((root + "/port").c_str(), &st), 0);
    removeTree(root);
}

}  // namespace
