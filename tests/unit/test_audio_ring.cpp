// The playback ring (store step, period step, wrap checks) and the capture and
// playback parameter steps against the simulated codec's limits.
#include "../support/World.h"

#include "core/Log.h"
#include "remote/AudioCapture.h"
#include "remote/AudioPlayback.h"
#include "platform/Pcm.h"
#include "platform/Platform.h"
#include "remote/Codec.h"
#include "sim/alsa/SimCodec.h"

#include <alsa/asoundlib.h>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <poll.h>
#include <vector>

namespace {

std::string logText()
{
    std::string all;
    for (const std::string& l : logCaptured()) all += l + "\n";
    return all;
}

// A record whose playback side is configured and open, the audio gate set.
class Ring : public ::testing::Test {
protected:
    World world;
    Works* w = world.w;
    void SetUp() override
    {
        logCaptureStart();
        world.setup.EnableWrite = '1';
        ReservePlayRing(w);
        w->audio.playReady = 1;
        w->audio.status_th_scrivi = 1;
        w->audio.playHandle = reinterpret_cast<void*>(1);  // open as far as the ring sees it
        w->audio.AudioCompress = 0;
        w->audio.playFrame = 240;
        w->audio.playDepth = 4;
        w->radio.radioParams.update([&](RadioParamRecord& p) { p.v[22] = 1; });
        ResetPlayRing(w);
    }
    void TearDown() override
    {
        w->audio.playHandle = nullptr;
        logCaptureStop();
    }
    // A raw frame whose samples all carry value v.
    bool store(int16_t v, int frames = 240)
    {
        std::vector<int16_t> s(static_cast<size_t>(frames) * 2, v);
        return StoreAudioFrame(w, reinterpret_cast<const uint8_t*>(s.data()), frames * 4);
    }
    // A packet of frames sample frames: raw PCM, or Opus (silence encoded) where Opus
    // has that frame size, else a few bytes.
    std::vector<uint8_t> packet(int frames, bool opus)
    {
        if (!opus) return std::vector<uint8_t>(static_cast<size_t>(frames) * 4, 0);
        int err = 0;
        OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
        std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2, 0);
        std::vector<uint8_t> out(1500);
        int n = enc ? opus_encode(enc, pcm.data(), frames, out.data(), static_cast<opus_int32>(out.size())) : -1;
        if (enc) opus_encoder_destroy(enc);
        out.resize(n > 0 ? static_cast<size_t>(n) : 8);
        return out;
    }
    int16_t takeFirst()
    {
        int16_t p[96];
        TakePlayPeriod(w, p);
        return p[0];
    }
};

// Playback starts with the (depth + 1)-th stored frame, and the reader stops at the
// writer's slot instead of running a pass ahead of what was stored. The frame that ends
// the wait goes the depth ahead of the reader, behind silence: the ring holds its depth
// again, so that each late frame from then on does not cost a gap.
TEST_F(Ring, StartsAfterTheDepthAndAStarvedReaderGetsTheDepthBack)
{
    for (int i = 1; i <= 4; ++i) {
        ASSERT_TRUE(store(static_cast<int16_t>(i)));
        EXPECT_EQ(w->audio.playStarted.load(), 0) << "frame " << i;
    }
    ASSERT_TRUE(store(5));
    EXPECT_EQ(w->audio.playStarted.load(), 1);
    EXPECT_EQ(w->audio.playWrite.load(), 5);
    // 5 slots of 5 periods each are played in order, then silence without advancing.
    for (int slot = 1; slot <= 5; ++slot)
        for (int p = 0; p < 5; ++p) EXPECT_EQ(takeFirst(), slot) << "slot " << slot;
    EXPECT_EQ(takeFirst(), 0);
    EXPECT_EQ(w->audio.playRead.load(), 25);
    EXPECT_TRUE(logText().find("sound exausted") != std::string::npos);
    ASSERT_TRUE(store(6));
    EXPECT_EQ(w->audio.playWrite.load(), 5 + 4);
    for (int slot = 5; slot < 8; ++slot)
        for (int p = 0; p < 5; ++p) EXPECT_EQ(takeFirst(), 0) << "slot " << slot;
    EXPECT_EQ(takeFirst(), 6);
    // Frames in time follow without a gap.
    ASSERT_TRUE(store(7));
    for (int p = 1; p < 5; ++p) EXPECT_EQ(takeFirst(), 6);
    EXPECT_EQ(takeFirst(), 7);
}

