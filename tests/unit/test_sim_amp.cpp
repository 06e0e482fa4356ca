// The simulated amplifier microcontroller, spoken to over its pseudo-terminal: reply
// forms, kept relay state, and the plant checked against an independent model.
#include "amp/Linear.h"
#include "sim/SimAmp.h"
#include "tuner/TuneWord.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <algorithm>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr double kKFwd = 5.1565789e-6, kKRefl = 3.3262754e-6, kKIn = 5.5078103e-6;

// A minimal controller side: frames a command and reads one reply.
struct Client {
    int fd = -1;
    explicit Client(const std::string& path)
    {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
    ~Client()
    {
        if (fd >= 0) ::close(fd);
    }
    // The reply text after its two CRC digits, "" when none came within 2 s.
    std::string ask(const std::string& text, bool badCrc = false)
    {
        char crc[3];
        std::snprintf(crc, sizeof crc, "%02x", Sys_Crc8Calculation(text.data(), text.size()));
        if (badCrc) crc[0] = crc[0] == '0' ? '1' : '0';
        return askFrame(std::string(crc, 2) + text);
    }
    // The same with the frame given whole (CRC digits included); waits up to ms.
    std::string askFrame(const std::string& frame, int ms = 2000)
    {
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
        if (got.size() < 3) return "";
        char want[3];
        std::string body = got.substr(2);
        std::snprintf(want, sizeof want, "%02X", Sys_Crc8Calculation(body.data(), body.size()));
        EXPECT_EQ(got.substr(0, 2), std::string(want, 2)) << got;
        return body;
    }
};

struct Meter {
    int a, b, in, fwd, refl, cur, board, heat, c;
};

Meter parse(const std::string& st)
{
    Meter m{};
    EXPECT_EQ(st.size(), 37u) << st;
    if (st.size() < 37) return m;
    m.a = charToInt(st[2]);
    m.b = charToInt(st[3]);
    m.in = std::stoi(st.substr(4, 4));
    m.fwd = std::stoi(st.substr(8, 4));
    m.refl = std::stoi(st.substr(12, 4));
    m.cur = std::stoi(st.substr(16, 4));
    m.board = std::stoi(st.substr(20, 4));
    m.heat = std::stoi(st.substr(24, 4));
    m.c = charToInt(st[28]) | (charToInt(st[29]) << 4);
    return m;
}

double watts(int count, double a, double K) { return CalcolaWatt(static_cast<uint32_t>(a), static_cast<uint32_t>(count), static_cast<float>(K)); }

struct Rig {
    SimAmp amp;
    Client client;
    explicit Rig(SimAmpConfig cfg) : amp(cfg), client((amp.start(), amp.slavePath())) {}
};

// Power stage: gain and class limit, attenuator steps, amplifier bypass; the
// detector counts read back as the power with the controller's constants.
TEST(SimAmpPlant, PowersThroughTheDetectors)
{
    SimAmpConfig cfg;
    cfg.keyed = true;
    cfg.driveW = 0.5;
    cfg.fixedLoad = true;
    cfg.loadOhm = {50, 0};
    Rig rig(cfg);
    Meter m = parse(rig.client.ask("ST;"));
    EXPECT_NEAR(watts(m.fwd, 140, kKFwd), 12.0, 0.05);  // 0.5 W x 24
    EXPECT_NEAR(watts(m.in, 150, kKIn), 0.5, 0.01);
    EXPECT_NEAR(watts(m.refl, 100, kKRefl), 0.007 * 12.0, 0.005);  // directivity only
    EXPECT_EQ(m.b & 1, 1);  // transmitting

    EXPECT_EQ(rig.client.ask("AT11;"), "AT11;");
    m = parse(rig.client.ask("ST;"));
    EXPECT_NEAR(watts(m.fwd, 140, kKFwd), 12.0 * std::pow(10, -0.5), 0.05);  // 5 dB
    EXPECT_EQ(m.a & 12, 12);

    EXPECT_EQ(rig.client.ask("AB1;"), "AB1;");
    m = parse(rig.client.ask("ST;"));
    EXPECT_NEAR(watts(m.fwd, 140, kKFwd), 0.5, 0.02);
    EXPECT_EQ(m.b & 8, 8);

    rig.amp.setKeyed(false);
    m = parse(rig.client.ask("ST;"));
    EXPECT_EQ(m.fwd + m.refl + m.in, 0);

    SimAmpConfig small = cfg;
    small.powerClass = '0';
    small.driveW = 10;
    Rig rig60(small);
    m = parse(rig60.client.ask("ST;"));
    EXPECT_NEAR(watts(m.fwd, 140, kKFwd), 60.0, 0.2);  // limited to the class
}

// The L-network: the reflected power follows the word sent with MT1, in both modes
// and in bypass, as an independent calculation of the network gives it.
TEST(SimAmpPlant, TunerNetworkSetsTheReflection)
{
    SimAmpConfig cfg;
    cfg.keyed = true;
    cfg.driveW = 2.0;  // 48 W forward
    cfg.fixedLoad = true;
    cfg.loadOhm = {12.5, 20};
    cfg.freqHz = 7.1e6;
    Rig rig(cfg);
    const double w = 2 * 3.14159265358979 * cfg.freqHz;
    const std::complex<double> zl = cfg.loadOhm, j(0, 1);
    struct Case {
        const char* legend;
        int mode, l, c;
    } cases[] = {
        {"bypass", 3, 0, 0},
        {"mode 2: series L then shunt C across the load", 2, 12, 35},
        {"mode 1: shunt C then series L", 1, 30, 90},
        {"no mode bit: bypass", 0, 40, 40},
    };
    for (const Case& k : cases) {
        uint32_t word = TuneWordCBits(k.c) | TuneWordLBits(k.l);
        if (k.mode == 1) word |= kModeBitCL;
        if (k.mode == 2) word |= kModeBitLC;
        if (k.mode == 3) word |= kModeBitBypass;
        char text[20];
        std::snprintf(text, sizeof text, "MT1%08X;", word);
        ASSERT_EQ(rig.client.ask(text), text) << k.legend;
        // The reading is of the settled network: the relays have come to rest.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!rig.amp.relaysSettled() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        double C = k.c * 10e-12, L = k.l * 0.05e-6;
        std::complex<double> zin = zl;
        if (k.mode == 1) zin = 1.0 / (j * w * C + 1.0 / (j * w * L + zl));
        if (k.mode == 2) zin = j * w * L + 1.0 / (j * w * C + 1.0 / zl);
        double gamma2 = std::norm((zin - 50.0) / (zin + 50.0));
        Meter m = parse(rig.client.ask("ST;"));
        double pf = watts(m.fwd, 140, kKFwd);
        double pr = watts(m.refl, 100, kKRefl) - 0.007 * pf;
        EXPECT_NEAR(pr, pf * gamma2, 0.02 * pf + 0.05) << k.legend;
    }
    EXPECT_EQ(rig.amp.state().tuneWord & kModeBits, 0u);
}

// The tuner's relays at the plant's interface: a word takes effect only once its relays
// have moved, a reading taken before is of the network in between (here still the old
// one), and every relay moved above the hot-switch power is counted as a hot switch.
TEST(SimAmpPlant, RelaysTakeTheirTimeAndCountHotSwitches)
{
    SimAmpConfig cfg;
    cfg.keyed = true;
    cfg.driveW = 0.5;  // 12 W forward at AT00, 3.8 W at AT11
    cfg.fixedLoad = true;
    cfg.loadOhm = {12.5, 20};
    cfg.freqHz = 7.1e6;
    cfg.relayOperateMs = 300;  // slow relays, so that a reading surely falls before they move
    cfg.relaySpreadMs = 0;
    cfg.relayBounceMs = 0;
    Rig rig(cfg);
    auto reflected = [&] {
        Meter m = parse(rig.client.ask("ST;"));
        double pf = watts(m.fwd, 140, kKFwd);
        return (watts(m.refl, 100, kKRefl) - 0.007 * pf) / pf;  // |Gamma|^2
    };
    auto settle = [&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!rig.amp.relaysSettled() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return rig.amp.relaysSettled();
    };
    double bare = reflected();
    // The word that matches the load best (mode 2), so that it differs from the bare load.
    uint32_t word = 0;
    double bestG = 1;
    for (int l = 0; l <= 127; ++l)
        for (int c = 0; c <= 511; ++c) {
            uint32_t wd = kModeBitLC | TuneWordCBits(c) | TuneWordLBits(l);
            std::complex<double> z = SimAmp::tunerInput(wd, cfg.freqHz, cfg.loadOhm);
            double g = std::abs((z - 50.0) / (z + 50.0));
            if (g < bestG) {
                bestG = g;
                word = wd;
            }
        }
    int relays = __builtin_popcount(word);
    char text[20];
    std::snprintf(text, sizeof text, "MT1%08X;", word);
    ASSERT_EQ(rig.client.ask(text), text);
    EXPECT_EQ(rig.amp.state().tuneWord, word) << "the word is kept at once";
    double during = reflected();
    if (!rig.amp.relaysSettled()) {
        // Read before the contacts moved: the old network, not the one the word asks for.
        EXPECT_NEAR(during, bare, 0.02);
        EXPECT_EQ(rig.amp.contactWord(), 0u);
    }
    ASSERT_TRUE(settle());
    EXPECT_EQ(rig.amp.contactWord(), word);
    double after = reflected();
    EXPECT_GT(std::abs(after - bare), 0.1) << "the settled network differs from the bare load";
    SimRelayCounts c = rig.amp.relayCounts();
    EXPECT_EQ(c.operations, relays);
    EXPECT_EQ(c.hot, relays) << "every relay moved under 12 W";
    EXPECT_NEAR(c.hotMaxW, 12.0, 0.1);

    // At the full attenuator the same relays move below the hot-switch power; unkeyed, with none.
    ASSERT_EQ(rig.client.ask("AT11;"), "AT11;");
    ASSERT_EQ(rig.client.ask("MT100000000;"), "MT100000000;");
    ASSERT_TRUE(settle());
    rig.amp.setKeyed(false);
    ASSERT_EQ(rig.client.ask("AT00;"), "AT00;");
    ASSERT_EQ(rig.client.ask(text), text);
    ASSERT_TRUE(settle());
    c = rig.amp.relayCounts();
    EXPECT_EQ(c.operations, 3 * relays);
    EXPECT_EQ(c.hot, relays);

    // Bouncing contacts: between the old and the new word, never a relay the word does not move.
    SimAmpConfig b = cfg;
    b.relayOperateMs = 0;
    b.relayBounceMs = 300;
    Rig bouncy(b);
    ASSERT_EQ(bouncy.client.ask(text), text);
    for (int i = 0; i < 20 && !bouncy.amp.relaysSettled(); ++i) EXPECT_EQ(bouncy.amp.contactWord() & ~word, 0u);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!bouncy.amp.relaysSettled() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(bouncy.amp.contactWord(), word);
}

// Each antenna output has its own load that changes with frequency, always |Γ| < 1.
TEST(SimAmpPlant, BuiltInAntennas)
{
    for (int out = 1; out <= 3; ++out) {
        std::complex<double> prev;
        for (double f = 1.8e6; f <= 54e6; f += 0.7e6) {
            std::complex<double> z = SimAmp::antennaImpedance(out, f);
            EXPECT_GT(z.real(), 0) << out << " " << f;
            EXPECT_LT(std::abs((z - 50.0) / (z + 50.0)), 1.0) << out << " " << f;
            if (f > 1.8e6) {
                EXPECT_NE(z, prev);
            }
            prev = z;
        }
    }
    EXPECT_NE(SimAmp::antennaImpedance(1, 14.2e6), SimAmp::antennaImpedance(2, 14.2e6));
    // The 20 m dipole is close to 50 ohm at 14.2 MHz.
    EXPECT_LT(std::abs((SimAmp::antennaImpedance(1, 14.2e6) - 50.0) / (SimAmp::antennaImpedance(1, 14.2e6) + 50.0)),
              0.2);
}

// Sensor counts read back as the temperature with the controller's NTC table.
TEST(SimAmpPlant, TemperaturesAsNtcCounts)
{
    for (double t : {-5.0, 0.0, 25.0, 42.5, 61.0, 88.0, 99.0})
        EXPECT_NEAR(CalcolaTemp(static_cast<uint16_t>(SimAmp::ntcCount(t))), std::max(t, -10.0), 0.15) << t;
    SimAmpConfig cfg;
    Rig rig(cfg);
    rig.amp.setTemperatures(40.0, 72.0);
    Meter m = parse(rig.client.ask("ST;"));
    EXPECT_NEAR(CalcolaTemp(static_cast<uint16_t>(m.board)), 40.0, 0.3);
    EXPECT_NEAR(CalcolaTemp(static_cast<uint16_t>(m.heat)), 72.0, 0.3);
}

// Protection bits latch when a detector passes its TS threshold while keyed and are
// cleared by CPFFFF; the restart bit is cleared by MR0 and set again by a restart.
TEST(SimAmpPlant, ProtectionAndRestartBits)
{
    SimAmpConfig cfg;
    cfg.keyed = true;
    cfg.fixedLoad = true;
    Rig rig(cfg);
    Meter m = parse(rig.client.ask("ST;"));
    EXPECT_EQ(m.c, 0x80);
    EXPECT_EQ(rig.client.ask("MR0;"), "MR0;");
    EXPECT_EQ(parse(rig.client.ask("ST;")).c, 0);
    // forward threshold below the forward reading (140 + count)
    EXPECT_EQ(rig.client.ask("TS4095020015003700;"), "TS4095020015003700;");
    EXPECT_EQ(parse(rig.client.ask("ST;")).c, 0x04);
    rig.amp.setKeyed(false);
    EXPECT_EQ(parse(rig.client.ask("ST;")).c, 0x04);  // latched
    EXPECT_EQ(rig.client.ask("CPFFFF;"), "CPFFFF;");
    EXPECT_EQ(parse(rig.client.ask("ST;")).c, 0);
    rig.amp.restart();
    EXPECT_EQ(parse(rig.client.ask("ST;")).c, 0x80);
}

// Reply forms of the queries, the kept settings, and refusals.
TEST(SimAmpPlant, RepliesAndRefusals)
{
    SimAmpConfig cfg;
    cfg.freqHz = 7074000;
    Rig rig(cfg);
    EXPECT_EQ(rig.client.ask("FM;"), "FM000007074000;");
    EXPECT_EQ(rig.client.ask("GS0200000001;"), "GS0200000001;");
    EXPECT_EQ(rig.client.ask("GS;"), "GS0200000001;");
    EXPECT_EQ(rig.client.ask("SA2;"), "SA2;");
    EXPECT_EQ(rig.client.ask("FN2065;"), "FN2065;");
    EXPECT_EQ(rig.client.ask("ZZ1;"), "ZZ?;");
    EXPECT_EQ(rig.client.ask("SA7;"), "SA?;");
    EXPECT_EQ(rig.client.ask("SA1;", true), "SA?;");  // a frame that fails its check
    SimAmpState st = rig.amp.state();
    EXPECT_EQ(st.antenna, 2);
    EXPECT_EQ(st.fanPercent, 65);
    EXPECT_EQ(st.generalSettings, "0200000001");
}

struct LooseCase {
    const char* legend;
    std::string frame;   // as it goes on the wire
    const char* refused;
};

std::string upperFramed(const std::string& text)
{
    char crc[3];
    std::snprintf(crc, sizeof crc, "%02X", Sys_Crc8Calculation(text.data(), text.size()));
    return std::string(crc, 2) + text;
}

std::string lowerFramed(const std::string& text)
{
    char crc[3];
    std::snprintf(crc, sizeof crc, "%02x", Sys_Crc8Calculation(text.data(), text.size()));
    return std::string(crc, 2) + text;
}

// The microcontroller refuses the loose forms a wrong controller might send, each
// with the rejected-reply form and a trace line; the lenient switch accepts them.
TEST(SimAmpStrict, LooseFramesRefusedUnlessLenient)
{
    const LooseCase cases[] = {
        {"CRC digits in upper case", upperFramed("ST;"), "ST?;"},
        {"MT1 word padded with spaces", lowerFramed("MT1  810A2C;"), "MT?;"},
        {"MT1 word in lower-case hex", lowerFramed("MT100810a2c;"), "MT?;"},
        {"MT1 word with two mode bits", lowerFramed("MT100810000;"), "MT?;"},
        {"SF without its fixed prefix", lowerFramed("SF123451b;"), "SF?;"},
        {"SF with digits that are not hex", lowerFramed("SF30000zz;"), "SF?;"},
        {"CM value with a space", lowerFramed("CM 1.00000000;"), "CM?;"},
    };
    SimAmpConfig cfg;
    Rig rig(cfg);
    for (const LooseCase& c : cases) {
        std::size_t notes = rig.amp.notes().size();
        EXPECT_EQ(rig.client.askFrame(c.frame), c.refused) << c.legend;
        std::vector<std::string> n = rig.amp.notes();
        ASSERT_EQ(n.size(), notes + 1) << c.legend;
        EXPECT_EQ(n.back().rfind("! ", 0), 0u) << c.legend;
        EXPECT_NE(n.back().find(c.frame), std::string::npos) << c.legend;
    }
    // the exact forms the command table gives are taken
    EXPECT_EQ(rig.client.ask("MT1000C1690;"), "MT1000C1690;");
    EXPECT_EQ(rig.client.ask("SF300001b;"), "SF300001b;");
    EXPECT_EQ(rig.client.ask("CM1.020000000;"), "CM1.020000000;");
    EXPECT_EQ(rig.amp.state().tuneWord, 0xC1690u);
    EXPECT_EQ(rig.amp.state().filterCode, 0x1B);

    rig.amp.setLenient(true);
    for (const LooseCase& c : cases) {
        std::string got = rig.client.askFrame(c.frame);
        EXPECT_NE(got, c.refused) << c.legend;
        EXPECT_EQ(got.substr(0, 2), std::string(c.refused, 2)) << c.legend;
    }
}

// After MR1 the firmware loader answers nothing (so the controller's parking is
// what keeps the line quiet) until the microcontroller restarts; lenient keeps answering.
TEST(SimAmpStrict, SilentAfterFirmwareUpdate)
{
    SimAmpConfig cfg;
    Rig rig(cfg);
    EXPECT_EQ(rig.client.ask("MR1;"), "MR1;");
    EXPECT_EQ(rig.client.askFrame(lowerFramed("ST;"), 300), "");
    EXPECT_NE(rig.amp.notes().back().find("firmware loader"), std::string::npos);
    rig.amp.restart();
    EXPECT_EQ(rig.client.ask("ST;").substr(0, 2), "ST");
    rig.amp.setLenient(true);
    EXPECT_EQ(rig.client.ask("MR1;"), "MR1;");
    EXPECT_EQ(rig.client.ask("ST;").substr(0, 2), "ST");
}

// Conditions raised from a test: status-C bits 5 and 6 latch until CPFFFF, the own
// attenuator step shows in status A, status-B bit 2 follows its switch; the same
// conditions are reached at a time after start through the configuration.
TEST(SimAmpStrict, RaisedConditionsInTheStatus)
{
    SimAmpConfig cfg;
    cfg.events = {{200, SimAmpEvent::Kind::StatusB2, 1}, {100, SimAmpEvent::Kind::StatusC, 0x40}};
    Rig rig(cfg);
    EXPECT_EQ(rig.client.ask("MR0;"), "MR0;");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Meter m = parse(rig.client.ask("ST;"));
    EXPECT_EQ(m.c, 0x40);
    EXPECT_EQ(m.b & 4, 4);
    rig.amp.setStatusB2(false);
    rig.amp.raiseStatusC(0x20);
    m = parse(rig.client.ask("ST;"));
    EXPECT_EQ(m.c, 0x60);
    EXPECT_EQ(m.b & 4, 0);
    EXPECT_EQ(rig.client.ask("CPFFFF;"), "CPFFFF;");
    EXPECT_EQ(parse(rig.client.ask("ST;")).c, 0);
    rig.amp.tripProtection(0x02, 3);
    m = parse(rig.client.ask("ST;"));
    EXPECT_EQ(m.c, 0x02);
    EXPECT_EQ(m.a & 12, 12);
    EXPECT_EQ(rig.amp.state().attStep, 3);
    std::vector<std::string> n = rig.amp.notes();
    EXPECT_NE(std::find(n.begin(), n.end(), "raise statusC 40"), n.end());
    EXPECT_NE(std::find(n.begin(), n.end(), "raise att 3"), n.end());
}

struct OptionCase {
    const char* legend;
    std::vector<std::string> args;
    int result;
};

// The shared command-line options: taken, not ours, or refused with a reason.
TEST(SimAmpStrict, CommandLineOptions)
{
    const OptionCase cases[] = {
        {"raise status C at 2.5 s", {"--amp-raise", "2.5:prot=60"}, 1},
        {"own attenuator step", {"--amp-raise", "1:att=3"}, 1},
        {"status B bit 2", {"--amp-raise", "0:b2=1"}, 1},
        {"attenuator step out of range", {"--amp-raise", "1:att=4"}, -1},
        {"status C bit 7 is the restart bit, not raisable", {"--amp-raise", "1:prot=80"}, -1},
        {"no time", {"--amp-raise", "prot=20"}, -1},
        {"lenient switch", {"--amp-lenient"}, 1},
        {"rate above 1", {"--amp-drop", "1.5"}, -1},
        {"load without resistance", {"--load", "0,5"}, -1},
        {"mode of the transceiver", {"--mode", "USB"}, 1},
        {"not an amplifier option", {"--root", "x"}, 0},
    };
    for (const OptionCase& c : cases) {
        SimAmpConfig cfg;
        std::size_t i = 0;
        auto value = [&]() -> const char* { return ++i < c.args.size() ? c.args[i].c_str() : ""; };
        std::string err;
        EXPECT_EQ(ParseSimAmpOption(c.args[0], value, cfg, err), c.result) << c.legend;
        EXPECT_EQ(err.empty(), c.result >= 0) << c.legend;
    }
    SimAmpConfig cfg;
    std::vector<std::string> args = {"--amp-raise", "2.5:prot=60"};
    std::size_t i = 0;
    std::string err;
    ASSERT_EQ(ParseSimAmpOption(args[0], [&]() -> const char* { return args[++i].c_str(); }, cfg, err), 1);
    ASSERT_EQ(cfg.events.size(), 1u);
    EXPECT_EQ(cfg.events[0].atMs, 2500);
    EXPECT_EQ(cfg.events[0].kind, SimAmpEvent::Kind::StatusC);
    EXPECT_EQ(cfg.events[0].value, 0x60);
}

}  // namespace
