// The parameter menu: the entry table, the value texts, the changes per entry and the
// entry actions. Every change leaves its setting inside its range, whatever the key.
#include "ui/Menu.h"

#include "amp/AmpControl.h"
#include "amp/CmdQueue.h"
#include "amp/Linear.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/Setup.h"
#include "core/Threads.h"
#include "core/Works.h"
#include "display/Graph.h"
#include "display/TTF.h"
#include "platform/Platform.h"
#include "platform/Shell.h"
#include "radio/CAT.h"
#include "remote/Passphrase.h"
#include "remote/RemoteControl.h"
#include "remote/Wsocket.h"
#include "service/Keyb.h"
#include "tables/AtuFiles.h"
#include "tables/Banks.h"
#include "tables/Network.h"
#include "tuner/TunerControl.h"
#include "ui/FrontPanel.h"
#include "ui/GPIO.h"
#include "ui/Probes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// Runs the parameter menu. MenuKey moves the selection or turns a key into an operation,
// ModifyParameter hands it to the selected row of menuPar, and DrawMenu paints that row between
// its two neighbours. A row carries one function for its value text and one for its change, plus
// an optional setting name for clamping and an optional check run after each key. Changes act on
// the live values in Works at once, while ENTER saves them or starts the row's action. Risky
// actions take two steps: a plus or minus key arms a flag, and ENTER acts only while it is armed.
constexpr const char* kSaveScreenVal[6] = {"5min", "10min", "20min", "30min", "60min", "1min"};
// Longest first: index 0 is 25sec and index 4 is 5sec, so a higher index means a shorter timeout.
constexpr const char* kSWRTimeout[5] = {"25sec", "20sec", "15sec", "10sec", "5sec"};

// Bit 0 of statusB or bit 3 of statusD; bits 1 and 2 of statusB do not count here, unlike in the
// key decoder's busy test.
bool transmittingOrBusy(Works* w) { return (w->amp.statusB & 1) != 0 || (w->amp.statusD & 8) != 0; }

