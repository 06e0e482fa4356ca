// The USB spectrum feed: level limits, fftCalc against FFTW on tones at known bins,
// and the OXARead thread against the simulated transceiver's USB device.
#include "app/ThreadTable.h"
#include "core/Errors.h"
#include "core/Threads.h"
#include "core/Works.h"
#include "radio/OXARead.h"
#include "radio/UsbIds.h"
#include "../support/World.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sys/socket.h>
#include <unistd.h>
#include <cmath>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

template <class F>
bool waitFor(F cond, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

struct LevelCase {
    const char* legend;
    double magnitude;
    int byte;
};

// Levels are limited in floating point before the integer conversion.
TEST(SpectrumLevel, LimitsAndNotANumber)
{
    const LevelCase cases[] = {
        {"magnitude 1 is 0 dB", 1.0, 192},
        {"all-zero block: log10(0)", 0.0, 0},
        {"not a number (NaN offsets)", std::nan(""), 0},
        {"below 10^-9.6", 1e-10, 0},
        {"just above 10^-9.6", 1.1e-9, 13},
        {"-0.5 dB truncates toward zero", 0.944, 192},
        {"-1.5 dB truncates to -1", 0.841, 191},
        {"above about 316", 1000.0, 242},
        {"infinite", INFINITY, 242},
    };
    for (const LevelCase& c : cases) EXPECT_EQ(SpectrumLevelByte(c.magnitude), c.byte) << c.legend;
}

// The reference line: FFTW's transform of the same windowed block, then the same
// normalisation, levels, centring and thinning.
std::vector<uint8_t> referenceLine(const std::vector<float>& iq, int n)
{
    std::vector<fftw_complex> in(static_cast<size_t>(n)), out(static_cast<size_t>(n));
    fftw_plan plan = fftw_plan_dft_1d(n, in.data(), out.data(), FFTW_FORWARD, FFTW_ESTIMATE);
    const double pi = 3.14159265358979323846;
    for (int j = 0; j < n; ++j) {
        double x = static_cast<double>(j) / (n - 1);
        double w = j == 0 ? 0.0
                          : 0.35875 - 0.48829 * std::cos(2 * pi * x) + 0.14128 * std::cos(4 * pi * x) -
                                0.01168 * std::cos(6 * pi * x);
        in[static_cast<size_t>(j)][0] = iq[static_cast<size_t>(2 * j)] * w;
        in[static_cast<size_t>(j)][1] = iq[static_cast<size_t>(2 * j + 1)] * w;
    }
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    std::vector<uint8_t> centred(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) {
        double r = out[static_cast<size_t>(j)][0] / (n / 2.0), i = out[static_cast<size_t>(j)][1] / (n / 2.0);
        centred[static_cast<size_t>(j < n / 2 ? j + n / 2 : j - n / 2)] = SpectrumLevelByte(std::sqrt(r * r + i * i));
    }
    int points = n == 2048 ? 854 : 1706, first = n == 2048 ? 170 : 341;
    std::vector<uint8_t> line(static_cast<size_t>(points));
    for (int p = 0; p < points; ++p) line[static_cast<size_t>(p)] = centred[static_cast<size_t>(first + 2 * p)];
    return line;
}

struct ToneCase {
    const char* legend;
    char enable1600;
    int n;
    int bin;          // tone bin (negative: below the centre)
    double amplitude;
};

// The product's FFT gives FFTW's line, and a tone lands on its bin's output point.
TEST(FftCalc, MatchesFftwOnTonesAtKnownBins)
{
    const ToneCase cases[] = {
        {"2048 points, +100 bins, full scale", '0', 2048, 100, 1.0},
        {"2048 points, -300 bins, -40 dB", '0', 2048, -300, 0.01},
        {"4096 points, +800 bins, -20 dB", '1', 4096, 800, 0.1},
        {"4096 points, -1000 bins, full scale", '1', 4096, -1000, 1.0},
        {"4096 points, centre bin", '1', 4096, 0, 0.5},
    };
    for (const ToneCase& c : cases) {
        World world;
        world.w->core.setup.Enable1600 = c.enable1600;
        std::vector<float> iq(kUsbBlockSamples);
        const double pi = 3.14159265358979323846;
        for (int j = 0; j < kUsbBlockSamples / 2; ++j) {
            double ph = 2 * pi * c.bin * j / c.n;
            iq[static_cast<size_t>(2 * j)] = static_cast<float>(c.amplitude * std::cos(ph) + 1e-6 * std::sin(7.0 * j));
            iq[static_cast<size_t>(2 * j + 1)] = static_cast<float>(c.amplitude * std::sin(ph));
        }
        int points = fftCalc(iq.data(), kUsbBlockSamples, world.w);
        ASSERT_EQ(points, c.n == 2048 ? 854 : 1706) << c.legend;
        int got = 0;
        const uint8_t* line = LastSpectrumLine(world.w, &got);
        ASSERT_EQ(got, points);
        std::vector<uint8_t> ref = referenceLine(iq, c.n);
        int worst = 0;
        for (int p = 0; p < points; ++p) worst = std::max(worst, std::abs(line[p] - ref[static_cast<size_t>(p)]));
        EXPECT_LE(worst, 1) << c.legend;  // a level exactly on a dB step may truncate either way
        // The tone's output point: centred position bin + n/2, cropped and thinned by two.
        int first = c.n == 2048 ? 170 : 341;
        int pos = c.bin + c.n / 2;
        if ((pos - first) % 2 == 0) {
            int p = (pos - first) / 2;
            int peak = static_cast<int>(std::max_element(line, line + points) - line);
            EXPECT_EQ(peak, p) << c.legend;
            // The window's coherent gain 0.35875: level 20 log10(amplitude x 0.35875 x 2).
            int expect = static_cast<int>(20 * std::log10(c.amplitude * 0.35875 * 2)) + 192;
            EXPECT_NEAR(line[p], expect, 1) << c.legend;
        }
    }
}

// Changing Enable1600 between lines recomputes the window and twiddles once.
TEST(FftCalc, SizeChangeRecomputesTablesOnce)
{
    World world;
    std::vector<float> iq(kUsbBlockSamples, 0.25f);
    world.w->core.setup.Enable1600 = '1';
    EXPECT_EQ(fftCalc(iq.data(), kUsbBlockSamples, world.w), 1706);
    EXPECT_EQ(fftCalc(iq.data(), kUsbBlockSamples, world.w), 1706);
    EXPECT_EQ(world.w->radio.fft.recomputes, 1);
    world.w->core.setup.Enable1600 = '0';
    EXPECT_EQ(fftCalc(iq.data(), kUsbBlockSamples, world.w), 854);
    EXPECT_EQ(fftCalc(iq.data(), kUsbBlockSamples, world.w), 854);
    EXPECT_EQ(world.w->radio.fft.recomputes, 2);
    // An all-zero block gives the floor everywhere, not an overflowed conversion.
    std::vector<float> zero(kUsbBlockSamples, 0.0f);
    fftCalc(zero.data(), kUsbBlockSamples, world.w);
    const uint8_t* line = LastSpectrumLine(world.w, nullptr);
    for (int p = 0; p < 854; ++p) ASSERT_EQ(line[p], 0) << p;
    // A block too short for the size is refused.
    EXPECT_EQ(fftCalc(iq.data(), 100, world.w), 0);
}

TEST(UsbBlock, ConvertsLittleEndianSamplesAndDropsPartialWords)
{
    const uint8_t bytes[] = {0x00, 0x00, 0x00, 0x40,  0x00, 0x00, 0x00, 0xC0,  0xFF, 0xFF, 0xFF, 0x7F,  0x01, 0x02};
    float out[8] = {};
    EXPECT_EQ(ConvertUsbBlock(bytes, sizeof bytes, 2.0f, out, 8), 3);
    EXPECT_FLOAT_EQ(out[0], 1.0f);    // 2^30 x 2 / 2^31
    EXPECT_FLOAT_EQ(out[1], -1.0f);
    EXPECT_NEAR(out[2], 2.0f, 1e-6);
    EXPECT_EQ(ConvertUsbBlock(bytes, sizeof bytes, 1.0f, out, 2), 2);  // capacity bounds it
    EXPECT_EQ(ConvertUsbBlock(bytes, -5, 1.0f, out, 8), 0);
    EXPECT_FLOAT_EQ(UsbSampleScale(21.4f, 0, false), 1.0f);
    EXPECT_NEAR(UsbSampleScale(1.4f, 6.0f, true), std::pow(10.0, 26.0 / 20.0), 1e-3);
}

struct Feed : ::testing::Test {
    World world;
    Works* w = world.w;
    SimUsbBus& bus = world.sandbox->usb();

    void SetUp() override
    {
        InitErrorDesc(w);
        w->core.errorsMasked = 0;  // unmasked as after the amplifier's first reply
        w->core.running = 1;
        w->core.setup.spectrumOn = '1';
        w->core.setup.Enable1600 = '0';
        w->remote.Divide = 4;
        w->remote.clientActive = 0;
    }
    void start()
    {
        w->core.setup.EnableFFT = '1';
        ASSERT_EQ(StartTableThread(w, ThreadId::Spectrum), 0);
    }
    void TearDown() override
    {
        w->core.setup.EnableFFT = '0';
        JoinThread(w->radio.thrFFT);
    }
    bool ended() { return w->core.setup.EnableFFT.load() == '0'; }
    void expectStopped()
    {
        JoinThread(w->radio.thrFFT);
        EXPECT_EQ(w->core.setup.EnableFFT.load(), '0');
        EXPECT_EQ(w->remote.remoteFault.load(), 1);
        EXPECT_EQ(ExistError(w, ErrorCode::RemoteUsb), 1);
        EXPECT_EQ(bus.openCount(), 0);     // closed
        EXPECT_EQ(bus.claimedCount(), 0);  // released
    }
};

// Streaming at the real rate; the first block makes a line, then every Divide-th one,
// and each line reaches the client as "SP" frames of 854 points.
TEST_F(Feed, StreamsBlocksAndMakesOneLinePerDivideBlocks)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    w->remote.clientFD = sv[0];
    w->remote.clientActive = 1;
    start();
    ASSERT_TRUE(waitFor([&] { return w->radio.usbBlocks.load() >= 40; }, 3000ms));
    EXPECT_TRUE(bus.streaming());
    EXPECT_FLOAT_EQ(w->radio.globalOffset.load(), 3.5f);
    w->core.setup.EnableFFT = '0';
    expectStopped();
    int64_t blocks = w->radio.usbBlocks, lines = w->radio.fftLines;
    EXPECT_EQ(lines, (blocks + 3) / 4) << blocks;
    // The first frame: 4-byte header, "SP", the line's total and the chunk's offset.
    uint8_t f[526] = {};
    ASSERT_EQ(::recv(sv[1], f, sizeof f, MSG_WAITALL), static_cast<ssize_t>(sizeof f));
    EXPECT_EQ(f[4], 'S');
    EXPECT_EQ(f[5], 'P');
    EXPECT_EQ((f[6] << 24) | (f[7] << 16) | (f[8] << 8) | f[9], 854);
    EXPECT_EQ((f[10] << 24) | (f[11] << 16) | (f[12] << 8) | f[13], 0);
    // The simulated tone (+12 kHz, -30 dBFS) stands out of the noise in the line.
    int peak = static_cast<int>(std::max_element(f + 14, f + 14 + 512) - (f + 14));
    EXPECT_GT(f[14 + peak], 100);
    w->remote.clientActive = 0;
    w->remote.clientFD = 0;
    ::close(sv[0]);
    ::close(sv[1]);
}

