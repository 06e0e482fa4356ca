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

}  // namespace