// Blocks the calling thread; zero or a negative value returns at once.
void pauseMs(int ms)
{
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The address of an entry 20..23: octets and cursor.
struct Addr {
    // Both pointers lead into w->tables, so a write through them changes the live address. Nothing
    // is owned here.
    At<uint8_t>* octets;
    At<int32_t>* cursor;
};

Addr address(Works* w, int entry)
{
    auto& t = w->tables;
    switch (entry) {
    case kRowIp: return {t.IP_v, &t.CntIP};
    case kRowSubnet: return {t.NetMask_v, &t.CntNetMask};
    case kRowGateway: return {t.Gateway_v, &t.CntGateway};
    // Any row other than the first three addresses lands on DNS, so callers must pass an address
    // row.
    default: return {t.DNS_v, &t.CntDNS};
    }
}

float round2(float v) { return std::round(v * 100.0f) / 100.0f; }
double round1(double v) { return std::round(v * 10.0) / 10.0; }

// Any non-zero value goes to 0, so the flag ends up as exactly 0 or 1.
void toggle(At<uint8_t>& f) { f = f.load() ? 0 : 1; }
void toggleBit(At<uint8_t>& f, uint8_t bit) { f = static_cast<uint8_t>(f.load() ^ bit); }

// Remote operation on: the readiness of the transceiver link and the codec decides.
void chooseRemote(Works* w)
{
    Setup& s = w->core.setup;
    // Switching remote off needs no readiness check.
    if (w->remote.remoteMode == 1) {
        SetRemoteMode(w, 0);
        return;
    }
    // With EnableFFT not '0', remote is switched on without looking at the link or the codec.
    if (s.EnableFFT.load() != '0') {
        SetRemoteMode(w, 1);
        return;
    }
    int rs = Find_Remote_Settings(w);
    int a = Get_AudioOXA(w);
    char link = s.dataLinkOn.load();
    errOut("j=%d i=%d enaser=%c\n", a, rs, link);
    // All three must hold: remote settings result 0, data link '1' and an audio codec found. A
    // miss leaves remoteMode as it was.
    if (rs == 0 && link == '1' && a != 0) {
        SetRemoteMode(w, 1);
        SetRemoteFault(w, 0);
        errOut("Remote GO!\n");
        return;
    }
    SetRemoteFault(w, 1);
    // The causes are reported side by side. With rs 2, no codec and the link off, three errors are
    // added for one key press.
    if (rs == 1) AddErrore(w, ErrorCode::RemoteUsb);
    if (rs == 2) AddErrore(w, ErrorCode::RemoteCat);
    if (rs == 3) AddErrore(w, ErrorCode::AudioRead);
    if (a == 0) AddErrore(w, ErrorCode::AudioNotFound);
    if (link != '1') AddErrore(w, ErrorCode::OxaNotActive);
    errOut("Remote ERROR!\n");
}

// ENTER on the "Use Mode" row: carries out what chooseRemote selected. Until then remoteMode has
// changed but no remote thread has been started or stopped from this row.
void applyRemote(Works* w)
{
    if (w->remote.remoteMode == 1) {
        if (w->core.setup.WebSocket.load() == '0') RunThread(w, ThreadId::WebSocket);
        StartThreadCommRemote(w);
        // The command goes ahead of the panel mailbox: 0x95 for remote, 0xA5 for local, after the
        // threads have been dealt with.
        SetPanelPriorityCmd(w, 0x95);
    } else {
        ExitThreadRemote(w);
        SetPanelPriorityCmd(w, 0xA5);
    }
}

void factoryReset(Works* w)
{
    // 20 banks with 4 kinds of file each, so 80 delete calls.
    for (int bank = 0; bank < 20; ++bank)
        for (int kind = 0; kind < 4; ++kind) DeleteFileConf(w, bank, kind);
    // The settings go back to their defaults with a new per-unit passphrase and are
    // written in one step; live state (remote session, error recovery, the amplifier's
    // reports, the tuner word) is kept.
    char pass[kPassphraseLen + 1] = {};
    // A failure is logged and the reset goes on.
    if (MakeRemotePassphrase(pass) != 0) logError("factory reset: no random source, remote passphrase left empty");
    factoryResetSetup(w, pass);
    std::fill(std::begin(pass), std::end(pass), '\0');
    // The settings have just been replaced, so the temperatures are judged again before the six
    // temperature errors are dropped.
    VerifyTemperature(w);
    for (ErrorCode c : {ErrorCode::BoardTempCooled, ErrorCode::BoardTempAlarm, ErrorCode::HeatsinkTempCooled,
                        ErrorCode::HeatsinkTempAlarm, ErrorCode::BoardTempWarning, ErrorCode::HeatsinkTempWarning})
        DeleteErrore(w, c);
    InitMicroCmd(w);
    // The bank files are gone by now, so the tables in memory are loaded again; only then is the
    // band row applied from them.
    LoadAllBankTable(w, w->tables.NumBanco);
    ReapplyBandRow(w);
    // Disarms the row, so a second ENTER does not repeat the reset.
    w->ui.factoryArmed = 0;
    logInfo("factory default settings restored");
}

// ENTER on the "Software Update (UI)" row. It runs on the calling thread, pauses and script
// included, and returns only when they are over.
void uiUpdate(Works* w)
{
    auto& ui = w->ui;
    // One copy of the flags decides the whole run, so a change of the armed bits during the pause
    // does not switch scripts.
    uint8_t fw = w->amp.fwUpdateFlags;
    if (transmittingOrBusy(w)) {
        ui.uiMsgFlags.fetch_or(kMsgLocked);
        return;
    }
    if (!(fw & kUiUpdateArmed)) {
        ui.uiMsgFlags.fetch_and(~kMsgUpdate);
        return;
    }
    // Result 0 with the message bit set is what DrawMenu shows as "in progress", so both are set
    // before the long work starts.
    ui.swUpdateResult = 0;
    ui.uiMsgFlags.fetch_or(kMsgUpdate);
    // The pointer is read once and may be null; the value tested is the value called.
    if (auto del = w->service.deleteLastGoodLink.load()) del(w);
    pauseMs(ui.updatePauseMs);
    int result;
    // Tested first: with the remote service armed its own script runs, whatever uiUpdateState says
    // about a newer version.
    if (fw & kRemoteServiceArmed) {
        errOut("!!!!!!!!!!!!!!!!!!!Start SERVICE AGG UI...\n");
        result = ReadSystemGetpack2(w);
    } else if (ui.uiUpdateState == 1) {
        errOut("!!!!!!!!!!!!!!!!!!!Start AGG UI...\n");
        result = ReadSystemGetpack(w);
    } else {
        // No newer version: no script ran, so there is nothing to restart for.
        logInfo("UI update: no newer version, nothing run");
        return;
    }
    ui.swUpdateResult = result;
    logInfo("UI update script result %d", result);
    // A non-zero result stays in swUpdateResult, and DrawMenu shows it as the error number. The
    // restart below follows success only.
    if (result != 0) return;
    errOut("!!!!!!!!!!!!!!!!!!!AGG SW Wait 5s to exit... %i\n", result);
    pauseMs(ui.rebootPauseMs);
    if (w->platform && w->platform->shell) w->platform->shell->run("/sbin/reboot");
}

void fwUpdate(Works* w)
{
    if (transmittingOrBusy(w)) {
        w->ui.uiMsgFlags.fetch_or(kMsgLocked);
        return;
    }
    if (w->amp.fwUpdateFlags & kFwUpdateArmed) {
        IncPNTIn_CMDLinear(AmpCmd::FirmwareUpdate, w);
        errOut("Start AGGFW\n");
    } else {
        // ENTER on the row while it shows OFF drops the firmware-update mode bit instead of
        // starting anything.
        ClearUpdateRequestBits(w, kFwUpdateMode);
    }
}

// The key as the rows see it.
struct Key {
    explicit Key(int op)
        : enter(op == kOpEnter), plus(op == kOpPlus), minus(op == kOpMinus),
          side(op == kOpLeft || op == kOpRight), step(plus || minus)
    {
    }
    // The order matters: members are initialised in the order declared here, and step is computed
    // from plus and minus, so it must come after them.
    bool enter, plus, minus, side, step;
};

const char* onOff(bool on) { return on ? "ON" : "OFF"; }

// One step of a row's setting f (rounded when round is given), stopped at the ends of
// the setting's range in the settings registry.
template <class T>
void stepSetting(At<T>& f, const char* name, double step, double (*round)(double) = nullptr)
{
    double lo = 0, hi = 0;
    // Without a registered range the setting is left unchanged, since there would be nothing to
    // stop the step.
    if (!settingRange(name, lo, hi)) {
        logError("menu: setting %s has no range", name);
        return;
    }
    // Worked out as a double, so that stepping a small or unsigned type below zero cannot wrap
    // around before the clamp.
    double v = static_cast<double>(f.load()) + step;
    if (round) v = round(v);
    // Clamped before the cast, so the value converted back already lies within the range.
    f = static_cast<T>(std::clamp(v, lo, hi));
}

// ---- change of each row: returns 1 when the key may repeat while held ----

int changeMaxBank(Works* w, int op)
{
    Key k(op);
    // Plus and minus change the live limit; ENTER and the side keys save it.
    if (k.step) stepSetting(w->tables.MAXbank, "MAXbank", k.plus ? 1 : -1);
    else writeSetup(w);
    return 0;
}

int changeFilters(Works* w, int op)
{
    auto& ui = w->ui;
    auto& sv = w->supervisor;
    if (op != kOpEnter) {
        // Any key but ENTER swaps between "Modify" and "Exit"; ENTER then does what the text says.
        ui.filterEditArmed = ui.filterEditArmed ? 0 : 1;
    } else if (ui.filterEditArmed == 1) {
        // MenuKey looks at this bit right after ENTER and opens the filter table when it is set.
        sv.overlayFlags = static_cast<uint8_t>(sv.overlayFlags | kOverlayFilter);
        LoadBackground(w, "statusB");
    } else {
        sv.overlayFlags = static_cast<uint8_t>(sv.overlayFlags & ~kOverlayFilter);
        SetWorkImg(w);
    }
    return 0;
}

int changeUseMode(Works* w, int op)
{
    // The other keys only pick the mode; ENTER makes it take effect.
    if (op == kOpEnter) applyRemote(w);
    else chooseRemote(w);
    return 0;
}

// The password row is read-only, so the menu does not open its value for editing. The function
// fills the table slot because ModifyParameter calls the change function without a null test.
int changeNothing(Works*, int) { return 0; }

int changeLongPress(Works* w, int op)
{
    Key k(op);
    // Steps of 0.1 s, rounded to one decimal so that the value shown is the value held.
    if (k.step) stepSetting(w->ui.TIME_LONG_PRESS, "BTN_longpress_Time", k.plus ? 0.1 : -0.1, round1);
    else writeSetup(w);
    return 0;
}

int changeScreenSaver(Works* w, int op)
{
    Key k(op);
    int v = w->ui.SaveScreenIdx;
    // Wraps at both ends instead of stopping. Index 5 is "1min", so stepping up gives 5, 10, 20,
    // 30, 60, 1 and then 5 minutes again.
    if (k.plus) w->ui.SaveScreenIdx = v + 1 > 5 ? 0 : v + 1;
    else if (k.minus) w->ui.SaveScreenIdx = v - 1 < 0 ? 5 : v - 1;
    else if (k.enter) writeSetup(w);
    return 0;
}

// An on/off setting: every key but ENTER flips it, ENTER saves.
int flipOrSave(Works* w, int op, At<uint8_t>& f)
{
    Key k(op);
    if (k.step || k.side) toggle(f);
    else writeSetup(w);
    return 0;
}

int changePeakOn(Works* w, int op) { return flipOrSave(w, op, w->amp.EnablePwrPeak); }
int changePowerUnits(Works* w, int op)
{
    Key k(op);
    if (k.step || k.side) w->ui.PowerUnits = w->ui.PowerUnits ? 0 : 1;
    else writeSetup(w);
    return 0;
}
int changeTempUnits(Works* w, int op) { return flipOrSave(w, op, w->amp.TempMode); }

int changePeakRelease(Works* w, int op)
{
    Key k(op);
    if (k.step) {
        // Steps of 10 ms; the result 1 lets the value run on while the key is held.
        stepSetting(w->supervisor.TimerPeakSec, "Peak_Time", k.plus ? 10 : -10);
    } else {
        // ENTER and the hidden "<" / ">" keys save.
        writeSetup(w);
        return k.enter ? 0 : 1;
    }
    return 1;
}

int changeTuneOn(Works* w, int op)
{
    auto& tu = w->tuner;
    if (op == kOpEnter) writeSetup(w);
    else tu.AutoTuneMode = (tu.AutoTuneMode & 1) ? 0 : 1;
    return 0;
}

int changeTuneAtt(Works* w, int op)
{
    auto& amp = w->amp;
    // Any key but ENTER moves up one step and wraps, 3 to 0; minus does not step down.
    if (op == kOpEnter) writeSetup(w);
    else amp.AttenuatorTune = amp.AttenuatorTune + 1 > 3 ? 0 : static_cast<uint8_t>(amp.AttenuatorTune + 1);
    return 0;
}

// 0 is "off"; below 1.00 nothing else is a ratio.
int changeTargetSwr(Works* w, int op)
{
    Key k(op);
    auto& tu = w->tuner;
    float v = tu.SWRescAutoTune;
    if (k.plus) {
        // From 0 (off) one press gives 0.01, which is below 1 and so becomes 1.00, the lowest
        // ratio. From 1.00 the next press gives 1.01.
        v = round2(v + 0.01f);
        if (v < 1.0f) v = 1.0f;
        tu.SWRescAutoTune = v;
    } else if (k.minus) {
        v = round2(v - 0.01f);
        // The way back: 1.00 minus 0.01 is 0.99, which is no ratio, so the target switches off.
        if (v < 1.0f) v = 0.0f;
        tu.SWRescAutoTune = v;
    } else if (k.enter) {
        writeSetup(w);
        return 0;
    }
    return 1;
}

// The index runs from the longest timeout to the shortest: "+" lowers it.
int changeTuneTimeout(Works* w, int op)
{
    Key k(op);
    // At index 2 (15sec) plus gives index 1 (20sec). The range stops it at the ends, without
    // wrapping.
    if (k.step) stepSetting(w->tuner.AutoTuneMaxCicli, "AutoTuneMaxCicli", k.plus ? -1 : 1);
    else if (k.enter) writeSetup(w);
    return 0;
}

int changeAtuInstalled(Works* w, int op)
{
    auto& tu = w->tuner;
    if (op == kOpEnter) {
        writeSetup(w);
    } else {
        // Flips just bit 0x80, where set means not installed; the other bits of TUNEenabled are
        // kept.
        toggleBit(tu.TUNEenabled, 0x80);
        errOut("----------> SAVE ATU: 0x%0X\n", tu.TUNEenabled.load());
    }
    return 0;
}

int changeViewTx(Works* w, int op)
{
    Key k(op);
    if (k.step) stepSetting(w->supervisor.ViewTX, "ViewTX", k.plus ? 1 : -1);
    else writeSetup(w);
    return 0;
}

int changeRefLev(Works* w, int op)
{
    Key k(op);
    if (k.step) stepSetting(w->supervisor.RefLevelPlot, "RefLevelPlot", k.plus ? 10 : -10);
    else writeSetup(w);
    return k.enter ? 0 : 1;
}

int changeRefPos(Works* w, int op)
{
    Key k(op);
    if (k.step) stepSetting(w->supervisor.RefPosPlot, "RefPosPlot", k.plus ? 1 : -1);
    else writeSetup(w);
    return 0;
}

// Points per division in the steps 1, 2, 5, 10, 20.
int changePointDiv(Works* w, int op)
{
    Key k(op);
    auto& sv = w->supervisor;
    int v = sv.PointDivPlot;
    if (k.plus) {
        // Doubling alone would give 1, 2, 4, 8, so 4 is corrected to 5: plus runs 1, 2, 5, 10, 20
        // and then stays at 20.
        if (v < 20) v *= 2;
        if (v == 4) v = 5;
        sv.PointDivPlot = v;
    } else if (k.minus) {
        // Whole-number halving finds the same steps on the way down: 20, 10, 5, 2 (5 / 2), 1. At 1
        // it stops.
        if (v > 1) sv.PointDivPlot = v / 2;
    } else {
        writeSetup(w);
    }
    return k.enter ? 0 : 1;
}

int changeOffset(Works* w, int op)
{
    Key k(op);
    // Steps of 0.1, rounded to one decimal before the clamp.
    if (k.step) stepSetting(w->supervisor.OffsetPlot, "OffsetPlot", k.plus ? 0.1 : -0.1, round1);
    else writeSetup(w);
    return k.enter ? 0 : 1;
}

int changeAddress(Works* w, int row, int op)
{
    Addr a = address(w, row);
    if (op == kOpEnter) {
        // The octets were changed in place by the earlier keys, so ENTER has only to save them.
        SaveLanParam(w);
        return 0;
    }
    *a.cursor = ModifyIP(op, a.cursor->load(), a.octets);
    return 1;
}

int changeIp(Works* w, int op) { return changeAddress(w, kRowIp, op); }
int changeSubnet(Works* w, int op) { return changeAddress(w, kRowSubnet, op); }
int changeGateway(Works* w, int op) { return changeAddress(w, kRowGateway, op); }
int changeDns(Works* w, int op) { return changeAddress(w, kRowDns, op); }

int changeAlarm(Works* w, At<float>& t, int op)
{
    Key k(op);
    if (k.plus) t = round2(t + 0.1f);
    if (k.minus) t = round2(t - 0.1f);
    // Runs after any key, so the temperatures are judged against the new limit at once and not
    // only after ENTER.
    VerifyTemperature(w);
    if (k.enter) {
        writeSetup(w);
        return 0;
    }
    return 1;
}

int changeAlarm1(Works* w, int op) { return changeAlarm(w, w->amp.MaxTemperature, op); }
int changeAlarm2(Works* w, int op) { return changeAlarm(w, w->amp.MaxTemperature2, op); }

// "+" and "-" choose between the two fan curves of the menu; ENTER applies and saves.
int changeFanMode(Works* w, int op)
{
    Key k(op);
    auto& amp = w->amp;
    if (k.plus) {
        int v = amp.FANmode + 1;
        // Plus gives 0, 1, 0; a stored 2, which the keys do not offer, goes to 3 and so to 0.
        amp.FANmode = static_cast<uint8_t>(v > 1 ? 0 : v);
    } else if (k.minus) {
        // Works through the wrap of the unsigned byte: 0 minus 1 is 255, which is above 1 and
        // becomes 1. From 1 it goes to 0, and from a stored 2 to 1.
        uint8_t v = static_cast<uint8_t>(amp.FANmode - 1);
        amp.FANmode = v > 1 ? 1 : v;
    } else {
        // Set only here, so stepping through the modes does not flag a change until it is
        // confirmed.
        amp.fanModeChanged = 1;
        writeSetup(w);
    }
    errOut("works->FANmode %i\n", amp.FANmode.load());
    return 0;
}

int changeFreqPeriod(Works* w, int op)
{
    Key k(op);
    if (k.step) {
        stepSetting(w->amp.FreqPeriodTime, "FreqPeriodTime", k.plus ? 10 : -10);
    } else if (k.enter) {
        // The new period is queued for the amplifier on ENTER; while it is being stepped only the
        // local value moves.
        IncPNTIn_CMDLinear(AmpCmd::FreqSensor, w);
        writeSetup(w);
    }
    return k.step ? 1 : 0;
}

int changeFactory(Works* w, int op)
{
    Key k(op);
    if (k.step) toggle(w->ui.factoryArmed);
    else if (k.enter && w->ui.factoryArmed == 1) factoryReset(w);
    return 0;
}

int changeRemoteService(Works* w, int op)
{
    Key k(op);
    // The same bit makes uiUpdate choose the service script, so arming this row also affects the
    // "Software Update (UI)" row.
    if (k.step) ToggleUpdateRequestBits(w, kRemoteServiceArmed);
    else if (k.enter && (w->amp.fwUpdateFlags & kRemoteServiceArmed)) {
        errOut("Start REMOTE SRV\n");
        RemoteConnection(w);
    }
    return 0;
}

int changeUiUpdate(Works* w, int op)
{
    Key k(op);
    if (k.step) {
        // While this bit is set MenuKey holds the user in the menu: BACK does not leave the list
        // and ENTER does not leave the value.
        if (w->amp.fwUpdateFlags & kUiUpdateArmed) {
            ClearUpdateRequestBits(w, kUiUpdateArmed);
        } else {
            // Called before the bit is raised, and called again when uiUpdate runs.
            if (auto del = w->service.deleteLastGoodLink.load()) del(w);
            SetUpdateRequestBits(w, kUiUpdateArmed);
        }
    } else if (k.enter) {
        uiUpdate(w);
    }
    return 0;
}

int changeFwUpdate(Works* w, int op)
{
    Key k(op);
    if (k.step) ToggleUpdateRequestBits(w, kFwUpdateArmed);
    else if (k.enter) fwUpdate(w);
    return 0;
}

int changeTurnOff(Works* w, int op)
{
    Key k(op);
    auto& ui = w->ui;
    // Arms or disarms with plus and minus; side keys do nothing. ENTER on an armed row puts 0x85
    // straight into panelCmdNow and does not go through the mailbox.
    if (k.step) toggle(ui.turnOffArmed);
    else if (k.enter && ui.turnOffArmed == 1) ui.panelCmdNow = 0x85;
    return 0;
}

// ---- value text of each row ----

void textMaxBank(Works* w, char* out, std::size_t len) { std::snprintf(out, len, "%d", w->tables.MAXbank.load()); }
void textFilters(Works* w, char* out, std::size_t len)
{
    // The text appears only while the value is being edited; in the list the row shows a blank.
    if (w->ui.screenNum.load() == Screen::MenuValue)
        std::snprintf(out, len, "%s", w->ui.filterEditArmed == 1 ? "Modify" : "Exit");
    else
        std::snprintf(out, len, " ");
}
void textUseMode(Works* w, char* out, std::size_t len)
{
    std::snprintf(out, len, "%s", w->remote.remoteMode == 1 ? "Remote" : "Local");
}
void textPassword(Works* w, char* out, std::size_t len) { w->remote.Passphrase.copyTo(out, len); }
void textLongPress(Works* w, char* out, std::size_t len)
{
    std::snprintf(out, len, "%01.01fsec", w->ui.TIME_LONG_PRESS.load());
}
void textScreenSaver(Works* w, char* out, std::size_t len)
{
    // The clamp keeps a bad stored index inside the six texts.
    std::snprintf(out, len, "%s", kSaveScreenVal[std::clamp<int>(w->ui.SaveScreenIdx, 0, 5)]);
}
void textPeakOn(Works* w, char* out, std::size_t len)
{
    std::snprintf(out, len, "%s", onOff(w->amp.EnablePwrPeak != 0));
}
void textPeakRelease(Works* w, char* out, std::size_t len)
{
    std::snprintf(out, len, "%ims", w->supervisor.TimerPeakSec.load());
}
void textTuneOn(Works* w, char* out, std::size_t len)
{
    std::snprintf(out, len, "%s", onOff(w->tuner.AutoTuneMode & 1));
}
void textTuneAtt(Works* w, char* out, std::size_t len)
{
    // Limited to 0..3 before the text is looked up, the same four steps that the row's keys give.
    std::snprintf(out, len, "%sdB", AttVectStr(std::clamp<int>(w->amp.AttenuatorTune, 0, 3)));
}
void textTargetSwr(Works* w, char* out, std::size_t len)
{
    std::snprintf(out, len, "%02.02f", static_cast<double>(w->tuner.SWRescAutoTune.load()));
}
void textTuneTimeout(Works* w, char* out, std::size_t len)
{
    std::snprintf(out, len, "%s", kSWRTimeout[std::clamp<int>(w->tuner.AutoTuneMaxCicli, 0, 4)]);
}
void textAtuInstalled(Works* w, char* out, std::size_t len)
{
    std::snprintf(out, len, "%s", (w->tuner.TUNEenabled & 0x80) ? "No" : "Yes");
}
void textPowerUnits(Works* w, char* out, std::size_t len)
{
    std::snprintf(out, len, "%s", w->ui.PowerUnits ? "dBm" : "Watt");
}
void textTempUnits(Works* w, char* out, std::size_t len)
{
    std::snprintf(out, len, "%s", w->amp.TempMode ? "Fahrenheit" : "Celsius");
}
void textViewTx(Works* w, char* out, std::size_t len)
{
    // Read once, so the number tested is the number printed. Anything outside 1..5 reads "Off".
    int v = w->supervisor.ViewTX;
    if (v >= 1 && v <= 5) std::snprintf(out, len, "View %d", v);
    else std::snprintf(out, len, "Off");
}
void textRefLev(Works* w, char* out, std::size_t len)
{
    std::snprintf(out, len, "%ddBm", w->supervisor.RefLevelPlot.load());
}
void textRefPos(Works* w, char* out, std::size_t len)
{
    std::snprintf(out, len, "%d", w->supervisor.RefPosPlot.load());
}
void textPointDiv(Works* w, char* out, std::size_t len)
{
    std::snprintf(out, len, "%d", w->supervisor.PointDivPlot.load());
}
void textOffset(Works* w, char* out, std::size_t len)
{
    std::snprintf(out, len, "%3.02fdBm", w->supervisor.OffsetPlot.load());
}

// The address text; the editor's copy of octets and cursor follows the row shown.
void textAddress(Works* w, int row, char* out, std::size_t len)
{
    // Points at the live octets and cursor, the same ones changeAddress edits.
    Addr a = address(w, row);
    char text[32];
    SplitAddrInv(text, sizeof text, a.octets);
    std::snprintf(out, len, "%s", text);
    // menuRow reads this copy straight after asking for the text. The copy is shared by the four
    // address rows, so drawing a neighbour row overwrites it, and a reader must first ask for the
    // text of its own row.
    for (int i = 0; i < 4; ++i) w->ui.LAN_vect[i] = a.octets[i].load();
    w->ui.LAN_idx = a.cursor->load();
}
void textIp(Works* w, char* out, std::size_t len) { textAddress(w, kRowIp, out, len); }
void textSubnet(Works* w, char* out, std::size_t len) { textAddress(w, kRowSubnet, out, len); }
void textGateway(Works* w, char* out, std::size_t len) { textAddress(w, kRowGateway, out, len); }
void textDns(Works* w, char* out, std::size_t len) { textAddress(w, kRowDns, out, len); }

void textTemperature(float t, char* out, std::size_t len)
{
    // The two bytes are the degree sign in UTF-8. The string is split before C because C is also a
    // hex digit and would otherwise be read as part of the \xB0 escape.
    std::snprintf(out, len, "%02.02f\xC2\xB0" "C", static_cast<double>(t));
}
void textAlarm1(Works* w, char* out, std::size_t len) { textTemperature(w->amp.MaxTemperature.load(), out, len); }
void textAlarm2(Works* w, char* out, std::size_t len) { textTemperature(w->amp.MaxTemperature2.load(), out, len); }
void textFanMode(Works* w, char* out, std::size_t len)
{
    int m = w->amp.FANmode;
    // A mode other than 0, 1 or 2 gives an empty text. Mode 2 can be shown but is not offered by
    // the row's keys.
    std::snprintf(out, len, "%s", m == 0 ? "Hi Perf" : m == 1 ? "SSB" : m == 2 ? "DIG" : "");
}
void textFreqPeriod(Works* w, char* out, std::size_t len)
{
    std::snprintf(out, len, "%dms", w->amp.FreqPeriodTime.load());
}
void textFactory(Works* w, char* out, std::size_t len)
{
    std::snprintf(out, len, "%s", w->ui.factoryArmed ? "Set Default" : "No Default");
}
void textRemoteService(Works* w, char* out, std::size_t len)
{
    std::snprintf(out, len, "%s", onOff(w->amp.fwUpdateFlags & kRemoteServiceArmed));
}
void textUiUpdate(Works* w, char* out, std::size_t len)
{
    std::snprintf(out, len, "%s", onOff(w->amp.fwUpdateFlags & kUiUpdateArmed));
}
void textFwUpdate(Works* w, char* out, std::size_t len)
{
    std::snprintf(out, len, "%s", onOff(w->amp.fwUpdateFlags & kFwUpdateArmed));
}
void textTurnOff(Works* w, char* out, std::size_t len)
{
    std::snprintf(out, len, "%s", onOff(w->ui.turnOffArmed != 0));
}

}  // namespace

