// The supervisor in the real tarvik-sim against the simulated amplifier: the band
// settings of the measured frequency reach the amplifier in order, a connected remote
// client receives a status record every tick with the panel's supply voltage, the SWR
// meter shows the plant's SWR, and the system probes reach the status page and the
// CPU fan rule.
#include "../support/Launch.h"
#include "../support/ScreenText.h"
#include "../support/SimRun.h"
#include "../support/Ports.h"
#include "../support/World.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <png.h>
#include <sstream>
#include <sys/socket.h>
#include <chrono>
#include <csignal>
#include <thread>

namespace {

pid_t spawnRemote(int port, int seconds, const std::string& out)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        FILE* f = std::freopen(out.c_str(), "w", stdout);
        (void)f;
        std::string bin = std::string(TARVIK_BINARY_DIR) + "/tarvik-remote";
        std::string p = std::to_string(port), s = std::to_string(seconds);
        // Through the build's emulator launcher, as every child of the tests.
        execProgram({bin, "--host", "127.0.0.1", "--port", p, "--passphrase", "Tst4567", "--seconds", s, "--status", "--raw",
                     "--connect-timeout", "30"});
        ::_exit(127);
    }
    return pid;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string value(const std::string& line, const std::string& key)
{
    std::size_t p = line.find(" " + key + "=");
    if (p == std::string::npos) p = line.rfind(key + "=", 0) == 0 ? 0 : std::string::npos;
    if (p == std::string::npos) return "";
    p = line.find('=', p) + 1;
    return line.substr(p, line.find(' ', p) - p);
}

std::string setupText(int port)
{
    return "Passphrase: Tst4567\nTcpPort: " + std::to_string(port) + "\nWebSocket: 1\nViewType: 2\n";
}

// The controller frames of the trace after the start-up queue, without the polls.
std::vector<std::string> bandFrames(const std::string& trace)
{
    std::vector<std::string> out;
    bool started = false;
    for (const std::string& l : lines(trace)) {
        std::size_t p = l.find(" > ");
        if (p == std::string::npos) continue;
        std::string frame = l.substr(p + 5);  // after the two CRC digits
        if (frame.rfind("SF", 0) == 0) started = true;
        if (!started || frame == "ST;" || frame == "FM;") continue;
        out.push_back(frame);
    }
    return out;
}

bool redNear(const std::string& png, int x, int y)
{
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, png.c_str())) return false;
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    bool ok = png_image_finish_read(&img, nullptr, px.data(), 0, nullptr) != 0;
    if (!ok) return false;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const uint8_t* p = &px[((y + dy) * img.width + (x + dx)) * 3];
            if (p[0] == 255 && p[1] == 0 && p[2] == 0) return true;
        }
    return false;
}

