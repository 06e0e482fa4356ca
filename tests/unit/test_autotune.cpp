// The auto-tune search driven step by step, as the reply decoder drives it, against
// a measured plant: the L-network in front of a load, or a table of SWR values.
#include "amp/CmdQueue.h"
#include "tuner/AutoTune.h"
#include "tuner/TuneMem.h"
#include "tuner/TuneWord.h"
#include "core/Errors.h"

#include "../support/Codes.h"
#include "../support/World.h"

#include <cmath>
#include <complex>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <array>
#include <random>
#include "tuner/ModelTune.h"
#include "tuner/SearchStep.h"
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Plant = std::function<float(int mode, int c, int l)>;

// SWR of the L-network (C = c x 10 pF, L = l x 0.05 uH) at f in front of zLoad.
Plant lNetwork(std::complex<double> zLoad, double freqHz = 14.2e6)
{
    return [zLoad, freqHz](int mode, int c, int l) {
        const std::complex<double> j(0, 1);
        double omega = 2 * M_PI * freqHz;
        std::complex<double> zc = 1.0 / (j * omega * (c * 10e-12));
        std::complex<double> yc = j * omega * (c * 10e-12);
        std::complex<double> zl = j * omega * (l * 0.05e-6);
        std::complex<double> zin;
        if (mode == 1)
            zin = 1.0 / (yc + 1.0 / (zl + zLoad));
        else if (mode == 2)
            zin = zl + 1.0 / (yc + 1.0 / zLoad);
        else
            zin = zLoad;
        (void)zc;
        double g = std::abs((zin - 50.0) / (zin + 50.0));
        if (g >= 1.0) return 100.0f;
        return static_cast<float>(std::min(100.0, (1 + g) / (1 - g)));
    };
}

class Search : public ::testing::Test {
protected:
    World world;
    Works* w = world.w;
    Plant plant;
    bool drive = true;
    int evaluations = 0;
    int maxC = 0, maxL = 0;
    std::set<int> stepsSeen;

    void SetUp() override
    {
        InitErrorDesc(w);
        w->core.errorsMasked = 0;
        w->radio.ModeWorkIdx = 0;
        w->tuner.SWRescAutoTune = 1.5f;
        w->tuner.tuneVal = 0;
        SetMode(w, 1);  // the tuner in circuit (a bypassed tuner refuses to search)
        ReadTnePar(w);
    }

    static bool isEvaluation(int step)
    {
        return (step >= 204 && step <= 209) || step == 404 || step == 405 || step == 407 ||
               step == 408 || (step >= 451 && step <= 454) || (step >= 604 && step <= 609);
    }

    // The status reply for the word the link has just sent.
    void measure()
    {
        uint32_t word = w->tuner.tuneVal;
        int c = DecodeCapacitaFromTuneval(word), l = DecodeInduttanzaFromTuneval(word);
        maxC = std::max(maxC, c);
        maxL = std::max(maxL, l);
        w->amp.measures.update([&](AmpMeasures& m) {
            m.swr = plant(DecodeModoFromTuneval(word), c, l);
            m.pwrFwd = drive ? 6.0f : 0.0f;
            m.rawIn = drive ? 120 : 0;
        });
        w->amp.statusB = 0;
    }

    // Runs the search as the decoder does: one step per status reply, the settle
    // poll near a match, and the start burst first. onStep sees each step's number
    // before it runs and may end the run by returning false.
    void run(const std::function<bool(int)>& onStep = {}, int maxReplies = 20000)
    {
        StartAutotune(w);
        for (int i = 0; i < maxReplies && w->tuner.tuneState != 0; ++i) {
            measure();
            if (w->amp.cmdBurst) {
                while (TakeCmdLinear(w)) {
                }
                w->amp.cmdBurst = 0;
                continue;
            }
            if (w->tuner.tuneState != 1) {  // error reset or settle poll
                w->tuner.tuneState = 1;
                continue;
            }
            if (w->amp.measures.read().swr <= 10) w->tuner.tuneState = 3;
            int s = w->tuner.tuneStep;
            if (onStep && !onStep(s)) return;
            stepsSeen.insert(s);
            if (isEvaluation(s) && w->tuner.cnttune <= TuneEvaluationLimit(w)) ++evaluations;
            TuneTask(w);
        }
    }
};