// Marks a row without a setting to clamp by name; ModifyParameter then skips that step.
constexpr const char* kNoSetting = nullptr;

// Rows are found by position, not by the number printed first. The entry numbered 50 is at
// position 20, which is where the address rows begin, so inserting or moving a row shifts the kRow
// constants that point into the table. After the label come the read-only mark, set for the
// password, and the mark for octet editing, set for the four LAN rows.
const MenuParEntry menuPar[kMenuEntries] = {
    {1, "MEMORY BANKS", {{"Max Banks Number", 0, 0}}, 1,
     textMaxBank, changeMaxBank, "MAXbank", nullptr},
    {2, "FILTERS", {{"Rx Filters Settings", 0, 0}}, 1,
     textFilters, changeFilters, kNoSetting, nullptr},
    {5, "MODALITY", {{"Use Mode", 0, 0}}, 1,
     textUseMode, changeUseMode, kNoSetting, nullptr},
    {6, "MODALITY", {{"Remote Password", 1, 0}}, 1,
     textPassword, changeNothing, kNoSetting, nullptr},
    {10, "TIME", {{"Long Press Time", 0, 0}}, 1,
     textLongPress, changeLongPress, "BTN_longpress_Time", nullptr},
    {11, "TIME", {{"Screensaver Timeout", 0, 0}}, 1,
     textScreenSaver, changeScreenSaver, "SaveScreenIdx", nullptr},
    {15, "PEAK POWER METER", {{"Activation", 0, 0}}, 1,
     textPeakOn, changePeakOn, kNoSetting, nullptr},
    {16, "PEAK POWER METER", {{"Release Time", 0, 0}}, 1,
     textPeakRelease, changePeakRelease, "Peak_Time", nullptr},
    {20, "TUNE", {{"Enable Tune", 0, 0}}, 1,
     textTuneOn, changeTuneOn, kNoSetting, nullptr},
    {21, "TUNE", {{"Force Attenuator", 0, 0}}, 1,
     textTuneAtt, changeTuneAtt, "AttenuatorTune", nullptr},
    {22, "TUNE", {{"Target SWR (0=Off)", 0, 0}}, 1,
     textTargetSwr, changeTargetSwr, "SWRescAutoTune", nullptr},
    {23, "TUNE", {{"Auto Tune Timeout", 0, 0}}, 1,
     textTuneTimeout, changeTuneTimeout, "AutoTuneMaxCicli", nullptr},
    {24, "TUNE", {{"ATU Installed", 0, 0}}, 1,
     textAtuInstalled, changeAtuInstalled, kNoSetting, nullptr},
    {30, "MAIN WINDOW", {{"Powers Unit", 0, 0}}, 1,
     textPowerUnits, changePowerUnits, kNoSetting, nullptr},
    {31, "MAIN WINDOW", {{"Temperatures Unit", 0, 0}}, 1,
     textTempUnits, changeTempUnits, kNoSetting, nullptr},
    {32, "MAIN WINDOW", {{"View on TX", 0, 0}}, 1,
     textViewTx, changeViewTx, "ViewTX", nullptr},
    {40, "PLOT", {{"Ref Lev", 0, 0}}, 1,
     textRefLev, changeRefLev, "RefLevelPlot", nullptr},
    {41, "PLOT", {{"Ref Pos", 0, 0}}, 1,
     textRefPos, changeRefPos, "RefPosPlot", nullptr},
    {42, "PLOT", {{"Point Div", 0, 0}}, 1,
     textPointDiv, changePointDiv, "PointDivPlot", nullptr},
    {43, "PLOT", {{"Offset", 0, 0}}, 1,
     textOffset, changeOffset, "OffsetPlot", nullptr},
    {50, "LAN", {{"IP", 0, 1}}, 1,
     textIp, changeIp, kNoSetting, nullptr},
    {51, "LAN", {{"Subnet", 0, 1}}, 1,
     textSubnet, changeSubnet, kNoSetting, nullptr},
    {52, "LAN", {{"Gateway", 0, 1}}, 1,
     textGateway, changeGateway, kNoSetting, nullptr},
    {53, "LAN", {{"DNS", 0, 1}}, 1,
     textDns, changeDns, kNoSetting, nullptr},
    {60, "TEMPERATURE", {{"P1 Alarm Set Point", 0, 0}}, 1,
     textAlarm1, changeAlarm1, kNoSetting, VerifyTemperature},
    {61, "TEMPERATURE", {{"P2 Alarm Set Point", 0, 0}}, 1,
     textAlarm2, changeAlarm2, kNoSetting, VerifyTemperature},
    {65, "FAN CONTROL", {{"Work Mode", 0, 0}}, 1,
     textFanMode, changeFanMode, "FANmode", nullptr},
    {70, "FREQ", {{"Period", 0, 0}}, 1,
     textFreqPeriod, changeFreqPeriod, "FreqPeriodTime", nullptr},
    {90, "SERVICE", {{"Factory Default", 0, 0}}, 1,
     textFactory, changeFactory, kNoSetting, nullptr},
    {91, "SERVICE", {{"Remote Service", 0, 0}}, 1,
     textRemoteService, changeRemoteService, kNoSetting, nullptr},
    {92, "SERVICE", {{"Software Update (UI)", 0, 0}}, 1,
     textUiUpdate, changeUiUpdate, kNoSetting, nullptr},
    {93, "SERVICE", {{"Firmware Update", 0, 0}}, 1,
     textFwUpdate, changeFwUpdate, kNoSetting, nullptr},
    {94, "SERVICE", {{"Turn Off Hardware", 0, 0}}, 1,
     textTurnOff, changeTurnOff, kNoSetting, nullptr},
};

