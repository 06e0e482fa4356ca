// The auto-tune search. Runs on the amplifier-link thread between frames; the search
// records (works->tuner) are guarded by searchLock so that an abort from the tune key is safe.
#include "tuner/AutoTune.h"
#include "tuner/ModelTune.h"

#include "amp/CmdQueue.h"
#include "amp/Linear.h"
#include "core/Log.h"
#include "core/Setup.h"
#include "core/Works.h"
#include "tuner/TuneMem.h"
#include "tuner/TuneWord.h"
#include "core/Errors.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

const int SWRTimeoutCICLI[5] = {600, 400, 300, 200, 100};

namespace {

constexpr TuneRecord kCleared = {999.0f, 0.0f, 0, 0, 0};
constexpr uint32_t kUiWaitingForTune = 0x80;
constexpr uint8_t kAtfReturnToRx = 0x04;
constexpr uint8_t kAtfNoTune = 0x08;

void sleepMs(Works* w, int ms)
{
    w->tuner.sleptMsTotal += ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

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
    float s = w->amp.swr;
    bool err = (w->amp.statusB & 0x02) != 0;
    if (err) {
        s = 100.0f;
        w->tuner.tuneState = 2;
    }
    TunerState& t = w->tuner;
    t.tuneParam = {s, w->amp.pwrFwd.load(), t.tuneL.load(), t.tuneC.load(), t.tuneVal.load()};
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
    w->tuner.endPending = true;
}

// The rest of the end, outside the search lock: the second's wait, the attenuator
// command and the flags.
void finishAutoTuneEnd(Works* w)
{
    if (!w->tuner.endPending.exchange(false)) return;
    sleepMs(w, 1000);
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

// Wait for the transceiver's carrier (steps 201/401).
void waitTransmit(Works* w, int next) REQUIRES(w->tuner.searchLock)
{
    if (w->radio.ModeWorkIdx != 1 || w->tuner.rigTx == 1) {
        sleepMs(w, 3);
        w->tuner.tuneCounter = 3;
        w->tuner.cnttune = 0;
        w->tuner.tuneStep = next;
    }
}

// Wait for three status replies with drive (steps 202/402).
void waitDrive(Works* w, int next) REQUIRES(w->tuner.searchLock)
{
    sleepMs(w, 10);
    if (w->amp.rawIn > 30) {
        w->tuner.tuneCounter = w->tuner.tuneCounter - 1;
        if (w->tuner.tuneCounter <= 0) w->tuner.tuneStep = next;
    }
    ++w->tuner.cnttune;
    if (w->tuner.cnttune > 30) {
        errOut("ERRORE TUNE PWR IN!!!\n ");
        w->tuner.tuneStep = 211;
    }
    errOut("wait tune... %i (%i)\n ", w->tuner.cnttune.load(), w->tuner.tuneCounter.load());
    w->ui.uiMsgFlags |= kUiWaitingForTune;
}

// Steps 403/406: start the coarse grid in a mode.
void gridStart(Works* w, uint32_t modeBit, const char* tag) REQUIRES(w->tuner.searchLock)
{
    w->ui.uiMsgFlags &= ~kUiWaitingForTune;
    w->tuner.cnttune = 0;
    w->tuner.tuneVal = (w->tuner.tuneVal & ~kModeBits) | modeBit;
    errOut("%s", tag);
    setCL(w, 0, 0);
}

// Steps 405/408: the next setting of the grid; returns true when the grid is done.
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

void modelFinish(Works* w) REQUIRES(w->tuner.searchLock)
{
    TuneEnd(w);
    w->tuner.tuneCounter = 0;
    w->tuner.tuneStep = 210;  // the fine search's short settle, then the end
}

void modelStep(Works* w) REQUIRES(w->tuner.searchLock)
{
    TunerState& t = w->tuner;
    TunerState::ModelProgress& m = t.model;
    switch (t.tuneStep.load()) {
    case 600:
        t.tuneCounter = 0;
        Clr_vTuneParam(w);
        m = {};
        errOut("--------------------  start model tune\n");
        t.tuneStep = 601;
        break;
    case 601: waitTransmit(w, 602); break;
    case 602: waitDrive(w, 603); break;
    case 603:
        w->ui.uiMsgFlags &= ~kUiWaitingForTune;
        t.cnttune = 0;
        applyProbe(w, 0);
        t.tuneStep = 604;
        break;
    case 604:
        if (modelEvaluate(w)) return;
        modelRecord(w);
        if (++m.probe < modeltune::kProbes) {
            applyProbe(w, m.probe);
            break;
        }
        modelFit(w);
        applySetting(w, m.candMode[0], m.candL[0], m.candC[0]);
        t.tuneStep = 605;
        break;
    case 605:
        if (modelEvaluate(w)) return;
        modelRecord(w);
        applySetting(w, m.candMode[1], m.candL[1], m.candC[1]);
        t.tuneStep = 606;
        break;
    case 606:
        if (modelEvaluate(w)) return;
        modelRecord(w);
        // Readings near the match tell the fit most: fit again with them, up to twice.
        if (m.refits < 2 && m.count < TunerState::ModelProgress::kReadings - 1) {
            ++m.refits;
            modelFit(w);
            applySetting(w, m.candMode[0], m.candL[0], m.candC[0]);
            t.tuneStep = 605;
            break;
        }
        m.stepSize = 8;
        m.dir = 0;
        if (!modelNextTrial(w)) {
            modelFinish(w);
            break;
        }
        t.tuneStep = 607;
        break;
    case 607: {
        if (modelEvaluate(w)) return;
        bool improved = t.tuneParam.word == t.miglioretuneParam.word;
        if (!improved && ++m.dir == 4) {
            m.dir = 0;
            m.stepSize /= 2;
        }
        if (!modelNextTrial(w)) modelFinish(w);
        break;
    }
    default:
        logError("auto tune: unknown step %d, search ended", t.tuneStep.load());
        escAutoTuneLocked(w, 0);
        break;
    }
}

void step(Works* w) REQUIRES(w->tuner.searchLock)
{
    switch (w->tuner.tuneStep.load()) {
    // ---- fine search
    case 200:
        Clr_vTuneParam_fast(w);
        setWordCL(w, w->tuner.starttuneParam);
        w->tuner.tuneStep = 201;
        break;
    case 201: waitTransmit(w, 202); break;
    case 202: waitDrive(w, 203); break;
    case 203:
        w->ui.uiMsgFlags &= ~kUiWaitingForTune;
        Clr_vTuneParam_fast(w);
        w->tuner.tuneStepsC = 32;
        w->tuner.tuneStepsL = 5;
        w->tuner.tuneStep = 204;
        break;
    case 204:
    case 208:
        if (TuneStepCompleteFine(w) || ended(w)) return;
        if (fineSweepC(w, +1)) w->tuner.tuneStep = w->tuner.tuneStep + 1;
        break;
    case 205:
    case 209:
        if (TuneStepCompleteFine(w) || ended(w)) return;
        if (fineSweepC(w, -1)) w->tuner.tuneStep = w->tuner.tuneStep == 205 ? 206 : 207;
        break;
    case 206:
        if (TuneStepCompleteFine(w) || ended(w)) return;
        if (fineStepL(w, -1)) {
            errOut("--- start new C:\n");
            w->tuner.tuneStepsC = 32;
            w->tuner.tuneStep = 204;
        } else {
            w->tuner.tuneStepsL = 5;
            setCL(w, w->tuner.starttuneParam.C, w->tuner.starttuneParam.L);
            w->tuner.tuneStep = 207;
        }
        break;
    case 207:
        if (TuneStepCompleteFine(w) || ended(w)) return;
        if (fineStepL(w, +1)) {
            errOut("--- start new C:\n");
            w->tuner.tuneC = w->tuner.starttuneParam.C;
            SetC(w, w->tuner.starttuneParam.C);
            w->tuner.tuneStep = 208;
        } else {
            w->tuner.tuneStepsL = 5;
            TuneEnd(w);
            SetI(w, w->tuner.tuneL);
            w->tuner.tuneStep = 210;
        }
        break;
    case 210:
        w->tuner.tuneCounter = w->tuner.tuneCounter + 1;
        sleepMs(w, 100);
        if (w->tuner.tuneCounter >= 6) w->tuner.tuneStep = 211;
        break;
    case 211: escAutoTuneLocked(w, 1); break;

    // ---- complete search
    case 400:
        w->tuner.tuneCounter = 0;
        Clr_vTuneParam(w);
        errOut("--------------------  start auto tune bit combination\n");
        w->tuner.tuneStep = 401;
        break;
    case 401: waitTransmit(w, 402); break;
    case 402: waitDrive(w, 403); break;
    case 403:
    case 406:
        if (w->tuner.tuneStep == 403)
            gridStart(w, kModeBitLC, "----> A\n");
        else
            gridStart(w, kModeBitCL, "----> B\n");
        w->tuner.tuneStep = w->tuner.tuneStep + 1;
        break;
    case 404:
    case 407:
        if (TuneStep(w) || ended(w)) return;
        setCL(w, 1, 4);
        w->tuner.tuneStep = w->tuner.tuneStep + 1;
        break;
    case 405:
    case 408:
        if (TuneStep(w) || ended(w)) return;
        if (gridNext(w)) {
            if (w->tuner.tuneStep == 405) {
                w->tuner.tuneStep = 406;
            } else {
                w->tuner.tuneStep = 409;
                w->tuner.tuneCounter = 0;
                TuneEnd(w);
            }
        }
        break;
    case 409:
        sleepMs(w, 100);
        w->tuner.tuneStep = 410;
        break;
    case 410:
        callHook(w->tuner.tunerHooks.manualLabel, w);
        logTables(w);
        SortTuneTab(w);
        logTables(w);
        w->tuner.tuneCounter = 0;
        w->tuner.tuneStep = 450;
        errOut("------------ end tune bit type------------ START FINE:\n ");
        break;
    case 450:
        Clr_vTuneParam_fast(w);
        w->tuner.tuneStepsC = 3;
        w->tuner.tuneStepsL = 20;
        setWordCL(w, w->tuner.starttuneParam);
        w->tuner.tuneStep = 451;
        break;
    case 451:
    case 452:
    case 453:
    case 454: {
        if (TuneStepComplete(w) || ended(w)) return;
        int s = w->tuner.tuneStep;
        bool isC = s == 451 || s == 452;
        int dir = (s == 451 || s == 453) ? +1 : -1;
        if (refineStep(w, isC, dir)) {
            if (s == 454) {
                w->tuner.TUNEtableL[18 + w->tuner.tuneCounter] = w->tuner.miglioretuneParam;
                w->tuner.tuneStep = 455;
            } else {
                w->tuner.tuneStep = s + 1;
            }
        }
        break;
    }
    case 455: {
        int k = w->tuner.tuneCounter + 1;
        w->tuner.tuneCounter = k;
        if (k <= 2 && w->tuner.TUNEtableL[k].swr < 10.0f) {
            w->tuner.miglioretuneParam = w->tuner.TUNEtableL[k];
            TuneEnd(w);
            errOut("------------ NEXT TUNE FINE %i L%4d C%4d T %08x:\n ", k, w->tuner.miglioretuneParam.L,
                   w->tuner.miglioretuneParam.C, w->tuner.miglioretuneParam.word);
            w->tuner.tuneStep = 456;
        } else {
            SortTuneTab2(w);
            w->tuner.miglioretuneParam = w->tuner.TUNEtableL[18];
            TuneEnd(w);
            errOut("------------ END TUNE FINE %i) L%4d C%4d T %08x:\n ", k, w->tuner.miglioretuneParam.L,
                   w->tuner.miglioretuneParam.C, w->tuner.miglioretuneParam.word);
            w->tuner.tuneCounter = 0;
            w->tuner.tuneStep = 457;
        }
        break;
    }
    case 456: w->tuner.tuneStep = 450; break;
    case 457:
        logTables(w);
        errOut("------------ START TUNE FINE 2 \n ");
        w->tuner.tuneStep = 200;
        break;
    default:
        if (w->tuner.tuneStep >= 600 && w->tuner.tuneStep < 700) {
            modelStep(w);
            break;
        }
        logError("auto tune: unknown step %d, search ended", w->tuner.tuneStep.load());
        escAutoTuneLocked(w, 0);
        break;
    }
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
    RecursiveLock g(w->tuner.searchLock);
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
    RecursiveLock g(w->tuner.searchLock);
    if (w->radio.ModeWorkIdx == 1 && w->tuner.rigTx == 0 && w->tuner.tuneState != 0) {
        errOut("esc tune TUNEMENU Da OXA\n");
        escAutoTuneLocked(w, 0);
        w->tuner.autoTuneFlags |= kAtfNoTune;
    }
}

int TuneStep(Works* w)
{
    RecursiveLock g(w->tuner.searchLock);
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
    RecursiveLock g(w->tuner.searchLock);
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
    RecursiveLock g(w->tuner.searchLock);
    evaluate(w);
    CtrlNuovoTune(w);
    if (targetRuleT(w)) return reached(w);
    VerifyStopAutotune(w);
    return 0;
}

void TuneEnd(Works* w)
{
    TunerState& t = w->tuner;
    RecursiveLock g(t.searchLock);
    const TuneRecord& best = t.miglioretuneParam;
    t.tuneParam = best;
    w->amp.swr = best.swr;
    w->amp.pwrFwd = best.fwd;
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
    RecursiveLock g(w->tuner.searchLock);
    w->tuner.tuneParam = kCleared;
    w->tuner.miglioretuneParam = kCleared;
    for (TuneRecord& r : w->tuner.vTuneParam) r = kCleared;
    for (TuneRecord& r : w->tuner.TUNEtableL) r = kCleared;
    errOut("TUNE CLEAR\n");
}

void Clr_vTuneParam_fast(Works* w)
{
    RecursiveLock g(w->tuner.searchLock);
    for (TuneRecord& r : w->tuner.vTuneParam) r = kCleared;
    TuneRecord now = {w->amp.swr.load(), w->amp.pwrFwd.load(), w->tuner.tuneL.load(), w->tuner.tuneC.load(),
                      w->tuner.tuneVal.load()};
    w->tuner.tuneParam = now;
    w->tuner.miglioretuneParam = now;
    w->tuner.starttuneParam = now;
    errOut("START : SWRstart %05.2f \n", static_cast<double>(now.swr));
}

void SortTuneTab(Works* w)
{
    RecursiveLock g(w->tuner.searchLock);
    TuneRecord* tab = w->tuner.TUNEtableL;
    for (int pass = 0; pass < 18; ++pass)
        for (int i = 0; i + 1 < 18; ++i)
            if (tab[i].swr > tab[i + 1].swr) std::swap(tab[i], tab[i + 1]);
}

void SortTuneTab2(Works* w)
{
    RecursiveLock g(w->tuner.searchLock);
    TuneRecord* tab = w->tuner.TUNEtableL;
    for (int pass = 0; pass < 18; ++pass)
        for (int i = 18; i + 1 < 36; ++i)
            if (tab[i].swr > tab[i + 1].swr) {
                std::swap(tab[i], tab[i + 1]);
                std::swap(tab[i - 18], tab[i - 17]);
            }
}

void EscAutoTune(Works* w, int store)
{
    {
        RecursiveLock g(w->tuner.searchLock);
        escAutoTuneLocked(w, store);
    }
    finishAutoTuneEnd(w);
}

void TuneTask(Works* w)
{
    bool limitReached = false;
    {
        RecursiveLock g(w->tuner.searchLock);
        if (w->tuner.tuneState == 0) return;  // ended (by the tune key) while this step waited
        if (w->amp.cmdBurst) return;
        if (w->tuner.cnttune > TuneEvaluationLimit(w)) {
            errOut("%d max cicli-> esco\n", w->tuner.cnttune.load());
            TuneEnd(w);
            escAutoTuneLocked(w, 0);
            limitReached = true;
        } else {
            step(w);
        }
    }
    finishAutoTuneEnd(w);
    if (limitReached) {
        AddErrore(w, target(w) != 0.0f ? ErrorCode::TuneSwr : ErrorCode::TuneTimeout);
        AttivaDisattivaProtezione(w, 1);
    }
}

void StartAutotune(Works* w)
{
    if (w->tuner.atuBypass) {
        w->tuner.autoTuneFlags |= kAtfNoTune;
        return;
    }
    {
        RecursiveLock g(w->tuner.searchLock);
        if (w->tuner.tuneFine == 1) {
            w->tuner.tuneStep = 200;
            errOut("TUNE FINE------------!!!!!!!!!!!!!!!!!!!!!!!!!!\n ");
        } else if (w->core.setup.AutoTuneTipo.load() == '1') {
            w->tuner.tuneStep = 600;
            errOut("TUNE MODEL------------ TIPO: 1 !!!!!!!!!!!!!!!!!!!!!!!!!!\n ");
        } else {
            w->tuner.tuneStep = 400;
            errOut("TUNE COMPLETE------------ TIPO: %c !!!!!!!!!!!!!!!!!!!!!!!!!!\n ",
                   w->core.setup.AutoTuneTipo.load());
        }
        w->tuner.tuneCounter = 0;
        w->tuner.cnttune = 0;
    }
    IncPNTIn_CMDLinear(AmpCmd::ProtectionOn, w);
    if (w->amp.statusA & 1) {
        w->amp.antennaIn = 0;
        IncPNTIn_CMDLinear(AmpCmd::SelectInput, w);
    }
    IncPNTIn_CMDLinear(AmpCmd::TuneAttenuator, w);
    w->amp.tsPar[0] = 4095;
    IncPNTIn_CMDLinear(AmpCmd::Thresholds, w);
    w->tuner.atuBypass = 0;
    IncPNTIn_CMDLinear(AmpCmd::ClearProtections, w);
    IncPNTIn_CMDLinear(AmpCmd::ProtectionOff, w);
    w->amp.cmdBurst = 1;
    w->tuner.tuneState = 1;
}
