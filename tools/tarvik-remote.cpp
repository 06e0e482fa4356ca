// tarvik-remote: a command-line remote client of the controller.
//   tarvik-remote --host H --port P --passphrase X [--seconds N] [--status]
//                 [--cmd TEXT]... [--cat TEXT]... [--cf B,C,CAPUS,PLAYUS,DEPTH]
//                 [--connect-timeout S] [--source ADDR]
//                 [--audio-out WAV] [--audio-in WAV] [--audio-corrupt N]
// Connects, authenticates, sends the remote commands, CAT texts and audio
// configuration, keeps the connection alive with heartbeats and prints what comes back.
#include "remote/RemoteClient.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <opus/opus.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The audio frames received ("SO"), decoded, into a 48 kHz 16-bit stereo WAV; the
// arrival gaps are kept for the summary line.
struct AudioOut {
    FILE* f = nullptr;
    OpusDecoder* dec = nullptr;
    bool opus = true;
    uint64_t frames = 0;       // audio frames received
    uint64_t samples = 0;      // stereo sample frames written
    std::vector<double> gapsMs;
    std::chrono::steady_clock::time_point last{};

    static void le32(uint8_t* p, uint32_t v)
    {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    void header()
    {
        uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0};
        le32(h + 4, static_cast<uint32_t>(36 + samples * 4));
        le32(h + 24, 48000);
        le32(h + 28, 48000 * 4);
        h[32] = 4;
        h[34] = 16;
        std::memcpy(h + 36, "data", 4);
        le32(h + 40, static_cast<uint32_t>(samples * 4));
        std::fseek(f, 0, SEEK_SET);
        std::fwrite(h, 1, sizeof h, f);
        std::fseek(f, 0, SEEK_END);
    }
    bool open(const std::string& path, bool useOpus)
    {
        opus = useOpus;
        f = std::fopen(path.c_str(), "w+b");
        if (!f) return false;
        int err = 0;
        dec = opus_decoder_create(48000, 2, &err);
        header();
        return dec != nullptr;
    }
    void frame(const uint8_t* data, std::size_t n)
    {
        auto now = std::chrono::steady_clock::now();
        if (frames > 0) gapsMs.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
        ++frames;
        static int16_t pcm[5760 * 2];
        int got = 0;
        if (opus) {
            got = opus_decode(dec, data, static_cast<int>(n), pcm, 5760, 0);
            if (got < 0) {
                std::fprintf(stderr, "tarvik-remote: undecodable audio frame %llu\n",
                             static_cast<unsigned long long>(frames));
                return;
            }
            std::fwrite(pcm, 4, static_cast<std::size_t>(got), f);
        } else {
            got = static_cast<int>(n / 4);
            std::fwrite(data, 4, static_cast<std::size_t>(got), f);
        }
        samples += static_cast<uint64_t>(got);
    }
    void close()
    {
        if (!f) return;
        header();
        std::fclose(f);
        f = nullptr;
        if (dec) opus_decoder_destroy(dec);
        std::vector<double> g = gapsMs;
        double mean = 0, maxDev = 0;
        for (double x : g) mean += x;
        if (!g.empty()) mean /= static_cast<double>(g.size());
        std::sort(g.begin(), g.end());
        double p05 = g.empty() ? 0 : g[g.size() * 5 / 100], p95 = g.empty() ? 0 : g[g.size() * 95 / 100];
        for (double x : gapsMs) maxDev = std::max(maxDev, std::fabs(x - mean));
        std::printf("audio-out frames=%llu samples=%llu gap_mean_ms=%.3f gap_p05_ms=%.3f gap_p95_ms=%.3f gap_maxdev_ms=%.3f\n",
                    static_cast<unsigned long long>(frames), static_cast<unsigned long long>(samples), mean, p05, p95,
                    maxDev);
    }
};

// A WAV sent as "SO" frames at the real rate (Opus or raw PCM as configured).
struct AudioIn {
    std::vector<int16_t> pcm;  // stereo
    std::size_t pos = 0;       // sample frames sent
    int frame = 240;
    bool opus = true;
    int corruptAt = -1;        // this frame (from 0) is sent as a corrupt packet
    int sent = 0;
    OpusEncoder* enc = nullptr;
    std::chrono::steady_clock::time_point next{};

    AudioIn() = default;
    AudioIn(const AudioIn&) = delete;
    AudioIn& operator=(const AudioIn&) = delete;
    ~AudioIn()
    {
        if (enc) opus_encoder_destroy(enc);
    }