// Receiving on 7.05 MHz in the Generic mode with seeded tables: the first ticks send
// the 40 m row's filter, thresholds, antenna, tuner word and attenuator, in this order,
// and the remote client gets a record every tick with the band. Transmitting (keyed
// once the band is applied) into a 100 ohm load: the SWR meter and the record show 2.0.
TEST(SupervisorSim, BandFramesStatusRecordsAndSwrMeter)
{
    World world;
    std::string rx = world.dir + "/rx", tx = world.dir + "/tx";
    int rxPort = freePort(1), txPort = freePort(2);
    ASSERT_GT(rxPort, 0);
    ASSERT_NE(rxPort, txPort);
    for (const std::string& root : {rx, tx}) makeDirs(root + "/opt/set");
    writeFile(rx + "/opt/set/setup.txt", setupText(rxPort));
    writeFile(tx + "/opt/set/setup.txt", setupText(txPort));
    writeFile(rx + "/opt/set/antenna.txt", "!Gen\n40m 7000000 7300000 1 2 0 1 0.0\n20m 14000000 14350000 1 1 0 0 0.0\n");
    writeFile(tx + "/opt/set/antenna.txt", "!Gen\n40m 7000000 7300000 1 1 0 0 0.0\n");
    writeFile(rx + "/opt/set/filter.txt", "1800000 2000000 1\n6900000 7400000 1\n");
    writeFile(rx + "/opt/set/config.txt",
              "1800000 30000000 100 300 10 200 5 150 -0.007 20 10 50 600 1 2 3 4 5 6 7 8 9 10 11\n"
              "30000000 54000000 100 300 10 200 5 150 -0.007 20 10 50 600 1 2 3 4 5 6 7 8 9 10 11\n");

    SimProcess rxSim, txSim;
    ASSERT_TRUE(rxSim.start({"--root", rx, "--seconds", "24", "--freq", "7050000"}, rx + ".err"));
    // Keyed once its band is applied: keyed before, the amplifier waits in standby.
    writeFile(tx + "/script.txt", "wait-ready 30000\nwait 1000\ntx on\n");
    ASSERT_TRUE(txSim.start({"--root", tx, "--seconds", "24", "--freq", "7050000", "--script", tx + "/script.txt",
                             "--drive", "0.5", "--load", "100,0"},
                            tx + ".err"));
    pid_t rxRemote = spawnRemote(rxPort, 20, rx + ".remote");
    pid_t txRemote = spawnRemote(txPort, 20, tx + ".remote");
    // The screen while transmitting, before the program ends: the meter is drawn once the
    // start-up is over and the plant's reading has come in, which a loaded machine reaches
    // late, so the saved screen is watched until then (it is saved at least once a second).
    std::string screen = tx + "/screen.png";
    bool needle = false;
    while (!needle && txSim.alive()) {
        needle = redNear(screen, 536, 80);
        if (!needle) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    int st = 0;
    ::waitpid(rxRemote, &st, 0);
    ::waitpid(txRemote, &st, 0);
    EXPECT_EQ(rxSim.wait(60), 0);
    EXPECT_EQ(txSim.wait(60), 0);

    std::vector<std::string> frames = bandFrames(readFile(rx + "/log/amp-trace.txt"));
    ASSERT_GE(frames.size(), 4u) << readFile(rx + ".err").substr(0, 2000);
    EXPECT_EQ(frames[0], "SF3000002;") << "filter 2 of 40 m";
    EXPECT_EQ(frames[1].substr(0, 2), "TS") << "thresholds of the calibration row";
    EXPECT_EQ(frames[2], "SA2;") << "the row's antenna";
    EXPECT_EQ(frames[3], "MT100800000;") << "no stored tune: the default word";
    ASSERT_GE(frames.size(), 5u);
    EXPECT_EQ(frames[4], "AT01;") << "the row's attenuator step";

    std::vector<std::string> records;
    for (const std::string& l : lines(readFile(rx + ".remote")))
        if (l.rfind("band=", 0) == 0) records.push_back(l);
    // About 25 a second while connected; well over 100 in the seconds the client stays.
    EXPECT_GT(records.size(), 100u);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(value(records.back(), "band"), "40m");
    EXPECT_EQ(value(records.back(), "antenna"), "2");
    EXPECT_EQ(value(records.back(), "fwd"), "000.00") << "receiving: no power";
    // The panel controller measures the 120 W amplifier's 50 V supply (one ADC step
    // is about 0.25 V).
    EXPECT_NEAR(std::atof(value(records.back(), "volt").c_str()), 50.0, 0.15) << records.back();

    std::string last;
    for (const std::string& l : lines(readFile(tx + ".remote")))
        if (l.rfind("band=", 0) == 0) last = l;
    ASSERT_FALSE(last.empty());
    double swr = std::atof(value(last, "swr").c_str());
    EXPECT_NEAR(swr, 2.0, 0.05) << last;
    EXPECT_GT(std::atof(value(last, "fwd").c_str()), 5.0) << last;
    EXPECT_TRUE(needle) << "the SWR needle at 2.0";
}

// The system image's my_temp reports a hot CPU: the status page shows its CPU and GPU
// temperatures and the date, and with the curve's fan off the CPU fan rule of the link
// sends the CPU rule's percentage (FN1070) to the amplifier.
TEST(SupervisorSim, ProbesReachTheStatusPageAndTheCpuFan)
{
    World world;
    std::string root = world.dir + "/run";
    makeDirs(root + "/opt/set");
    makeDirs(root + "/sim/answers");
    writeFile(root + "/sim/answers/my_temp", "85.0\ntemp=84.0'C\n");
    writeFile(root + "/opt/set/ventola.txt", "20 0\n45 0\n55 100\n");
    // The status page: a long press of key 6 on the main screen.
    writeFile(root + "/script.txt", "wait-ready\npress 6 1500\nexpect-screen 13 20000\nwait 90000\n");
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--root", root, "--script", root + "/script.txt", "--seconds", "100"}, root + ".err"));
    TTFLoadStartup(world.w);

    // Polled until both show or the run ends.
    std::string png = root + "/screen.png";
    bool cpuShown = false, dated = false, cpuFan = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
    while (sim.alive() && std::chrono::steady_clock::now() < deadline && !(cpuShown && dated && cpuFan)) {
        std::time_t at = fileTime(png);
        std::vector<uint8_t> screen = readScreenRgb(png);
        if (!screen.empty() && textDiff(world, screen, "status", 8, 180, 220, "CPU:85.0°C, GPU:84.0°C") == 0) {
            cpuShown = true;
            // The date of the second the screen was saved, or one or two before.
            for (const std::string& d : dateTexts(at - 2, at + 1))
                dated = dated || textDiff(world, screen, "status", 8, 320, 400, d) == 0;
        }
        std::string trace = readFile(root + "/log/amp-trace.txt");
        std::size_t off = trace.find("FN1000;");
        cpuFan = off != std::string::npos && trace.find("FN1070;", off) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    sim.signal(SIGTERM);
    sim.wait(60);
    EXPECT_TRUE(cpuShown) << "status page with the probed CPU and GPU temperatures";
    EXPECT_TRUE(dated) << "the date on the status page";
    EXPECT_TRUE(cpuFan) << "the curve turns the fan off, then the CPU rule turns it on\n"
                        << readFile(root + ".err").substr(0, 2000);
}

}  // namespace