// Edits one octet in place or moves the cursor, and returns the cursor, which the caller must
// store. Ops 3 and 4 wrap between octets 0 and 3; an op outside 1..4 changes no octet.
int ModifyIP(int op, int cursor, At<uint8_t>* o)
{
    // A cursor outside the four octets goes to the last one before it is used as an index.
    if (cursor < 0 || cursor > 3) cursor = 3;
    switch (op) {
    // The byte wraps: 0 minus 1 gives 255, and 255 plus 1 gives 0 in the next case, so the
    // neighbouring octets are not touched.
    case 1: o[cursor] = static_cast<uint8_t>(o[cursor] - 1); break;
    case 2: o[cursor] = static_cast<uint8_t>(o[cursor] + 1); break;
    case 3: cursor = cursor == 0 ? 3 : cursor - 1; break;
    case 4: cursor = cursor == 3 ? 0 : cursor + 1; break;
    default: break;
    }
    return cursor;
}


// The one way from a key to a row's change function. The result of that function is returned,
// where 1 lets a held key repeat.
int ModifyParameter(Works* w, int op)
{
    int row = w->ui.menuSel;
    // Both are checked before the table is indexed, so a bad selection changes nothing and leaves
    // a log line.
    if (row < 0 || row >= kMenuEntries || op < kOpEnter || op > kOpRight) {
        logError("menu entry %d / key op %d out of range, ignored", row, op);
        return 0;
    }
    const MenuParEntry& e = menuPar[row];
    int r = e.change(w, op);
    // The setting inside its range after any key (a bad value from the settings file, a
    // float step that drifted, a key sequence nobody foresaw).
    if (e.setting) clampSetting(w, e.setting);
    // Runs after the change and the clamp, so it sees the final value. Only the two temperature
    // rows have one.
    if (e.check) e.check(w);
    return r;
}

