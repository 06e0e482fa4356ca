/*
 * Makes small changes to the tuner record for other folders; the bypass toggle updates atuBypass
 * first, then either reloads the stored tune or queues the bypass command.
 */
#include "tuner/TunerControl.h"

#include "amp/CmdQueue.h"
#include "core/Works.h"
#include "tuner/AutoAntenna.h"

void ReapplyBandRow(Works* w) { w->tuner.segmentIndex = -1; }

void SetTuneFine(Works* w, uint8_t fine) { w->tuner.tuneFine = fine; }

void SetRigTx(Works* w, bool keyed) { w->tuner.rigTx = keyed ? 1 : 0; }

void ToggleTunerBypass(Works* w)
{
    if (w->tuner.atuBypass) {
        w->tuner.atuBypass = 0;
        GestioneLoadTuneVal(w, 1);
    } else {
        w->tuner.atuBypass = 1;
        IncPNTIn_CMDLinear(AmpCmd::TunerBypass, w);
    }
}