// A Divide below 1 is taken as 1: a line from every block, never a stuck countdown.
TEST_F(Feed, DivideBelowOneMakesALineFromEveryBlock)
{
    w->remote.Divide = 0;
    w->remote.clientActive = 1;  // no socket: the frame writer's send fails and is ignored
    w->remote.clientFD = -1;
    start();
    ASSERT_TRUE(waitFor([&] { return w->radio.usbBlocks.load() >= 8; }, 3000ms));
    w->core.setup.EnableFFT = '0';
    expectStopped();
    EXPECT_EQ(w->radio.fftLines.load(), w->radio.usbBlocks.load());
}

// The thread also ends when running drops (the shutdown joins it).
TEST_F(Feed, EndsWhenRunningDrops)
{
    start();
    ASSERT_TRUE(waitFor([&] { return w->radio.usbBlocks.load() >= 3; }, 3000ms));
    auto t0 = std::chrono::steady_clock::now();
    w->core.running = 0;
    JoinThread(w->radio.thrFFT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
    EXPECT_EQ(bus.openCount(), 0);
}

// No authenticated client: blocks are scaled and counted, no FFT runs.
TEST_F(Feed, WithoutClientNoLineIsComputed)
{
    start();
    ASSERT_TRUE(waitFor([&] { return w->radio.usbBlocks.load() >= 10; }, 3000ms));
    EXPECT_EQ(w->radio.fftLines.load(), 0);
}

// Eleven consecutive time-outs end the thread with error 5; the device is closed once.
TEST_F(Feed, ElevenTimeoutsEndTheThread)
{
    SimUsbFaults f;
    f.timeouts = 1000;
    bus.setFaults(f);
    start();
    EXPECT_TRUE(waitFor([&] { return ended(); }, 9000ms));
    expectStopped();
}

// Stalls and short transfers are counted; a good block resets the count.
TEST_F(Feed, StallsAndShortTransfersAreSurvived)
{
    SimUsbFaults f;
    f.stalls = 5;
    f.shorts = 5;
    f.shortBytes = 1000;
    bus.setFaults(f);
    start();
    ASSERT_TRUE(waitFor([&] { return w->radio.usbBlocks.load() >= 20; }, 3000ms));
    EXPECT_EQ(w->core.setup.EnableFFT.load(), '1');
    EXPECT_EQ(w->radio.err_counter.load(), 0);
}

// Unplugging the transceiver ends the stream (no polling forever); replugged, a new
// start streams again.
TEST_F(Feed, UnplugEndsTheThreadAndReplugStreamsAgain)
{
    start();
    ASSERT_TRUE(waitFor([&] { return w->radio.usbBlocks.load() >= 5; }, 3000ms));
    bus.setTransceiverPresent(false);
    EXPECT_TRUE(waitFor([&] { return ended(); }, 3000ms));
    expectStopped();
    bus.setTransceiverPresent(true);
    int64_t before = w->radio.usbBlocks;
    start();
    EXPECT_TRUE(waitFor([&] { return w->radio.usbBlocks.load() >= before + 5; }, 3000ms));
}

// Set-up failures end the thread through the stop action.
TEST_F(Feed, SetUpFailuresEndThroughTheStopAction)
{
    bus.setTransceiverPresent(false);
    logCaptureStart();
    start();
    EXPECT_TRUE(waitFor([&] { return ended(); }, 2000ms));
    expectStopped();
    EXPECT_TRUE(logCapturedContains("Cannot find ZRV Device"));

    bus.setTransceiverPresent(true);
    bus.setProductId(kM1ProductId);
    start();
    EXPECT_TRUE(waitFor([&] { return ended(); }, 2000ms));
    expectStopped();
    EXPECT_TRUE(logCapturedContains("ZRV M1 "));
    logCaptureStop();
}

// NaN offsets from the device cannot poison the scale.
TEST_F(Feed, NotANumberOffsetsGiveAFiniteScale)
{
    SimUsbFaults f;
    f.nanOffsets = true;
    bus.setFaults(f);
    start();
    ASSERT_TRUE(waitFor([&] { return w->radio.usbBlocks.load() >= 3; }, 3000ms));
    EXPECT_TRUE(std::isfinite(w->radio.recalc.load()));
}

// The simulated lsusb lists the codec as the readiness probe counts it.
TEST(SimUsb, LsusbCountsTheCodec)
{
    World world;
    std::string out;
    world.shell().capture("lsusb|grep 0d8c:01af |wc -l", out);
    EXPECT_EQ(out, "1\n");
    world.sandbox->usb().setCodecPresent(false);
    world.shell().capture("lsusb|grep 0d8c:01af |wc -l", out);
    EXPECT_EQ(out, "0\n");
}

}  // namespace
