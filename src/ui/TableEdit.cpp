// Bank and interface handling of the key thread. Entered from the key thread and from
// bank loading (start-up, bank changes).
#include "ui/TableEdit.h"

#include "amp/CmdQueue.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/Works.h"

namespace {

// A link whose run flag goes to '0' ends by itself; error 8 belongs to the data link.
void stopDataLink(Works* w)
{
    Setup& s = w->core.setup;
    if (s.dataLinkOn.load() == '1') {
        s.dataLinkOn = '0';
        DeleteErrore(w, ErrorCode::OxaExtio);
    }
}

void stopFt817Link(Works* w)
{
    Setup& s = w->core.setup;
    if (s.ft817LinkOn.load() == '1') s.ft817LinkOn = '0';
}

}  // namespace

void SetModeWorkIDX(Works* w)
{
    Setup& s = w->core.setup;
    int mode = w->radio.ModeWorkIdx;
    switch (mode) {
    case 1:
        // A link switched on here starts with its thread once the radio links exist;
        // at start-up the flag alone decides (the start-up routine starts the thread).
        if (s.dataLinkOn.load() == '0') s.dataLinkOn = '1';
        stopFt817Link(w);
        break;
    case 2:
        if (s.ft817LinkOn.load() == '0') s.ft817LinkOn = '1';
        stopDataLink(w);
        break;
    default:
        if (mode != 0) logError("SetModeWorkIDX: interface %d unknown, taken as generic", mode);
        stopDataLink(w);
        stopFt817Link(w);
        break;
    }
    IncPNTIn_CMDLinear(AmpCmd::WriteGeneralSettings, w);
}
