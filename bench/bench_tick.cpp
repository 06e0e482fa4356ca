// tarvik-bench tick: CPU time of one supervisor tick per view (meters views 0-3,
// spectrum views 4-5, the status page) next to the floor of the two full-frame copies
// every tick makes (background to work buffer, work buffer to screen), measured in the
// same run.
#include "Bench.h"

#include "display/Fb.h"
#include "display/Png.h"
#include "display/TTF.h"
#include "supervisor/Supervisor.h"
#include "tests/support/World.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// Fills one World with fixed readings, then times the frame copies and each view in turn on that
// same state. The copies are timed first because the printed ratios and the target are computed
// from their mean. Each mean is the difference of two clock readings divided by the tick count,
// and the clock counts only the calling thread, so sleeps and work on other threads do not show.
double threadCpuUs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

int runTick(const std::vector<std::string>& args)
{
    int ticks = 300;
    // Stopping one short of the end leaves a trailing --ticks without a value ignored. Text that
    // is not a number reads as 0 and is raised to 10, so the divisions by ticks stay valid.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--ticks") ticks = std::max(10, std::atoi(args[i + 1].c_str()));

    World world;
    Works* w = world.w;
    InitGlobalVar(w);
    InitGrid(w);
    TTFLoadStartup(w);
    w->display.imageName.set("img1");
    getPng(w, 1);
    w->tables.ModeWorkIdx = -1;  // nothing to follow: the tick's drawing alone
    w->tuner.segmentIndex = 0;
    w->amp.powerClass = '1';
    w->amp.EnablePwrPeak = 1;
    w->amp.measures.update([](AmpMeasures& m) {
        m.pwrFwd = 75;
        m.pwrPeak = 80;
        m.pwrRefl = 3;
        m.pwrIn = 2;
        m.swr = 1.5f;
    });
    w->tables.deviceName.set("TARVIK bench");
    w->ui.dateTimeText.set("12/05/2025 10:30");
    // A repeating ramp from -90 to -51, so the trace has varied heights and is the same on each
    // run.
    for (int i = 0; i < kSpectrumLevels; ++i) w->radio.spectrum.levels[i] = -90.0f + (i % 40);
    FbRecord* fb = w->display.fb;

    double t0 = threadCpuUs();
    for (int i = 0; i < ticks; ++i) {
        fbSetBack(fb);
        fbRealize(fb);
    }
    double floorUs = (threadCpuUs() - t0) / ticks;
    std::printf("floor: two full-frame copies (%d x %d x %d bytes): %.1f us CPU\n", fb->width, fb->height,
                fb->bytesPerPixel, floorUs);

    struct View {
        const char* name;
        int view;
        int overlay;
    } views[] = {{"view 0 (forward meter)", 0, 0}, {"view 1 (reflected)", 1, 0}, {"view 2 (SWR)", 2, 0},
                 {"view 3 (input power)", 3, 0},   {"view 4 (spectrum)", 4, 0}, {"view 5 (spectrum, half)", 5, 0},
                 {"status page", 1, 1}};
    double worstMeterUs = 0;
    for (const View& v : views) {
        // These fields are set for each view because the previous view's values persist; view 5
        // gets half of each range, such as 427 of 854.
        w->supervisor.ViewType = v.view;
        w->supervisor.overlayFlags = static_cast<uint8_t>(v.overlay);
        w->supervisor.divX = v.view == 5 ? 8 : 16;
        w->supervisor.xRangeEnd = v.view == 5 ? 427 : 854;
        w->supervisor.spectrumSpan = v.view == 5 ? 80000 : 160000;
        TimerTick(w);  // warm the glyph cache
        double s = threadCpuUs();
        for (int i = 0; i < ticks; ++i) TimerTick(w);
        double us = (threadCpuUs() - s) / ticks;
        std::printf("%-26s %8.1f us CPU per tick  (%.2f x floor)\n", v.name, us, us / floorUs);
        // The status page also has view 1, so the overlay test keeps it out of the meter figure.
        if (v.view <= 3 && v.overlay == 0 && us > worstMeterUs) worstMeterUs = us;
    }
    // The target is only printed: missing it does not change the exit code.
    std::printf("target: meter views <= 2 x floor (%.1f us)\n", 2 * floorUs);
    bench::result("tick_meter_view_cpu", worstMeterUs, "us", floorUs);
    return 0;
}

bench::Register reg("tick", "CPU time of one supervisor tick per view [--ticks N]", runTick);

}  // namespace
