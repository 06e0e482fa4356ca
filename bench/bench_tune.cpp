// tarvik-bench tune: auto-tune searches through the real link against the simulated
// amplifier and its plant; each search's result and wall time next to its floor (the
// exchanges it made at the link's floor plus the search's prescribed sleeps); and the
// time from a frequency change to the recalled tuner word on the wire.
#include "Bench.h"

#include "amp/CmdQueue.h"
#include "tables/Calibration.h"
#include "amp/Linear.h"
#include "sim/SimAmp.h"
#include "tests/support/World.h"
#include "tuner/AutoAntenna.h"
#include "tuner/AutoTune.h"
#include "tuner/TuneMem.h"
#include "tuner/TuneWord.h"
#include "tables/AtuFiles.h"
#include "core/Errors.h"

#include <algorithm>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <time.h>

namespace {

// Microseconds on the monotonic clock, which a change of the system time does not move. The values
// are compared directly with the us stamps of the simulator's frames.
int64_t nowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Polls every 0.5 ms on the calling thread. The last call after the deadline catches a condition
// that came true during the final sleep, so false means it did not hold even then.
bool waitFor(const std::function<bool()>& pred, double seconds)
{
    int64_t end = nowUs() + static_cast<int64_t>(seconds * 1e6);
    while (nowUs() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return pred();
}

// g is the size of the reflection coefficient against 50 ohm. For 100 ohm it is 50 / 150 = 1/3,
// and (1 + 1/3) / (1 - 1/3) gives 2. At g >= 1 the formula would divide by zero or turn negative,
// so the result is fixed at 100, which is also the cap for all other loads.
double swrOf(std::complex<double> zin)
{
    double g = std::abs((zin - 50.0) / (zin + 50.0));
    return g >= 1.0 ? 100.0 : std::min(100.0, (1 + g) / (1 - g));
}

// The lowest SWR any setting of the amplifier's network reaches (every word of both modes).
double bestReachable(const SimAmp& amp, double hz, std::complex<double> zant)
{
    // An exhaustive search: 2 modes times 512 L values times 512 C values, 524288 plant
    // evaluations. It sends nothing over the link, so it doesn't disturb the trace.
    double best = 1e9;
    for (uint32_t mode : {kModeBitCL, kModeBitLC})
        for (int l = 0; l <= 511; ++l)
            for (int c = 0; c <= 511; ++c) {
                uint32_t word = mode | TuneWordCBits(c) | TuneWordLBits(l);
                best = std::min(best, swrOf(amp.plantInput(word, hz, zant)));
            }
    return best;
}

// The floor of the exchanges between two instants of the trace: wire time of each
// request and reply, the simulator's processing and the pause the controller must
// make after the reply (10 ms after a status reply, 20 ms after a settle poll's
// status reply and after every other reply).
double exchangesFloorUs(const std::vector<SimAmpFrame>& frames, int64_t fromUs, int64_t toUs, int procUs)
{
    double floor = 0;
    // An exchange is a controller frame directly followed by an amplifier frame. The loop stops
    // one short of the end because it always looks at the frame after i.
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
        const SimAmpFrame& req = frames[i];
        // Only the request's time decides whether an exchange belongs to the window; its reply may
        // come after toUs.
        if (!req.fromController || req.us < fromUs || req.us > toUs) continue;
        const SimAmpFrame& reply = frames[i + 1];
        // Two controller frames in a row mean that the first got no reply, and it adds nothing to
        // the floor.
        if (reply.fromController) continue;
        bool status = reply.frame.size() > 4 && reply.frame.compare(2, 2, "ST") == 0;
        bool settle = false;
        // A settle poll is recognised by what follows: a status reply after which the controller's
        // next frame is again 4dST;. A status reply at the very end of the trace has no successor
        // and gets the shorter pause.
        if (status && i + 2 < frames.size()) {
            const SimAmpFrame& next = frames[i + 2];
            settle = next.fromController && next.frame == "4dST;";
        }
        double pauseUs = status ? (settle ? 20000.0 : 10000.0) : 20000.0;
        // For example, a 5-character request with a 25-character status reply that is no settle
        // poll costs 30 * kCharUs + procUs + 10000 us.
        floor += (req.frame.size() + reply.frame.size()) * SimAmp::kCharUs + procUs + pauseUs;
    }
    return floor;
}

// fixed decides which field counts: z when it is true, output when it is false. The other one is
// only a filler.
struct LoadCase {
    std::string label;
    bool fixed;
    std::complex<double> z;
    int output;  // 1..3 for a built-in antenna
};

struct SearchResult {
    double seconds = 0, floorSeconds = 0;
    bool ok = false;
    double doneSeconds = -1;     // the later of the two: the search is over
    double doneFloorSeconds = 0;
    double tailSeconds = -1;     // start to the end's attenuator command on the wire
    double toFinalSeconds = -1;  // start to the first reading of the final setting on the wire
    double waitingSeconds = 0;   // of that, slept by the search
    long evaluations = 0;
    long hot = 0;                // relay moves under drive (the plant's count)
    double finalSwr = 0;
    bool maxSwrWarning = false;
};

// The first status reply after the final word went on the wire for good (the MT1 frame
// after which the word sent does not change again up to untilUs): µs, or -1.
int64_t finalReadingUs(const std::vector<SimAmpFrame>& frames, int64_t fromUs, int64_t untilUs, const std::string& mt)
{
    int64_t wordUs = -1;
    std::string last;
    for (const SimAmpFrame& f : frames) {
        if (!f.fromController || f.us < fromUs || f.us > untilUs) continue;
        std::size_t at = f.frame.find("MT1");
        if (at == std::string::npos) continue;
        std::string word = f.frame.substr(at);
        if (word != last) wordUs = f.us;
        last = word;
    }
    if (last != mt) wordUs = -1;
    if (wordUs < 0) {
        // The search did not change the word: its first reading is of the final setting.
        wordUs = fromUs;
    }
    for (const SimAmpFrame& f : frames)
        if (!f.fromController && f.us > wordUs && f.frame.size() > 4 && f.frame.compare(2, 2, "ST") == 0)
            return f.us;
    return -1;
}

class TuneBench {
public:
    TuneBench(double freqHz, double driveW, float target, const std::string& tracePath, double tolerance,
              unsigned seed)
        : freqHz_(freqHz), target_(target)
    {
        w = world.w;
        InitErrorDesc(w);
        w->core.errorsMasked = 0;
        SetDefaultOffsets(w);
        w->radio.ModeWorkIdx = 0;
        w->tuner.SWRescAutoTune = target;
        // The controller and the simulated plant get the same frequency; if they differed, the
        // search would tune for one and be judged at the other.
        w->radio.freqHz = static_cast<int32_t>(freqHz);
        cfg.linkPath = world.file("/dev/ttyAMA0");
        cfg.keyed = true;
        cfg.freqHz = freqHz;
        cfg.driveW = driveW;
        cfg.tracePath = tracePath;
        cfg.plantTolerance = tolerance;
        cfg.seed = seed;
        // Created last, once cfg is complete, since the configuration is handed over here.
        amp = std::make_unique<SimAmp>(cfg);
    }
    // The link thread is stopped and joined first, so the simulator is still there to answer while
    // Linear finishes. If start() failed before creating the thread, joinable() is false and the
    // join is skipped.
    ~TuneBench()
    {
        w->core.running = 0;
        if (link.joinable()) link.join();
        amp->stop();
    }