// The slots a starving reader is moved over are silence even where they still held
// audio from before a reset (the audio gate closed while the ring was ahead).
TEST_F(Ring, TheSlotsMovedOverAreSilence)
{
    w->audio.playStarted = 1;
    w->audio.playPrebuffer = 0;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(store(3));
    ResetPlayRing(w);  // slots 0..7 still hold audio never played
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(store(4));
    for (int i = 0; i < 25; ++i) EXPECT_EQ(takeFirst(), 4);
    EXPECT_EQ(takeFirst(), 0);  // waits at slot 5
    ASSERT_TRUE(store(5));
    for (int i = 0; i < 15; ++i) EXPECT_EQ(takeFirst(), 0) << "period " << i;
    EXPECT_EQ(takeFirst(), 5);
}

// Played periods are cleared: a client that stops sending is not looped on the air.
TEST_F(Ring, PlayedAudioIsNotRepeatedAfterAWrap)
{
    w->audio.playDepth = 0;
    ResetPlayRing(w);
    ASSERT_TRUE(store(7));
    ASSERT_TRUE(store(7));
    int16_t p[96];
    for (int i = 0; i < 10; ++i) TakePlayPeriod(w, p);
    for (int i = 0; i < 100; ++i) {
        TakePlayPeriod(w, p);
        EXPECT_EQ(p[0], 0);
    }
    // Force the reader round and check the old slots read back as silence.
    for (int i = 0; i < 240 * 2; ++i) EXPECT_EQ(w->audio.playRing.load()[i].load(), 0);
}

struct WrapCase {
    const char* legend;
    int writer;       // playWrite when the reader wraps
    int depth;
    int depthChanged;
    int writerAfter;
    bool tooMuch;
};

// The check once per pass: too far ahead pulls the writer back to the depth; a depth
// change takes effect for the writer at the wrap when it is ahead of the new depth.
TEST_F(Ring, WrapCheck)
{
    const WrapCase cases[] = {
        {"writer 9 ahead, depth 4: too much sound 8", 9, 4, 0, 4, true},
        {"writer 5 ahead, depth 4: kept", 5, 4, 0, 5, false},
        {"writer 8 ahead, depth 4: at twice the depth", 8, 4, 0, 4, true},
        {"depth changed to 6, writer 7: moved to 6", 7, 6, 1, 6, false},
        // Moving it forward would skip slots never stored: a gap of silence on the air.
        {"depth changed to 4, writer 1: kept", 1, 4, 1, 1, false},
    };
    for (const WrapCase& c : cases) {
        SCOPED_TRACE(c.legend);
        logCaptureStart();
        w->audio.playFrame = 240;
        w->audio.playDepth = c.depth;
        w->audio.playStarted = 1;
        w->audio.playRead = PlayRingPeriods(240) - 1;  // the last period of slot 199
        w->audio.playWrite = c.writer;
        w->audio.playDepthChanged = c.depthChanged;
        int16_t p[96];
        ASSERT_TRUE(TakePlayPeriod(w, p));
        EXPECT_EQ(w->audio.playRead.load(), 0);
        EXPECT_EQ(w->audio.playWrite.load(), c.writerAfter);
        char line[40];
        std::snprintf(line, sizeof line, "too much sound %d", 2 * c.depth);
        EXPECT_EQ(logText().find(line) != std::string::npos, c.tooMuch) << logText();
        EXPECT_EQ(w->audio.playDepthChanged.load(), 0);
    }
}

// A writer that would reach the slot being played drops the frame (overrun), logged once.
TEST_F(Ring, FullRingDropsFramesOnce)
{
    w->audio.playStarted = 1;
    w->audio.playPrebuffer = 0;
    w->audio.playRead = 0;
    w->audio.playWrite = 199;
    EXPECT_FALSE(store(1));
    EXPECT_FALSE(store(1));
    EXPECT_EQ(w->audio.playWrite.load(), 199);
    std::string log = logText();
    EXPECT_EQ(log.find("playback ring full"), log.rfind("playback ring full"));
    EXPECT_NE(log.find("playback ring full"), std::string::npos);
}

struct RefuseCase {
    const char* legend;
    int frame;
    int compress;
    bool stored;
};

