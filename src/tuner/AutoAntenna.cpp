// Band, antenna and threshold handling on a frequency change.
#include "tuner/AutoAntenna.h"

#include "amp/AmpControl.h"
#include "amp/CmdQueue.h"
#include "core/Log.h"
#include "core/Works.h"
#include "tuner/TuneMem.h"

#include <cmath>
#include <mutex>

namespace {
// Value of segmentIndex while no band row holds the frequency.
constexpr int kNoBand = 100;
}  // namespace

namespace {
// A threshold on the 12-bit scale of the amplifier: truncated, at most 4095; a value
// that is no number (a broken calibration row) is taken as the limit.
int32_t thresholdCount(double v)
{
    // Written as a negated comparison so that NaN lands here as well as negative values. The
    // limits must be applied before the cast, because converting a double that does not fit an
    // int32_t is undefined.
    if (!(v >= 0.0)) return std::isnan(v) ? 4095 : 0;
    if (v >= 4096.0) return 4095;
    return static_cast<int32_t>(v);
}
}  // namespace

void SearchCambioSoglie_TS(Works* w)
{
    int32_t f = w->radio.freqHz;
    int n = static_cast<int>(w->tables.calTable.size());
    const CalRow* rows = w->tables.calTable.data();
    if (rows && n > 0 && f != 0) {
        int row = -1;
        for (int i = 0; i + 1 < n; ++i)
            if (rows[i].start <= static_cast<uint32_t>(f) && static_cast<uint32_t>(f) < rows[i + 1].start) {
                row = i;
                break;
            }
        if (row < 0 || row == w->amp.tsRowSent) return;
        const CalRow& r = rows[row];
        float currentProduct = r.thrCurrent * 4096.0f;
        ThresholdSet t;
        t.pwrIn = thresholdCount(std::sqrt(static_cast<double>(r.thrPwrIn) / static_cast<double>(r.kIn)));
        t.pwrFwd = thresholdCount(std::sqrt(static_cast<double>(r.thrFwd) / static_cast<double>(r.kFwd)));
        t.pwrRefl = thresholdCount(std::sqrt(static_cast<double>(r.thrRefl) / static_cast<double>(r.kRefl)));
        t.current = thresholdCount(static_cast<double>(currentProduct) / 14.05);
        w->amp.tsRowSent = row;
        SetThresholds(w, t);
        return;
    }
    // Without calibration rows the built-in thresholds are sent once.
    if (w->amp.tsRowSent >= 0) return;
    w->amp.tsRowSent = 0;
    SetThresholds(w, kDefaultThresholds);
}

void GestioneLoadTuneVal(Works* w, int)
{
    // A recalled word would disturb the settings a running search is trying out.
    if (w->tuner.tuneState != 0) return;
    int32_t first = 0, end = 0;
    int idx = AtuIdxSearch(w->radio.freqHz, nullptr, nullptr, &first, &end);
    int antenna = w->amp.selAntenna;
    int nothingStored;
    {
        // The lock covers only the table lookup; the command is queued after its release.
        MutexLock g(w->tuner.tuneMemLock);
        nothingStored = EsisteTuneValInTabRam(w, idx, first, end, antenna);
    }
    IncPNTIn_CMDLinear(nothingStored == 1 ? AmpCmd::DefaultTune : AmpCmd::RecallTune, w);
}

int BandRowOf(Works* w, int32_t hz)
{
    int n = w->tables.bandCount;
    // The count is limited to the array's size, so a larger one cannot lead the loop past the
    // table.
    if (n > kBandRows) n = kBandRows;
    // Both ends are inclusive, so a frequency shared by two rows goes to the one with the lower
    // index.
    for (int i = 0; i < n; ++i)
        if (w->tables.bandTable[i].start <= hz && hz <= w->tables.bandTable[i].stop) return i;
    return -1;
}

void GestioneAntennaAutomatica(Works* w)
{
    w->tuner.segmentIndex = kNoBand;
    int row = BandRowOf(w, w->radio.freqHz);
    w->tuner.bandRowApplied = row;
    if (row < 0) return;
    const BandRow& b = w->tables.bandTable[row];
    w->tuner.segmentIndex = row;
    // The supervisor held the amplifier in standby until now: the row decides again,
    // whatever the last reply said (the standby command may still be on its way).
    bool held = w->tuner.bandStandby.exchange(0) != 0;

    int a = b.antenna;
    if (a >= 1 && a <= kAntennas && RequestAntenna(w, a - 1)) callHook(w->tuner.tunerHooks.autoAntennaLabel, w, a);

    if (b.tunerOff == 1)
        IncPNTIn_CMDLinear(AmpCmd::TunerBypassCleared, w);
    else
        GestioneLoadTuneVal(w, 1);

    int v = static_cast<int>(b.powerValue * 1000);
    int m = (v / 100) * 100;
    if (m != w->tuner.powerReqValue && m > 0) {
        w->tuner.powerReqValue = m;
        w->tuner.powerReqFlags |= 1;
    }

    if (b.ampEnable != 0) {
        if (w->amp.ampBypass == 1 || held) {
            callHook(w->tuner.tunerHooks.bypassLabel, w, "Off");
            IncPNTIn_CMDLinear(AmpCmd::LeaveBypass, w);
        }
        uint8_t step = b.attStep;
        SetAttenuatorState(w, step);
        RequestAttenuator(w, step);
    } else if (w->amp.ampBypass == 0) {
        IncPNTIn_CMDLinear(AmpCmd::EnterBypass, w);
        callHook(w->tuner.tunerHooks.bypassLabel, w, "On");
    }
    callHook(w->tuner.tunerHooks.tunerAttLabel, w);
}