    // The simulator must be up before the link thread starts talking to it. Six frames are taken
    // as the sign that exchanges are flowing; without them within 10 s the start fails.
    bool start()
    {
        if (!amp->start()) return false;
        link = std::thread([this] { Linear(w); });
        return waitFor([this] { return amp->frameCount() >= 6; }, 10);
    }

    // Connects the load and waits until the amplifier has switched to it.
    void useLoad(const LoadCase& lc)
    {
        if (lc.fixed) {
            amp->setLoad(true, lc.z);
        } else {
            amp->setLoad(false, {50, 0});
            // Outputs count from 1 but selAntenna counts from 0, so output 3 is stored as 2.
            w->amp.selAntenna = lc.output - 1;
            IncPNTIn_CMDLinear(AmpCmd::SelectAntenna, w);
            // The command is only queued at this point, so the amplifier's own state is watched to
            // learn when the switch has happened.
            waitFor([&] { return amp->state().antenna == lc.output; }, 5);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    std::complex<double> loadImpedance(const LoadCase& lc) const
    {
        return lc.fixed ? lc.z : SimAmp::antennaImpedance(lc.output, freqHz_);
    }

    // kind: "complete" (the specified search), "fast" (the model-based one) or "fine".
    SearchResult search(const LoadCase& lc, const std::string& kind)
    {
        SearchResult r;
        std::complex<double> zant = loadImpedance(lc);
        double untuned = swrOf(zant);
        w->tuner.tuneFine = kind == "fine" ? 1 : 0;
        w->core.setup.AutoTuneTipo = kind == "fast" ? '1' : '0';
        long evalsBefore = TuneEvaluationsTotal(w);
        long sleptBefore = TuneSleptMsTotal(w);
        long hotBefore = amp->relayCounts().hot;
        bool warnedBefore = ExistError(w, ErrorCode::TuneMaxSwr) != 0;
        int64_t t0 = nowUs();
        StartAutotune(w);
        bool ended = waitFor([this] { return w->tuner.tuneState == 0; }, 600);
        int64_t endedUs = nowUs();
        uint32_t word = w->tuner.tuneVal;
        // The search ends with the best word on the wire (the frame after its last step).
        char mt[16];
        std::snprintf(mt, sizeof mt, "MT1%08X;", word);
        waitFor([&] {
            for (const SimAmpFrame& f : amp->frames())
                if (f.fromController && f.us >= endedUs - 2000 && f.frame.find(mt) != std::string::npos)
                    return true;
            return false;
        }, 5);
        // The attenuator command the end of the search queues goes out before the next one.
        waitFor([&] {
            for (const SimAmpFrame& f : amp->frames())
                if (f.fromController && f.us > endedUs && f.frame.find("AT") == 2) return true;
            return false;
        }, 5);
        waitFor([this] { return CmdQueueEmpty(w); }, 5);
        int64_t t1 = nowUs();
        long evals = TuneEvaluationsTotal(w) - evalsBefore;
        long sleptMs = TuneSleptMsTotal(w) - sleptBefore;
        double floorUs = exchangesFloorUs(amp->frames(), t0, t1, amp->processingUs()) + sleptMs * 1000.0;
        double finalSwr = swrOf(amp->plantInput(amp->state().tuneWord, freqHz_, zant));
        r.seconds = (t1 - t0) / 1e6;
        r.floorSeconds = floorUs / 1e6;
        r.ok = ended && finalSwr <= target_;
        r.evaluations = evals;
        r.finalSwr = finalSwr;
        r.hot = amp->relayCounts().hot - hotBefore;
        r.maxSwrWarning = !warnedBefore && ExistError(w, ErrorCode::TuneMaxSwr) != 0;
        std::vector<SimAmpFrame> frames = amp->frames();
        int64_t readUs = finalReadingUs(frames, t0, t1, mt);
        // The search is over on the wire once its tail's attenuator command has gone out
        // (the last AT frame: the first is the start's).
        int64_t tailUs = -1;
        for (const SimAmpFrame& f : frames)
            if (f.fromController && f.us >= t0 && f.us <= t1 && f.frame.find("AT") == 2) tailUs = f.us;
        r.tailSeconds = tailUs < 0 ? -1 : (tailUs - t0) / 1e6;
        r.toFinalSeconds = readUs < 0 ? -1 : (readUs - t0) / 1e6;
        // Done once the final setting has been read and the tail has gone out; every sleep
        // of the search comes before its tail.
        r.doneSeconds = std::max(r.toFinalSeconds, r.tailSeconds);
        r.waitingSeconds = sleptMs / 1000.0;
        int64_t doneUs = t0 + static_cast<int64_t>(r.doneSeconds * 1e6);
        if (r.doneSeconds > 0)
            r.doneFloorSeconds = exchangesFloorUs(frames, t0, doneUs, amp->processingUs()) / 1e6 + r.waitingSeconds;
        std::printf("search %s load=%s freq=%.0f untuned=%.2f final=%.2f mode=%d L=%d C=%d evaluations=%ld "
                    "time=%.2f floor=%.2f to_final=%.3f tail=%.3f done=%.3f floor_done=%.3f waiting=%.0f%% hot=%ld%s\n",
                    kind.c_str(), lc.label.c_str(), freqHz_, untuned, finalSwr,
                    DecodeModoFromTuneval(word), DecodeInduttanzaFromTuneval(word),
                    DecodeCapacitaFromTuneval(word), evals, r.seconds, r.floorSeconds, r.toFinalSeconds, r.tailSeconds,
                    r.doneSeconds, r.doneFloorSeconds,
                    r.doneSeconds > 0 ? 100.0 * r.waitingSeconds / r.doneSeconds : 0.0, r.hot,
                    r.maxSwrWarning ? " warning=\"Max SWR\"" : "");
        std::fflush(stdout);
        return r;
    }

    // The carrier moves (the plant and the controller's frequency).
    void setFreq(double hz)
    {
        freqHz_ = hz;
        amp->setFreq(hz);
        w->radio.freqHz = static_cast<int32_t>(hz);
    }

    // Forgets the tunes stored in the segment of the current frequency (the memory-assisted
    // start needs a segment without its own tune).
    void forgetSegment()
    {
        int32_t first = 0, end = 0;
        AtuIdxSearch(w->radio.freqHz, nullptr, nullptr, &first, &end);
        MutexLock g(w->tuner.tuneMemLock);
        for (int i = first; i < end; ++i) SaveTuneValsuTabRam(w, TuneMemEntry{}, i, w->amp.selAntenna);
    }

    // A frequency change within the band recalls the stored word: time to its MT1 frame.
    double recallMs()
    {
        // Uses the entry stored for the antenna selected at the moment; without one there is
        // nothing to recall and the result is -1.
        TuneMemEntry e{};
        if (LoadTuneEntryFromMEM(w, w->amp.selAntenna, e) < 0) return -1;
        // Rebuilds the wire word from the stored fields: mode 2 sets the LC bit, mode 1 the CL
        // bit, and any other value the bypass bit.
        uint32_t stored = TuneWordCBits(e.C) | TuneWordLBits(e.L) |
                          (e.mode == 2 ? kModeBitLC : e.mode == 1 ? kModeBitCL : kModeBitBypass);
        // Leave the stored setting first, so that the recall has something to change.
        {
            // The lock is held over both the assignment and the queuing, so no other holder can
            // change tuneVal between them.
            MutexLock g(w->tuner.tuneValLock);
            w->tuner.tuneVal = kModeBitBypass;
            IncPNTIn_CMDLinear(AmpCmd::TuneWord, w);
        }
        // The bypass word has to be in the amplifier and the queue empty before timing begins, or
        // the recall would wait behind older commands.
        waitFor([&] { return amp->state().tuneWord == kModeBitBypass && CmdQueueEmpty(w); }, 5);
        // A band of 100 kHz on each side of the bench frequency: at 14.2 MHz it runs from 14.1 to
        // 14.3 MHz, so the 1 kHz step below stays inside it. The row's antenna counts from 1,
        // hence selAntenna + 1, and the recall keeps the same antenna.
        BandRow& row = w->tables.bandTable[0];
        row.name.set("bench");
        row.start = static_cast<int32_t>(freqHz_ - 100000);
        row.stop = static_cast<int32_t>(freqHz_ + 100000);
        row.ampEnable = 1;
        row.antenna = static_cast<uint8_t>(w->amp.selAntenna + 1);
        row.tunerOff = 0;
        w->tables.bandCount = 1;
        w->amp.ampBypass = 0;
        char mt[16];
        std::snprintf(mt, sizeof mt, "MT1%08X;", stored);
        w->radio.freqHz = static_cast<int32_t>(freqHz_ + 1000);
        int64_t t0 = nowUs();
        GestioneAntennaAutomatica(w);
        int64_t sentUs = -1;
        // The same word may be in the trace from an earlier search, so only frames from t0 on
        // count. The frame's own stamp is used, which keeps the polling interval out of the
        // result.
        waitFor([&] {
            for (const SimAmpFrame& f : amp->frames())
                if (f.fromController && f.us >= t0 && f.frame.find(mt) != std::string::npos) {
                    sentUs = f.us;
                    return true;
                }
            return false;
        }, 5);
        w->radio.freqHz = static_cast<int32_t>(freqHz_);
        return sentUs < 0 ? -1 : (sentUs - t0) / 1000.0;
    }

    // Members are destroyed in reverse order, so world, which owns what w points to, outlives the
    // amplifier and the thread object.
    World world;
    Works* w = nullptr;
    SimAmpConfig cfg;
    std::unique_ptr<SimAmp> amp;
    std::thread link;
    double freqHz_;
    float target_;
};

// The loads of the fast search's figures: none of them is a load of the tests, spread
// over low and high resistance and both signs of reactance; and the built-in antennas.
std::vector<LoadCase> fastLoads()
{
    const std::complex<double> z[] = {{6, 0},      {15, 40},   {22, -90}, {35, -150}, {70, 60},
                                      {100, -30},  {150, 200}, {250, -100}, {600, 0},  {10, 120},
                                      {80, -250},  {27, 15}};
    std::vector<LoadCase> out;
    for (std::complex<double> v : z) {
        char label[32];
        std::snprintf(label, sizeof label, "%g,%g", v.real(), v.imag());
        out.push_back({label, true, v, 0});
    }
    for (int o = 1; o <= 3; ++o) out.push_back({"ant" + std::to_string(o), false, {}, o});
    return out;
}

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// --search fast: the model-based search on each load, then the same load tuned again in
// the next segment with only this segment's tune stored (the memory-assisted start).
int runFast(TuneBench& bench, const std::vector<LoadCase>& loads, double freq, float target)
{
    int32_t segEnd = 0;
    AtuIdxSearch(static_cast<int32_t>(freq), nullptr, &segEnd, nullptr, nullptr);
    double neighbourHz = segEnd + 10000.0;
    std::printf("model-based search at %.0f Hz, target SWR %.2f; to_final = start to the first reading of the "
                "final setting on the wire, tail = start to the end's attenuator command; done = the later "
                "of the two (the search is over); floor_done = the exchanges to it at the link floor + the "
                "search's sleeps; waiting = the sleeps' share of done; memory pass at %.0f Hz from the tune stored at %.0f Hz\n",
                freq, static_cast<double>(target), neighbourHz, freq);
    std::vector<double> times, floors, evals, memEvals, memTimes;
    long hot = 0;
    int notAtTarget = 0;
    double worst = 0;
    for (const LoadCase& lc : loads) {
        bench.setFreq(freq);
        double reach = bestReachable(*bench.amp, freq, bench.loadImpedance(lc));
        std::printf("load %s: impedance %.1f%+.1fj ohm, best reachable SWR %.2f\n", lc.label.c_str(),
                    bench.loadImpedance(lc).real(), bench.loadImpedance(lc).imag(), reach);
        bench.useLoad(lc);
        SearchResult s = bench.search(lc, "fast");
        bool good = s.toFinalSeconds > 0 &&
                    (s.finalSwr <= target || (reach > target && s.finalSwr <= std::max(reach * 1.15, reach + 0.05)));
        if (!good) ++notAtTarget;
        double done = s.doneSeconds;
        times.push_back(done);
        floors.push_back(s.doneFloorSeconds);
        evals.push_back(static_cast<double>(s.evaluations));
        worst = std::max(worst, done);
        hot += s.hot;

        bench.setFreq(neighbourHz);
        bench.forgetSegment();
        SearchResult m = bench.search(lc, "fast");
        memEvals.push_back(static_cast<double>(m.evaluations));
        memTimes.push_back(m.doneSeconds);
        hot += m.hot;
    }
    bench.setFreq(freq);
    double med = median(times), medEvals = median(evals);
    std::printf("fast search over %zu loads: median %.3f s, worst %.3f s, median evaluations %.1f, hot switches "
                "%ld, loads not at the target (nor at the best reachable) %d\n",
                times.size(), med, worst, medEvals, hot, notAtTarget);
    std::printf("memory-assisted start: median evaluations %.1f, median %.3f s\n", median(memEvals),
                median(memTimes));
    bool met = med <= 0.8 && worst <= 1.2 && medEvals <= 10 && hot == 0 && notAtTarget == 0;
    std::printf("goal: median <= 0.8 s, worst <= 1.2 s, median evaluations <= 10, no hot switch, every load at "
                "the target or the best reachable: %s\n",
                met ? "met" : "NOT met");
    bench::result("tune_fast_median", med, "s", median(floors));
    return met ? 0 : 1;
}

// "25,-40" gives 25 - 40j ohm with the text itself as label. Writing the test as !(r > 0) also
// rejects NaN. On failure out is left untouched.
bool parseLoad(const std::string& text, LoadCase& out)
{
    double r = 0, x = 0;
    if (std::sscanf(text.c_str(), "%lf,%lf", &r, &x) != 2 || !(r > 0)) return false;
    out = {text, true, {r, x}, 0};
    return true;
}

int runTune(const std::vector<std::string>& args)
{
    std::vector<LoadCase> loads;
    double freq = 14.2e6, drive = 0.5;
    float target = 1.5f;
    std::string trace;
    std::string searchKind = "complete";
    double tolerance = 0;
    unsigned seed = 1;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        const std::string& k = args[i];
        const std::string& v = args[i + 1];
        if (k == "--load") {
            LoadCase lc;
            if (!parseLoad(v, lc)) {
                std::fprintf(stderr, "tune: --load takes R,X in ohms (R > 0), not %s\n", v.c_str());
                return 2;
            }
            loads.push_back(lc);
        } else if (k == "--freq") {
            freq = std::atof(v.c_str());
        } else if (k == "--drive") {
            drive = std::atof(v.c_str());
        } else if (k == "--target") {
            target = static_cast<float>(std::atof(v.c_str()));
        } else if (k == "--trace") {
            trace = v;
        } else if (k == "--search") {
            if (v != "complete" && v != "fast" && v != "both") {
                std::fprintf(stderr, "tune: --search is complete, fast or both\n");
                return 2;
            }
            searchKind = v;
        } else if (k == "--plant-tolerance") {
            tolerance = std::atof(v.c_str());
        } else if (k == "--amp-seed") {
            seed = static_cast<unsigned>(std::atol(v.c_str()));
        } else {
            std::fprintf(stderr, "tune: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (loads.empty() && searchKind == "fast") loads = fastLoads();
    if (loads.empty())
        for (int out = 1; out <= 3; ++out) loads.push_back({"ant" + std::to_string(out), false, {}, out});

    TuneBench bench(freq, drive, target, trace, tolerance, seed);
    if (!bench.start()) {
        std::fprintf(stderr, "tune: the link did not start against the simulator\n");
        return 1;
    }
    if (searchKind == "fast") return runFast(bench, loads, freq, target);
    std::printf("searches at %.0f Hz, drive %.2f W, target SWR %.2f; floor = the search's exchanges at the "
                "link floor (wire time + processing + mandated pause) + its prescribed sleeps\n",
                freq, drive, static_cast<double>(target));
    double total = 0, totalFloor = 0;
    int missed = 0;
    for (const LoadCase& lc : loads) {
        double reach = bestReachable(*bench.amp, freq, bench.loadImpedance(lc));
        bool matchable = reach <= target;
        std::printf("load %s: impedance %.1f%+.1fj ohm, best reachable SWR %.2f (%s)\n", lc.label.c_str(),
                    bench.loadImpedance(lc).real(), bench.loadImpedance(lc).imag(), reach,
                    matchable ? "matchable" : "not matchable");
        bench.useLoad(lc);
        std::vector<std::string> kinds;
        if (searchKind != "fast") kinds.push_back("complete");
        if (searchKind != "complete") kinds.push_back("fast");
        kinds.push_back("fine");
        for (const std::string& kind : kinds) {
            SearchResult s = bench.search(lc, kind);
            if (matchable && kind != "fine" && !s.ok) ++missed;
            total += s.seconds;
            totalFloor += s.floorSeconds;
        }
    }
    double recall = bench.recallMs();
    if (recall >= 0)
        std::printf("recall: frequency change to the recalled word's MT1 frame on the wire %.1f ms\n", recall);
    else
        std::printf("recall: the recalled word did not reach the wire\n");
    std::printf("matchable loads above the target: %d\n", missed);
    std::printf("target: wall time within 10%% of the floor (ratio <= 1.10)\n");
    bench::result("tune_total", total, "s", totalFloor);
    return missed == 0 ? 0 : 1;
}

bench::Register reg("tune", "auto-tune searches against the simulated plant [--load R,X]... [--freq HZ] "
                            "[--drive W] [--target SWR] [--trace FILE] [--search complete|fast|both] "
                            "[--plant-tolerance F] [--amp-seed N]",
                    runTune);

}  // namespace
