// The error and warning manager: the RESET key, the protection-reset sequence and its
// re-check after the amplifier's answer, the remote restart, and the error tiles. The
// RESET key runs on the front-panel thread, the re-check on the link thread, the tiles
// on the supervisor thread; the list itself is changed only through core/Errors.
#include "ui/FrontPanel.h"

#include "amp/AmpControl.h"
#include "amp/CmdQueue.h"
#include "amp/Linear.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/Works.h"
#include "display/Fb.h"
#include "display/Graph.h"
#include "display/TTF.h"
#include "remote/RemoteControl.h"
#include "tuner/TunerControl.h"

#include <string>
#include <vector>

namespace {

bool isTemperatureCode(ErrorCode c)
{
    return c == ErrorCode::BoardTempAlarm || c == ErrorCode::HeatsinkTempAlarm || c == ErrorCode::BoardTempWarning ||
           c == ErrorCode::HeatsinkTempWarning;
}

bool hot(Works* w) { return ExistError(w, ErrorCode::BoardTempAlarm) || ExistError(w, ErrorCode::HeatsinkTempAlarm); }

std::vector<ErrorCode> listed(Works* w)
{
    MutexLock g(w->core.errorLock);
    std::vector<ErrorCode> v;
    for (int i = 0; i < w->core.errorCount; ++i) v.push_back(w->core.errorList[i]);
    return v;
}

// "Remove all" keeps the temperature alarms: only their own rule withdraws them.
void removeAllButTemperature(Works* w)
{
    for (ErrorCode c : listed(w))
        if (!isTemperatureCode(c)) DeleteErrore(w, c);
}

// The protection reset; the start-up commands go out at most once per RESET.
void resetBias(Works* w, bool& initSent)
{
    auto& a = w->amp;
    if (a.statusC != 0 || (a.statusB & 2)) IncPNTIn_CMDLinear(AmpCmd::ClearProtections, w);
    if ((a.statusC & 0x80) && !initSent) {
        InitMicroCmd(w);
        initSent = true;
    }
    // Protection stays on while the amplifier is hot.
    if (!hot(w)) IncPNTIn_CMDLinear(AmpCmd::ProtectionOff, w);
    IncPNTIn_CMDLinear(a.ampBypass == 1 ? AmpCmd::EnterBypass : AmpCmd::LeaveBypass, w);
    IncPNTIn_CMDLinear(AmpCmd::Attenuator, w);
}

void verifica(Works* w, bool& initSent)
{
    std::optional<ErrorCode> first = ExistAnError(w);
    if (!first) return;
    errOut("FOUND ERR: %d \n", ErrorNumber(*first));
    resetBias(w, initSent);
    removeAllButTemperature(w);
}

void gestErrore(Works* w, bool& initSent)
{
    if (ExistError(w, ErrorCode::MicroReset)) {
        InitMicroCmd(w);
        initSent = true;
        DeleteErrore(w, ErrorCode::MicroReset);
    }
    uint8_t f = w->core.errorFlags;
    if (f & kErrFlagProtection) {
        resetBias(w, initSent);
        StartErrorRecovery(w);
    } else if (f & kErrFlagResetWarn) {
        DeleteResetKeyWarnings(w);
        ClearErrorFlags(w, kErrFlagResetWarn);
    } else if (ExistAnError(w)) {
        verifica(w, initSent);
    }
    GestErroreRemote(w);
    ReapplyBandRow(w);
}

constexpr int kTileX0[6] = {5, 133, 266, 399, 532, 665};
constexpr int kTileX1[6] = {130, 263, 396, 529, 662, 795};

void drawTile(Works* w, FbRecord* fb, int x0, int x1, ErrorCode code)
{
    ErrorDesc& d = ErrorDescOf(w, code);
    bool red = d.flags & kDescError;
    for (int y = 370; y <= 414; ++y)
        DrawHorizontalLine(x0, y, x1 + 1, red ? 255 : 250, red ? 30 : 150, 0, fb, 0);
    for (int y = 370; y <= 415; ++y) {
        fbPutPixel(fb, x0, y, 255, 255, 255, 0);
        fbPutPixel(fb, x1, y, 255, 255, 255, 0);
    }
    DrawHorizontalLine(x0 + 1, 370, x1 + 2, 255, 255, 255, fb, 0);
    DrawHorizontalLine(x0 + 1, 415, x1 + 2, 255, 255, 255, fb, 0);
    std::string l1 = d.line1.get(), l2 = d.line2.get();
    putString(w, 10, x0 + 4, 390, l1.c_str(), 250, 250, 250, fb, 0, 0, 0, 0);
    putString(w, 10, x0 + 4, 410, l2.c_str(), 250, 250, 250, fb, 0, 0, 0, 0);
}

}  // namespace

