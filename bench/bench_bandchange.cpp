// tarvik-bench bandchange: from the simulated transceiver's frequency change to the
// last band command of the change on the amplifier wire, with the link and the
// supervisor threads running against the simulated amplifier (Generic mode: the
// amplifier measures the frequency), next to the floor of half a tick plus the link
// exchanges the change needs.
#include "app/ThreadTable.h"
#include "Bench.h"

#include "amp/Linear.h"
#include "core/Errors.h"
#include "core/Threads.h"
#include "sim/SimAmp.h"
#include "supervisor/Supervisor.h"
#include "tables/Banks.h"
#include "tables/Calibration.h"
#include "tests/support/World.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace {

int64_t nowUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int runBandChange(const std::vector<std::string>& args)
{
    int changes = 20;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--changes") changes = std::max(2, std::atoi(args[i + 1].c_str()));

    World world;
    Works* w = world.w;
    InitGlobalVar(w);
    InitErrorDesc(w);
    SetDefaultOffsets(w);
    InitGrid(w);
    InitTabAntenna(w, 0);
    // 40 m: antenna 2, attenuator step 1; 20 m: antenna 1, step 0 (every change moves
    // the antenna, the tuner word and the attenuator).
    for (BandRow& r : w->tables.bandTable) r.ampEnable = 1;
    w->tables.bandTable[3].antenna = 2;
    w->tables.bandTable[3].attStep = 1;
    w->tables.bandTable[3].tunerOff = 0;
    w->tables.bandTable[5].antenna = 1;
    w->tables.bandTable[5].attStep = 0;
    w->tables.bandTable[5].tunerOff = 0;
    w->radio.ModeWorkIdx = 0;
    w->core.setup.EnableTime = '1';

    SimAmpConfig cfg;
    cfg.linkPath = world.file("/dev/ttyAMA0");
    cfg.freqHz = 14.2e6;
    SimAmp amp(cfg);
    if (!amp.start()) {
        std::fprintf(stderr, "bandchange: no pseudo-terminal\n");
        return 1;
    }
    std::thread link([w] { Linear(w); });
    StartTableThread(w, ThreadId::Timer);
    auto settled = [&](int32_t f) {
        for (int i = 0; i < 400; ++i) {
            if (w->supervisor.lastFreqHz == f) return true;
            sleepMs(10);
        }
        return false;
    };
    if (!settled(14200000)) std::fprintf(stderr, "bandchange: 20 m never applied\n");
    sleepMs(500);

    double sumUs = 0, floorSumUs = 0;
    int n = 0;
    for (int i = 0; i < changes; ++i) {
        bool to40 = i % 2 == 0;
        int32_t f = to40 ? 7050000 : 14200000;
        std::size_t from = amp.frameCount();
        int64_t t0 = nowUs();
        amp.setFreq(f);
        if (!settled(f)) break;
        sleepMs(400);  // every command of the change has gone out
        std::vector<SimAmpFrame> frames = amp.frames();
        int64_t lastUs = -1;
        int cmds = 0;
        double cmdWireUs = 0, stWireUs = 0, fmWireUs = 0;
        for (std::size_t k = from; k + 1 < frames.size(); ++k) {
            const SimAmpFrame& fr = frames[k];
            if (!fr.fromController || fr.us < t0) continue;
            const std::string body = fr.frame.substr(2);
            double wire = (fr.frame.size() + frames[k + 1].frame.size()) * SimAmp::kCharUs + amp.processingUs();
            if (body == "ST;") {
                stWireUs = wire + 10000;  // the link's pause after each status reply
            } else if (body == "FM;") {
                fmWireUs = wire;
            } else {
                ++cmds;
                cmdWireUs += wire;
                if (body.rfind("AT", 0) == 0) {
                    lastUs = frames[k + 1].us;
                    break;
                }
            }
        }
        if (lastUs < 0) continue;
        sumUs += static_cast<double>(lastUs - t0);
        // Half a tick, the frequency query that learns the change, and a status poll
        // before each command of it.
        floorSumUs += w->supervisor.tickUsecs / 2.0 + fmWireUs + cmds * stWireUs + cmdWireUs;
        ++n;
    }
    w->core.running = 0;
    JoinThread(w->supervisor.thrTime);
    link.join();
    amp.stop();
    if (n == 0) {
        std::fprintf(stderr, "bandchange: no change measured\n");
        return 1;
    }
    double ms = sumUs / n / 1000.0, floorMs = floorSumUs / n / 1000.0;
    std::printf("band changes measured: %d (40 m <-> 20 m)\n", n);
    std::printf("mean time from the transceiver's change to the reply of the last band command: %.2f ms\n", ms);
    std::printf("floor: half a tick + the FM exchange + a status poll and an exchange per command: %.2f ms\n",
                floorMs);
    std::printf("target: <= 1.2 x floor (%.2f ms)\n", 1.2 * floorMs);
    bench::result("bandchange_latency", ms, "ms", floorMs);
    return 0;
}

bench::Register reg("bandchange", "frequency change to the last band command on the wire [--changes N]",
                    runBandChange);

}  // namespace