// Frame sizes the ring, Opus or the frame buffer cannot take are refused, logged once.
TEST_F(Ring, StoreStepRefusals)
{
    const RefuseCase cases[] = {
        {"raw 240 fits", 240, 0, true},
        {"raw 480 needs 1920 bytes: over the frame buffer", 480, 0, false},
        {"Opus 960 fits a slot", 960, 1, true},
        {"Opus 1920 does not fit a slot", 1920, 1, false},
        {"Opus cannot take 200 frames", 200, 1, false},
        {"under one period", 24, 0, false},
    };
    for (const RefuseCase& c : cases) {
        SCOPED_TRACE(c.legend);
        logCaptureStart();
        w->audio.playFrame = c.frame;
        w->audio.AudioCompress = c.compress;
        ResetPlayRing(w);
        std::vector<uint8_t> data = packet(c.frame, c.compress != 0);
        EXPECT_EQ(StoreAudioFrame(w, data.data(), static_cast<int>(data.size())), c.stored);
        EXPECT_EQ(StoreAudioFrame(w, data.data(), static_cast<int>(data.size())), c.stored);
        std::string log = logText();
        if (!c.stored) {
            EXPECT_NE(log.find("playback frame of"), std::string::npos);
            EXPECT_EQ(log.find("playback frame of"), log.rfind("playback frame of")) << "logged once";
        }
    }
}

struct LengthCase {
    const char* legend;
    int slotFrames;    // playFrame
    int packetFrames;  // what the client sends
    bool opus;
};

// A packet of another length than the slots would leave a gap in every slot (or lose
// its end): it is dropped, logged once while the length stays, and the next packet of
// the slots' length is stored.
TEST_F(Ring, PacketsOfAnotherLengthAreRefusedOnce)
{
    const LengthCase cases[] = {
        {"Opus 5 ms packets into 10 ms slots", 480, 240, true},
        {"Opus 20 ms packets into 10 ms slots", 480, 960, true},
        {"raw PCM of 10 frames into 5 ms slots", 240, 10, false},
        {"raw PCM of 250 frames into 5 ms slots", 240, 250, false},
    };
    OpenOpusCodecs(w);
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.legend);
        logCaptureStart();
        w->audio.playFrame = c.slotFrames;
        w->audio.AudioCompress = c.opus ? 1 : 0;
        ResetPlayRing(w);
        std::vector<uint8_t> other = packet(c.packetFrames, c.opus), right = packet(c.slotFrames, c.opus);
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(StoreAudioFrame(w, other.data(), static_cast<int>(other.size())));
        EXPECT_EQ(w->audio.playWrite.load(), 0);
        std::string log = logText();
        char line[80];
        std::snprintf(line, sizeof line, "playback packet of %d frames against slots of %d frames", c.packetFrames,
                      c.slotFrames);
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once";
        EXPECT_TRUE(StoreAudioFrame(w, right.data(), static_cast<int>(right.size())));
        EXPECT_EQ(w->audio.playWrite.load(), 1);
        // Once the right length came, another wrong one is told again.
        EXPECT_FALSE(StoreAudioFrame(w, other.data(), static_cast<int>(other.size())));
        log = logText();
        EXPECT_NE(log.find(line), log.rfind(line));
    }
    CloseOpusCodecs(w);
}

// A corrupt Opus packet is one slot of silence and the writer still advances; with the
// gate clear nothing is stored.
TEST_F(Ring, CorruptPacketAndGate)
{
    ASSERT_TRUE(store(9));
    ASSERT_TRUE(store(5));
    At<int16_t>* ring = w->audio.playRing.load();

    OpenOpusCodecs(w);
    w->audio.AudioCompress = 1;
    ring[2 * 240 * 2].store(3);
    uint8_t junk[60];
    for (int i = 0; i < 60; ++i) junk[i] = static_cast<uint8_t>(0xFF - i);
    EXPECT_TRUE(StoreAudioFrame(w, junk, sizeof junk));
    EXPECT_EQ(ring[2 * 240 * 2].load(), 0);
    EXPECT_EQ(w->audio.playWrite.load(), 3);
    CloseOpusCodecs(w);

    w->radio.radioParams.update([&](RadioParamRecord& p) { p.v[22] = -1; });
    w->audio.AudioCompress = 0;
    EXPECT_FALSE(store(1));
    EXPECT_EQ(w->audio.playWrite.load(), 3);
}

