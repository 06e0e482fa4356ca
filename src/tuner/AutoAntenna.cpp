// Band, antenna and threshold handling on a frequency change.
#include "tuner/AutoAntenna.h"

#include "amp/CmdQueue.h"
#include "core/Log.h"
#include "core/Works.h"

namespace {
constexpr int kCmdAntenna = 7;
constexpr int kCmdAttenuator = 14;
constexpr int kCmdLeaveBypass = 19;
constexpr int kCmdBypass = 20;
constexpr int kCmdThresholds = 22;
constexpr int kCmdRecallTune = 27;
constexpr int kCmdDefaultTune = 40;
constexpr int kCmdTunerBypassWord = 44;
constexpr int kNoBand = 100;
}  // namespace

void SearchCambioSoglie_TS(Works* w)
{
    // Without calibration rows the built-in thresholds are sent once.
    if (w->tsRowSent >= 0) return;
    w->tsPar[0] = 4095;
    w->tsPar[1] = 4095;
    w->tsPar[2] = 1500;
    w->tsPar[3] = 3700;
    w->tsRowSent = 0;
    IncPNTIn_CMDLinear(kCmdThresholds, w);
}

void GestioneLoadTuneVal(Works* w, int)
{
    if (w->tuneState != 0) return;
    // Until tune memory exists nothing is stored: the default tuner word goes out.
    IncPNTIn_CMDLinear(kCmdDefaultTune, w);
    (void)kCmdRecallTune;
}

void GestioneAntennaAutomatica(Works* w)
{
    w->segmentIndex = kNoBand;
    int f = w->freqHz;
    int n = w->bandCount;
    if (n > kBandRows) n = kBandRows;
    int row = -1;
    for (int i = 0; i < n; ++i)
        if (w->bandTable[i].start <= f && f <= w->bandTable[i].stop) {
            row = i;
            break;
        }
    if (row < 0) return;
    const BandRow& b = w->bandTable[row];
    w->segmentIndex = row;

    int a = b.antenna;
    if (a >= 1 && a <= kAntennas && w->selAntenna != a - 1) {
        w->selAntenna = a - 1;
        // The main screen's antenna key shows "Auto %d" here once the soft keys exist.
        IncPNTIn_CMDLinear(kCmdAntenna, w);
    }

    if (b.tunerOff == 1)
        IncPNTIn_CMDLinear(kCmdTunerBypassWord, w);
    else
        GestioneLoadTuneVal(w, 1);

    int v = static_cast<int>(b.powerValue * 1000);
    int m = (v / 100) * 100;
    if (m != w->powerReqValue && m > 0) {
        w->powerReqValue = m;
        w->powerReqFlags |= 1;
    }

    if (b.ampEnable != 0) {
        if (w->ampBypass == 1) IncPNTIn_CMDLinear(kCmdLeaveBypass, w);
        uint8_t step = b.attStep;
        w->attState = step;
        if (w->Attenuator != step) {
            w->Attenuator = step;
            IncPNTIn_CMDLinear(kCmdAttenuator, w);
        }
    } else if (w->ampBypass == 0) {
        IncPNTIn_CMDLinear(kCmdBypass, w);
    }
}