// A load the network matches ends at or below the target, and the setting is applied.
TEST_F(Search, CompleteSearchMatchesARealLoad)
{
    plant = lNetwork({12.5, -35});
    ASSERT_GT(plant(3, 0, 0), 3.0f);
    run();
    EXPECT_EQ(w->tuner.tuneState, 0);
    float final = plant(DecodeModoFromTuneval(w->tuner.tuneVal), DecodeCapacitaFromTuneval(w->tuner.tuneVal),
                        DecodeInduttanzaFromTuneval(w->tuner.tuneVal));
    EXPECT_LT(final, 1.5f);
    EXPECT_EQ(ExistError(w, ErrorCode::TuneMaxSwr), 0);
    EXPECT_LE(maxC, 511);
    EXPECT_LE(maxL, 511);
}

// With target 1.5 the first evaluation below it ends the coarse grid at once.
TEST_F(Search, CoarseEvaluationBelowTargetEndsAtOnce)
{
    w->tables.NumBanco = 3;
    w->amp.selAntenna = 1;
    w->radio.freqHz = 14200000;
    plant = [](int mode, int c, int l) { return (mode == 2 && c == 1 && l == 8) ? 1.4f : 5.0f; };
    run();
    EXPECT_EQ(w->tuner.tuneState, 0);
    EXPECT_EQ(DecodeCapacitaFromTuneval(w->tuner.tuneVal), 1);
    EXPECT_EQ(DecodeInduttanzaFromTuneval(w->tuner.tuneVal), 8);
    EXPECT_EQ(DecodeModoFromTuneval(w->tuner.tuneVal), 2);
    EXPECT_EQ(evaluations, 3);  // C0 L0, C1 L4, C1 L8
    EXPECT_EQ(stepsSeen.count(406), 0u);
    // Stored for the current bank and antenna, in memory and in the antenna's file.
    TuneMemEntry e{};
    EXPECT_GE(LoadTuneEntryFromMEM(w, 1, e), 0);
    EXPECT_EQ(e.C, 1);
    EXPECT_EQ(e.L, 8);
    EXPECT_EQ(e.mode, 2);
    EXPECT_NE(readFile(world.file("/opt/set/atu_ant2_b3.txt")).find(" 8 1"), std::string::npos);
}

// Target 1.0: 1.05 is not below it in the coarse grid, but the refinement takes <= 1.1.
TEST_F(Search, TargetAtMostOneUsesTheRefinementRule)
{
    w->tuner.SWRescAutoTune = 1.0f;
    plant = [](int, int, int) { return 1.05f; };
    run();
    EXPECT_EQ(w->tuner.tuneState, 0);
    EXPECT_TRUE(stepsSeen.count(410));  // the whole coarse grid ran
    EXPECT_TRUE(stepsSeen.count(451));
    EXPECT_FALSE(stepsSeen.count(452));  // the first refinement evaluation ended it
    EXPECT_EQ(evaluations, 71 * 2 + 1);
}

// Fine search: a rise in hundredths stops a C direction; an equal value goes on.
TEST_F(Search, FineSweepStopsOnRiseNotOnEqual)
{
    w->tuner.tuneFine = 1;
    w->tuner.SWRescAutoTune = 1.0f;
    // Start at mode 1, C 100, L 50. Going up: 3.00, 3.00 (equal), 3.01 (rise) -> stop.
    SetMode(w, 1);
    SetC(w, 100);
    SetI(w, 50);
    ReadTnePar(w);
    std::vector<int> cUpSeen;
    plant = [&](int, int c, int l) {
        if (l != 50) return 5.0f;
        if (c == 100) return 3.0f;
        if (c == 101) return 3.0f;
        if (c == 102) return 3.01f;
        return 4.0f;
    };
    // Record the C values evaluated while step 204 runs; stop when the down sweep starts.
    run([&](int step) {
        if (step == 205) return false;
        if (step == 204 && DecodeInduttanzaFromTuneval(w->tuner.tuneVal) == 50)
            cUpSeen.push_back(DecodeCapacitaFromTuneval(w->tuner.tuneVal));
        return true;
    });
    EXPECT_EQ(cUpSeen, (std::vector<int>{100, 101, 102}));
    EXPECT_EQ(w->tuner.tuneC, 100);  // back at the start C for the down sweep
}