    bool open(const std::string& path, int frameFrames, bool useOpus, int bitrate)
    {
        frame = frameFrames;
        opus = useOpus;
        std::ifstream in(path, std::ios::binary);
        std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4)) return false;
        std::size_t at = 12;
        int channels = 2;
        while (at + 8 <= b.size()) {
            uint32_t len = static_cast<uint8_t>(b[at + 4]) | static_cast<uint8_t>(b[at + 5]) << 8 |
                           static_cast<uint8_t>(b[at + 6]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 7])) << 24;
            if (!std::memcmp(b.data() + at, "fmt ", 4) && at + 12 <= b.size()) channels = static_cast<uint8_t>(b[at + 10]);
            if (!std::memcmp(b.data() + at, "data", 4)) {
                std::size_t n = std::min<std::size_t>(len, b.size() - at - 8) / 2;
                const int16_t* s = reinterpret_cast<const int16_t*>(b.data() + at + 8);
                for (std::size_t i = 0; i + static_cast<std::size_t>(channels) <= n; i += static_cast<std::size_t>(channels)) {
                    pcm.push_back(s[i]);
                    pcm.push_back(s[i + (channels > 1 ? 1 : 0)]);
                }
                break;
            }
            at += 8 + len + (len & 1);
        }
        int err = 0;
        enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
        if (enc) opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
        return enc != nullptr && !pcm.empty();
    }
    bool done() const { return pos * 2 >= pcm.size(); }
    // Sends the frames that are due; -1 when the connection failed.
    int pump(RemoteClient& c)
    {
        auto now = std::chrono::steady_clock::now();
        if (next.time_since_epoch().count() == 0) next = now;
        while (!done() && now >= next) {
            int16_t buf[2880 * 2] = {};
            std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(frame), pcm.size() / 2 - pos);
            std::memcpy(buf, pcm.data() + pos * 2, n * 4);
            pos += static_cast<std::size_t>(frame);
            uint8_t f[4 + 2 + 4096];
            int len = 0;
            if (sent == corruptAt) {
                len = 60;
                for (int i = 0; i < len; ++i) f[6 + i] = static_cast<uint8_t>(0xFF - i);
                f[6] = 0xFF;  // no Opus packet: the configuration code asks for a frame count that is absent
            } else if (opus) {
                len = opus_encode(enc, buf, frame, f + 6, 4096);
                if (len < 0) return -1;
            } else {
                len = frame * 4;
                std::memcpy(f + 6, buf, static_cast<std::size_t>(len));
            }
            f[0] = 0x82;
            f[1] = 0x7E;
            f[2] = static_cast<uint8_t>((len + 2) >> 8);
            f[3] = static_cast<uint8_t>(len + 2);
            f[4] = 'S';
            f[5] = 'O';
            if (c.sendRaw(f, static_cast<std::size_t>(len + 6)) != 0) return -1;
            ++sent;
            next += std::chrono::microseconds(static_cast<long>(frame) * 1000000 / 48000);
        }
        return 0;
    }
};

// The "CF" sent at login without --cf: what the controller's first-run settings give.
constexpr const char* kDefaultCf = "30000,1,10000,10000,10";

