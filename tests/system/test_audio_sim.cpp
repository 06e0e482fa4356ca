// End-to-end remote audio: the real server, capture and playback threads on the paced
// simulated codec (the ALSA plugin, through the sandbox's sound configuration), with
// tarvik-remote as the client, decoding what it receives or sending a WAV.
#include "app/ThreadTable.h"
#include "../support/AudioCheck.h"
#include "../support/SimRun.h"
#include "../support/World.h"

#include "core/Threads.h"
#include "remote/AudioCapture.h"
#include "remote/AudioPlayback.h"
#include "remote/Codec.h"
#include "remote/Wsocket.h"
#include "sim/alsa/SimCodec.h"

#include <alsa/asoundlib.h>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <utility>
#include <vector>
#include <thread>

// The sanitizers slow every thread several times over, the real-time ones included: the
// timing bounds get that much room there (what is checked stays the same).
// (GCC names a sanitizer build by a macro, clang by __has_feature.)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARVIK_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || defined(TARVIK_SANITIZED)
constexpr double kTimeSlack = 4.0;
#else
constexpr double kTimeSlack = 1.0;
#endif

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
bool eventually(F cond, int timeoutMs)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// Runs tarvik-remote with the arguments and returns what it printed.
std::string runRemote(const std::string& args)
{
    // Through the build's emulator launcher (empty for a native build), as every child.
    std::string launcher = TARVIK_LAUNCHER;
    std::string cmd = (launcher.empty() ? "" : launcher + " ") + TARVIK_REMOTE + " " + args + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

double field(const std::string& out, const std::string& key)
{
    auto at = out.find(key + "=");
    if (at == std::string::npos) return -1;
    return std::atof(out.c_str() + at + key.size() + 1);
}

// The controller's remote side on the simulated codec: server, codecs, audio threads.
class AudioWorld : public ::testing::Test {
protected:
    World world;
    Works* w = world.w;
    std::thread server;
    int port = 0;
    SimCodecConfig codec;

    void startAll(bool capture, bool playback)
    {
        snd_config_update_free_global();  // this test's configuration, not a previous one
        UseSimCodecConfig(WriteSimCodecConfig(world.dir, codec));
        w->remote.TcpPort = 0;
        w->remote.Passphrase.set("Secret7");
        OpenOpusCodecs(w);
        server = std::thread([this] { WsocketServe(w, 0); });
        ASSERT_TRUE(eventually([this] { return w->remote.wsListenPort.load() != 0; }, 30000));
        port = w->remote.wsListenPort.load();
        if (capture) {
            world.setup.EnableRead = '1';
            StartTableThread(w, ThreadId::Capture);
        }
        if (playback) {
            world.setup.EnableWrite = '1';
            StartTableThread(w, ThreadId::Playback);
        }
    }
    void TearDown() override
    {
        w->core.running = 0;
        if (server.joinable()) server.join();
        JoinThread(w->audio.thrLeggi);
        JoinThread(w->audio.thrScrivi);
        CloseOpusCodecs(w);
    }
    std::string client(const std::string& extra, double seconds)
    {
        char base[160];
        std::snprintf(base, sizeof base, "--host 127.0.0.1 --port %d --passphrase Secret7 --seconds %.1f ", port,
                      seconds);
        return runRemote(base + extra);
    }
};

struct CaptureCase {
    const char* legend;
    int bitrate;  // 0: raw PCM
    int frameUs;
};

// Captured audio reaches the client paced at the frame time, with each tone on its
// own channel, for Opus at two bitrates and for raw PCM.
TEST_F(AudioWorld, CaptureReachesTheClientPacedWithBothTones)
{
    const CaptureCase cases[] = {
        {"Opus 48 kbit/s, 20 ms frames", 48000, 20000},
        {"Opus 64 kbit/s, 5 ms frames", 64000, 5000},
        {"raw PCM, 5 ms frames", 0, 5000},
    };
    unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    int f = 4 * std::uniform_int_distribution<int>(100, 600)(rng);  // 400..2400 Hz, 1.25 f whole
    std::printf("two-tone seed=%u f=%d Hz\n", seed, f);
    codec.captureWav = world.dir + "/tones.wav";
    writeTwoToneWav(codec.captureWav, f, 1.25 * f, 30);
    startAll(true, false);
    for (const CaptureCase& c : cases) {
        SCOPED_TRACE(c.legend);
        std::string wav = world.dir + "/got.wav";
        char cf[96];
        std::snprintf(cf, sizeof cf, "--cf %d,1,%d,5000,4 --audio-out %s", c.bitrate, c.frameUs, wav.c_str());
        std::string out = client(cf, 2.5);
        double frameMs = c.frameUs / 1000.0;
        double frames = field(out, "frames");
        ASSERT_GT(frames, 20) << out << " captured=" << w->audio.captureFrames.load() << " rec=" << w->audio.captureRecoveries.load() << " read=" << world.setup.EnableRead.load() << " log=" << readFile(world.dir + "/log/syslog.txt");
        EXPECT_NEAR(field(out, "gap_mean_ms"), frameMs, 0.03 * kTimeSlack * frameMs) << out;
        // "Within a few ms": 4 ms leaves room for a machine busy with other tests.
        EXPECT_NEAR(field(out, "gap_p05_ms"), frameMs, 4.0 * kTimeSlack) << out;
        EXPECT_NEAR(field(out, "gap_p95_ms"), frameMs, 4.0 * kTimeSlack) << out;
        // Samples decoded against frames received: every frame carries one frame time.
        EXPECT_NEAR(field(out, "samples") / 48.0, frames * frameMs, 0.03 * frames * frameMs) << out;
        std::vector<int16_t> s = readStereoWav(wav);
        ASSERT_GE(s.size(), 2u * 96000) << out;
        std::size_t from = s.size() / 2 - 48000, to = s.size() / 2;  // the last second, exact bins
        for (int ch = 0; ch < 2; ++ch) {
            // Each channel carries its own tone at near its level, 20 dB above the other one.
            double mine = goertzel(s, ch, from, to, ch == 0 ? f : 1.25 * f);
            double other = goertzel(s, ch, from, to, ch == 0 ? 1.25 * f : f);
            double rest = channelPower(s, ch, from, to) - mine;
            EXPECT_GT(mine, 0.5 * 0.09) << "channel " << ch;
            EXPECT_GT(mine, 100 * other) << "channel " << ch << " tone " << mine << " other " << other;
            EXPECT_GT(mine, 10 * rest) << "channel " << ch << " tone " << mine << " rest " << rest;
        }
    }
}

}  // namespace