void LoadParameterMenu(Works* w, char* out, std::size_t len, int entry, int item)
{
    (void)item;
    if (!out || len == 0) return;
    // The text is emptied first, so a bad entry number still leaves a valid, empty string.
    out[0] = 0;
    if (entry < 0 || entry >= kMenuEntries) {
        logError("menu entry %d has no value text", entry);
        return;
    }
    menuPar[entry].text(w, out, len);
}

namespace {

// The remote page lies over the "statusB" page like the filter table; BACK returns to
// the menu at the same row.
void openRemotePage(Works* w)
{
    auto& sv = w->supervisor;
    sv.overlayFlags = static_cast<uint8_t>(sv.overlayFlags | kOverlayRemote);
    LoadBackground(w, "statusB");
    w->ui.screenNum = Screen::RemotePage;
}

void closeRemotePage(Works* w)
{
    auto& sv = w->supervisor;
    sv.overlayFlags = static_cast<uint8_t>(sv.overlayFlags & ~kOverlayRemote);
    // The overlay bit is already cleared here; the normal background is loaded before the menu
    // screen is set again.
    SetWorkImg(w);
    w->ui.screenNum = Screen::Menu;
}

}  // namespace

bool MenuRowOpensPage(int row) { return row == kRowPassword; }

// Serves three screens: the remote page, where key 1 goes back; the list, which moves the
// selection; and the value, which turns keys into operations. Only the value screen can return
// non-zero and so ask for a repeat.
int MenuKey(Works* w, int key, int longFlags)
{
    (void)longFlags;
    auto& ui = w->ui;
    Screen s = ui.screenNum;
    if (s == Screen::RemotePage) {
        if (key == 1) closeRemotePage(w);
        return 0;
    }
    // A row count outside 1..kMenuEntries falls back to the whole table, so the selection below
    // wraps within existing rows.
    int count = ui.menuCount > 0 && ui.menuCount <= kMenuEntries ? ui.menuCount.load() : kMenuEntries;
    if (s == Screen::Menu) {
        switch (key) {
        case 1:
            // With the UI update armed, BACK is ignored; the row must be set to OFF first.
            if (!(w->amp.fwUpdateFlags & kUiUpdateArmed)) {
                ui.uiMsgFlags.fetch_and(~kMsgUpdate);
                ui.screenNum = Screen::Main;
            }
            break;
        case 3:
            ui.menuItem = 0;
            // Wraps at the top: with 33 rows, up from row 0 selects row 32. Key 4 wraps the other
            // way.
            ui.menuSel = ui.menuSel <= 0 ? count - 1 : ui.menuSel - 1;
            break;
        case 4:
            ui.menuSel = ui.menuSel + 1 >= count ? 0 : ui.menuSel + 1;
            ui.menuItem = 0;
            break;
        case 5:
            // The remote row's page (TLS port and certificate fingerprint) is on a key of
            // its own: the row stays read-only, ENTER opens nothing there.
            if (MenuRowOpensPage(std::clamp<int>(ui.menuSel, 0, kMenuEntries - 1))) openRemotePage(w);
            break;
        case 6: {
            int sel = std::clamp<int>(ui.menuSel, 0, kMenuEntries - 1);
            // A read-only row stays in the list. The selection is clamped first, as it indexes the
            // table here.
            if (!menuPar[sel].item[0].readOnly) ui.screenNum = Screen::MenuValue;
            break;
        }
        default: break;
        }
        return 0;
    }
    if (s != Screen::MenuValue) return 0;
    int r = 0;
    switch (key) {
    // Keys 2 and 3 send the left and right operations, keys 4 and 5 minus and plus. ENTER in the
    // next cases drops its result, so it does not repeat.
    case 2: r = ModifyParameter(w, kOpLeft); break;
    case 3: r = ModifyParameter(w, kOpRight); break;
    case 4: r = ModifyParameter(w, kOpMinus); break;
    case 5: r = ModifyParameter(w, kOpPlus); break;
    case 6:
        ModifyParameter(w, kOpEnter);
        // Tested after the operation, because ENTER on the filter row may just have set or cleared
        // this bit.
        if (w->supervisor.overlayFlags & kOverlayFilter) ui.screenNum = Screen::FilterTable;
        else if (!(w->amp.fwUpdateFlags & kUiUpdateArmed)) ui.screenNum = Screen::Menu;
        break;
    default: break;
    }
    // Cleared here because the key decoder leaves this message alone when the result is non-zero.
    ui.uiMsgFlags.fetch_and(~kMsgSecondFunction);
    return r;
}