// The period callback on the simulated codec: it fills the device's queue to two device
// periods, not its whole buffer; the rest of the stored audio waits in the ring, where
// its depth is kept.
TEST_F(Ring, TheCallbackKeepsTheDevicesQueueShort)
{
    snd_config_update_free_global();
    UseSimCodecConfig(WriteSimCodecConfig(world.dir, SimCodecConfig{}));
    int err = 0;
    std::unique_ptr<PcmStream> h = w->platform->pcm->open("hw:1", PcmDirection::Playback, err);
    ASSERT_TRUE(h) << err;
    h->setBlocking(true);
    PcmConfig c;
    c.bufferFrames = 20 * kDevicePeriod;
    c.periodFrames = kDevicePeriod;
    c.startFrames = 20 * kDevicePeriod;  // not started: what the callback wrote stays queued
    unsigned rate = 0;
    std::string why;
    ASSERT_TRUE(h->configure(c, rate, why)) << why;
    ASSERT_EQ(h->prepare(), 0);
    w->audio.playStarted = 1;
    w->audio.playPrebuffer = 0;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(store(1));  // 100 ms stored
    w->audio.playHandle = h.get();
    MyRecCallback(w);
    const long queued = h->bufferFrames() - h->avail();
    w->audio.playHandle = reinterpret_cast<void*>(1);
    EXPECT_EQ(queued, 2 * kDevicePeriod);
    EXPECT_EQ(w->audio.playDeviceQueue.load(), queued);
    // What the device does not hold is still in the ring.
    EXPECT_EQ(w->audio.playRead.load() * kPeriodFrames, queued);
    EXPECT_EQ(w->audio.playWrite.load(), 20);
    h.reset();
    snd_config_update_free_global();
}

// The capture frame sizes: Opus takes 2.5 to 60 ms, raw PCM what the buffer holds.
TEST(CaptureFrames, UsableSizes)
{
    World world;
    logCaptureStart();
    EXPECT_TRUE(CaptureFrameUsable(world.w, 240, true));
    EXPECT_TRUE(CaptureFrameUsable(world.w, 2880, true));
    EXPECT_FALSE(CaptureFrameUsable(world.w, 250, true));
    EXPECT_FALSE(CaptureFrameUsable(world.w, 250, true));
    EXPECT_TRUE(CaptureFrameUsable(world.w, 250, false));
    EXPECT_FALSE(CaptureFrameUsable(world.w, 6000, false));
    std::string log = logText();
    EXPECT_EQ(log.find("capture frame of 250"), log.rfind("capture frame of 250")) << "logged once";
    logCaptureStop();
}

