// tarvik-bench link: the status-poll exchange period of the Linear thread against
// the simulated microcontroller on a pseudo-terminal, next to its physical floor.
#include "Bench.h"

#include "amp/Linear.h"
#include "tables/Calibration.h"
#include "sim/SimAmp.h"
#include "tests/support/World.h"
#include "core/Errors.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

int runLink(const std::vector<std::string>& args)
{
    int exchanges = 300;
    // Stops one short of the end so that a value follows the option; a trailing "--exchanges" is
    // ignored and 300 stays. Values under 10 are raised to 10.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--exchanges") exchanges = std::max(10, std::atoi(args[i + 1].c_str()));

    World world;
    Works* w = world.w;
    InitErrorDesc(w);
    SetDefaultOffsets(w);
    SimAmpConfig cfg;
    cfg.linkPath = world.file("/dev/ttyAMA0");
    cfg.keyed = true;  // the default 0.5 W drive trips no threshold
    SimAmp amp(cfg);
    if (!amp.start()) {
        std::fprintf(stderr, "link: no pseudo-terminal\n");
        return 1;
    }
    // Linear runs on this thread until running is cleared below; only then can the join return.
    std::thread link([w] { Linear(w); });
    // Each status poll is followed by the frequency query: two frames per poll.
    auto polls = [&amp] {
        std::size_t n = 0;
        for (const SimAmpFrame& f : amp.frames())
            if (f.fromController && f.frame == "4dST;") ++n;
        return n;
    };
    // Bounds the wait on a stalled link: 300 exchanges allow 40 s. When it runs out, the frames
    // logged so far are still evaluated.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10 + exchanges / 10);
    // The five extra polls cover the three skipped below and leave frames after the last one
    // measured.
    while (polls() < static_cast<std::size_t>(exchanges) + 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w->core.running = 0;
    link.join();
    amp.stop();

    std::vector<SimAmpFrame> frames = amp.frames();
    double sumUs = 0, floorSumUs = 0;
    int n = 0;
    // Skip the first polls (start-up of both ends).
    int seen = 0;
    // Each sample needs the two frames after the request. Writing i + 2 < size() also holds for an
    // empty log, where size() - 2 would wrap round.
    for (std::size_t i = 0; i + 2 < frames.size() && n < exchanges; ++i) {
        const SimAmpFrame& req = frames[i];
        if (!req.fromController || req.frame != "4dST;") continue;
        if (++seen <= 3) continue;
        const SimAmpFrame& reply = frames[i + 1];
        const SimAmpFrame& next = frames[i + 2];
        // Accepts only request, reply, next request in direct sequence, so a poll whose reply is
        // missing is dropped and does not stretch the mean.
        if (reply.fromController || !next.fromController) continue;
        sumUs += static_cast<double>(next.us - req.us);
        // Summed per exchange from the actual frame lengths, so the floor covers exactly the
        // exchanges in the mean. The request counts 5 characters, and 10000 us is the link's pause
        // after a status reply.
        floorSumUs += (req.frame.size() + reply.frame.size()) * SimAmp::kCharUs + amp.processingUs() + 10000.0;
        ++n;
    }
    if (n == 0) {
        std::fprintf(stderr, "link: no status exchanges measured\n");
        return 1;
    }
    double meanMs = sumUs / n / 1000.0;
    double floorMs = floorSumUs / n / 1000.0;
    std::printf("status-poll exchanges measured: %d\n", n);
    std::printf("mean exchange period (ST sent to next frame sent): %.3f ms\n", meanMs);
    std::printf("floor: wire time of request and reply at 115200 baud + %d us processing + 10 ms pause = %.3f ms\n",
                amp.processingUs(), floorMs);
    std::printf("target: period <= floor + 1 ms (%.3f ms)\n", floorMs + 1.0);
    bench::result("link_status_period", meanMs, "ms", floorMs);
    return 0;
}

bench::Register reg("link", "status-poll exchange period of the amplifier link [--exchanges N]", runLink);

}  // namespace