// Sweeps from the top of the range never step past 511.
TEST_F(Search, LimitsNeverSend512)
{
    w->tuner.tuneFine = 1;
    w->tuner.SWRescAutoTune = 1.0f;
    SetMode(w, 2);
    SetC(w, 511);
    SetI(w, 511);
    ReadTnePar(w);
    plant = [](int, int c, int l) { return 2.0f + 0.001f * static_cast<float>(1022 - c - l); };
    run();
    EXPECT_EQ(w->tuner.tuneState, 0);
    EXPECT_LE(maxC, 511);
    EXPECT_LE(maxL, 511);
    EXPECT_TRUE(stepsSeen.count(211));
}

// Coarse candidates 1 and 2 with SWR 10 or more are not refined; candidate 0 is.
TEST_F(Search, HighCoarseCandidatesAreNotRefined)
{
    w->tuner.AutoTuneMaxCicli = 0;
    plant = [](int mode, int c, int l) {
        if (mode == 1 && c == 64 && l == 32) return 2.5f;
        if (mode == 2 && l == 16) return 12.0f;
        return 20.0f;
    };
    int refineStarts = 0;
    run([&](int step) {
        if (step == 450) ++refineStarts;
        return true;
    });
    EXPECT_EQ(refineStarts, 1);
    EXPECT_TRUE(stepsSeen.count(457));
    EXPECT_FALSE(stepsSeen.count(456));
}

// The evaluation limit: with AutoTuneMaxCicli 4 a phase stops once its count (three
// drive waits and the evaluations) passes 100.
TEST_F(Search, EvaluationLimitRaisesTuneSwr)
{
    w->tuner.AutoTuneMaxCicli = 4;
    w->tuner.tuneFine = 1;
    plant = [](int, int, int) { return 30.0f; };
    run();
    EXPECT_EQ(w->tuner.tuneState, 0);
    EXPECT_EQ(ExistError(w, ErrorCode::TuneSwr), 1);
    EXPECT_EQ(ExistError(w, ErrorCode::TuneTimeout), 0);
    EXPECT_EQ(evaluations, 98);
    // The attenuator back, then the protection switched on.
    EXPECT_EQ(DrainCmdQueue(w),
              (std::vector<AmpCmd>{AmpCmd::Attenuator, AmpCmd::ProtectionOn, AmpCmd::FullAttenuator}));

    World other;
    InitErrorDesc(other.w);
    other.w->core.errorsMasked = 0;
    other.w->tuner.AutoTuneMaxCicli = 9;  // one digit beyond the table: limited to 4
    other.w->tuner.SWRescAutoTune = 0.0f;
    EXPECT_EQ(TuneEvaluationLimit(other.w), 100);
}

// No drive within 30 status replies: the search ends with the "Max SWR" warning.
TEST_F(Search, NoDriveEndsWithTuneMaxSwr)
{
    drive = false;
    plant = [](int, int, int) { return 3.0f; };
    run();
    EXPECT_EQ(w->tuner.tuneState, 0);
    EXPECT_EQ(ExistError(w, ErrorCode::TuneMaxSwr), 1);
    EXPECT_TRUE(stepsSeen.count(211));
    EXPECT_EQ(evaluations, 0);
}

// An abort (the tune key) ends the search; a step the decoder hands over afterwards
// does nothing.
TEST_F(Search, NoStepAfterAnAbort)
{
    plant = [](int, int, int) { return 5.0f; };
    int steps = 0;
    run([&](int) { return ++steps <= 20; });
    ASSERT_NE(w->tuner.tuneState, 0);  // searching (in its settle poll)
    EscAutoTune(w, 0);
    EXPECT_EQ(w->tuner.tuneState, 0);
    int step = w->tuner.tuneStep;
    uint32_t word = w->tuner.tuneVal;
    TuneTask(w);
    EXPECT_EQ(w->tuner.tuneStep, step);
    EXPECT_EQ(w->tuner.tuneVal.load(), word);
    EXPECT_EQ(ExistError(w, ErrorCode::TuneMaxSwr), 0);  // best 5.0 is good enough not to warn
}