// The parameter steps against the codec's limits: 48 kHz, 2 channels, S16_LE, the
// playback buffer of 20 x 192 frames with 192-frame periods; another rate is refused.
TEST(CodecLimits, ParameterSteps)
{
    World world;
    SimCodecConfig cfg;
    snd_config_update_free_global();
    UseSimCodecConfig(WriteSimCodecConfig(world.dir, cfg));
    snd_pcm_t* h = nullptr;
    ASSERT_EQ(snd_pcm_open(&h, "hw:1", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK), 0);
    // The same direction is held exclusively.
    snd_pcm_t* second = nullptr;
    EXPECT_EQ(snd_pcm_open(&second, "hw:1", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK), -EBUSY);
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    ASSERT_GE(snd_pcm_hw_params_any(h, hw), 0);
    EXPECT_EQ(snd_pcm_hw_params_set_access(h, hw, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
    EXPECT_EQ(snd_pcm_hw_params_set_format(h, hw, SND_PCM_FORMAT_S16_LE), 0);
    EXPECT_LT(snd_pcm_hw_params_test_format(h, hw, SND_PCM_FORMAT_S32_LE), 0);
    EXPECT_LT(snd_pcm_hw_params_test_rate(h, hw, 44100, 0), 0);
    unsigned rate = 44100;
    EXPECT_EQ(snd_pcm_hw_params_set_rate_near(h, hw, &rate, nullptr), 0);
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(snd_pcm_hw_params_set_channels(h, hw, 2), 0);
    EXPECT_EQ(snd_pcm_hw_params_set_buffer_size(h, hw, 20 * kDevicePeriod), 0);
    EXPECT_EQ(snd_pcm_hw_params_set_period_size(h, hw, kDevicePeriod, 0), 0);
    EXPECT_EQ(snd_pcm_hw_params(h, hw), 0);
    snd_pcm_close(h);

    // A codec that offers only 44.1 kHz: the rate step ends in a configuration failure.
    cfg.rate = 44100;
    snd_config_update_free_global();
    std::string other = world.dir + "/other";
    makeDirs(other);
    UseSimCodecConfig(WriteSimCodecConfig(other, cfg));
    ASSERT_EQ(snd_pcm_open(&h, "hw:1", SND_PCM_STREAM_CAPTURE, 0), 0);
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(h, hw);
    rate = 48000;
    snd_pcm_hw_params_set_rate_near(h, hw, &rate, nullptr);
    EXPECT_EQ(rate, 44100u);
    snd_pcm_close(h);

    // An absent codec fails the open.
    SimCodecSetAbsent(other, true);
    EXPECT_EQ(snd_pcm_open(&h, "hw:1", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK), -ENODEV);
    SimCodecSetAbsent(other, false);
    snd_config_update_free_global();
}

// The codec wakes a poller as a hardware device does: once the room reaches the
// application's avail_min (the playback thread's "queue down to one device period"),
// not whenever one period is free.
TEST(CodecLimits, WakesAtTheApplicationsRoom)
{
    World world;
    SimCodecConfig cfg;
    snd_config_update_free_global();
    UseSimCodecConfig(WriteSimCodecConfig(world.dir, cfg));
    snd_pcm_t* h = nullptr;
    ASSERT_EQ(snd_pcm_open(&h, "hw:1", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK), 0);
    const snd_pcm_uframes_t buffer = 20 * kDevicePeriod;
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    ASSERT_GE(snd_pcm_hw_params_any(h, hw), 0);
    snd_pcm_hw_params_set_access(h, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    snd_pcm_hw_params_set_format(h, hw, SND_PCM_FORMAT_S16_LE);
    snd_pcm_hw_params_set_rate(h, hw, 48000, 0);
    snd_pcm_hw_params_set_channels(h, hw, 2);
    snd_pcm_hw_params_set_buffer_size(h, hw, buffer);
    snd_pcm_hw_params_set_period_size(h, hw, kDevicePeriod, 0);
    ASSERT_EQ(snd_pcm_hw_params(h, hw), 0);
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(h, sw);
    snd_pcm_sw_params_set_start_threshold(h, sw, buffer);
    snd_pcm_sw_params_set_avail_min(h, sw, buffer - kDevicePeriod);
    ASSERT_EQ(snd_pcm_sw_params(h, sw), 0);
    ASSERT_EQ(snd_pcm_prepare(h), 0);
    std::vector<int16_t> half(buffer, 0);  // half the buffer: 40 ms queued
    ASSERT_EQ(snd_pcm_writei(h, half.data(), buffer / 2), static_cast<snd_pcm_sframes_t>(buffer / 2));
    ASSERT_EQ(snd_pcm_start(h), 0);
    auto started = std::chrono::steady_clock::now();
    int n = snd_pcm_poll_descriptors_count(h);
    ASSERT_GT(n, 0);
    std::vector<pollfd> fds(static_cast<size_t>(n));
    snd_pcm_poll_descriptors(h, fds.data(), static_cast<unsigned>(n));
    auto ready = [&] {
        ::poll(fds.data(), fds.size(), 5);
        unsigned short rev = 0;
        snd_pcm_poll_descriptors_revents(h, fds.data(), static_cast<unsigned>(n), &rev);
        return (rev & POLLOUT) != 0;
    };
    // Half the buffer is free at once, far more than one period, and yet not writable
    // while the queue is above one period (asked within 20 ms of the start, long before it
    // drains; a machine too busy to ask in time skips this look).
    bool early = ready();
    if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(20)) {
        EXPECT_FALSE(early);
    }
    bool woke = false;
    for (int i = 0; i < 400 && !woke; ++i) woke = ready();
    EXPECT_TRUE(woke);
    EXPECT_LE(snd_pcm_avail_update(h), static_cast<snd_pcm_sframes_t>(buffer)) << "no underrun yet";
    EXPECT_GE(snd_pcm_avail_update(h), static_cast<snd_pcm_sframes_t>(buffer - kDevicePeriod));
    snd_pcm_close(h);
    snd_config_update_free_global();
}

}  // namespace
