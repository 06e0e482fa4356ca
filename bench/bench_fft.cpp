// tarvik-bench fft: one spectrum line (window, FFT, levels) of the USB feed for 2048
// and 4096 points, against FFTW's scalar plan of the same size in the same run; and
// the share of one core the lines take at the stream's line rate.
#include "Bench.h"

#include "core/Setup.h"
#include "core/Works.h"
#include "radio/OXARead.h"

#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

double nowNs()
{
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Median ns of reps calls of f, in batches.
template <class F>
double medianNs(F f, int reps)
{
    std::vector<double> t;
    for (int r = 0; r < reps; ++r) {
        double t0 = nowNs();
        for (int k = 0; k < 20; ++k) f();
        t.push_back((nowNs() - t0) / 20);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

int run(const std::vector<std::string>&)
{
    // The stream: 192000 I/Q pairs a second in blocks of 4096 pairs; one line per
    // Divide (4) blocks.
    const double blocksPerS = 192000.0 / 4096.0;
    const double linesPerS = blocksPerS / 4;
    auto works = std::make_unique<Works>();
    Works* w = works.get();
    initSetup(w);
    w->remote.clientActive = 0;
    std::vector<float> iq(kUsbBlockSamples);
    for (int j = 0; j < kUsbBlockSamples / 2; ++j) {
        iq[static_cast<size_t>(2 * j)] = static_cast<float>(0.1 * std::cos(0.3 * j) + 1e-4 * std::sin(1.7 * j));
        iq[static_cast<size_t>(2 * j + 1)] = static_cast<float>(0.1 * std::sin(0.3 * j));
    }
    double ratio4096 = 0, fftw4096 = 0, ours4096 = 0, line4096 = 0;
    for (int n : {2048, 4096}) {
        w->core.setup.Enable1600 = n == 4096 ? '1' : '0';
        fftCalc(iq.data(), kUsbBlockSamples, w);  // tables and buffers
        FftState& st = w->radio.fft;
        double lineNs = medianNs([&] { fftCalc(iq.data(), kUsbBlockSamples, w); }, 200);
        double oursNs = medianNs(
            [&] {
                for (int j = 0; j < n; ++j) {
                    st.re[static_cast<size_t>(j)] = iq[static_cast<size_t>(2 * j)];
                    st.im[static_cast<size_t>(j)] = iq[static_cast<size_t>(2 * j + 1)];
                }
                FftTransform(st, n);
            },
            200);
        fftw_complex* in = fftw_alloc_complex(static_cast<size_t>(n));
        fftw_complex* out = fftw_alloc_complex(static_cast<size_t>(n));
        fftw_plan plan = fftw_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_MEASURE | FFTW_NO_SIMD);
        double fftwNs = medianNs(
            [&] {
                for (int j = 0; j < n; ++j) {
                    in[j][0] = iq[static_cast<size_t>(2 * j)];
                    in[j][1] = iq[static_cast<size_t>(2 * j + 1)];
                }
                fftw_execute(plan);
            },
            200);
        fftw_destroy_plan(plan);
        fftw_free(in);
        fftw_free(out);
        std::printf("N=%d  line (window, FFT, levels) %.1f us  FFT %.1f us  FFTW scalar %.1f us  ratio %.2f (target <= 2.5)\n",
                    n, lineNs / 1000, oursNs / 1000, fftwNs / 1000, oursNs / fftwNs);
        if (n == 4096) {
            ratio4096 = oursNs / fftwNs;
            fftw4096 = fftwNs;
            ours4096 = oursNs;
            line4096 = lineNs;
        }
    }
    double share = line4096 * 1e-9 * linesPerS * 100;
    std::printf("lines at %.2f per s (Divide 4): %.4f %% of one core for N=4096 (target < 1 %%)\n", linesPerS, share);
    (void)ratio4096;
    bench::result("fft_4096_vs_fftw_scalar", ours4096 / 1000, "us", fftw4096 / 1000);
    return 0;
}

bench::Register reg("fft", "spectrum line for 2048/4096 points vs FFTW's scalar plan; core share at the line rate", run);

}  // namespace