// The start burst, and no search while the tuner is bypassed.
TEST_F(Search, StartBurstAndBypassRefusal)
{
    w->tuner.atuBypass = 0;
    w->amp.statusA = 1;
    w->amp.tsPar.publish({670, 1077, 670, 2915});  // a calibration row's set
    StartAutotune(w);
    EXPECT_EQ(DrainCmdQueue(w), (std::vector<AmpCmd>{AmpCmd::ProtectionOn, AmpCmd::SelectInput, AmpCmd::TuneAttenuator,
                                                     AmpCmd::Thresholds, AmpCmd::ClearProtections,
                                                     AmpCmd::ProtectionOff}));
    EXPECT_EQ(w->amp.cmdBurst, 1);
    EXPECT_EQ(w->tuner.tuneState, 1);
    EXPECT_EQ(w->amp.tsPar.read(), (ThresholdSet{4095, 1077, 670, 2915})) << "the input limit opened, the rest kept";
    EXPECT_EQ(w->tuner.tuneStep, 400);

    World other;
    other.w->tuner.atuBypass = 1;
    StartAutotune(other.w);
    EXPECT_EQ(other.w->tuner.tuneState, 0);
    EXPECT_EQ(other.w->tuner.autoTuneFlags & 0x08, 0x08);
    EXPECT_TRUE(CmdQueueEmpty(other.w));
}

}  // namespace

// The second the end of a search waits is spent outside the search lock: the tune key's
// abort (front-panel thread) takes the lock at once instead of waiting for it, and the
// search is already marked ended while the wait runs.
TEST_F(Search, EndWaitsOutsideTheSearchLock)
{
    plant = [](int, int, int) { return 1.2f; };  // the first evaluation ends the search
    std::atomic<bool> done{false};
    std::atomic<int> lockedDuringWait{0};
    std::thread searcher([&] {
        run();
        done = true;
    });
    // Wait until the search has evaluated and ended (marked under the lock) while its
    // wait still runs.
    while (!done && !(w->tuner.evaluationsTotal > 0 && w->tuner.tuneState == 0)) std::this_thread::yield();
    while (!done) {
        if (w->tuner.searchLock.try_lock()) {
            if (w->tuner.tuneState == 0 && !done) ++lockedDuringWait;
            w->tuner.searchLock.unlock();
            break;
        }
        std::this_thread::yield();
    }
    searcher.join();
    EXPECT_EQ(lockedDuringWait.load(), 1);
    EXPECT_EQ(w->tuner.tuneState, 0);
    EXPECT_FALSE(w->tuner.endPending);
    EXPECT_EQ(DrainCmdQueue(w).back(), AmpCmd::Attenuator);
}

