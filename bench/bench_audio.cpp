// tarvik-bench audio: remote audio through the real server, capture and playback
// threads on the paced simulated codec. Capture to client: from the codec's frame (its
// first sample, one frame period before the read returns) to the "SO" frame arriving on
// the client's socket, against the floor of one frame period. Playback, sampled while a
// client sends paced "SO" frames: the ring's lead (from the reader's place to the
// writer's, in slots) against the configured depth, the output device's queue, and the
// total playback latency (the two together: how long a frame stored now waits before it
// is heard) against its floor, the depth's time and one device period.
#include "app/ThreadTable.h"
#include "Bench.h"

#include "core/Lock.h"
#include "core/Threads.h"
#include "remote/AudioCapture.h"
#include "remote/AudioPlayback.h"
#include "remote/Codec.h"
#include "remote/RemoteClient.h"
#include "remote/Wsocket.h"
#include "sim/alsa/SimCodec.h"
#include "tests/support/AudioCheck.h"
#include "tests/support/World.h"

#include <algorithm>
#include <alsa/asoundlib.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <opus/opus.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFrameUs = 5000;                  // capture and playback frame time
constexpr int kFrame = kFrameUs * 48 / 1000;    // 240 stereo frames
constexpr int kDepth = 4;                       // configured playback depth (slots)
constexpr int kAudioGateIdx = 22;               // the transceiver's audio gate

// Takes v by value, so sorting leaves the caller's samples in arrival order. The rank is rounded
// to the nearest index: with 5 samples, p = 0.5 gives 2.5, cut to index 2, and p = 0.99 gives
// 4.46, cut to index 4. No samples gives 0.
double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Subtracted from captureReadNs below, so both have to count from the same steady clock; a
// wall-clock stamp on either side would make the latency meaningless.
int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Polls cond every 5 ms and asks once more after the deadline, so a condition that came true
// during the last sleep still counts.
template <class F>
bool waitFor(F cond, int timeoutMs)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

