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
#include <termios.h>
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
        std::string frame = std::string(crc, 2) + text;
        EXPECT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        std::string got;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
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

}  // namespace
