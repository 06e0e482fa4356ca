// The playback ring (store step, period step, wrap checks) and the capture and
// playback parameter steps against the simulated codec's limits.
#include "../support/World.h"

#include "core/Log.h"
#include "remote/AudioCapture.h"
#include "remote/AudioPlayback.h"
#include "remote/Codec.h"
#include "sim/alsa/SimCodec.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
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
    int16_t takeFirst()
    {
        int16_t p[96];
        TakePlayPeriod(w, p);
        return p[0];
    }
};

// Playback starts with the (depth + 1)-th stored frame, and the reader stops at the
// writer's slot instead of running a pass ahead of what was stored.
TEST_F(Ring, StartsAfterTheDepthAndNeverPassesTheWriter)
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
    // The next stored frame plays at once.
    ASSERT_TRUE(store(6));
    EXPECT_EQ(takeFirst(), 6);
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
        uint8_t data[8] = {};
        EXPECT_EQ(StoreAudioFrame(w, data, sizeof data), c.stored);
        EXPECT_EQ(StoreAudioFrame(w, data, sizeof data), c.stored);
        std::string log = logText();
        if (!c.stored) {
            EXPECT_NE(log.find("playback frame of"), std::string::npos);
            EXPECT_EQ(log.find("playback frame of"), log.rfind("playback frame of")) << "logged once";
        }
    }
}

// A short raw payload zero-fills its slot; a corrupt Opus packet is one slot of silence
// and the writer still advances; with the gate clear nothing is stored.
TEST_F(Ring, ShortPayloadCorruptPacketAndGate)
{
    ASSERT_TRUE(store(9));
    At<int16_t>* ring = w->audio.playRing.load();
    ASSERT_TRUE(store(5, 10));  // 40 bytes into slot 1
    EXPECT_EQ(ring[240 * 2 + 19].load(), 5);
    EXPECT_EQ(ring[240 * 2 + 20].load(), 0);
    EXPECT_EQ(ring[240 * 2 + 479].load(), 0);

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

}  // namespace