int run(const std::vector<std::string>& args)
{
    double seconds = 5;
    if (!args.empty()) seconds = std::max(1.0, std::atof(args[0].c_str()));
    World world;
    Works* w = world.w;
    SimCodecConfig codec;
    codec.captureWav = world.dir + "/tones.wav";
    codec.playbackWav = world.dir + "/played.wav";
    writeTwoToneWav(codec.captureWav, 1000, 1250, seconds + 10);
    snd_config_update_free_global();
    UseSimCodecConfig(WriteSimCodecConfig(world.dir, codec));

    w->remote.TcpPort = 0;
    w->remote.Passphrase.set("Bench42");
    w->radio.radioParams.update([&](RadioParamRecord& p) { p.v[kAudioGateIdx] = 1; });
    OpenOpusCodecs(w);
    std::thread server([w] { WsocketServe(w, 0); });
    auto stopAll = [&] {
        w->core.running = 0;
        server.join();
        JoinThread(w->audio.thrLeggi);
        JoinThread(w->audio.thrScrivi);
        CloseOpusCodecs(w);
    };
    if (!waitFor([w] { return w->remote.wsListenPort.load() != 0; }, 5000)) {
        std::fprintf(stderr, "bench audio: the server did not listen\n");
        stopAll();
        return 1;
    }
    world.setup.EnableRead = '1';
    world.setup.EnableWrite = '1';
    StartTableThread(w, ThreadId::Capture);
    StartTableThread(w, ThreadId::Playback);
    // Both threads open their devices a while after they start.
    if (!waitFor([w] { return w->audio.playReady.load() == 1 && w->audio.captureHandle.load() != nullptr; },
                 10000)) {
        std::fprintf(stderr, "bench audio: the sound devices did not open\n");
        stopAll();
        return 1;
    }

    RemoteClient c;
    if (c.open("127.0.0.1", w->remote.wsListenPort.load(), "Bench42", 5000) != 0) {
        std::fprintf(stderr, "bench audio: %s\n", c.error().c_str());
        stopAll();
        return 1;
    }
    uint8_t cf[22] = {};
    const uint32_t values[5] = {64000, 1, kFrameUs, kFrameUs, kDepth};
    for (int k = 0; k < 5; ++k) putBe32(cf + 2 + 4 * k, values[k]);
    c.sendBinary("CF", cf, sizeof cf);

    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    if (!enc) {
        std::fprintf(stderr, "bench audio: no Opus encoder (%d)\n", err);
        c.close();
        stopAll();
        return 1;
    }
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
    std::vector<int16_t> tone(static_cast<std::size_t>(kFrame) * 2);
    for (int i = 0; i < kFrame; ++i) {
        // Whole cycles per frame (1 kHz and 1.2 kHz in 5 ms), so frames join smoothly.
        tone[2 * static_cast<std::size_t>(i)] = static_cast<int16_t>(9830 * std::sin(2 * M_PI * 1000 * i / 48000.0));
        tone[2 * static_cast<std::size_t>(i) + 1] =
            static_cast<int16_t>(9830 * std::sin(2 * M_PI * 1200 * i / 48000.0));
    }

    std::vector<double> latencyMs, lead, queueMs, totalMs;
    const double periodMs = kFrameUs / 1000.0;
    auto start = Clock::now();
    auto warm = start + std::chrono::milliseconds(1500);  // after the ring's first pass
    auto end = warm + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    auto nextSend = start, nextHb = start, nextSample = warm;
    std::vector<uint8_t> p;
    bool lost = false;
    while (Clock::now() < end && !lost) {
        auto now = Clock::now();
        if (now >= nextHb) {
            if (c.sendHeartbeat() != 0) lost = true;
            nextHb = now + std::chrono::milliseconds(300);
        }
        while (now >= nextSend && !lost) {
            // Audio frames travel in the 16-bit length form, as the operator's client sends them.
            uint8_t f[6 + 1018];
            int n = opus_encode(enc, tone.data(), kFrame, f + 6, 1018);
            if (n > 0) {
                f[0] = 0x82;
                f[1] = 126;
                f[2] = static_cast<uint8_t>((n + 2) >> 8);
                f[3] = static_cast<uint8_t>(n + 2);
                f[4] = 'S';
                f[5] = 'O';
                if (c.sendRaw(f, static_cast<std::size_t>(n) + 6) != 0) lost = true;
            }
            nextSend += std::chrono::microseconds(kFrameUs);
        }
        if (now >= nextSample) {
            nextSample = now + std::chrono::milliseconds(1);
            const int frame = w->audio.playFrame.load();
            const int64_t queueAt = w->audio.playDeviceQueueNs.load();
            if (w->audio.playStarted.load() == 1 && frame > 0 && queueAt > 0) {
                const long ringFrames = static_cast<long>(kPlaySlots) * frame;
                long ahead = (static_cast<long>(w->audio.playWrite.load()) * frame -
                              static_cast<long>(w->audio.playRead.load()) * kPeriodFrames + ringFrames) %
                             ringFrames;
                // The queue as the callback left it, less what the device has played since.
                double queued = w->audio.playDeviceQueue.load() - (nowNs() - queueAt) * 48000.0 / 1e9;
                queued = std::max(0.0, queued);
                lead.push_back(static_cast<double>(ahead) / frame);
                queueMs.push_back(queued / 48.0);
                totalMs.push_back((static_cast<double>(ahead) + queued) / 48.0);
            }
        }
        int r = c.readFrame(p, 1);
        if (r < 0) lost = true;
        if (r == 1 && p.size() >= 2 && p[0] == 'S' && p[1] == 'O' && Clock::now() >= warm) {
            int64_t readAt = w->audio.captureReadNs.load();
            if (readAt > 0) latencyMs.push_back((nowNs() - readAt) / 1e6 + periodMs);
        }
    }
    opus_encoder_destroy(enc);
    c.close();
    stopAll();
    if (lost) std::printf("the connection ended early: figures cover the time before\n");

    double latMed = percentile(latencyMs, 0.5);
    std::printf("capture to client (codec frame to \"SO\" on the socket, %.1f ms frames): %zu frames, median %.3f ms, "
                "p99 %.3f ms, max %.3f ms\n",
                periodMs, latencyMs.size(), latMed, percentile(latencyMs, 0.99), percentile(latencyMs, 1.0));
    std::printf("floor: one frame period (%.1f ms), the time the codec takes to fill a frame\n", periodMs);
    const double devicePeriodMs = kDevicePeriod / 48.0;
    const double floorMs = kDepth * periodMs + devicePeriodMs;
    std::printf("playback ring lead while a client sends paced frames: %zu samples, median %.2f slots, p05 %.2f, "
                "p95 %.2f, max %.2f (configured depth %d slots of %.1f ms; target: median and p95 within 1 slot "
                "of it: %s)\n",
                lead.size(), percentile(lead, 0.5), percentile(lead, 0.05), percentile(lead, 0.95),
                percentile(lead, 1.0), kDepth, periodMs,
                std::abs(percentile(lead, 0.5) - kDepth) <= 1 && std::abs(percentile(lead, 0.95) - kDepth) <= 1
                    ? "met"
                    : "missed");
    std::printf("playback device queue: median %.2f ms, p95 %.2f ms (one device period is %.1f ms)\n",
                percentile(queueMs, 0.5), percentile(queueMs, 0.95), devicePeriodMs);
    std::printf("total playback latency (ring lead + device queue): median %.2f ms, p95 %.2f ms\n",
                percentile(totalMs, 0.5), percentile(totalMs, 0.95));
    std::printf("floor: the depth's time (%d x %.1f ms) + one device period (%.1f ms) = %.1f ms\n", kDepth, periodMs,
                devicePeriodMs, floorMs);
    std::printf("played as silence while started: %lld periods\n",
                static_cast<long long>(w->audio.playSilentPeriods.load()));
    bench::result("audio_capture_to_client_median", latMed, "ms", periodMs);
    bench::result("audio_playback_ring_lead_median", percentile(lead, 0.5), "slots", kDepth);
    bench::result("audio_playback_total_latency_median", percentile(totalMs, 0.5), "ms", floorMs);
    return 0;
}

bench::Register reg("audio",
                    "capture-to-client latency vs one frame period; playback ring lead vs the depth, total playback "
                    "latency vs depth x frame + one device period",
                    run);

}  // namespace