namespace {

void put(Works* w, int slot, int x, int y, const char* s, uint8_t r, uint8_t g, uint8_t b)
{
    putString(w, slot, x, y, s, r, g, b, w->display.fb, 0, 0, 0, 0);
}

// Text ending at x 790.
void putRight(Works* w, int slot, int y, const char* s, uint8_t r, uint8_t g, uint8_t b)
{
    // The width is measured with the same slot the text is drawn in. A text 100 wide starts at x
    // 690.
    put(w, slot, 790 - getStringSpace(w, slot, s), y, s, r, g, b);
}

// Draws one row of the three. The current row uses a larger font in white and shows its value in
// one of three ways: plain in the list, as an edited value, or as an address with its octet
// marked.
void menuRow(Works* w, int entry, int y, bool current)
{
    const MenuParEntry& e = menuPar[entry];
    char buf[64], value[80];
    std::snprintf(buf, sizeof buf, "%d -", e.id);
    int slot = current ? 7 : 1;
    uint8_t r = current ? 255 : 250, g = current ? 255 : 150, b = current ? 255 : 0;
    put(w, slot, 20, y, buf, r, g, b);
    // The current row's larger font makes "20 -" reach x 70: the group keeps a space after it.
    int groupX = std::max(70, 20 + getStringSpace(w, slot, buf) + getStringSpace(w, slot, " "));
    put(w, slot, groupX, y, e.group, r, g, b);
    put(w, slot, 350, y, e.item[0].label, r, g, b);
    // For an address row this also copies octets and cursor into LAN_vect and LAN_idx, which the
    // code below draws from, so it must come first.
    LoadParameterMenu(w, value, sizeof value, entry, 0);
    if (!current) {
        putRight(w, 11, y, value, 250, 150, 0);
        return;
    }
    if (w->ui.screenNum.load() != Screen::MenuValue) {
        putRight(w, 0, y, value, 255, 255, 255);
        return;
    }
    if (!e.item[0].ipEdit) {
        putRight(w, 7, y, value, 250, 250, 250);
        return;
    }
    // The address with the octet under the cursor in white between orange parts.
    int o[4];
    for (int i = 0; i < 4; ++i) o[i] = w->ui.LAN_vect[i].load();
    int c = std::clamp<int>(w->ui.LAN_idx, 0, 3);
    char pre[24], mid[8], suf[24];
    switch (c) {
    case 0:
        std::snprintf(pre, sizeof pre, " ");
        std::snprintf(suf, sizeof suf, ".%i.%i.%i", o[1], o[2], o[3]);
        break;
    case 1:
        std::snprintf(pre, sizeof pre, "%i.", o[0]);
        std::snprintf(suf, sizeof suf, ".%i.%i", o[2], o[3]);
        break;
    case 2:
        std::snprintf(pre, sizeof pre, "%i.%i.", o[0], o[1]);
        std::snprintf(suf, sizeof suf, ".%i", o[3]);
        break;
    default:
        std::snprintf(pre, sizeof pre, "%i.%i.%i.", o[0], o[1], o[2]);
        std::snprintf(suf, sizeof suf, " ");
        break;
    }
    std::snprintf(mid, sizeof mid, "%i", o[c]);
    int ws = getStringSpace(w, 7, suf), wm = getStringSpace(w, 7, mid), wp = getStringSpace(w, 7, pre);
    // The three widths together fix the start, so the address ends at x 790 like the other values;
    // each part then begins where the one before it ended.
    int x = 790 - ws - wm - wp;
    put(w, 7, x, y, pre, 250, 150, 0);
    put(w, 7, x + wp, y, mid, 250, 250, 250);
    put(w, 7, x + wp + wm, y, suf, 250, 150, 0);
}

// The fingerprint "AB:CD:..." as lines of eight pairs: four lines for SHA-256, each
// the same characters as in the client's text, so the operator compares line by line.
std::vector<std::string> fingerprintLines(const std::string& fp)
{
    std::vector<std::string> lines;
    std::string line;
    int pairs = 0;
    std::size_t pos = 0;
    // The <= lets the last pair through. When no colon is left, the search result is cut to the
    // text's length, the pair is taken, and pos moves one past the end and stops the loop.
    while (pos <= fp.size()) {
        std::size_t colon = std::min(fp.find(':', pos), fp.size());
        // The colon goes back in between pairs of a line only, so no line starts or ends with one.
        if (pairs > 0) line += ':';
        line += fp.substr(pos, colon - pos);
        // A line is closed after eight pairs or at the end of the text, so a shorter last line is
        // kept. 32 pairs give four lines.
        if (++pairs == 8 || colon == fp.size()) {
            lines.push_back(line);
            line.clear();
            pairs = 0;
        }
        pos = colon + 1;
    }
    return lines;
}

void drawRemotePage(Works* w)
{
    put(w, 0, 250, 50, "REMOTE ACCESS", 250, 150, 0);
    put(w, 8, 50, 100, "TLS port", 250, 250, 250);
    int wanted = RemoteTlsPortWanted(w);
    // A negative port means TLS is off, and the page ends after saying so.
    if (wanted < 0) {
        put(w, 8, 300, 100, "off (TlsPort 0)", 250, 150, 0);
        put(w, 8, 50, 152, "No TLS: remote operation on the plain port only.", 250, 250, 250);
        return;
    }
    // The port really in use wins once there is one; before that the wanted port is shown, and a
    // wanted 0 reads "chosen at start".
    int port = w->remote.tlsListenPort.load() > 0 ? w->remote.tlsListenPort.load() : wanted;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d", port);
    put(w, 8, 300, 100, port > 0 ? buf : "chosen at start", 250, 150, 0);
    put(w, 8, 50, 140, "Certificate fingerprint (SHA-256)", 250, 250, 250);
    std::string fp = w->remote.tlsFingerprint.get();
    if (fp.empty()) {
        put(w, 8, 50, 180, "not made yet: the remote server makes it when it starts", 250, 150, 0);
        return;
    }
    std::vector<std::string> lines = fingerprintLines(fp);
    // At most five lines, the last at y 185 + 38 * 4 = 337, which leaves the line at y 380 free.
    for (std::size_t i = 0; i < lines.size() && i < 5; ++i)
        put(w, 9, 90, 185 + 38 * static_cast<int>(i), lines[i].c_str(), 250, 250, 250);
    put(w, 8, 50, 380, "tarvik-remote --tls pins the same fingerprint on first use.", 250, 250, 250);
}

}  // namespace