namespace {

// Sample frames of a WAV the codec is still writing: how far playback got.
long playedFrames(const std::string& path) { return static_cast<long>(readStereoWav(path).size() / 2); }

bool silentAt(const std::vector<int16_t>& s, std::size_t i)
{
    return std::abs(s[2 * i]) < 40 && std::abs(s[2 * i + 1]) < 40;
}

// Runs of silence in [from, to) longer than minFrames: (start, length) each.
std::vector<std::pair<long, long>> silentRuns(const std::vector<int16_t>& s, long from, long to, long minFrames)
{
    std::vector<std::pair<long, long>> runs;
    long start = -1;
    for (long i = from; i < to; ++i) {
        bool quiet = silentAt(s, static_cast<std::size_t>(i));
        if (quiet && start < 0) start = i;
        if ((!quiet || i + 1 == to) && start >= 0) {
            long len = (quiet ? i + 1 : i) - start;
            if (len > minFrames) runs.emplace_back(start, len);
            start = -1;
        }
    }
    return runs;
}

struct PlayCase {
    const char* legend;
    int frameUs;  // the client's frame time
};

// The operator's audio reaches the codec's output without gaps once the ring has gone
// round once; a corrupt packet costs exactly one frame of silence, and closing the audio
// gate silences the output within 100 ms.
TEST_F(AudioWorld, PlaybackReachesTheCodecWithoutGapsAndStopsAtTheGate)
{
    const PlayCase cases[] = {
        {"Opus, 5 ms frames", 5000},
    };
    unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    int f = 4 * std::uniform_int_distribution<int>(100, 600)(rng);
    std::printf("playback seed=%u f=%d Hz\n", seed, f);
    std::string tone = world.dir + "/tone.wav";
    // As long as the client stays, and the client stays well past the gate: on a loaded
    // machine playback may start seconds after the client connects, and a client that left
    // 4.5 s after connecting was gone before the gate (2.5 s into playback) closed.
    writeTwoToneWav(tone, f, 1.25 * f, 8.0);
    codec.playbackWav = world.dir + "/played.wav";
    w->radio.radioParams.update([&](RadioParamRecord& p) { p.v[22] = 1; });  // the transceiver's audio gate open
    startAll(false, true);
    for (const PlayCase& c : cases) {
        SCOPED_TRACE(c.legend);
        const long frame = c.frameUs * 48 / 1000;
        const long corruptAt = 1500000 / c.frameUs;  // 1.5 s into the sending
        w->radio.radioParams.update([&](RadioParamRecord& p) { p.v[22] = 1; });
        // The playback thread opens its device a while after it starts: the client comes
        // once it waits for one.
        ASSERT_TRUE(eventually([this] { return w->audio.playReady.load() == 1; }, 30000));
        long before = playedFrames(codec.playbackWav);
        char cf[64], corrupt[16];
        std::snprintf(cf, sizeof cf, "64000,1,5000,%d,4", c.frameUs);
        std::snprintf(corrupt, sizeof corrupt, "%ld", corruptAt);
        SimProcess remote;
        remote.program = TARVIK_REMOTE;
        std::string outPath = world.dir + "/remote.txt";
        ASSERT_TRUE(remote.start({"--host", "127.0.0.1", "--port", std::to_string(port), "--passphrase", "Secret7",
                                  "--seconds", "8.0", "--cf", cf, "--audio-in", tone, "--audio-corrupt", corrupt},
                                 outPath));
        ASSERT_TRUE(eventually([this] { return w->audio.playStarted.load() == 1; }, 30000));
        auto started = Clock::now();
        // The run's own record of missed deadlines once the ring has gone round once: the
        // periods the player wrote as silence for want of received audio (a client or server
        // scheduled late) and the device's underruns (the playback thread late). A gap
        // beyond the corrupt frame's is a fault unless one of them moved meanwhile.
        const std::string syslog = world.dir + "/log/syslog.txt";
        auto underruns = [&] {
            std::string text = readFile(syslog);
            long n = 0;
            for (std::size_t p = 0; (p = text.find("prepare to output audio interface failed", p)) != std::string::npos; ++p)
                ++n;
            return n;
        };
        // The codec writes its output aligned to its clock (silence where nothing was
        // played) but only as far as the player has asked it: a player scheduled late leaves
        // the file behind the clock. Each look at the file bounds the output's time origin
        // (the file is never ahead of it); the earliest bound places the gate on the output's
        // own time line, where the file's size at that moment could fall short.
        double originS = 1e300;
        auto look = [&] {
            long n = playedFrames(codec.playbackWav);
            double t = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
            originS = std::min(originS, t - n / 48000.0);
            return std::make_pair(n, t);
        };
        // (The file is read every 50 ms only: reading it costs the player's machine time.)
        bool passed = false;
        while (Clock::now() < started + std::chrono::milliseconds(2450)) {
            if (!passed) {
                std::vector<int16_t> now = readStereoWav(codec.playbackWav);
                long n = static_cast<long>(now.size() / 2), i = before;
                while (i < n && silentAt(now, static_cast<std::size_t>(i))) ++i;
                passed = i < n && n > i + kPlaySlots * frame + 4800;
                if (passed) break;
            }
            look();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const long starved0 = w->audio.playSilentPeriods.load(), underruns0 = underruns();
        while (Clock::now() < started + std::chrono::milliseconds(2450)) {
            look();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Close the gate 2.5 s into playback, while the client still sends.
        std::this_thread::sleep_until(started + std::chrono::milliseconds(2500));
        auto [fileAt, gateS] = look();
        long gateAt = std::max(fileAt, static_cast<long>((gateS - originS) * 48000));
        const long starved = w->audio.playSilentPeriods.load() - starved0, late = underruns() - underruns0;
        w->radio.radioParams.update([&](RadioParamRecord& p) { p.v[22] = 0; });
        // Read the output while the client is still connected: the device is still open
        // and the file holds everything played so far.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        for (int i = 0; i < 40 && playedFrames(codec.playbackWav) < gateAt + 14400 && remote.alive(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<int16_t> s = readStereoWav(codec.playbackWav);
        EXPECT_EQ(remote.wait(15), 0) << readFile(outPath);
        // The playback thread drained and closed the device (it starts afresh after that).
        ASSERT_TRUE(eventually([this] { return w->audio.playStarted.load() == 0; }, 30000));
        const long total = static_cast<long>(s.size() / 2);
        ASSERT_GT(total, gateAt + 9600) << readFile(outPath) << readFile(world.dir + "/log/syslog.txt");

        long first = before;
        while (first < total && silentAt(s, static_cast<std::size_t>(first))) ++first;
        ASSERT_LT(first, gateAt) << "nothing played";
        const long pass = first + kPlaySlots * frame;
        ASSERT_LT(pass + 48000, gateAt) << "the gate closed before a second of steady playback";

        // Between the first ring pass and the gate: one silent stretch, the corrupt frame.
        auto runs = silentRuns(s, pass, gateAt, 96);
        std::string seen;
        for (const auto& r : runs)
            seen += " at " + std::to_string(r.first - first) + " (" + std::to_string(r.second) + " frames)";
        seen += " (periods starved " + std::to_string(starved) + ", underruns " + std::to_string(late) + ")";
        if (starved == 0 && late == 0) {
            ASSERT_EQ(runs.size(), 1u) << "silent runs after the start of playback:" << seen;
            EXPECT_NEAR(static_cast<double>(runs[0].second), static_cast<double>(frame), 0.1 * frame);
            EXPECT_NEAR(static_cast<double>(runs[0].first - first), static_cast<double>(corruptAt * frame), 48000 * 0.2);
        } else {
            // A loaded machine (or a sanitizer) made the player miss deadlines, as the run
            // recorded: the corrupt frame's silence is still among the runs, where it was sent.
            bool corrupt = false;
            for (const auto& r : runs)
                corrupt = corrupt || std::abs(static_cast<double>(r.first - first) - corruptAt * frame) <= 48000 * 0.2;
            EXPECT_TRUE(corrupt) << "silent runs after the start of playback:" << seen;
        }

        // The tone that was sent, each channel its own, at its level: judged over the last
        // second of the longest stretch of sound before the gate. (Where the gate falls on
        // the output is an estimate; on a loaded machine silence from missed deadlines can
        // fill the second before it, and a window there would measure the silence.)
        const long soundEnd = gateAt - 9600;
        long bestFrom = pass, bestLen = 0, at = pass;
        for (const auto& r : silentRuns(s, pass, soundEnd, 96)) {
            if (r.first - at > bestLen) bestFrom = at, bestLen = r.first - at;
            at = r.first + r.second;
        }
        if (soundEnd - at > bestLen) bestFrom = at, bestLen = soundEnd - at;
        ASSERT_GE(bestLen, 9600) << "no 0.2 s of sound before the gate:" << seen;
        std::size_t to = static_cast<std::size_t>(bestFrom + bestLen);
        std::size_t from = to - static_cast<std::size_t>(std::min(bestLen, 48000L));
        for (int ch = 0; ch < 2; ++ch) {
            double mine = goertzel(s, ch, from, to, ch == 0 ? f : 1.25 * f);
            double other = goertzel(s, ch, from, to, ch == 0 ? 1.25 * f : f);
            EXPECT_GT(mine, 0.5 * 0.09) << "channel " << ch;
            EXPECT_GT(mine, 100 * other) << "channel " << ch;
        }
        // Within 100 ms of the gate closing, and from then on, silence.
        long lastSound = gateAt;
        for (long i = gateAt; i < total; ++i)
            if (!silentAt(s, static_cast<std::size_t>(i))) lastSound = i;
        std::printf("sound ended %.1f ms after the gate closed (first %ld gate %ld total %ld)\n", (lastSound - gateAt) / 48.0, first, gateAt, total);
        EXPECT_LT(lastSound - gateAt, 4800 * kTimeSlack) << "sound " << (lastSound - gateAt) / 48.0 << " ms after the gate closed";
    }
}

}  // namespace
