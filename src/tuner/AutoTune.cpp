// The auto-tune search. Runs on the amplifier-link thread between frames; the search
// records (works->tuner) are guarded by searchLock so that an abort from the tune key is
// safe. No step sleeps under the lock: a step returns the wait it asks for and TuneTask
// waits after releasing the lock, so an abort never waits for a sleeping search.
#include "tuner/AutoTune.h"
#include "tuner/ModelTune.h"
#include "tables/AtuFiles.h"

#include "amp/AmpControl.h"
#include "amp/CmdQueue.h"
#include "amp/Linear.h"
#include "core/Log.h"
#include "core/Setup.h"
#include "core/Works.h"
#include "tuner/TuneMem.h"
#include "tuner/SearchStep.h"
#include "tuner/TuneWord.h"
#include "core/Errors.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

const int SWRTimeoutCICLI[5] = {600, 400, 300, 200, 100};

namespace {

constexpr TuneRecord kCleared = {999.0f, 0.0f, 0, 0, 0};
constexpr uint32_t kUiWaitingForTune = 0x80;
constexpr uint8_t kAtfReturnToRx = 0x04;
constexpr uint8_t kAtfNoTune = 0x08;

// The wait between the end of a search and its tail (the attenuator back, the flags).
// It keeps full drive off the network until its relays rest on the final setting.
constexpr int kEndWaitMs = 1000;
// The model search ends only on a reading of its final setting, taken after the link's
// pause behind the word (20 ms, several times a signal relay's operate and bounce time):
// the relays are at rest and the match is measured, so the tail may follow at once.
constexpr int kModelEndWaitMs = 0;

bool isModelStep(int32_t n) { return n >= 600 && n < 700; }

void sleepMs(Works* w, int ms)
{
    w->tuner.sleptMsTotal += ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int64_t monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

SearchStep stepNow(Works* w) { return static_cast<SearchStep>(w->tuner.tuneStep.load()); }
void go(Works* w, SearchStep s) { w->tuner.tuneStep = stepNumber(s); }

void setCL(Works* w, int c, int l) REQUIRES(w->tuner.searchLock)
{
    w->tuner.tuneC = c;
    SetC(w, c);
    w->tuner.tuneL = l;
    SetI(w, l);
}

void setWordCL(Works* w, const TuneRecord& r) REQUIRES(w->tuner.searchLock)
{
    w->tuner.tuneVal = r.word;
    setCL(w, r.C, r.L);
}

const char* modeTag(uint32_t word)
{
    if (word & kModeBitCL) return " B ";
    if (word & kModeBitLC) return " A ";
    return "";
}

bool ended(Works* w) { return w->tuner.tuneState == 0; }

// Common first part of every evaluation.
void evaluate(Works* w) REQUIRES(w->tuner.searchLock)
{
    const AmpMeasures m = w->amp.measures.read();  // the SWR with the forward power it came from
    float s = m.swr;
    bool err = (w->amp.statusB & 0x02) != 0;
    if (err) {
        s = 100.0f;
        w->tuner.tuneState = 2;
    }
    TunerState& t = w->tuner;
    t.tuneParam = {s, m.pwrFwd, t.tuneL.load(), t.tuneC.load(), t.tuneVal.load()};
    const TuneRecord& p = t.tuneParam;
    errOut("%d-%d) Err %sSWR %05.2f FWD %05.2f L %04d C %04d T %08x %s", t.cnttune.load(), t.tuneStep.load(),
           err ? "1 " : "0 ", static_cast<double>(s), static_cast<double>(p.fwd), p.L, p.C, p.word,
           modeTag(p.word));
    ++t.cnttune;
    ++t.evaluationsTotal;
}

float target(Works* w) { return w->tuner.SWRescAutoTune; }

// Target rule of the refinement and the fine search.
bool targetRuleT(Works* w) REQUIRES(w->tuner.searchLock)
{
    float s = w->tuner.tuneParam.swr;
    float t = target(w);
    if (t > 1.0f) {
        if (s < t && s > 0.01f) {
            errOut("x-ESC AUTO TUNE TARGET FOUND! %05.2f ( %01.4f) FOUND!\n", static_cast<double>(s),
                   static_cast<double>(t));
            return true;
        }
        return false;
    }
    if (s <= 1.1f) {
        errOut("y-ESC AUTO TUNE TARGET FOUND! %05.2f ( %01.4f) FOUND!\n", static_cast<double>(s),
               static_cast<double>(t));
        return true;
    }
    return false;
}

// The end of a search under the search lock: the store or the error, and the search
// marked ended, so that no later step (nor a second abort) acts on it.
void escAutoTuneLocked(Works* w, int store) REQUIRES(w->tuner.searchLock)
{
    if (w->tuner.miglioretuneParam.swr <= 6.0f) {
        if (store == 1) InsertTuneToMem(w, w->tables.NumBanco, w->amp.selAntenna);
    } else {
        AddErrore(w, ErrorCode::TuneMaxSwr);
        errOut("------- ERRORE MAX TUNE (%f)\n", static_cast<double>(w->tuner.miglioretuneParam.swr));
    }
    w->tuner.tuneState = 0;
    w->tuner.endDueMs = monotonicMs() + kEndWaitMs;
    w->tuner.endPending = true;
}

// The tail of the end, outside the search lock, once its second has passed: the
// attenuator command and the flags. Runs once per end, on whichever call takes it.
void finishAutoTuneEnd(Works* w)
{
    if (!w->tuner.endPending.exchange(false)) return;
    IncPNTIn_CMDLinear(AmpCmd::Attenuator, w);
    w->tuner.cnttune = 0;
    if (w->tuner.AutoTuneMode & 1) w->tuner.autoTuneFlags |= kAtfReturnToRx;
    w->amp.tsRowSent = -1;
    errOut("------- Esc AutoTune (0x%x)\n", w->tuner.autoTuneFlags.load());
    w->ui.uiMsgFlags &= ~kUiWaitingForTune;
}

int reached(Works* w) REQUIRES(w->tuner.searchLock)
{
    TuneEnd(w);
    escAutoTuneLocked(w, 1);
    return 1;
}

int hundredths(float swr) { return static_cast<int>(swr * 100.0f); }

// One step of a C sweep of the fine search: up (+1) or down (-1). Returns true when
// the direction has ended (C back at the start value, count reset).
bool fineSweepC(Works* w, int dir) REQUIRES(w->tuner.searchLock)
{
    int next = w->tuner.tuneC + dir;
    bool rise = hundredths(w->tuner.vTuneParam[0].swr) > hundredths(w->tuner.vTuneParam[1].swr);
    if (rise || next < 0 || next > kTuneStepMax) {
        w->tuner.tuneStepsC = 0;
    } else {
        w->tuner.tuneC = next;
        SetC(w, next);
    }
    w->tuner.tuneStepsC = w->tuner.tuneStepsC - 1;
    if (w->tuner.tuneStepsC < 0) {
        w->tuner.tuneC = w->tuner.starttuneParam.C;
        SetC(w, w->tuner.starttuneParam.C);
        w->tuner.tuneStepsC = 32;
        return true;
    }
    return false;
}

// One L step of the fine search (down -1 or up +1); true while the direction has
// steps left, false once its count falls below 0.
bool fineStepL(Works* w, int dir) REQUIRES(w->tuner.searchLock)
{
    int next = w->tuner.tuneL + dir;
    if (next < 0 || next > kTuneStepMax) {
        w->tuner.tuneStepsL = 0;
    } else {
        w->tuner.tuneL = next;
        SetI(w, next);
    }
    w->tuner.tuneStepsL = w->tuner.tuneStepsL - 1;
    return w->tuner.tuneStepsL >= 0;
}

// One step of a refinement direction; returns true when the direction has ended
// (best setting restored, count reset to full).
bool refineStep(Works* w, bool isC, int dir) REQUIRES(w->tuner.searchLock)
{
    At<int32_t>& value = isC ? w->tuner.tuneC : w->tuner.tuneL;
    At<int32_t>& count = isC ? w->tuner.tuneStepsC : w->tuner.tuneStepsL;
    int next = value + dir;
    if (next < 0 || next > kTuneStepMax) {
        count = 0;
    } else {
        value = next;
        if (isC)
            SetC(w, next);
        else
            SetI(w, next);
    }
    count = count - 1;
    if (count < 0) {
        w->tuner.tuneVal = w->tuner.miglioretuneParam.word;
        w->tuner.tuneL = w->tuner.miglioretuneParam.L;
        w->tuner.tuneC = w->tuner.miglioretuneParam.C;
        count = isC ? 3 : 20;
        return true;
    }
    return false;
}

void logTables(Works* w) REQUIRES(w->tuner.searchLock)
{
    for (int i = 0; i < 36; ++i) {
        const TuneRecord& r = w->tuner.TUNEtableL[i];
        if (r.swr >= 999.0f) continue;
        errOut("TuneTable %2d: SWR %05.2f L%4d C%4d T %08x%s\n", i, static_cast<double>(r.swr), r.L, r.C,
               r.word, modeTag(r.word));
    }
}

// Each step returns the milliseconds the link waits after it (0: none); the wait runs
// after the search lock is released.

// Waits for the transceiver's carrier.
int waitTransmit(Works* w, SearchStep next) REQUIRES(w->tuner.searchLock)
{
    if (w->radio.ModeWorkIdx != 1 || w->tuner.rigTx == 1) {
        w->tuner.tuneCounter = 3;
        w->tuner.cnttune = 0;
        go(w, next);
        return 3;
    }
    return 0;
}

// Waits for three status replies with drive; 30 without it end the search.
int waitDrive(Works* w, SearchStep next) REQUIRES(w->tuner.searchLock)
{
    if (w->amp.measures.read().rawIn > 30) {
        w->tuner.tuneCounter = w->tuner.tuneCounter - 1;
        if (w->tuner.tuneCounter <= 0) go(w, next);
    }
    ++w->tuner.cnttune;
    if (w->tuner.cnttune > 30) {
        errOut("ERRORE TUNE PWR IN!!!\n ");
        go(w, SearchStep::FineEnd);
    }
    errOut("wait tune... %i (%i)\n ", w->tuner.cnttune.load(), w->tuner.tuneCounter.load());
    w->ui.uiMsgFlags |= kUiWaitingForTune;
    return 10;
}

int unknownStep(Works* w) REQUIRES(w->tuner.searchLock)
{
    logError("auto tune: unknown step %d, search ended", w->tuner.tuneStep.load());
    escAutoTuneLocked(w, 0);
    return 0;
}

// Starts the coarse grid in a mode.
void gridStart(Works* w, uint32_t modeBit, const char* tag) REQUIRES(w->tuner.searchLock)
{
    w->ui.uiMsgFlags &= ~kUiWaitingForTune;
    w->tuner.cnttune = 0;
    w->tuner.tuneVal = (w->tuner.tuneVal & ~kModeBits) | modeBit;
    errOut("%s", tag);
    setCL(w, 0, 0);
}

// The next setting of the grid; returns true when the grid is done.
bool gridNext(Works* w) REQUIRES(w->tuner.searchLock)
{
    int l = w->tuner.tuneL, c = w->tuner.tuneC;
    if (l <= 255) {
        setCL(w, c, l * 2);
        return false;
    }
    if (c == kTuneStepMax) return true;
    c *= 2;
    if (c == 512) c = kTuneStepMax;
    setCL(w, c, 4);
    return false;
}

// ---- the model-based search (AutoTuneTipo '1')

uint32_t modeBitOf(int mode) { return mode == 1 ? kModeBitCL : mode == 2 ? kModeBitLC : kModeBitBypass; }

void applySetting(Works* w, int mode, int l, int c) REQUIRES(w->tuner.searchLock)
{
    w->tuner.tuneVal = (w->tuner.tuneVal & ~kModeBits) | modeBitOf(mode);
    setCL(w, c, l);
}

void applyProbe(Works* w, int k) REQUIRES(w->tuner.searchLock)
{
    modeltune::Setting s = modeltune::probeSettings(w->radio.freqHz.load())[static_cast<std::size_t>(k)];
    applySetting(w, s.mode, s.l, s.c);
}

// Keeps the evaluation just made for the fit.
void modelRecord(Works* w) REQUIRES(w->tuner.searchLock)
{
    TunerState::ModelProgress& m = w->tuner.model;
    if (m.count >= TunerState::ModelProgress::kReadings) return;
    const TuneRecord& p = w->tuner.tuneParam;
    int mode = DecodeModoFromTuneval(p.word);
    m.mode[m.count] = mode == 0 ? 3 : mode;
    m.l[m.count] = p.L;
    m.c[m.count] = p.C;
    m.swr[m.count] = p.swr;
    ++m.count;
}

// Fits the load to every reading kept and computes the setting of each mode for it.
void modelFit(Works* w) REQUIRES(w->tuner.searchLock)
{
    TunerState::ModelProgress& m = w->tuner.model;
    double f = w->radio.freqHz.load();
    std::vector<modeltune::Setting> settings;
    std::vector<double> readings;
    for (int i = 0; i < m.count; ++i) {
        settings.push_back({m.mode[i], m.l[i], m.c[i]});
        readings.push_back(m.swr[i]);
    }
    std::complex<double> z = modeltune::fitLoad(settings, readings, f);
    errOut("model tune: fitted load %.1f%+.1fj ohm from %d readings\n", z.real(), z.imag(), m.count);
    for (int i = 0; i < 2; ++i) {
        modeltune::Setting s = modeltune::bestSetting(i == 0 ? 2 : 1, f, z);
        m.candMode[i] = s.mode;
        m.candL[i] = s.l;
        m.candC[i] = s.c;
    }
}

// One evaluation of the model search; true when the search has ended with it.
bool modelEvaluate(Works* w) REQUIRES(w->tuner.searchLock)
{
    evaluate(w);
    CtrlNuovoTune(w);
    if (targetRuleT(w)) {
        reached(w);
        return true;
    }
    VerifyStopAutotune(w);
    return ended(w);
}

// The next trial of the local search around the best setting so far, or false when
// every step size has been tried.
bool modelNextTrial(Works* w) REQUIRES(w->tuner.searchLock)
{
    TunerState::ModelProgress& m = w->tuner.model;
    const TuneRecord& best = w->tuner.miglioretuneParam;
    int mode = DecodeModoFromTuneval(best.word);
    while (m.stepSize > 0) {
        int c = best.C, l = best.L;
        switch (m.dir) {
        case 0: c += m.stepSize; break;
        case 1: c -= m.stepSize; break;
        case 2: l += m.stepSize; break;
        default: l -= m.stepSize; break;
        }
        if (c >= 0 && c <= kTuneStepMax && l >= 0 && l <= kTuneStepMax) {
            applySetting(w, mode == 0 ? 3 : mode, l, c);
            return true;
        }
        if (++m.dir == 4) {
            m.dir = 0;
            m.stepSize /= 2;
        }
    }
    return false;
}

// The best setting goes on; the search ends on a reading of it (at once when the
// reading just made is of that setting).
void modelFinish(Works* w) REQUIRES(w->tuner.searchLock)
{
    uint32_t lastRead = w->tuner.tuneParam.word;
    TuneEnd(w);
    w->tuner.tuneCounter = 0;
    if (w->tuner.tuneVal == lastRead) {
        escAutoTuneLocked(w, 1);
        return;
    }
    go(w, SearchStep::ModelConfirm);
}

// A neighbouring segment's stored tune of the same antenna, when this segment has none:
// the load it matched there, matched again at this frequency by the model.
bool neighbourStart(Works* w, modeltune::Setting& out) REQUIRES(w->tuner.searchLock)
{
    int antenna = w->amp.selAntenna;
    if (antenna < 0 || antenna >= kAntennas) return false;
    TuneMemEntry own{};
    if (LoadTuneEntryFromMEM(w, antenna, own) >= 0) return false;
    int32_t f = w->radio.freqHz;
    int32_t first = 0, end = 0;
    int idx = AtuIdxSearch(f, nullptr, nullptr, &first, &end);
    TuneMemEntry e{};
    int found = -1;
    {
        MutexLock g(w->tuner.tuneMemLock);
        int64_t bestDist = -1;
        for (int edge : {first - 1, end}) {
            if (edge < 0 || edge >= kAtuSegmentsEnd) continue;
            int32_t nFirst = 0, nEnd = 0;
            AtuIdxSearch(AtuFreqfromIdx(edge), nullptr, nullptr, &nFirst, &nEnd);
            int k = SearchBestTune(w, idx, nFirst, nEnd, antenna);
            if (k < 0) continue;
            int64_t d = std::llabs(static_cast<int64_t>(AtuFreqfromIdx(k)) - f);
            if (bestDist < 0 || d < bestDist) {
                bestDist = d;
                found = k;
            }
        }
        if (found >= 0) LoadTuneValFromTabRam(w, e, found, antenna);
    }
    if (found < 0 || (e.mode != 1 && e.mode != 2)) return false;
    double from = AtuFreqfromIdx(found);
    modeltune::Setting stored{e.mode, e.L, e.C};
    out = modeltune::bestSetting(e.mode, f, modeltune::loadMatchedBy(stored, from));
    errOut("model tune: start from the tune at %.0f Hz (mode %d L%d C%d) -> L%d C%d\n", from, e.mode, e.L, e.C,
           out.l, out.c);
    return true;
}

// The first setting: a neighbouring segment's tune when there is one, else the probes.
void modelFirstSetting(Works* w) REQUIRES(w->tuner.searchLock)
{
    w->ui.uiMsgFlags &= ~kUiWaitingForTune;
    w->tuner.cnttune = 0;
    modeltune::Setting s;
    if (neighbourStart(w, s)) {
        applySetting(w, s.mode, s.l, s.c);
        go(w, SearchStep::ModelMemory);
        return;
    }
    applyProbe(w, 0);
    go(w, SearchStep::ModelProbe);
}

// The carrier and the drive: the first status reply after the start commands that shows
// drive is a valid reading, so the search goes on with it (no fixed waits).
int modelWaitCarrier(Works* w) REQUIRES(w->tuner.searchLock)
{
    if (w->radio.ModeWorkIdx == 1 && w->tuner.rigTx != 1) return 0;
    w->tuner.cnttune = 0;
    go(w, SearchStep::ModelWaitDrive);
    if (w->amp.measures.read().rawIn > 30) modelFirstSetting(w);
    return 0;
}

int modelWaitDrive(Works* w) REQUIRES(w->tuner.searchLock)
{
    if (w->amp.measures.read().rawIn > 30) {
        modelFirstSetting(w);
        return 0;
    }
    ++w->tuner.cnttune;
    if (w->tuner.cnttune > 30) {
        errOut("ERRORE TUNE PWR IN!!!\n ");
        go(w, SearchStep::FineEnd);
    }
    errOut("wait tune... %i (%i)\n ", w->tuner.cnttune.load(), w->tuner.tuneCounter.load());
    w->ui.uiMsgFlags |= kUiWaitingForTune;
    return 0;
}

// The model search after one of its evaluations: the next probe, the fit and the
// computed settings, the refits, then the local search.
void modelAfterProbe(Works* w) REQUIRES(w->tuner.searchLock)
{
    TunerState::ModelProgress& m = w->tuner.model;
    modelRecord(w);
    if (++m.probe < modeltune::kProbes) {
        applyProbe(w, m.probe);
        return;
    }
    modelFit(w);
    applySetting(w, m.candMode[0], m.candL[0], m.candC[0]);
    go(w, SearchStep::ModelCandidateA);
}

void modelAfterCandidateB(Works* w) REQUIRES(w->tuner.searchLock)
{
    TunerState::ModelProgress& m = w->tuner.model;
    modelRecord(w);
    // Readings near the match tell the fit most: fit again with them, up to twice.
    if (m.refits < 2 && m.count < TunerState::ModelProgress::kReadings - 1) {
        ++m.refits;
        modelFit(w);
        applySetting(w, m.candMode[0], m.candL[0], m.candC[0]);
        go(w, SearchStep::ModelCandidateA);
        return;
    }
    m.stepSize = 8;
    m.dir = 0;
    if (!modelNextTrial(w)) {
        modelFinish(w);
        return;
    }
    go(w, SearchStep::ModelLocal);
}

void modelAfterLocal(Works* w) REQUIRES(w->tuner.searchLock)
{
    TunerState& t = w->tuner;
    TunerState::ModelProgress& m = t.model;
    bool improved = t.tuneParam.word == t.miglioretuneParam.word;
    if (!improved && ++m.dir == 4) {
        m.dir = 0;
        m.stepSize /= 2;
    }
    if (!modelNextTrial(w)) modelFinish(w);
}

int modelStep(Works* w) REQUIRES(w->tuner.searchLock)
{
    TunerState& t = w->tuner;
    switch (stepNow(w)) {
    case SearchStep::ModelStart:
        t.tuneCounter = 0;
        Clr_vTuneParam(w);
        t.model = {};
        errOut("--------------------  start model tune\n");
        go(w, SearchStep::ModelWaitCarrier);
        return 0;
    case SearchStep::ModelWaitCarrier: return modelWaitCarrier(w);
    case SearchStep::ModelWaitDrive: return modelWaitDrive(w);
    case SearchStep::ModelFirstProbe: modelFirstSetting(w); return 0;
    case SearchStep::ModelMemory:
        // At the target after one reading the search has ended; else the reading joins the fit.
        if (modelEvaluate(w)) return 0;
        modelRecord(w);
        applyProbe(w, 0);
        go(w, SearchStep::ModelProbe);
        return 0;
    case SearchStep::ModelConfirm:
        if (!modelEvaluate(w)) escAutoTuneLocked(w, 1);
        return 0;
    case SearchStep::ModelProbe:
        if (!modelEvaluate(w)) modelAfterProbe(w);
        return 0;
    case SearchStep::ModelCandidateA:
        if (modelEvaluate(w)) return 0;
        modelRecord(w);
        applySetting(w, t.model.candMode[1], t.model.candL[1], t.model.candC[1]);
        go(w, SearchStep::ModelCandidateB);
        return 0;
    case SearchStep::ModelCandidateB:
        if (!modelEvaluate(w)) modelAfterCandidateB(w);
        return 0;
    case SearchStep::ModelLocal:
        if (!modelEvaluate(w)) modelAfterLocal(w);
        return 0;
    default: return unknownStep(w);
    }
}

// ---- the fine search

// The C sweeps: up (+1) or down (-1) at the current L; the sweep's end moves on to next.
int fineSweep(Works* w, int dir, SearchStep next) REQUIRES(w->tuner.searchLock)
{
    if (TuneStepCompleteFine(w) || ended(w)) return 0;
    if (fineSweepC(w, dir)) go(w, next);
    return 0;
}

// One L step down from the start L, then a new C sweep; back at the start L once the
// steps are used up, for the steps up.
int fineLDown(Works* w) REQUIRES(w->tuner.searchLock)
{
    if (TuneStepCompleteFine(w) || ended(w)) return 0;
    if (fineStepL(w, -1)) {
        errOut("--- start new C:\n");
        w->tuner.tuneStepsC = 32;
        go(w, SearchStep::FineCUpBelow);
    } else {
        w->tuner.tuneStepsL = 5;
        setCL(w, w->tuner.starttuneParam.C, w->tuner.starttuneParam.L);
        go(w, SearchStep::FineLUp);
    }
    return 0;
}

// One L step up, then a new C sweep from the start C; the best setting once the steps
// are used up.
int fineLUp(Works* w) REQUIRES(w->tuner.searchLock)
{
    if (TuneStepCompleteFine(w) || ended(w)) return 0;
    if (fineStepL(w, +1)) {
        errOut("--- start new C:\n");
        w->tuner.tuneC = w->tuner.starttuneParam.C;
        SetC(w, w->tuner.starttuneParam.C);
        go(w, SearchStep::FineCUpAbove);
    } else {
        w->tuner.tuneStepsL = 5;
        TuneEnd(w);
        SetI(w, w->tuner.tuneL);
        go(w, SearchStep::FineSettle);
    }
    return 0;
}

int fineStep(Works* w) REQUIRES(w->tuner.searchLock)
{
    switch (stepNow(w)) {
    case SearchStep::FineStart:
        Clr_vTuneParam_fast(w);
        setWordCL(w, w->tuner.starttuneParam);
        go(w, SearchStep::FineWaitCarrier);
        return 0;
    case SearchStep::FineWaitCarrier: return waitTransmit(w, SearchStep::FineWaitDrive);
    case SearchStep::FineWaitDrive: return waitDrive(w, SearchStep::FineBegin);
    case SearchStep::FineBegin:
        w->ui.uiMsgFlags &= ~kUiWaitingForTune;
        Clr_vTuneParam_fast(w);
        w->tuner.tuneStepsC = 32;
        w->tuner.tuneStepsL = 5;
        go(w, SearchStep::FineCUpBelow);
        return 0;
    case SearchStep::FineCUpBelow: return fineSweep(w, +1, SearchStep::FineCDownBelow);
    case SearchStep::FineCDownBelow: return fineSweep(w, -1, SearchStep::FineLDown);
    case SearchStep::FineLDown: return fineLDown(w);
    case SearchStep::FineLUp: return fineLUp(w);
    case SearchStep::FineCUpAbove: return fineSweep(w, +1, SearchStep::FineCDownAbove);
    case SearchStep::FineCDownAbove: return fineSweep(w, -1, SearchStep::FineLUp);
    case SearchStep::FineSettle:
        w->tuner.tuneCounter = w->tuner.tuneCounter + 1;
        if (w->tuner.tuneCounter >= 6) go(w, SearchStep::FineEnd);
        return 100;
    case SearchStep::FineEnd: escAutoTuneLocked(w, 1); return 0;
    default: return unknownStep(w);
    }
}

// ---- the complete search: the coarse grid in both modes

// An evaluation of the grid and the next setting; the grid's end moves on to next.
int gridEvaluate(Works* w, SearchStep next) REQUIRES(w->tuner.searchLock)
{
    if (TuneStep(w) || ended(w)) return 0;
    if (!gridNext(w)) return 0;
    go(w, next);
    if (next == SearchStep::GridSettle) {
        w->tuner.tuneCounter = 0;
        TuneEnd(w);
    }
    return 0;
}

int gridStep(Works* w) REQUIRES(w->tuner.searchLock)
{
    switch (stepNow(w)) {
    case SearchStep::CompleteStart:
        w->tuner.tuneCounter = 0;
        Clr_vTuneParam(w);
        errOut("--------------------  start auto tune bit combination\n");
        go(w, SearchStep::CompleteWaitCarrier);
        return 0;
    case SearchStep::CompleteWaitCarrier: return waitTransmit(w, SearchStep::CompleteWaitDrive);
    case SearchStep::CompleteWaitDrive: return waitDrive(w, SearchStep::GridStartA);
    case SearchStep::GridStartA:
        gridStart(w, kModeBitLC, "----> A\n");
        go(w, SearchStep::GridFirstA);
        return 0;
    case SearchStep::GridStartB:
        gridStart(w, kModeBitCL, "----> B\n");
        go(w, SearchStep::GridFirstB);
        return 0;
    case SearchStep::GridFirstA:
    case SearchStep::GridFirstB:
        if (TuneStep(w) || ended(w)) return 0;
        setCL(w, 1, 4);
        go(w, stepNow(w) == SearchStep::GridFirstA ? SearchStep::GridNextA : SearchStep::GridNextB);
        return 0;
    case SearchStep::GridNextA: return gridEvaluate(w, SearchStep::GridStartB);
    case SearchStep::GridNextB: return gridEvaluate(w, SearchStep::GridSettle);
    case SearchStep::GridSettle: go(w, SearchStep::GridSort); return 100;
    case SearchStep::GridSort:
        callHook(w->tuner.tunerHooks.manualLabel, w);
        logTables(w);
        SortTuneTab(w);
        logTables(w);
        w->tuner.tuneCounter = 0;
        go(w, SearchStep::RefineStart);
        errOut("------------ end tune bit type------------ START FINE:\n ");
        return 0;
    default: return unknownStep(w);
    }
}

// ---- the complete search: the best candidates of the grid refined

// One refinement evaluation and step: C up, C down, L up, L down; after the last the
// candidate's best setting is kept.
int refineDirection(Works* w) REQUIRES(w->tuner.searchLock)
{
    if (TuneStepComplete(w) || ended(w)) return 0;
    SearchStep s = stepNow(w);
    bool isC = s == SearchStep::RefineCUp || s == SearchStep::RefineCDown;
    int dir = (s == SearchStep::RefineCUp || s == SearchStep::RefineLUp) ? +1 : -1;
    if (!refineStep(w, isC, dir)) return 0;
    if (s == SearchStep::RefineLDown) {
        w->tuner.TUNEtableL[18 + w->tuner.tuneCounter] = w->tuner.miglioretuneParam;
        go(w, SearchStep::RefineNext);
    } else {
        go(w, static_cast<SearchStep>(stepNumber(s) + 1));
    }
    return 0;
}

// The next candidate (at most three, each below SWR 10), or the best refined one.
int refineNext(Works* w) REQUIRES(w->tuner.searchLock)
{
    TunerState& t = w->tuner;
    int k = t.tuneCounter + 1;
    t.tuneCounter = k;
    if (k <= 2 && t.TUNEtableL[k].swr < 10.0f) {
        t.miglioretuneParam = t.TUNEtableL[k];
        TuneEnd(w);
        errOut("------------ NEXT TUNE FINE %i L%4d C%4d T %08x:\n ", k, t.miglioretuneParam.L,
               t.miglioretuneParam.C, t.miglioretuneParam.word);
        go(w, SearchStep::RefineAgain);
    } else {
        SortTuneTab2(w);
        t.miglioretuneParam = t.TUNEtableL[18];
        TuneEnd(w);
        errOut("------------ END TUNE FINE %i) L%4d C%4d T %08x:\n ", k, t.miglioretuneParam.L,
               t.miglioretuneParam.C, t.miglioretuneParam.word);
        t.tuneCounter = 0;
        go(w, SearchStep::RefineDone);
    }
    return 0;
}

int refinePhaseStep(Works* w) REQUIRES(w->tuner.searchLock)
{
    switch (stepNow(w)) {
    case SearchStep::RefineStart:
        Clr_vTuneParam_fast(w);
        w->tuner.tuneStepsC = 3;
        w->tuner.tuneStepsL = 20;
        setWordCL(w, w->tuner.starttuneParam);
        go(w, SearchStep::RefineCUp);
        return 0;
    case SearchStep::RefineCUp:
    case SearchStep::RefineCDown:
    case SearchStep::RefineLUp:
    case SearchStep::RefineLDown: return refineDirection(w);
    case SearchStep::RefineNext: return refineNext(w);
    case SearchStep::RefineAgain: go(w, SearchStep::RefineStart); return 0;
    case SearchStep::RefineDone:
        logTables(w);
        errOut("------------ START TUNE FINE 2 \n ");
        go(w, SearchStep::FineStart);
        return 0;
    default: return unknownStep(w);
    }
}

// One step of the search; returns the milliseconds to wait after it.
int step(Works* w) REQUIRES(w->tuner.searchLock)
{
    int32_t n = w->tuner.tuneStep;
    if (n >= stepNumber(SearchStep::FineStart) && n <= stepNumber(SearchStep::FineEnd)) return fineStep(w);
    if (n >= stepNumber(SearchStep::CompleteStart) && n <= stepNumber(SearchStep::GridSort)) return gridStep(w);
    if (n >= stepNumber(SearchStep::RefineStart) && n <= stepNumber(SearchStep::RefineDone))
        return refinePhaseStep(w);
    if (n >= 600 && n < 700) return modelStep(w);
    return unknownStep(w);
}

}  // namespace

long TuneEvaluationsTotal(Works* w) { return static_cast<long>(w->tuner.evaluationsTotal.load()); }
long TuneSleptMsTotal(Works* w) { return static_cast<long>(w->tuner.sleptMsTotal.load()); }

int TuneEvaluationLimit(Works* w)
{
    int i = w->tuner.AutoTuneMaxCicli;
    if (i < 0) i = 0;
    if (i > 4) i = 4;
    return SWRTimeoutCICLI[i];
}

void CtrlNuovoTune(Works* w)
{
    TunerState& t = w->tuner;
    const TuneRecord& p = t.tuneParam;
    if (p.swr > 0 && p.swr < t.miglioretuneParam.swr) {
        t.miglioretuneParam = p;
        errOut("Migliore: SWR %05.2f (L%i C%i) \n", static_cast<double>(p.swr), p.L, p.C);
    }
    for (int i = 9; i > 0; --i) t.vTuneParam[i] = t.vTuneParam[i - 1];
    t.vTuneParam[0] = p;
}

void VerifyStopAutotune(Works* w)
{
    if (w->radio.ModeWorkIdx == 1 && w->tuner.rigTx == 0 && w->tuner.tuneState != 0) {
        errOut("esc tune TUNEMENU Da OXA\n");
        escAutoTuneLocked(w, 0);
        w->tuner.autoTuneFlags |= kAtfNoTune;
    }
}

int TuneStep(Works* w)
{
    evaluate(w);
    CtrlNuovoTune(w);
    TunerState& t = w->tuner;
    const TuneRecord& p = t.tuneParam;
    int l = p.L;
    int slot = -1;
    if (l == 0) {
        slot = 0;
    } else {
        for (int b = 0; b <= 8; ++b)
            if (l & (1 << b)) {
                slot = b;
                break;
            }
    }
    if (slot >= 0) {
        if (p.word & kModeBitCL) slot += 9;
        if (p.swr > 0 && p.swr < t.TUNEtableL[slot].swr) {
            t.TUNEtableL[slot] = p;
            errOut("\n Insert TuneTable Course %i: SWR %05.2f (L%i C%i)", slot, static_cast<double>(p.swr), p.L,
                   p.C);
        }
    }
    errOut(" SWResc  %05.2f ", static_cast<double>(target(w)));
    errOut("SWR[1] %05.2f SWR[0] %05.2f\n", static_cast<double>(t.vTuneParam[1].swr),
           static_cast<double>(t.vTuneParam[0].swr));
    if (p.swr < target(w) && p.swr > 0.01f) {
        errOut("ESC AUTO TUNE TARGET FOUND! %05.2f ( %01.4f) FOUND -> %05.2f!\n", static_cast<double>(p.swr),
               static_cast<double>(target(w)), static_cast<double>(t.miglioretuneParam.swr));
        return reached(w);
    }
    VerifyStopAutotune(w);
    return 0;
}

int TuneStepComplete(Works* w)
{
    evaluate(w);
    TunerState& t = w->tuner;
    const TuneRecord& p = t.tuneParam;
    if (p.swr > 0 && p.swr < t.miglioretuneParam.swr) {
        t.miglioretuneParam = p;
        errOut("MIGLIORE:SWR %05.2f L %04d C %04d\n", static_cast<double>(p.swr), p.L, p.C);
    }
    if (targetRuleT(w)) return reached(w);
    VerifyStopAutotune(w);
    return 0;
}

int TuneStepCompleteFine(Works* w)
{
    evaluate(w);
    CtrlNuovoTune(w);
    if (targetRuleT(w)) return reached(w);
    VerifyStopAutotune(w);
    return 0;
}

void TuneEnd(Works* w)
{
    TunerState& t = w->tuner;
    const TuneRecord& best = t.miglioretuneParam;
    t.tuneParam = best;
    ShowTunedReading(w, best.swr, best.fwd);
    t.tuneL = best.L;
    t.tuneC = best.C;
    t.tuneVal = best.word;
    errOut("miglioretuneParam %d-%d) SWR %05.2f FRW %05.2f L%4d C%4d T %08x %s", t.cnttune.load(),
           t.tuneStep.load(), static_cast<double>(best.swr), static_cast<double>(best.fwd), best.L, best.C,
           best.word, modeTag(best.word));
    errOut(" (==>SWR %05.2f) TuneEnd\n", static_cast<double>(best.swr));
}

void Clr_vTuneParam(Works* w)
{
    w->tuner.tuneParam = kCleared;
    w->tuner.miglioretuneParam = kCleared;
    for (TuneRecord& r : w->tuner.vTuneParam) r = kCleared;
    for (TuneRecord& r : w->tuner.TUNEtableL) r = kCleared;
    errOut("TUNE CLEAR\n");
}

void Clr_vTuneParam_fast(Works* w)
{
    for (TuneRecord& r : w->tuner.vTuneParam) r = kCleared;
    const AmpMeasures m = w->amp.measures.read();
    TuneRecord now = {m.swr, m.pwrFwd, w->tuner.tuneL.load(), w->tuner.tuneC.load(),
                      w->tuner.tuneVal.load()};
    w->tuner.tuneParam = now;
    w->tuner.miglioretuneParam = now;
    w->tuner.starttuneParam = now;
    errOut("START : SWRstart %05.2f \n", static_cast<double>(now.swr));
}

void SortTuneTab(Works* w)
{
    TuneRecord* tab = w->tuner.TUNEtableL;
    for (int pass = 0; pass < 18; ++pass)
        for (int i = 0; i + 1 < 18; ++i)
            if (tab[i].swr > tab[i + 1].swr) std::swap(tab[i], tab[i + 1]);
}

void SortTuneTab2(Works* w)
{
    TuneRecord* tab = w->tuner.TUNEtableL;
    for (int pass = 0; pass < 18; ++pass)
        for (int i = 18; i + 1 < 36; ++i)
            if (tab[i].swr > tab[i + 1].swr) {
                std::swap(tab[i], tab[i + 1]);
                std::swap(tab[i - 18], tab[i - 17]);
            }
}

// The abort (tune key, supervisor): the search ends at once under the lock, which no
// step holds across a wait; the tail of the end is left to the link thread, which takes
// it once its second has passed (TuneEndIfDue), so the caller does not wait for it.
void EscAutoTune(Works* w, int store)
{
    MutexLock g(w->tuner.searchLock);
    escAutoTuneLocked(w, store);
}

void TuneEndIfDue(Works* w)
{
    if (!w->tuner.endPending || monotonicMs() < w->tuner.endDueMs) return;
    finishAutoTuneEnd(w);
}

void TuneTask(Works* w)
{
    bool limitReached = false;
    bool endedHere = false;
    bool modelEnd = false;
    int waitMs = 0;
    {
        MutexLock g(w->tuner.searchLock);
        if (w->tuner.tuneState == 0) return;  // ended by an abort since the decoder asked for the step
        if (w->amp.cmdBurst) return;
        if (w->tuner.cnttune > TuneEvaluationLimit(w)) {
            errOut("%d max cicli-> esco\n", w->tuner.cnttune.load());
            TuneEnd(w);
            escAutoTuneLocked(w, 0);
            limitReached = true;
        } else {
            waitMs = step(w);
        }
        endedHere = w->tuner.tuneState == 0;
        modelEnd = endedHere && !limitReached && isModelStep(w->tuner.tuneStep);
    }
    // The step's wait and the end's second run here, on the link thread before its next
    // word, with the lock free for an abort.
    if (waitMs > 0) sleepMs(w, waitMs);
    if (endedHere) {
        if (int endMs = modelEnd ? kModelEndWaitMs : kEndWaitMs; endMs > 0) sleepMs(w, endMs);
        finishAutoTuneEnd(w);
    }
    if (limitReached) {
        AddErrore(w, target(w) != 0.0f ? ErrorCode::TuneSwr : ErrorCode::TuneTimeout);
        AttivaDisattivaProtezione(w, 1);
    }
}

void StartAutotune(Works* w)
{
    // An abort's tail not yet due belongs before the new search (the caller used to wait
    // for it): its attenuator command and flags must not land in the middle of this one.
    finishAutoTuneEnd(w);
    if (w->tuner.atuBypass) {
        w->tuner.autoTuneFlags |= kAtfNoTune;
        return;
    }
    {
        MutexLock g(w->tuner.searchLock);
        if (w->tuner.tuneFine == 1) {
            go(w, SearchStep::FineStart);
            errOut("TUNE FINE------------!!!!!!!!!!!!!!!!!!!!!!!!!!\n ");
        } else if (w->core.setup.AutoTuneTipo.load() == '1') {
            go(w, SearchStep::ModelStart);
            errOut("TUNE MODEL------------ TIPO: 1 !!!!!!!!!!!!!!!!!!!!!!!!!!\n ");
        } else {
            go(w, SearchStep::CompleteStart);
            errOut("TUNE COMPLETE------------ TIPO: %c !!!!!!!!!!!!!!!!!!!!!!!!!!\n ",
                   w->core.setup.AutoTuneTipo.load());
        }
        w->tuner.tuneCounter = 0;
        w->tuner.cnttune = 0;
    }
    IncPNTIn_CMDLinear(AmpCmd::ProtectionOn, w);
    if (w->amp.statusA & 1) SelectInput(w, 0);
    // The model search moves its relays with the carrier on: at the lowest drive the
    // attenuator gives, not the tune step's.
    bool model = w->tuner.tuneStep.load() == stepNumber(SearchStep::ModelStart);
    IncPNTIn_CMDLinear(model ? AmpCmd::FullAttenuator : AmpCmd::TuneAttenuator, w);
    OpenInputThreshold(w);
    w->tuner.atuBypass = 0;
    IncPNTIn_CMDLinear(AmpCmd::ClearProtections, w);
    IncPNTIn_CMDLinear(AmpCmd::ProtectionOff, w);
    StartCommandBurst(w);
    w->tuner.tuneState = 1;
}
