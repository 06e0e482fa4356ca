// The whole controller (tarvik-sim) polling an FT-817 brought by the test through
// --peer ft817=PATH: started at start-up, following the radio's tuning, joined at
// shutdown.
#include "../support/SimRun.h"
#include "../support/World.h"
#include "sim/SimFt817.h"
#include "sim/SimSandbox.h"
#include "sim/SimStation.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <thread>

namespace {

TEST(Ft817Sim, OutsideRadioIsPolledFromStartUpToShutdown)
{
    std::string root = makeTempDir("tarvik-sys");
    SimFt817Config cfg;
    cfg.linkPath = root + "/outside-ft817";
    cfg.tracePath = root + "/outside-ft817-trace.txt";
    cfg.freqHz = 7074000;
    SimFt817 rig(cfg);
    ASSERT_TRUE(rig.start());
    // The bank's interface is the FT-817: start-up switches its link on.
    makeDirs(root + "/opt/set");
    writeFile(root + "/opt/set/antenna.txt", "!817\n20m 14000000 14350000 1 1 0 0 0.0\n");
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--root", root, "--seconds", "12", "--peer", "ft817=" + cfg.linkPath},
                          root + "/stderr.txt"));
    // Start-up takes its loading countdown and the remote decision before step 19.
    for (int i = 0; i < 200 && rig.freqReads() == 0; ++i) ::usleep(100000);
    ASSERT_GT(rig.freqReads(), 0);
    int64_t before = rig.freqReads();
    rig.station().setCarrierHz(14074000);
    ::sleep(1);
    // One request about every 20 ms plus the reply's time.
    EXPECT_GT(rig.freqReads() - before, 20);
    EXPECT_EQ(sim.wait(90), 0);
    int64_t atEnd = rig.freqReads();
    ::usleep(300000);
    EXPECT_EQ(rig.freqReads(), atEnd);  // nobody polls after the end
    rig.stop();
    std::string log = readFile(root + "/log/syslog.txt");
    EXPECT_NE(log.find("Init CATSerial Port /dev/ZANT817"), std::string::npos);
    EXPECT_NE(log.find("OK works->catSerFD="), std::string::npos);
    EXPECT_NE(log.find("Corvane joined CatSerial end"), std::string::npos);
    std::string err = readFile(root + "/stderr.txt");
    EXPECT_EQ(err.find("CAT FT817 freq not decoded"), std::string::npos);
    removeTree(root);
}

// One command to the radio and its whole reply (n bytes), "" when it did not come.
std::string askRig(int fd, std::initializer_list<int> cmd, std::size_t n)
{
    std::string c;
    for (int b : cmd) c.push_back(static_cast<char>(b));
    if (::write(fd, c.data(), c.size()) != static_cast<ssize_t>(c.size())) return "";
    std::string got;
    for (int i = 0; i < 100 && got.size() < n; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char b[16];
        ssize_t r = ::read(fd, b, std::min(sizeof b, n - got.size()));
        if (r > 0) got.append(b, static_cast<std::size_t>(r));
    }
    return got;
}

// Given the one station of all peers, the radio's current VFO follows it both ways:
// a frequency or mode set on the station is read back, one set over CAT moves the
// station; the other VFO stays the radio's own, and wide FM (no station mode) is
// kept by the radio while the station keeps its mode.
TEST(Ft817Sim, FollowsTheSharedStation)
{
    std::string root = makeTempDir("tarvik-sys");
    SimStationState init;
    init.freqHz = 14074000;
    init.mode = "USB";
    SimStation station(init);
    SimFt817Config cfg;
    cfg.linkPath = root + "/ft817";
    cfg.shared = &station;
    cfg.freqHz = 3500000;  // not used: the station's frequency wins
    SimFt817 rig(cfg);
    ASSERT_TRUE(rig.start());
    int fd = ::open(cfg.linkPath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    EXPECT_EQ(askRig(fd, {0, 0, 0, 0, 0x03}, 5), std::string("\x01\x40\x74\x00\x01", 5));
    station.setFreq(21200000);
    station.setMode("CW");
    EXPECT_EQ(askRig(fd, {0, 0, 0, 0, 0x03}, 5), std::string("\x02\x12\x00\x00\x02", 5));
    EXPECT_EQ(askRig(fd, {0x00, 0x70, 0x40, 0x00, 0x01}, 1), std::string(1, '\0'));
    EXPECT_EQ(station.freqHz(), 7040000.0);
    EXPECT_EQ(askRig(fd, {0x06, 0, 0, 0, 0x07}, 1), std::string(1, '\0'));
    EXPECT_EQ(station.mode(), "CW") << "wide FM is no station mode";
    EXPECT_EQ(askRig(fd, {0, 0, 0, 0, 0x03}, 5), std::string("\x00\x70\x40\x00\x06", 5));
    // VFO B is the radio's own; toggling back returns to the station's carrier.
    EXPECT_EQ(askRig(fd, {0, 0, 0, 0, 0x81}, 1), std::string(1, '\0'));
    EXPECT_EQ(station.freqHz(), 7050000.0);
    EXPECT_EQ(askRig(fd, {0, 0, 0, 0, 0x81}, 1), std::string(1, '\0'));
    EXPECT_EQ(station.freqHz(), 7040000.0);
    ::close(fd);
    rig.stop();
    removeTree(root);
}

}  // namespace
