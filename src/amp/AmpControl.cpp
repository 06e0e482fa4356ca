/*
 * Stores amplifier settings in works->amp and, where the amplifier must be told, appends a command
 * number to the queue that the link thread takes from. The queue carries no values, so the setting
 * is stored before its command is queued. The Request functions skip a value that is already
 * stored; SetAttenuator and the Select functions queue without comparing.
 */
#include "amp/AmpControl.h"

#include "amp/CmdQueue.h"
#include "core/Works.h"

void SetAttenuator(Works* w, uint8_t step)
{
    w->amp.Attenuator = step;
    IncPNTIn_CMDLinear(AmpCmd::Attenuator, w);
}

bool RequestAttenuator(Works* w, uint8_t step)
{
    if (w->amp.Attenuator == step) return false;
    SetAttenuator(w, step);
    return true;
}

void SetAttenuatorState(Works* w, uint8_t state) { w->amp.attState = state; }

bool RequestAntenna(Works* w, int index)
{
    if (w->amp.selAntenna == index) return false;
    SelectAntenna(w, index);
    return true;
}

void SelectAntenna(Works* w, int index)
{
    w->amp.selAntenna = index;
    IncPNTIn_CMDLinear(AmpCmd::SelectAntenna, w);
}

void SelectInput(Works* w, int32_t input)
{
    w->amp.antennaIn = input;
    IncPNTIn_CMDLinear(AmpCmd::SelectInput, w);
}

bool RequestFilterRelays(Works* w, uint8_t pattern)
{
    if (w->amp.filterRelayCode == pattern) return false;
    w->amp.filterRelayCode = pattern;
    IncPNTIn_CMDLinear(AmpCmd::FilterRelays, w);
    return true;
}

void SetPowerOffsets(Works* w, int32_t in, int32_t fwd, int32_t refl)
{
    w->amp.offsetIn = in;
    w->amp.offsetFwd = fwd;
    w->amp.offsetRefl = refl;
}

void StartCommandBurst(Works* w) { w->amp.cmdBurst = 1; }

// NextCmdPriority moves the step from 1 to 2 once the burst finds the queue empty.
void StartErrorRecovery(Works* w)
{
    w->amp.cmdBurst = 1;
    w->amp.errRecoveryStep = 1;
}

void SetUpdateRequestBits(Works* w, uint8_t bits) { w->amp.fwUpdateFlags.fetch_or(bits); }

void ClearUpdateRequestBits(Works* w, uint8_t bits) { w->amp.fwUpdateFlags.fetch_and(static_cast<uint8_t>(~bits)); }

void ToggleUpdateRequestBits(Works* w, uint8_t bits) { w->amp.fwUpdateFlags.fetch_xor(bits); }

void CountDownLinkErrorHold(Works* w, int32_t elapsedMs)
{
    int32_t hold = w->amp.linkErrHold;
    // Stops at 0 because GestRetrayCMD adds a new link error only when the hold equals 0: 30 left
    // less 50 elapsed gives 0, not -20.
    if (hold > 0) {
        int32_t left = hold - elapsedMs;
        w->amp.linkErrHold = left < 0 ? 0 : left;
    }
}
