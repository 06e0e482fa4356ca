// Remote audio through the whole program: tarvik-sim (the controller on the simulated
// codec) with the settings a user writes to switch remote audio on and nothing else
// (no AudioCompress, ChunkTime or BufferingTime line: the first-run values hold), and
// tarvik-remote as the operator's client, decoding what it receives or sending a WAV.
#include "../support/AudioCheck.h"
#include "../support/SimRun.h"
#include "../support/World.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int kSlotFrames = 480;  // ChunkTime 10 ms
constexpr int kDepth = 10;        // BufferingTime 100 ms / ChunkTime 10 ms

// The port tarvik-sim printed for --tcp-port 0 (0 until it appears).
int printedPort(const std::string& outFile)
{
    std::string out = readFile(outFile);
    std::size_t p = out.find("Listening on port ");
    return p == std::string::npos ? 0 : std::atoi(out.c_str() + p + 18);
}

long countOf(const std::string& text, const std::string& what)
{
    long n = 0;
    for (std::size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
}

double field(const std::string& out, const std::string& key)
{
    auto at = out.find(key + "=");
    if (at == std::string::npos) return -1;
    return std::atof(out.c_str() + at + key.size() + 1);
}

// The controller in a sandbox whose settings switch remote audio on.
class RemoteAudioSim : public ::testing::Test {
protected:
    std::string dir;
    SimProcess sim;
    int port = 0;
    std::string tones;
    int f = 0;  // the left channel's tone; the right one is 1.25 f

    void SetUp() override
    {
        dir = makeTempDir("tarvik-remote-audio");
        ASSERT_FALSE(dir.empty());
        makeDirs(dir + "/opt/set");
        writeFile(dir + "/opt/set/setup.txt",
                  "Passphrase: Aud7531\nWebSocket: 1\nEnableRead: 1\nEnableWrite: 1\n");
        unsigned seed = std::random_device{}();
        std::mt19937 rng(seed);
        f = 4 * std::uniform_int_distribution<int>(100, 600)(rng);  // 400..2400 Hz, 1.25 f whole
        std::printf("two-tone seed=%u f=%d Hz\n", seed, f);
        tones = dir + "/tones.wav";
    }
    void TearDown() override
    {
        if (sim.alive()) {
            sim.signal(SIGTERM);
            sim.wait(30);
        }
        if (!HasFailure()) removeTree(dir);
    }
    // Starts the controller (capturing codecIn when given) and waits for its server.
    void startController(const std::string& codecIn)
    {
        std::vector<std::string> args{"--root", dir, "--seconds", "120", "--tcp-port", "0"};
        if (!codecIn.empty()) args.insert(args.end(), {"--codec-in", codecIn});
        ASSERT_TRUE(sim.start(args, dir + "/sim.out"));
        for (int i = 0; i < 600 && port == 0 && sim.alive(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            port = printedPort(dir + "/sim.out");
        }
        ASSERT_GT(port, 0) << readFile(dir + "/sim.out");
    }
    // Runs tarvik-remote to its end and returns what it printed.
    std::string client(const std::vector<std::string>& extra, double seconds)
    {
        SimProcess remote;
        remote.program = TARVIK_REMOTE;
        std::vector<std::string> args{"--host",    "127.0.0.1", "--port", std::to_string(port), "--passphrase",
                                      "Aud7531",   "--seconds", std::to_string(seconds),        "--connect-timeout",
                                      "20"};
        args.insert(args.end(), extra.begin(), extra.end());
        const std::string out = dir + "/remote.txt";
        if (!remote.start(args, out)) return "cannot start tarvik-remote";
        EXPECT_EQ(remote.wait(static_cast<int>(seconds) + 60), 0) << readFile(out);
        return readFile(out);
    }
    // Captured audio reaches the client as frames it decodes, each one slot long, with
    // both tones. (At the first-run 30 kbit/s in 10 ms frames Opus may code the two
    // channels as one, each tone then at half its level in both: the tones are measured
    // over both channels.)
    void checkCapture(const std::vector<std::string>& cf)
    {
        writeTwoToneWav(tones, f, 1.25 * f, 60);
        startController(tones);
        if (HasFatalFailure()) return;
        const std::string got = dir + "/got.wav";
        std::vector<std::string> args{"--audio-out", got};
        args.insert(args.end(), cf.begin(), cf.end());
        std::string out = client(args, 4);
        const double frames = field(out, "frames");
        ASSERT_GT(frames, 50) << out << readFile(dir + "/log/syslog.txt");
        EXPECT_EQ(out.find("undecodable"), std::string::npos) << out;
        EXPECT_EQ(field(out, "samples"), frames * kSlotFrames) << out;
        std::vector<int16_t> s = readStereoWav(got);
        ASSERT_GE(s.size(), 2u * 48000) << out;
        std::size_t to = s.size() / 2, from = to - 24000;  // the last half second
        double tones = 0, all = 0;
        for (double tone : {1.0 * f, 1.25 * f}) {
            double both = goertzel(s, 0, from, to, tone) + goertzel(s, 1, from, to, tone);
            EXPECT_GT(both, 0.3 * 0.09) << "tone " << tone << " Hz";
            tones += both;
        }
        for (int ch = 0; ch < 2; ++ch) all += channelPower(s, ch, from, to);
        EXPECT_GT(tones, 0.8 * all) << "the decoded audio is the two tones";
    }
};

TEST_F(RemoteAudioSim, CaptureReachesTheClientDecodedWithTheClientsOwnCf) { checkCapture({}); }

// A client that sends no "CF" gets what the settings give: Opus at the AudioCompress
// bitrate in force, here its default, as the settings file has no line for it.
TEST_F(RemoteAudioSim, CaptureReachesAClientWithoutCfDecoded) { checkCapture({"--cf", "none"}); }

bool silentAt(const std::vector<int16_t>& s, long i)
{
    return std::abs(s[2 * static_cast<std::size_t>(i)]) < 40 && std::abs(s[2 * static_cast<std::size_t>(i) + 1]) < 40;
}

// Seconds since midnight of a syslog line ("2027-01-02 12:57:25.030 info ...").
double lineTime(const std::string& line)
{
    int h = 0, m = 0;
    double sec = 0;
    if (line.size() < 23 || std::sscanf(line.c_str() + 11, "%d:%d:%lf", &h, &m, &sec) != 3) return -1;
    return h * 3600.0 + m * 60.0 + sec;
}

// The operator's audio, sent without --cf (the client's CF at login), reaches the
// codec's output: both tones, no gap once playing, the ring's lead at the configured
// depth, and after the client's audio ends nothing but silence for longer than a pass
// over the ring (played audio never comes back).
TEST_F(RemoteAudioSim, PlaybackReachesTheCodecAtTheDepthWithoutGapsOrStaleAudio)
{
    const double sendS = 4.0;
    writeTwoToneWav(tones, f, 1.25 * f, sendS);
    startController("");
    if (HasFatalFailure()) return;
    // The playback thread opens its device a while after the start: the client comes
    // once it waits for one.
    for (int i = 0; i < 600 && readFile(dir + "/log/syslog.txt").find("th_scrivi playback sw_params set") ==
                                   std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The client stays 6 s after its audio ends: three passes over the ring.
    std::string out = client({"--audio-in", tones}, sendS + 6.0);
    EXPECT_NE(out.find("audio-in frames=400"), std::string::npos) << out;
    // The output as far as it was played while the device was open.
    sim.signal(SIGTERM);
    sim.wait(60);
    const std::string syslog = readFile(dir + "/log/syslog.txt");
    std::vector<int16_t> s = readStereoWav(dir + "/log/codec-out.wav");
    const long total = static_cast<long>(s.size() / 2);
    long first = 0;
    while (first < total && silentAt(s, first)) ++first;
    ASSERT_LT(first, total) << "nothing played\n" << syslog;
    long last = total - 1;
    while (last > first && silentAt(s, last)) --last;

    // What the run recorded of missed deadlines: the device's underruns (the playback
    // thread late), a reader that ran dry before the end of the audio (the client or
    // the server late; the one at the end is the audio ending), audio dropped for a
    // writer too far ahead.
    const long underruns = countOf(syslog, "prepare to output audio interface failed");
    const long starved = countOf(syslog, "sound exausted");
    const long tooMuch = countOf(syslog, "too much sound");
    const bool onTime = underruns == 0 && starved <= 1 && tooMuch == 0;
    std::string record = " (underruns " + std::to_string(underruns) + ", starved " + std::to_string(starved) +
                         ", too much " + std::to_string(tooMuch) + ")";

    // No stale audio: what sounded is at most what was sent (the zero crossings of the
    // tones count as silent), and after it silence for over a ring pass.
    long sounding = 0;
    for (long i = first; i <= last; ++i) sounding += silentAt(s, i) ? 0 : 1;
    const long sent = static_cast<long>(sendS * 48000);
    EXPECT_LE(sounding, sent + kSlotFrames) << record;
    if (onTime) {
        EXPECT_GT(sounding, sent * 9 / 10) << record;
    }
    ASSERT_GT(total - last, 200L * kSlotFrames + 4800) << "the output ended before a ring pass of silence" << record;

    // No gap once playing: every silent stretch over 2 ms between the first and the last
    // sound.
    std::vector<std::pair<long, long>> runs;
    for (long i = first, start = -1; i <= last; ++i) {
        bool quiet = silentAt(s, i);
        if (quiet && start < 0) start = i;
        if (!quiet && start >= 0) {
            if (i - start > 96) runs.emplace_back(start - first, i - start);
            start = -1;
        }
    }
    std::string seen;
    for (std::size_t k = 0; k < runs.size() && k < 10; ++k)
        seen += " at " + std::to_string(runs[k].first) + " (" + std::to_string(runs[k].second) + " frames)";
    if (onTime) {
        EXPECT_TRUE(runs.empty()) << runs.size() << " silent stretches:" << seen << record;
    } else {
        std::printf("a loaded machine missed deadlines%s: %zu silent stretches%s\n", record.c_str(), runs.size(),
                    seen.c_str());
    }

    // The depth: the lead the controller logs at each wrap where it changed, weighted by
    // how long it held (the last one until the ring ran dry at the end of the audio).
    std::vector<std::pair<double, int>> leads;  // (time, lead)
    double stopAt = -1, dryAt = -1;
    std::size_t at = 0;
    while (at < syslog.size()) {
        std::size_t end = syslog.find('\n', at);
        if (end == std::string::npos) end = syslog.size();
        std::string line = syslog.substr(at, end - at);
        at = end + 1;
        char tail[32];
        std::snprintf(tail, sizeof tail, " slots at the wrap (depth %d)", kDepth);
        std::size_t p = line.find("playback ring lead ");
        if (p != std::string::npos && line.find(tail) != std::string::npos)
            leads.emplace_back(lineTime(line), std::atoi(line.c_str() + p + 19));
        if (line.find("th_scrivi output audio interface to be stopped") != std::string::npos && stopAt < 0)
            stopAt = lineTime(line);
        if (line.find("sound exausted") != std::string::npos) dryAt = lineTime(line);
    }
    // Up to the ring running dry at the end of the audio (an empty ring has no lead to keep).
    if (dryAt > 0 && (stopAt < 0 || dryAt < stopAt)) stopAt = dryAt;
    while (!leads.empty() && stopAt >= 0 && leads.back().first >= stopAt) leads.pop_back();
    ASSERT_FALSE(leads.empty()) << "no wrap of the ring logged\n" << syslog;
    std::vector<std::pair<int, double>> held;  // (lead, seconds)
    double heldTotal = 0;
    std::string leadText;
    for (std::size_t k = 0; k < leads.size(); ++k) {
        double until = k + 1 < leads.size() ? leads[k + 1].first : std::max(stopAt, leads[k].first);
        held.emplace_back(leads[k].second, until - leads[k].first);
        heldTotal += until - leads[k].first;
        leadText += " " + std::to_string(leads[k].second);
        // The check at the wrap pulls a writer at twice the depth back to it (a frame
        // stored meanwhile may add one).
        EXPECT_LE(leads[k].second, 2 * kDepth) << leadText;
    }
    std::sort(held.begin(), held.end());
    double sum = 0;
    int median = held.back().first;
    for (const auto& [lead, secs] : held) {
        sum += secs;
        if (sum >= heldTotal / 2) {
            median = lead;
            break;
        }
    }
    std::printf("ring lead at the wraps:%s; median %d (depth %d)%s\n", leadText.c_str(), median, kDepth,
                record.c_str());
    if (onTime) {
        EXPECT_NEAR(median, kDepth, 1) << "leads" << leadText << record;
    }

    // Both tones, each on its own channel, over the second before the audio ended.
    ASSERT_GT(last - first, 48000 + 4800);
    std::size_t to = static_cast<std::size_t>(last - 2400), from = to - 48000;
    for (int ch = 0; ch < 2; ++ch) {
        double mine = goertzel(s, ch, from, to, ch == 0 ? f : 1.25 * f);
        double other = goertzel(s, ch, from, to, ch == 0 ? 1.25 * f : f);
        EXPECT_GT(mine, 0.5 * 0.09) << "channel " << ch;
        EXPECT_GT(mine, 100 * other) << "channel " << ch;
    }
    EXPECT_EQ(syslog.find("playback packet of"), std::string::npos) << "the client's frames fit the slots";
}

}  // namespace
