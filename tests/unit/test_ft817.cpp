// The FT-817 reply decoder and the BCD encoding of the simulated radio.
#include "radio/CATserial.h"
#include "sim/SimFt817.h"
#include "../support/World.h"

#include <gtest/gtest.h>

namespace {

struct DecodeCase {
    const char* legend;
    std::vector<uint8_t> reply;
    int lastCommand;
    int taken;
    int32_t freq;  // ft817Freq afterwards (starts at 7777770)
};

// Only a five-byte reply of valid packed BCD with a known mode byte moves the
// frequency; anything else keeps the last good value (a wrong band never follows).
TEST(Ft817Decode, TableOfReplies)
{
    const DecodeCase cases[] = {
        {"14.234560 MHz USB", {0x01, 0x42, 0x34, 0x56, 0x01}, 3, 1, 14234560},
        {"7.000000 MHz CW", {0x00, 0x70, 0x00, 0x00, 0x02}, 3, 1, 7000000},
        {"highest 8-digit value, FM", {0x99, 0x99, 0x99, 0x99, 0x08}, 3, 1, 999999990},
        {"narrow-filter bit on CW", {0x00, 0x35, 0x60, 0x00, 0x82}, 3, 1, 3560000},
        {"second byte not BCD (low digit A)", {0x01, 0x4A, 0x34, 0x56, 0x01}, 3, 0, 7777770},
        {"first byte not BCD (high digit F)", {0xF1, 0x42, 0x34, 0x56, 0x01}, 3, 0, 7777770},
        {"unknown mode byte 0x05", {0x01, 0x42, 0x34, 0x56, 0x05}, 3, 0, 7777770},
        {"mode byte of a shifted reply (0x42)", {0x42, 0x34, 0x56, 0x01, 0x42}, 3, 0, 7777770},
        {"short reply of four bytes", {0x01, 0x42, 0x34, 0x56}, 3, 0, 7777770},
        {"empty reply", {}, 3, 0, 7777770},
        {"no request waiting", {0x01, 0x42, 0x34, 0x56, 0x01}, 0, 0, 7777770},
    };
    for (const DecodeCase& c : cases) {
        World world;
        world.w->radio.ft817Freq = 7777770;
        world.w->radio.lastCommandSent = c.lastCommand;
        int taken = DecodeCatSerialCmd(world.w, c.reply.empty() ? nullptr : c.reply.data(),
                                       static_cast<int>(c.reply.size()));
        EXPECT_EQ(taken, c.taken) << c.legend;
        EXPECT_EQ(world.w->radio.ft817Freq.load(), c.freq) << c.legend;
        EXPECT_EQ(world.w->radio.lastCommandSent.load(), 0) << c.legend;
    }
}

TEST(Ft817Decode, VerifyByteFreqFlagsEitherDigitAboveNine)
{
    for (int b = 0; b < 256; ++b) {
        bool bad = (b & 0x0F) > 9 || (b >> 4) > 9;
        EXPECT_EQ(VerifyByteFreq(static_cast<uint8_t>(b)), bad) << b;
    }
}

// What the simulated radio encodes, the controller decodes to the same 10 Hz value.
TEST(Ft817Decode, EncodedFrequenciesDecodeBack)
{
    World world;
    for (int64_t hz : {0LL, 10LL, 1800000LL, 7074000LL, 14234560LL, 50313000LL, 144174000LL, 439999990LL}) {
        uint8_t r[5];
        ASSERT_TRUE(EncodeFt817Freq(hz, r));
        r[4] = 0x01;
        world.w->radio.lastCommandSent = 3;
        ASSERT_EQ(DecodeCatSerialCmd(world.w, r, 5), 1) << hz;
        EXPECT_EQ(world.w->radio.ft817Freq.load(), hz) << hz;
    }
    uint8_t r[4];
    EXPECT_FALSE(EncodeFt817Freq(1000000000LL, r));
}

}  // namespace