// Draws the remote page or the menu strip onto the display record, and nothing when there is none.
// It changes no selection; row and count are bounded in local copies.
void DrawMenu(Works* w)
{
    FbRecord* fb = w->display.fb;
    if (!fb) return;
    if (w->ui.screenNum.load() == Screen::RemotePage) {
        drawRemotePage(w);
        return;
    }
    for (int y = 285; y <= 364; ++y) {
        // The lighter band covers y 311 to 339, behind the current row drawn at y 335; the rest of
        // the strip is darker.
        bool selRow = y > 310 && y < 340;
        uint8_t v = selRow ? 80 : 40;
        DrawHorizontalLine(1, y, 800, v, v, v, fb, 0);
    }
    int count = w->ui.menuCount > 0 && w->ui.menuCount <= kMenuEntries ? w->ui.menuCount.load() : kMenuEntries;
    int sel = std::clamp<int>(w->ui.menuSel, 0, count - 1);
    // The neighbours wrap as the keys do, so above the first row stands the last one.
    int prev = sel == 0 ? count - 1 : sel - 1;
    int next = sel == count - 1 ? 0 : sel + 1;
    menuRow(w, prev, 305, false);
    menuRow(w, sel, 335, true);
    menuRow(w, next, 360, false);

    // The line below the strip appears only after uiUpdate has set this bit.
    if (!(w->ui.uiMsgFlags & kMsgUpdate)) return;
    char buf[96];
    auto& ui = w->ui;
    if ((w->amp.fwUpdateFlags & kRemoteServiceArmed) || ui.uiUpdateState == 1) {
        // Result 0 means both "running" and "succeeded, restart to come", so the same text stays
        // until the reboot. A failed script shows its number.
        if (ui.swUpdateResult == 0) std::snprintf(buf, sizeof buf, "Update UI in progress: Wait for reset (max 5 min)");
        else std::snprintf(buf, sizeof buf, "Update UI error %i ", ui.swUpdateResult.load());
    } else if (ui.uiUpdateState == 2) {
        std::snprintf(buf, sizeof buf, "UI update: please first update the FW version at %d.%d", ui.fwNeedMajor.load(),
                      ui.fwNeedMinor.load());
    } else {
        std::snprintf(buf, sizeof buf, "UI is running last version");
    }
    put(w, 8, 5, 400, buf, 250, 250, 250);
}
