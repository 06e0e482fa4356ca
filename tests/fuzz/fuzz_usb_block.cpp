// libFuzzer target: a USB transfer of any length and content through the block
// conversion and the spectrum line. The first four bytes choose the scale (as a
// float, NaN and infinities included) and the FFT size; every level stays in 0..242.
#include "app/Wiring.h"
#include "core/Log.h"
#include "core/Setup.h"
#include "core/Works.h"
#include "radio/OXARead.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Works* w = [] {
        logSetQuietStderr(true);
        Works* r = new Works;
        WireSubsystems(r);
        initSetup(r);
        r->remote.clientActive = 0;
        return r;
    }();
    if (size < 5) return 0;
    float offset;
    std::memcpy(&offset, data, 4);
    w->core.setup.Enable1600 = (data[4] & 1) ? '1' : '0';
    float scale = UsbSampleScale(offset, 0, false);
    static std::vector<float> out(kUsbBlockSamples);
    int length = static_cast<int>(size - 5);
    int n = ConvertUsbBlock(data + 5, length, scale, out.data(), kUsbBlockSamples);
    if (n < 0 || n > kUsbBlockSamples || n > length / 4) std::abort();
    std::fill(out.begin() + n, out.end(), 0.0f);
    int points = fftCalc(out.data(), kUsbBlockSamples, w);
    int expect = w->core.setup.Enable1600 == '1' ? kSpectrumPoints4096 : kSpectrumPoints2048;
    if (points != expect) std::abort();
    const uint8_t* line = LastSpectrumLine(w, nullptr);
    for (int i = 0; i < points; ++i)
        if (line[i] > 242) std::abort();
    return 0;
}