// The tune key's abort while the search waits after a step (the grid's 100 ms settle,
// step 409): the abort returns while that wait still runs, instead of waiting for it
// and for the end's second. The end's tail (the attenuator back) is the link's: not
// before its second, then once.
TEST_F(Search, AbortReturnsWhileTheSearchWaits)
{
    plant = [](int, int, int) { return 5.0f; };  // never the target: the whole grid runs
    run([](int step) { return step != 409; });
    ASSERT_EQ(w->tuner.tuneStep, 409);
    while (TakeCmdLinear(w)) {
    }
    long sleptBefore = TuneSleptMsTotal(w);
    std::atomic<bool> stepReturned{false};
    std::thread searcher([&] {
        TuneTask(w);  // step 409: its wait of 100 ms follows
        stepReturned = true;
    });
    // The wait is counted as it starts.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (TuneSleptMsTotal(w) == sleptBefore && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(TuneSleptMsTotal(w), sleptBefore + 100) << "the step's wait began";
    auto abortAt = std::chrono::steady_clock::now();
    EscAutoTune(w, 0);
    bool returnedFirst = !stepReturned;
    searcher.join();
    EXPECT_TRUE(returnedFirst) << "the abort waited for the search's wait";
    EXPECT_EQ(w->tuner.tuneState, 0);
    EXPECT_EQ(w->tuner.tuneStep, 410) << "the step had run before its wait";
    EXPECT_EQ(TuneSleptMsTotal(w), sleptBefore + 100) << "the search's step did not take the abort's second";

    // The tail: not taken before its second, then taken once.
    TuneEndIfDue(w);
    if (std::chrono::steady_clock::now() - abortAt < std::chrono::milliseconds(1000)) {
        EXPECT_TRUE(w->tuner.endPending) << "the tail came before its second";
    }
    while (w->tuner.endPending && std::chrono::steady_clock::now() < deadline) {
        TuneEndIfDue(w);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(w->tuner.endPending);
    EXPECT_GE(std::chrono::steady_clock::now() - abortAt, std::chrono::milliseconds(1000));
    EXPECT_EQ(DrainCmdQueue(w), (std::vector<AmpCmd>{AmpCmd::Attenuator}));
    TuneEndIfDue(w);
    EXPECT_TRUE(CmdQueueEmpty(w));
}

// A search started before the abort's tail is due takes that tail first: the attenuator
// goes back before the new start burst, not in the middle of the new search.
TEST_F(Search, StartBeforeTheAbortsTailTakesItFirst)
{
    plant = [](int, int, int) { return 5.0f; };
    int steps = 0;
    run([&](int) { return ++steps <= 20; });
    while (TakeCmdLinear(w)) {
    }
    EscAutoTune(w, 0);
    ASSERT_TRUE(w->tuner.endPending);
    w->amp.statusA = 0;
    StartAutotune(w);
    EXPECT_FALSE(w->tuner.endPending);
    EXPECT_EQ(DrainCmdQueue(w), (std::vector<AmpCmd>{AmpCmd::Attenuator, AmpCmd::ProtectionOn, AmpCmd::TuneAttenuator,
                                                     AmpCmd::Thresholds, AmpCmd::ClearProtections,
                                                     AmpCmd::ProtectionOff}));
    EXPECT_EQ(w->tuner.tuneState, 1);
    TuneEndIfDue(w);
    EXPECT_TRUE(CmdQueueEmpty(w)) << "the tail ran once";
}

// ---- the model-based search (AutoTuneTipo '1')

namespace {

// The network with every relay step off its nominal value by a seeded factor within
// +-tol, a stray capacitance across the antenna side and a series wiring inductance:
// a plant that differs from the search's own model, as a real tuner does.
Plant tolerantNetwork(std::complex<double> zLoad, double tol, unsigned seed, double freqHz = 14.2e6)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-tol, tol);
    std::array<double, 9> cErr{}, lErr{};
    for (double& e : cErr) e = u(rng);
    for (double& e : lErr) e = u(rng);
    return [=](int mode, int c, int l) {
        const std::complex<double> j(0, 1);
        double omega = 2 * M_PI * freqHz;
        double cap = 0, ind = 0;
        for (int b = 0; b < 9; ++b) {
            if (c & (1 << b)) cap += 10e-12 * (1 << b) * (1 + cErr[b]);
            if (l & (1 << b)) ind += 0.05e-6 * (1 << b) * (1 + lErr[b]);
        }
        std::complex<double> zant = 1.0 / (1.0 / zLoad + j * omega * 5e-12) + j * omega * 0.03e-6;
        std::complex<double> yc = j * omega * cap, zl = j * omega * ind, zin;
        if (mode == 1)
            zin = 1.0 / (yc + 1.0 / (zl + zant));
        else if (mode == 2)
            zin = zl + 1.0 / (yc + 1.0 / zant);
        else
            zin = zant;
        double g = std::abs((zin - 50.0) / (zin + 50.0));
        if (g >= 1.0) return 100.0f;
        // The controller's SWR comes from detector counts: hundredths at best.
        return static_cast<float>(std::round(std::min(100.0, (1 + g) / (1 - g)) * 100.0) / 100.0);
    };
}

// The best SWR the nominal network reaches for a load (every setting of both modes).
double bestReachable(std::complex<double> z, double freqHz = 14.2e6)
{
    double best = modeltune::swrOf({3, 0, 0}, freqHz, z);
    for (int mode = 1; mode <= 2; ++mode)
        for (int l = 0; l <= 511; ++l)
            for (int c = 0; c <= 511; ++c) best = std::min(best, modeltune::swrOf({mode, l, c}, freqHz, z));
    return best;
}

}  // namespace

