// libFuzzer target: FT-817 replies into the decoder. A taken reply must re-encode to
// the same bytes (valid BCD) and decode again to the same frequency.
#include "core/Log.h"
#include "core/Works.h"
#include "radio/CATserial.h"
#include "sim/SimFt817.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Works* w = [] {
        logSetQuietStderr(true);
        return new Works;
    }();
    int32_t before = w->radio.ft817Freq;
    w->radio.lastCommandSent = 3;
    int taken = DecodeCatSerialCmd(w, data, static_cast<int>(size));
    int32_t f = w->radio.ft817Freq;
    if (!taken) {
        if (f != before) std::abort();  // a refused reply never moves the band
        return 0;
    }
    uint8_t again[5];
    if (!EncodeFt817Freq(f, again)) std::abort();
    for (int i = 0; i < 4; ++i)
        if (again[i] != data[i]) std::abort();
    again[4] = data[4];
    w->radio.ft817Freq = 0;
    w->radio.lastCommandSent = 3;
    if (DecodeCatSerialCmd(w, again, 5) != 1 || w->radio.ft817Freq != f) std::abort();
    return 0;
}