int GPIO_Errori(Works* w)
{
    if (w->core.errorFlags != 0) {
        errOut("----------> 1- ERRORI!!\n");
        GestErrore(w);
        return 1;
    }
    std::optional<ErrorCode> first = ExistAnError(w);
    if (!first) return 0;
    GestErroreRemote(w);
    if (isTemperatureCode(*first) && VerifyError(w) == 0) {
        errOut("----------> 2- ERRORI!!\n");
        return 0;
    }
    errOut("----------> 3- ERRORI!!\n");
    VerificaEsistonoErrori(w);
    return 1;
}

void GestErrore(Works* w)
{
    bool initSent = false;
    gestErrore(w, initSent);
}

void ResetBiasCmd(Works* w)
{
    bool initSent = false;
    resetBias(w, initSent);
}

void VerificaEsistonoErrori(Works* w)
{
    bool initSent = false;
    verifica(w, initSent);
}

void ClearDisplayError(Works* w)
{
    SetErrorFlags(w, kErrFlagCleared);
    DeleteErrore(w, ErrorCode::TuneTimeout);
    DeleteErrore(w, ErrorCode::TuneSwr);
    DeleteErrore(w, ErrorCode::TuneOxaAbort);
    errOut(" -->reset protezione %c\n", '1');
}

void GestErroreSerial(Works* w)
{
    ClearDisplayError(w);
    uint8_t f = w->core.errorFlags;
    if (f & kErrFlagProtection) removeAllButTemperature(w);
    if (f & kErrFlagResetWarn) {
        DeleteResetKeyWarnings(w);
        ClearErrorFlags(w, kErrFlagResetWarn);
    }
    // Only the temperature alarms may remain, and those keep their own rule.
    if (VerifyError(w) == 1) VerificaEsistonoErrori(w);
    ReapplyBandRow(w);
}

void GestErroreRemote(Works* w)
{
    errOut(">>> RESTART REMOTE: %i %i audio %x %x\n", w->remote.remoteMode.load(), w->remote.remoteFault.load(),
           w->core.setup.EnableRead.load(), w->core.setup.EnableWrite.load());
    if (w->remote.remoteMode == 1 && w->remote.remoteFault == 1) {
        errOut(">>> RESTART REMOTE!\n");
        // The failed threads cleared their own run flags: the start brings back exactly those.
        StartThreadCommRemote(w);
    }
}

void DrawError(Works* w)
{
    if (w->supervisor.overlayFlags != 0) return;
    FbRecord* fb = w->display.fb;
    if (!fb) return;
    std::vector<ErrorCode> codes = listed(w);
    int n = static_cast<int>(codes.size());
    if (n == 0) return;
    RecursiveLock g(fb->frameLock);
    if (n <= 6) {
        // Oldest at the far right, newest at the left end of the tiles used.
        for (int i = 0; i < n; ++i) drawTile(w, fb, kTileX0[5 - i], kTileX1[5 - i], codes[i]);
    } else {
        // The six newest: newest at the far left, position n - 6 at the far right.
        for (int t = 0; t < 6; ++t) drawTile(w, fb, kTileX0[t], kTileX1[t], codes[n - 1 - t]);
    }
}