void usage()
{
    std::fprintf(stderr,
                 "usage: tarvik-remote --host H --port P --passphrase X [--seconds N] [--status]\n"
                 "                     [--cmd TEXT]... [--cat TEXT]... [--cf B,C,CAPUS,PLAYUS,DEPTH]\n"
                 "                     [--connect-timeout S] [--source ADDR]\n"
                 "                     [--audio-out WAV] [--audio-in WAV] [--audio-corrupt N]\n"
                 "  --cf B,C,CAPUS,PLAYUS,DEPTH  the audio configuration sent at login: capture bitrate\n"
                 "                     (0: raw PCM), playback compression (0: raw PCM), capture and playback\n"
                 "                     frame times in microseconds, playback depth in frames; default\n"
                 "                     %s (the controller's first-run audio);\n"
                 "                     --cf none sends none (the controller's settings then hold)\n",
                 kDefaultCf);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string host, pass, source;
    int port = 0;
    double seconds = 5;
    double connectTimeoutS = 5;
    bool status = false;
    std::vector<std::string> cmds, cats;
    std::string cf;
    std::string audioOutPath, audioInPath;
    int audioCorrupt = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--host") host = value();
        else if (a == "--port") port = std::atoi(value().c_str());
        else if (a == "--passphrase") pass = value();
        else if (a == "--seconds") seconds = std::atof(value().c_str());
        else if (a == "--status") status = true;
        else if (a == "--cmd") cmds.push_back(value());
        else if (a == "--cat") cats.push_back(value());
        else if (a == "--cf") cf = value();
        else if (a == "--source") source = value();
        else if (a == "--audio-out") audioOutPath = value();
        else if (a == "--audio-in") audioInPath = value();
        else if (a == "--audio-corrupt") audioCorrupt = std::atoi(value().c_str());
        else if (a == "--connect-timeout") connectTimeoutS = std::atof(value().c_str());
        else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "tarvik-remote: unknown option %s\n", a.c_str());
            usage();
            return 2;
        }
    }
    if (host.empty() || port <= 0 || port > 65535) {
        usage();
        return 2;
    }

    using Clock = std::chrono::steady_clock;
    RemoteClient c;
    // The controller may still be starting, or be serving another client, or be backing
    // off this address after a failure (it then closes at once): connect and upgrade
    // again until the time-out.
    auto connectEnd = Clock::now() + std::chrono::milliseconds(static_cast<long>(connectTimeoutS * 1000));
    for (;;) {
        // A server busy with a slow peer answers the upgrade after its login deadline.
        if (c.connectTo(host, port, 1000, source) == 0 && c.upgrade(host, 8000) == 0) break;
        if (Clock::now() >= connectEnd) {
            std::fprintf(stderr, "tarvik-remote: %s\n", c.error().c_str());
            return 1;
        }
        struct timespec ts{0, 200 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    uint8_t key[4] = {0x13, 0x57, 0x9B, 0xDF};
    if (c.sendPassphrase(pass, key) != 0) {
        std::fprintf(stderr, "tarvik-remote: %s\n", c.error().c_str());
        return 1;
    }
    std::printf("connected host=%s port=%d\n", host.c_str(), port);
    std::fflush(stdout);

    for (const std::string& t : cats) c.sendBinary("CA", t.data(), t.size());
    // The audio configuration goes at login, so that the controller sends and expects
    // what this client decodes and sends.
    long v[5] = {};
    const bool sendCf = cf != "none";
    if (!sendCf || cf.empty()) cf = kDefaultCf;
    {
        if (std::sscanf(cf.c_str(), "%ld,%ld,%ld,%ld,%ld", &v[0], &v[1], &v[2], &v[3], &v[4]) != 5) {
            std::fprintf(stderr, "tarvik-remote: --cf needs five numbers\n");
            return 2;
        }
        uint8_t d[22] = {};
        for (int k = 0; k < 5; ++k) putBe32(d + 2 + 4 * k, static_cast<uint32_t>(v[k]));
        if (sendCf) c.sendBinary("CF", d, sizeof d);
    }
    for (const std::string& t : cmds) c.sendBinary("ST", t.data(), t.size());

    AudioOut audioOut;
    if (!audioOutPath.empty() && !audioOut.open(audioOutPath, v[0] != 0)) {
        std::fprintf(stderr, "tarvik-remote: cannot write %s\n", audioOutPath.c_str());
        return 2;
    }
    AudioIn audioIn;
    audioIn.corruptAt = audioCorrupt;
    if (!audioInPath.empty()) {
        int frame = static_cast<int>(v[3] * 120 / 2500);
        if (frame <= 0 || frame > 2880) frame = 240;
        if (!audioIn.open(audioInPath, frame, v[1] != 0, v[1] > 1 ? static_cast<int>(v[1]) : 64000)) {
            std::fprintf(stderr, "tarvik-remote: cannot read %s as a 16-bit WAV\n", audioInPath.c_str());
            return 2;
        }
    }

    double lastRttMs = -1;
    auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    auto nextHb = Clock::now();
    int rc = 0;
    while (Clock::now() < end) {
        if (Clock::now() >= nextHb) {
            // A refused login leaves the "CF" sent after it unread, and the server's close
            // then resets the connection: the send that meets it ends the run as a read does.
            if (c.sendHeartbeat() != 0) {
                std::printf("closed reason=\"%s\"\n", c.error().c_str());
                rc = 1;
                break;
            }
            nextHb = Clock::now() + std::chrono::milliseconds(300);
        }
        if (!audioInPath.empty() && audioIn.pump(c) != 0) {
            std::printf("closed reason=\"audio send failed\"\n");
            rc = 1;
            break;
        }
        std::vector<uint8_t> p;
        int r = c.readFrame(p, audioInPath.empty() ? 50 : 1);
        if (r < 0) {
            std::printf("closed reason=\"%s\"\n", c.error().c_str());
            rc = 1;
            break;
        }
        if (r == 0 || p.size() < 2) continue;
        std::string type(p.begin(), p.begin() + 2);
        if (type == "HB") {
            lastRttMs = RemoteClient::heartbeatRoundTripMs(p);
            if (!status && p.size() >= 18)
                std::printf("hb rtt_ms=%.3f server_time=%u.%06u\n", lastRttMs, be32(p.data() + 2),
                            be32(p.data() + 6));
        } else if (type == "ST" && status) {
            std::printf("%s hb_rtt_ms=%.3f\n", DecodeStatusRecord(p.data() + 2, p.size() - 2).c_str(),
                        lastRttMs);
        } else if (type == "CF" && p.size() >= 20) {
            std::printf("cf bitrate=%u compress=%u capture_us=%u play_us=%u\n", be32(p.data() + 4),
                        be32(p.data() + 8), be32(p.data() + 12), be32(p.data() + 16));
        } else if (type == "CA" || type == "PA") {
            std::printf("%s %s\n", type == "CA" ? "cat" : "param",
                        std::string(p.begin() + 2, p.end()).c_str());
        } else if (type == "SO") {
            if (audioOut.f) audioOut.frame(p.data() + 2, p.size() - 2);
            continue;
        } else if (type == "SP" && p.size() >= 10) {
            std::printf("spectrum total=%u offset=%u\n", be32(p.data() + 2), be32(p.data() + 6));
        }
        std::fflush(stdout);
    }
    if (audioOut.f) audioOut.close();
    if (!audioInPath.empty()) std::printf("audio-in frames=%d\n", audioIn.sent);
    if (lastRttMs >= 0) std::printf("hb_rtt_ms=%.3f\n", lastRttMs);
    return rc;
}
