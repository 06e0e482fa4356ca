// The tuner word layout, its decoders, the manual steps and the tune-value lock;
// and the command queue they feed.
#include "amp/CmdQueue.h"
#include "tuner/TuneWord.h"

#include "../support/Codes.h"
#include "../support/World.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

class TuneWordTest : public ::testing::Test {
protected:
    World world;
    Works* w = world.w;
    std::vector<AmpCmd> drainQueue() { return DrainCmdQueue(w); }
};

// The documented example words.
TEST_F(TuneWordTest, ExampleWords)
{
    struct {
        const char* legend;
        int c, l, mode;
        uint32_t word;
    } rows[] = {
        {"C 511 alone", 511, 0, -1, 0x10D554},
        {"L 511 alone", 0, 511, -1, 0x282AAA},
        {"C 100, L 200 in mode LC", 100, 200, 2, 0xC1690},
    };
    for (auto& r : rows) {
        w->tuner.tuneVal = 0;
        SetC(w, r.c);
        SetI(w, r.l);
        if (r.mode >= 0) SetMode(w, r.mode);
        EXPECT_EQ(w->tuner.tuneVal.load(), r.word) << r.legend;
    }
}

// SetC(0) on a word with every bit set clears exactly the nine C bits.
TEST_F(TuneWordTest, SetCClearsOnlyItsBits)
{
    w->tuner.tuneVal = 0xFFFFFFFFu;
    SetC(w, 0);
    uint32_t cbits = (1u << 2) | (1u << 4) | (1u << 6) | (1u << 8) | (1u << 10) | (1u << 12) |
                     (1u << 14) | (1u << 15) | (1u << 20);
    EXPECT_EQ(w->tuner.tuneVal.load(), ~cbits);
}

// Every step survives the round trip through the word, and C and L never overlap.
TEST_F(TuneWordTest, RoundTripEveryStep)
{
    for (int v = 0; v <= 511; ++v) {
        w->tuner.tuneVal = 0;
        SetC(w, v);
        ASSERT_EQ(DecodeCapacitaFromTuneval(w->tuner.tuneVal), v);
        ASSERT_EQ(DecodeInduttanzaFromTuneval(w->tuner.tuneVal), 0);
        w->tuner.tuneVal = 0;
        SetI(w, v);
        ASSERT_EQ(DecodeInduttanzaFromTuneval(w->tuner.tuneVal), v);
        ASSERT_EQ(DecodeCapacitaFromTuneval(w->tuner.tuneVal), 0);
    }
    EXPECT_EQ(TuneWordCBits(511) & TuneWordLBits(511), 0u);
    EXPECT_EQ((TuneWordCBits(511) | TuneWordLBits(511)) & kModeBits, 0u);
}

// Mode decoding; two mode bits are invalid and ReadTnePar turns the word into bypass.
TEST_F(TuneWordTest, ModesAndInvalidWord)
{
    EXPECT_EQ(DecodeModoFromTuneval(0), 0);
    EXPECT_EQ(DecodeModoFromTuneval(kModeBitCL), 1);
    EXPECT_EQ(DecodeModoFromTuneval(kModeBitLC), 2);
    EXPECT_EQ(DecodeModoFromTuneval(kModeBitBypass), 3);
    EXPECT_EQ(DecodeModoFromTuneval(kModeBitCL | kModeBitBypass), 0);

    w->tuner.tuneVal = kModeBitCL | kModeBitBypass | TuneWordCBits(33) | TuneWordLBits(44);
    ReadTnePar(w);
    EXPECT_EQ(w->tuner.tuneC, 33);
    EXPECT_EQ(w->tuner.tuneL, 44);
    EXPECT_EQ(w->tuner.tuneMode, 3);
    EXPECT_EQ(w->tuner.tuneVal & kModeBits, kModeBitBypass);
    EXPECT_EQ(w->tuner.atuBypass, 1);

    SetMode(w, 1);
    EXPECT_EQ(w->tuner.tuneVal & kModeBits, kModeBitCL);
    EXPECT_EQ(w->tuner.atuBypass, 0);
    uint32_t before = w->tuner.tuneVal;
    SetMode(w, 5);  // only stored
    EXPECT_EQ(w->tuner.tuneVal.load(), before);
    EXPECT_EQ(w->tuner.tuneMode, 5);
}

// Manual steps stop at the limits without sending anything; each change queues the tuner word.
TEST_F(TuneWordTest, ManualStepsAtTheLimits)
{
    w->tuner.tuneC = 511;
    w->tuner.tuneL = 0;
    EXPECT_FALSE(ManualTuneCUp(w));
    EXPECT_FALSE(ManualTuneLDown(w));
    EXPECT_TRUE(drainQueue().empty());

    EXPECT_TRUE(ManualTuneCDown(w));
    EXPECT_TRUE(ManualTuneLUp(w));
    EXPECT_EQ(w->tuner.tuneC, 510);
    EXPECT_EQ(w->tuner.tuneL, 1);
    EXPECT_EQ(DecodeCapacitaFromTuneval(w->tuner.tuneVal), 510);
    EXPECT_EQ(DecodeInduttanzaFromTuneval(w->tuner.tuneVal), 1);
    EXPECT_EQ(drainQueue(), (std::vector<AmpCmd>{AmpCmd::TuneWord, AmpCmd::TuneWord}));

    w->tuner.tuneMode = 3;
    EXPECT_TRUE(ManualTuneMode(w, false));
    EXPECT_EQ(w->tuner.tuneMode, 1);
    EXPECT_TRUE(ManualTuneMode(w, false));
    EXPECT_EQ(w->tuner.tuneMode, 2);
    EXPECT_FALSE(ManualTuneMode(w, true));
    EXPECT_EQ(w->tuner.tuneMode, 2);
}

// Two threads stepping under the lock never lose an update of the word.
TEST_F(TuneWordTest, LockKeepsConcurrentStepsWhole)
{
    w->tuner.tuneC = 0;
    auto stepper = [this] {
        for (int i = 0; i < 200; ++i) {
            ManualTuneCUp(w);
            TakeCmdLinear(w);  // keep the queue from wrapping
        }
    };
    std::thread a(stepper), b(stepper);
    a.join();
    b.join();
    EXPECT_EQ(w->tuner.tuneC, 400);
    EXPECT_EQ(DecodeCapacitaFromTuneval(w->tuner.tuneVal), 400);
}

// The queue wraps at 30 and hands commands out in order, each slot reset when taken.
TEST_F(TuneWordTest, QueueOrderAndWrap)
{
    for (int round = 0; round < 3; ++round) {
        // Twenty different commands, none numbered 0, so a slot left unreset shows.
        for (int i = 1; i <= 20; ++i) IncPNTIn_CMDLinear(kCmdShapes[i].cmd, w);
        std::vector<AmpCmd> got = drainQueue();
        ASSERT_EQ(got.size(), 20u);
        for (int i = 1; i <= 20; ++i) EXPECT_EQ(got[i - 1], kCmdShapes[i].cmd);
    }
    for (int32_t slot : w->amp.cmdQueue) EXPECT_EQ(slot, 0);
    EXPECT_TRUE(CmdQueueEmpty(w));
}

}  // namespace
