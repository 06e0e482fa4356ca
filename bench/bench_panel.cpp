// tarvik-bench panel: processor time per second of the front-panel thread's idle poll
// loop on the simulated panel, against the floor of a thread that only sleeps 2 ms.
#include "Bench.h"

#include "core/Log.h"
#include "core/Setup.h"
#include "core/Threads.h"
#include "core/Works.h"
#include "sim/SimSandbox.h"
#include "ui/GPIO.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <pthread.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

double threadCpuS(pthread_t t)
{
    clockid_t id;
    if (pthread_getcpuclockid(t, &id) != 0) return 0;
    timespec ts;
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Processor seconds used per second of wall time by thread t over seconds.
double cpuPerSecond(pthread_t t, double seconds)
{
    double c0 = threadCpuS(t);
    auto a = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double c1 = threadCpuS(t);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
    return (c1 - c0) / wall;
}

int run(const std::vector<std::string>& args)
{
    double seconds = args.empty() ? 5.0 : std::atof(args[0].c_str());
    if (seconds <= 0) seconds = 5.0;
    logSetQuietStderr(true);
    char tmpl[] = "/tmp/tarvik-bench-panel-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::fprintf(stderr, "cannot create a sandbox\n");
        return 1;
    }
    std::string dir = tmpl;
    auto sandbox = std::make_unique<SimSandbox>(dir);
    auto works = std::make_unique<Works>();
    Works* w = works.get();
    w->platform = &sandbox->platform();
    initSetup(w);

    // Floor: a loop of nothing but the 2 ms sleep.
    std::atomic<bool> stop{false};
    std::thread sleeper([&] {
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double floorCpu = cpuPerSecond(sleeper.native_handle(), seconds);
    stop = true;
    sleeper.join();

    // The poll loop, idle: no key, the panel polled every 200 polls.
    if (CreateThread(w->ui.thrGPIO, GPIO, w) != 0) {
        std::fprintf(stderr, "cannot start the front-panel thread\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double loopCpu = cpuPerSecond(w->ui.thrGPIO.id, seconds);
    std::size_t exchanges = sandbox->gpio().commands().size();
    w->core.running = 0;
    JoinThread(w->ui.thrGPIO);

    std::printf("panel poll loop, idle, %.1f s each: %zu panel exchanges in all\n", seconds, exchanges);
    std::printf("poll loop   %.1f us of processor time per second\n", loopCpu * 1e6);
    std::printf("floor       %.1f us per second: a thread that only sleeps 2 ms per turn\n", floorCpu * 1e6);
    works.reset();
    sandbox.reset();
    (void)std::system(("rm -rf '" + dir + "'").c_str());
    bench::result("panel_idle_cpu", loopCpu * 1e6, "us/s", floorCpu * 1e6);
    return 0;
}

bench::Register reg("panel", "processor time of the idle front-panel poll loop [seconds]", run);

}  // namespace