// Exact readings at the probes give back the load they were taken on.
TEST(ModelTune, FitRecoversAKnownLoad)
{
    struct Case {
        const char* legend;
        std::complex<double> z;
    } cases[] = {{"low R", {8, 0}},          {"high R", {400, 0}},      {"large +X", {30, 350}},
                 {"large -X", {20, -300}},  {"near 50 ohm", {45, 5}},  {"short dipole", {12.5, -35}}};
    const double f = 14.2e6;
    for (const Case& c : cases) {
        std::vector<modeltune::Setting> probes = modeltune::probeSettings(f);
        std::vector<double> swr;
        for (const modeltune::Setting& p : probes) swr.push_back(modeltune::swrOf(p, f, c.z));
        std::complex<double> fit = modeltune::fitLoad(probes, swr, f);
        EXPECT_NEAR(fit.real(), c.z.real(), 0.05 * std::abs(c.z) + 0.5) << c.legend;
        EXPECT_NEAR(fit.imag(), c.z.imag(), 0.05 * std::abs(c.z) + 1.0) << c.legend;
    }
}

// The computed setting of each mode is as good as the best of an exhaustive scan.
TEST(ModelTune, ComputedSettingMatchesTheExhaustiveScan)
{
    const double f = 14.2e6;
    for (std::complex<double> z : {std::complex<double>{12.5, -35}, {200, 150}, {30, 300}}) {
        for (int mode = 1; mode <= 2; ++mode) {
            double scan = 1e9;
            for (int l = 0; l <= 511; ++l)
                for (int c = 0; c <= 511; ++c) scan = std::min(scan, modeltune::swrOf({mode, l, c}, f, z));
            modeltune::Setting s = modeltune::bestSetting(mode, f, z);
            EXPECT_EQ(s.mode, mode);
            EXPECT_LE(modeltune::swrOf(s, f, z), scan * 1.02 + 1e-3) << z << " mode " << mode;
        }
    }
}

// Driven through the search's machinery against a plant with +-10 % component tolerance
// and quantised readings: every matchable load ends at the target (or the best the
// network reaches) in a handful of evaluations, stored in tune memory; a load the
// network cannot match ends with the best setting found and the "Max SWR" warning.
TEST_F(Search, ModelSearchMatchesInFewEvaluations)
{
    struct Case {
        const char* legend;
        std::complex<double> z;
    } cases[] = {{"low R", {8, 0}},         {"high R", {400, 0}},     {"large +X", {30, 350}},
                 {"large -X", {20, -300}}, {"near 50 ohm", {45, 5}}, {"short dipole", {12.5, -35}}};
    for (const Case& c : cases) {
        World fresh;
        Works* saved = w;
        w = fresh.w;
        SetUp();
        w->core.setup.AutoTuneTipo = '1';
        evaluations = 0;
        plant = tolerantNetwork(c.z, 0.10, 7);
        run();
        EXPECT_EQ(w->tuner.tuneState, 0) << c.legend;
        uint32_t word = w->tuner.tuneVal;
        float final = plant(DecodeModoFromTuneval(word), DecodeCapacitaFromTuneval(word),
                            DecodeInduttanzaFromTuneval(word));
        double reach = bestReachable(c.z);
        EXPECT_LE(final, std::max(1.5, reach * 1.15)) << c.legend;
        EXPECT_LE(evaluations, 30) << c.legend;
        EXPECT_EQ(ExistError(w, ErrorCode::TuneMaxSwr), 0) << c.legend;
        TuneMemEntry e{};
        EXPECT_GE(LoadTuneEntryFromMEM(w, 0, e), 0) << c.legend << ": the result is stored";
        std::printf("model search %-12s final %.2f (best reachable %.2f) in %d evaluations\n", c.legend,
                    static_cast<double>(final), reach, evaluations);
        w = saved;
    }
}

// A load no setting brings below 6: the best setting found, and the warning.
TEST_F(Search, ModelSearchUnmatchableLoadEndsWithWarning)
{
    w->core.setup.AutoTuneTipo = '1';
    plant = [](int, int, int) { return 8.0f; };
    run();
    EXPECT_EQ(w->tuner.tuneState, 0);
    EXPECT_EQ(ExistError(w, ErrorCode::TuneMaxSwr), 1);
    EXPECT_LE(evaluations, 40);
}

// The waits each step of a search asks for, as the link thread sleeps them. The complete
// search keeps its fixed waits exactly (3 ms at the carrier, 10 ms per drive reply, 100 ms
// after the grid, six 100 ms settles and the end's second); the model-based search asks
// for none, as its readings are valid when they arrive and its end follows a reading of
// its final setting.
TEST_F(Search, WaitsOfEachStep)
{
    using Wait = std::pair<int, long>;  // step, ms slept after it
    struct Case {
        const char* legend;
        char tipo;
        std::vector<Wait> waits;
    } cases[] = {
        {"complete search", '0',
         {{401, 3}, {402, 10}, {402, 10}, {402, 10}, {409, 100}, {201, 3}, {202, 10}, {202, 10}, {202, 10},
          {210, 100}, {210, 100}, {210, 100}, {210, 100}, {210, 100}, {210, 100}, {211, 1000}}},
        {"model-based search", '1', {}},
    };
    for (const Case& c : cases) {
        World fresh;
        Works* saved = w;
        w = fresh.w;
        SetUp();
        w->core.setup.AutoTuneTipo = c.tipo;
        // A bowl in mode 2 whose floor (1.8) no search reaches the target below.
        plant = [](int mode, int cc, int l) {
            return mode == 2 ? 1.8f + 0.01f * static_cast<float>(std::abs(cc - 100) + std::abs(l - 40)) : 5.0f;
        };
        std::vector<Wait> got;
        int last = -1;
        long slept = TuneSleptMsTotal(w);
        auto note = [&] {
            long now = TuneSleptMsTotal(w);
            if (last >= 0 && now != slept) got.push_back({last, now - slept});
            slept = now;
        };
        run([&](int step) {
            note();
            last = step;
            return true;
        });
        note();
        EXPECT_EQ(w->tuner.tuneState, 0) << c.legend;
        EXPECT_EQ(got, c.waits) << c.legend;
        w = saved;
    }
}

// The memory-assisted start: with no tune stored in this segment, the model search first
// tries a neighbouring segment's tune of the same antenna carried to this frequency, and
// ends on that one reading when it is at the target; when it is not, the reading joins
// the fit. A segment with its own tune does not use the neighbour's.
TEST_F(Search, ModelSearchStartsFromANeighbouringSegmentsTune)
{
    const double f1 = 14.2e6, f2 = 14.36e6;  // 14.00-14.35 MHz and the next segment
    const std::complex<double> z{30, 60};
    struct Case {
        const char* legend;
        std::complex<double> loadThere;  // the load where the tune was stored
        bool ownTune;                    // this segment holds a tune too
        bool memoryStep;
        int maxEvaluations;
    } cases[] = {
        {"the carried tune is at the target", z, false, true, 1},
        {"the load has changed: the search goes on", {120, -80}, false, true, 30},
        {"the segment has its own tune", z, true, false, 30},
    };
    for (const Case& c : cases) {
        World fresh;
        Works* saved = w;
        w = fresh.w;
        SetUp();
        w->core.setup.AutoTuneTipo = '1';
        w->amp.selAntenna = 1;
        modeltune::Setting s = modeltune::bestSetting(2, f1, c.loadThere);
        w->radio.freqHz = static_cast<int32_t>(f1);
        ASSERT_GE(InsertTuneEntryToMem(w, 0, 1, TuneMemEntry{1, 2, static_cast<uint16_t>(s.l),
                                                             static_cast<uint16_t>(s.c)}), 0);
        w->radio.freqHz = static_cast<int32_t>(f2);
        if (c.ownTune) {
            ASSERT_GE(InsertTuneEntryToMem(w, 0, 1, TuneMemEntry{1, 1, 3, 3}), 0);
        }
        plant = [&](int mode, int cc, int l) {
            return static_cast<float>(
                std::round(modeltune::swrOf({mode == 0 ? 3 : mode, l, cc}, f2, z) * 100.0) / 100.0);
        };
        evaluations = 0;
        stepsSeen.clear();
        run();
        EXPECT_EQ(w->tuner.tuneState, 0) << c.legend;
        EXPECT_EQ(stepsSeen.count(stepNumber(SearchStep::ModelMemory)) == 1, c.memoryStep) << c.legend;
        EXPECT_LE(evaluations, c.maxEvaluations) << c.legend;
        uint32_t word = w->tuner.tuneVal;
        EXPECT_LE(plant(DecodeModoFromTuneval(word), DecodeCapacitaFromTuneval(word),
                        DecodeInduttanzaFromTuneval(word)),
                  1.5f)
            << c.legend;
        w = saved;
    }
}
