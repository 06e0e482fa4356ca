// The parameter menu: the entry table, the value texts, the changes per entry and the
// entry actions. Every change leaves its setting inside its range, whatever the key.
#include "ui/Menu.h"

#include "amp/CmdQueue.h"
#include "amp/Linear.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/Setup.h"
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
#include "ui/GPIO.h"
#include "ui/Nuova.h"
#include "ui/Probes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

const MenuParEntry menuPar[kMenuEntries] = {
    {1, "MEMORY BANKS", {{"Max Banks Number", 0, 0}}, 1},
    {2, "FILTERS", {{"Rx Filters Settings", 0, 0}}, 1},
    {5, "MODALITY", {{"Use Mode", 0, 0}}, 1},
    {6, "MODALITY", {{"Remote Password", 1, 0}}, 1},
    {10, "TIME", {{"Long Press Time", 0, 0}}, 1},
    {11, "TIME", {{"Screensaver Timeout", 0, 0}}, 1},
    {15, "PEAK POWER METER", {{"Activation", 0, 0}}, 1},
    {16, "PEAK POWER METER", {{"Release Time", 0, 0}}, 1},
    {20, "TUNE", {{"Enable Tune", 0, 0}}, 1},
    {21, "TUNE", {{"Force Attenuator", 0, 0}}, 1},
    {22, "TUNE", {{"Target SWR (0=Off)", 0, 0}}, 1},
    {23, "TUNE", {{"Auto Tune Timeout", 0, 0}}, 1},
    {24, "TUNE", {{"ATU Installed", 0, 0}}, 1},
    {30, "MAIN WINDOW", {{"Powers Unit", 0, 0}}, 1},
    {31, "MAIN WINDOW", {{"Temperatures Unit", 0, 0}}, 1},
    {32, "MAIN WINDOW", {{"View on TX", 0, 0}}, 1},
    {40, "PLOT", {{"Ref Lev", 0, 0}}, 1},
    {41, "PLOT", {{"Ref Pos", 0, 0}}, 1},
    {42, "PLOT", {{"Point Div", 0, 0}}, 1},
    {43, "PLOT", {{"Offset", 0, 0}}, 1},
    {50, "LAN", {{"IP", 0, 1}}, 1},
    {51, "LAN", {{"Subnet", 0, 1}}, 1},
    {52, "LAN", {{"Gateway", 0, 1}}, 1},
    {53, "LAN", {{"DNS", 0, 1}}, 1},
    {60, "TEMPERATURE", {{"P1 Alarm Set Point", 0, 0}}, 1},
    {61, "TEMPERATURE", {{"P2 Alarm Set Point", 0, 0}}, 1},
    {65, "FAN CONTROL", {{"Work Mode", 0, 0}}, 1},
    {70, "FREQ", {{"Period", 0, 0}}, 1},
    {90, "SERVICE", {{"Factory Default", 0, 0}}, 1},
    {91, "SERVICE", {{"Remote Service", 0, 0}}, 1},
    {92, "SERVICE", {{"Software Update (UI)", 0, 0}}, 1},
    {93, "SERVICE", {{"Firmware Update", 0, 0}}, 1},
    {94, "SERVICE", {{"Turn Off Hardware", 0, 0}}, 1},
};

namespace {

constexpr const char* kSaveScreenVal[6] = {"5min", "10min", "20min", "30min", "60min", "1min"};
constexpr const char* kSWRTimeout[5] = {"25sec", "20sec", "15sec", "10sec", "5sec"};

bool transmittingOrBusy(Works* w) { return (w->amp.statusB & 1) != 0 || (w->amp.statusD & 8) != 0; }

void pauseMs(int ms)
{
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The address of an entry 20..23: octets and cursor.
struct Addr {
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
    default: return {t.DNS_v, &t.CntDNS};
    }
}

float round2(float v) { return std::round(v * 100.0f) / 100.0f; }
double round1(double v) { return std::round(v * 10.0) / 10.0; }

template <class T, class V>
void limit(T& field, V lo, V hi)
{
    V v = field.load();
    if (v < lo) field = lo;
    if (v > hi) field = hi;
}

// Each entry's setting inside its range after any key (a bad value from the settings
// file, a float step that drifted, a key sequence nobody foresaw).
void limitEntry(Works* w, int row)
{
    switch (row) {
    case kRowMaxBank: limit(w->tables.MAXbank, 2, 20); break;
    case kRowLongPress: limit(w->ui.TIME_LONG_PRESS, 0.3, 5.0); break;
    case kRowScreenSaver: limit(w->ui.SaveScreenIdx, 0, 5); break;
    case kRowPeakRelease: limit(w->supervisor.TimerPeakSec, 0, 5000); break;
    case kRowTuneAtt: limit(w->amp.AttenuatorTune, uint8_t{0}, uint8_t{3}); break;
    case kRowTargetSwr: limit(w->tuner.SWRescAutoTune, 0.0f, 10.0f); break;
    case kRowTuneTimeout: limit(w->tuner.AutoTuneMaxCicli, 0, 4); break;
    case kRowViewTx: limit(w->supervisor.ViewTX, 0, 5); break;
    case kRowRefLev: limit(w->supervisor.RefLevelPlot, -300, 100); break;
    case kRowRefPos: limit(w->supervisor.RefPosPlot, 0, 10); break;
    case kRowPointDiv: limit(w->supervisor.PointDivPlot, 1, 20); break;
    case kRowOffset: limit(w->supervisor.OffsetPlot, -200.0, 200.0); break;
    case kRowAlarm1:
    case kRowAlarm2: VerifyTemperature(w); break;
    case kRowFanMode: limit(w->amp.FANmode, uint8_t{0}, uint8_t{2}); break;
    case kRowFreqPeriod: limit(w->amp.FreqPeriodTime, 10, 10000); break;
    default: break;
    }
}

void toggle(At<uint8_t>& f) { f = f.load() ? 0 : 1; }
void toggleBit(At<uint8_t>& f, uint8_t bit) { f = static_cast<uint8_t>(f.load() ^ bit); }

// Remote operation on: the readiness of the transceiver link and the codec decides.
void chooseRemote(Works* w)
{
    auto& r = w->remote;
    Setup& s = w->core.setup;
    if (r.remoteMode == 1) {
        r.remoteMode = 0;
        return;
    }
    if (s.EnableFFT.load() != '0') {
        r.remoteMode = 1;
        return;
    }
    int rs = Find_Remote_Settings(w);
    int a = Get_AudioOXA(w);
    char link = s.dataLinkOn.load();
    errOut("j=%d i=%d enaser=%c\n", a, rs, link);
    if (rs == 0 && link == '1' && a != 0) {
        r.remoteMode = 1;
        r.remoteFault = 0;
        errOut("Remote GO!\n");
        return;
    }
    r.remoteFault = 1;
    if (rs == 1) AddErrore(w, ErrorCode::RemoteUsb);
    if (rs == 2) AddErrore(w, ErrorCode::RemoteCat);
    if (rs == 3) AddErrore(w, ErrorCode::AudioRead);
    if (a == 0) AddErrore(w, ErrorCode::AudioNotFound);
    if (link != '1') AddErrore(w, ErrorCode::OxaNotActive);
    errOut("Remote ERROR!\n");
}

void applyRemote(Works* w)
{
    if (w->remote.remoteMode == 1) {
        if (w->core.setup.WebSocket.load() == '0') {
            w->core.setup.WebSocket = '1';
            StartThreadSoket(w);
        }
        StartThreadCommRemote(w);
        SetPanelPriorityCmd(w, 0x95);
    } else {
        ExitThreadRemote(w);
        SetPanelPriorityCmd(w, 0xA5);
    }
}

void factoryReset(Works* w)
{
    for (int bank = 0; bank < 20; ++bank)
        for (int kind = 0; kind < 4; ++kind) DeleteFileConf(w, bank, kind);
    // The settings go back to their defaults with a new per-unit passphrase and are
    // written in one step; live state (remote session, error recovery, the amplifier's
    // reports, the tuner word) is kept.
    char pass[kPassphraseLen + 1] = {};
    if (MakeRemotePassphrase(pass) != 0) logError("factory reset: no random source, remote passphrase left empty");
    factoryResetSetup(w, pass);
    std::fill(std::begin(pass), std::end(pass), '\0');
    VerifyTemperature(w);
    for (ErrorCode c : {ErrorCode::BoardTempCooled, ErrorCode::BoardTempAlarm, ErrorCode::HeatsinkTempCooled,
                        ErrorCode::HeatsinkTempAlarm, ErrorCode::BoardTempWarning, ErrorCode::HeatsinkTempWarning})
        DeleteErrore(w, c);
    InitMicroCmd(w);
    LoadAllBankTable(w, w->tables.NumBanco);
    w->tuner.segmentIndex = -1;
    w->ui.factoryArmed = 0;
    logInfo("factory default settings restored");
}

void uiUpdate(Works* w)
{
    auto& ui = w->ui;
    uint8_t fw = w->amp.fwUpdateFlags;
    if (transmittingOrBusy(w)) {
        ui.uiMsgFlags.fetch_or(kMsgLocked);
        return;
    }
    if (!(fw & kUiUpdateArmed)) {
        ui.uiMsgFlags.fetch_and(~kMsgUpdate);
        return;
    }
    ui.swUpdateResult = 0;
    ui.uiMsgFlags.fetch_or(kMsgUpdate);
    if (auto del = w->service.deleteLastGoodLink.load()) del(w);
    pauseMs(ui.updatePauseMs);
    int result;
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
        w->amp.fwUpdateFlags = static_cast<uint8_t>(w->amp.fwUpdateFlags & ~kFwUpdateMode);
    }
}

// Rows that save on ENTER and on the hidden "<" / ">" keys.
int simpleSaveRow(Works* w, int op, int r)
{
    (void)op;
    writeSetup(w);
    return r;
}

int modify(Works* w, int row, int op)
{
    const bool plus = op == kOpPlus, minus = op == kOpMinus, side = op == kOpLeft || op == kOpRight;
    const bool step = plus || minus;
    auto& ui = w->ui;
    auto& amp = w->amp;
    auto& tu = w->tuner;
    auto& sv = w->supervisor;
    switch (row) {
    case kRowMaxBank:
        if (plus) w->tables.MAXbank = std::min(w->tables.MAXbank + 1, 20);
        else if (minus) w->tables.MAXbank = std::max(w->tables.MAXbank - 1, 2);
        else writeSetup(w);
        return 0;
    case kRowFilters:
        if (op != kOpEnter) {
            ui.filterEditArmed = ui.filterEditArmed ? 0 : 1;
        } else if (ui.filterEditArmed == 1) {
            w->supervisor.overlayFlags = static_cast<uint8_t>(w->supervisor.overlayFlags | kOverlayFilter);
            LoadBackground(w, "statusB");
        } else {
            w->supervisor.overlayFlags = static_cast<uint8_t>(w->supervisor.overlayFlags & ~kOverlayFilter);
            SetWorkImg(w);
        }
        return 0;
    case kRowUseMode:
        if (op == kOpEnter) applyRemote(w);
        else chooseRemote(w);
        return 0;
    case kRowPassword: return 0;
    case kRowLongPress:
        if (plus) ui.TIME_LONG_PRESS = std::min(round1(ui.TIME_LONG_PRESS + 0.1), 5.0);
        else if (minus) ui.TIME_LONG_PRESS = std::max(round1(ui.TIME_LONG_PRESS - 0.1), 0.3);
        else writeSetup(w);
        return 0;
    case kRowScreenSaver: {
        int v = ui.SaveScreenIdx;
        if (plus) ui.SaveScreenIdx = v + 1 > 5 ? 0 : v + 1;
        else if (minus) ui.SaveScreenIdx = v - 1 < 0 ? 5 : v - 1;
        else if (op == kOpEnter) writeSetup(w);
        return 0;
    }
    case kRowPeakOn: if (step || side) toggle(amp.EnablePwrPeak); else writeSetup(w); return 0;
    case kRowPowerUnits:
        if (step || side) ui.PowerUnits = ui.PowerUnits ? 0 : 1;
        else writeSetup(w);
        return 0;
    case kRowTempUnits: if (step || side) toggle(amp.TempMode); else writeSetup(w); return 0;
    case kRowPeakRelease:
        if (plus) sv.TimerPeakSec = std::min(sv.TimerPeakSec + 10, 5000);
        else if (minus) sv.TimerPeakSec = std::max(sv.TimerPeakSec - 10, 0);
        else return simpleSaveRow(w, op, op == kOpEnter ? 0 : 1);
        return 1;
    case kRowTuneOn:
        if (op == kOpEnter) writeSetup(w);
        else tu.AutoTuneMode = (tu.AutoTuneMode & 1) ? 0 : 1;
        return 0;
    case kRowTuneAtt:
        if (op == kOpEnter) writeSetup(w);
        else amp.AttenuatorTune = amp.AttenuatorTune + 1 > 3 ? 0 : static_cast<uint8_t>(amp.AttenuatorTune + 1);
        return 0;
    case kRowTargetSwr: {
        float v = tu.SWRescAutoTune;
        if (plus) {
            v = round2(v + 0.01f);
            if (v < 1.0f) v = 1.0f;
            tu.SWRescAutoTune = v;
        } else if (minus) {
            v = round2(v - 0.01f);
            if (v < 1.0f) v = 0.0f;
            tu.SWRescAutoTune = v;
        } else if (op == kOpEnter) {
            writeSetup(w);
            return 0;
        }
        return 1;
    }
    case kRowTuneTimeout:
        if (plus) tu.AutoTuneMaxCicli = std::max(tu.AutoTuneMaxCicli - 1, 0);
        else if (minus) tu.AutoTuneMaxCicli = std::min(tu.AutoTuneMaxCicli + 1, 4);
        else if (op == kOpEnter) writeSetup(w);
        return 0;
    case kRowAtuInstalled:
        if (op == kOpEnter) {
            writeSetup(w);
        } else {
            toggleBit(tu.TUNEenabled, 0x80);
            errOut("----------> SAVE ATU: 0x%0X\n", tu.TUNEenabled.load());
        }
        return 0;
    case kRowViewTx:
        if (plus) sv.ViewTX = std::min(sv.ViewTX + 1, 5);
        else if (minus) sv.ViewTX = std::max(sv.ViewTX - 1, 0);
        else writeSetup(w);
        return 0;
    case kRowRefLev:
        if (plus) { if (sv.RefLevelPlot < 100) sv.RefLevelPlot = sv.RefLevelPlot + 10; }
        else if (minus) { if (sv.RefLevelPlot > -300) sv.RefLevelPlot = sv.RefLevelPlot - 10; }
        else writeSetup(w);
        return op == kOpEnter ? 0 : 1;
    case kRowRefPos:
        if (plus) { if (sv.RefPosPlot < 10) sv.RefPosPlot = sv.RefPosPlot + 1; }
        else if (minus) { if (sv.RefPosPlot > 0) sv.RefPosPlot = sv.RefPosPlot - 1; }
        else writeSetup(w);
        return 0;
    case kRowPointDiv: {
        int v = sv.PointDivPlot;
        if (plus) {
            if (v < 20) v *= 2;
            if (v == 4) v = 5;
            sv.PointDivPlot = v;
        } else if (minus) {
            if (v > 1) sv.PointDivPlot = v / 2;
        } else {
            writeSetup(w);
        }
        return op == kOpEnter ? 0 : 1;
    }
    case kRowOffset:
        if (plus) { if (sv.OffsetPlot < 200) sv.OffsetPlot = round1(sv.OffsetPlot + 0.1); }
        else if (minus) { if (sv.OffsetPlot > -200) sv.OffsetPlot = round1(sv.OffsetPlot - 0.1); }
        else writeSetup(w);
        return op == kOpEnter ? 0 : 1;
    case kRowIp:
    case kRowSubnet:
    case kRowGateway:
    case kRowDns: {
        Addr a = address(w, row);
        if (op == kOpEnter) {
            SaveLanParam(w);
            return 0;
        }
        static constexpr int kIpOp[5] = {0, 1, 2, 3, 4};
        *a.cursor = ModifyIP(kIpOp[op], a.cursor->load(), a.octets);
        return 1;
    }
    case kRowAlarm1:
    case kRowAlarm2: {
        At<float>& t = row == kRowAlarm1 ? amp.MaxTemperature : amp.MaxTemperature2;
        if (plus) t = round2(t + 0.1f);
        if (minus) t = round2(t - 0.1f);
        VerifyTemperature(w);
        if (op == kOpEnter) {
            writeSetup(w);
            return 0;
        }
        return 1;
    }
    case kRowFanMode: {
        if (plus) {
            int v = amp.FANmode + 1;
            amp.FANmode = static_cast<uint8_t>(v > 1 ? 0 : v);
        } else if (minus) {
            uint8_t v = static_cast<uint8_t>(amp.FANmode - 1);
            amp.FANmode = v > 1 ? 1 : v;
        } else {
            amp.fanModeChanged = 1;
            writeSetup(w);
        }
        errOut("works->FANmode %i\n", amp.FANmode.load());
        return 0;
    }
    case kRowFreqPeriod:
        if (plus) { if (amp.FreqPeriodTime < 10000) amp.FreqPeriodTime = amp.FreqPeriodTime + 10; }
        else if (minus) { if (amp.FreqPeriodTime > 10) amp.FreqPeriodTime = amp.FreqPeriodTime - 10; }
        else if (op == kOpEnter) {
            IncPNTIn_CMDLinear(AmpCmd::FreqSensor, w);
            writeSetup(w);
        }
        return step ? 1 : 0;
    case kRowFactory:
        if (step) toggle(ui.factoryArmed);
        else if (op == kOpEnter && ui.factoryArmed == 1) factoryReset(w);
        return 0;
    case kRowRemoteService:
        if (step) toggleBit(amp.fwUpdateFlags, kRemoteServiceArmed);
        else if (op == kOpEnter && (amp.fwUpdateFlags & kRemoteServiceArmed)) {
            errOut("Start REMOTE SRV\n");
            RemoteConnection(w);
        }
        return 0;
    case kRowUiUpdate:
        if (step) {
            if (amp.fwUpdateFlags & kUiUpdateArmed) {
                amp.fwUpdateFlags = static_cast<uint8_t>(amp.fwUpdateFlags & ~kUiUpdateArmed);
            } else {
                if (auto del = w->service.deleteLastGoodLink.load()) del(w);
                amp.fwUpdateFlags = static_cast<uint8_t>(amp.fwUpdateFlags | kUiUpdateArmed);
            }
        } else if (op == kOpEnter) {
            uiUpdate(w);
        }
        return 0;
    case kRowFwUpdate:
        if (step) toggleBit(amp.fwUpdateFlags, kFwUpdateArmed);
        else if (op == kOpEnter) fwUpdate(w);
        return 0;
    case kRowTurnOff:
        if (step) toggle(ui.turnOffArmed);
        else if (op == kOpEnter && ui.turnOffArmed == 1) ui.panelCmdNow = 0x85;
        return 0;
    default: return 0;
    }
}

}  // namespace

int ModifyIP(int op, int cursor, At<uint8_t>* o)
{
    if (cursor < 0 || cursor > 3) cursor = 3;
    switch (op) {
    case 1: o[cursor] = static_cast<uint8_t>(o[cursor] - 1); break;
    case 2: o[cursor] = static_cast<uint8_t>(o[cursor] + 1); break;
    case 3: cursor = cursor == 0 ? 3 : cursor - 1; break;
    case 4: cursor = cursor == 3 ? 0 : cursor + 1; break;
    default: break;
    }
    return cursor;
}

int ModifyParameter(Works* w, int op)
{
    int row = w->ui.menuSel;
    if (row < 0 || row >= kMenuEntries || op < kOpEnter || op > kOpRight) {
        logError("menu entry %d / key op %d out of range, ignored", row, op);
        return 0;
    }
    int r = modify(w, row, op);
    limitEntry(w, row);
    return r;
}

void LoadParameterMenu(Works* w, char* out, std::size_t len, int entry, int item)
{
    (void)item;
    if (!out || len == 0) return;
    out[0] = 0;
    auto& ui = w->ui;
    auto& amp = w->amp;
    auto& tu = w->tuner;
    auto& sv = w->supervisor;
    auto onOff = [](bool on) { return on ? "ON" : "OFF"; };
    switch (entry) {
    case kRowMaxBank: std::snprintf(out, len, "%d", w->tables.MAXbank.load()); break;
    case kRowFilters:
        if (ui.screenNum.load() == Screen::MenuValue) std::snprintf(out, len, "%s", ui.filterEditArmed == 1 ? "Modify" : "Exit");
        else std::snprintf(out, len, " ");
        break;
    case kRowUseMode: std::snprintf(out, len, "%s", w->remote.remoteMode == 1 ? "Remote" : "Local"); break;
    case kRowPassword: w->remote.Passphrase.copyTo(out, len); break;
    case kRowLongPress: std::snprintf(out, len, "%01.01fsec", ui.TIME_LONG_PRESS.load()); break;
    case kRowScreenSaver: std::snprintf(out, len, "%s", kSaveScreenVal[std::clamp<int>(ui.SaveScreenIdx, 0, 5)]); break;
    case kRowPeakOn: std::snprintf(out, len, "%s", onOff(amp.EnablePwrPeak != 0)); break;
    case kRowPeakRelease: std::snprintf(out, len, "%ims", sv.TimerPeakSec.load()); break;
    case kRowTuneOn: std::snprintf(out, len, "%s", onOff(tu.AutoTuneMode & 1)); break;
    case kRowTuneAtt: std::snprintf(out, len, "%sdB", AttVectStr(std::clamp<int>(amp.AttenuatorTune, 0, 3))); break;
    case kRowTargetSwr: std::snprintf(out, len, "%02.02f", static_cast<double>(tu.SWRescAutoTune.load())); break;
    case kRowTuneTimeout: std::snprintf(out, len, "%s", kSWRTimeout[std::clamp<int>(tu.AutoTuneMaxCicli, 0, 4)]); break;
    case kRowAtuInstalled: std::snprintf(out, len, "%s", (tu.TUNEenabled & 0x80) ? "No" : "Yes"); break;
    case kRowPowerUnits: std::snprintf(out, len, "%s", ui.PowerUnits ? "dBm" : "Watt"); break;
    case kRowTempUnits: std::snprintf(out, len, "%s", amp.TempMode ? "Fahrenheit" : "Celsius"); break;
    case kRowViewTx: {
        int v = sv.ViewTX;
        if (v >= 1 && v <= 5) std::snprintf(out, len, "View %d", v);
        else std::snprintf(out, len, "Off");
        break;
    }
    case kRowRefLev: std::snprintf(out, len, "%ddBm", sv.RefLevelPlot.load()); break;
    case kRowRefPos: std::snprintf(out, len, "%d", sv.RefPosPlot.load()); break;
    case kRowPointDiv: std::snprintf(out, len, "%d", sv.PointDivPlot.load()); break;
    case kRowOffset: std::snprintf(out, len, "%3.02fdBm", sv.OffsetPlot.load()); break;
    case kRowIp:
    case kRowSubnet:
    case kRowGateway:
    case kRowDns: {
        Addr a = address(w, entry);
        char text[32];
        SplitAddrInv(text, sizeof text, a.octets);
        std::snprintf(out, len, "%s", text);
        for (int i = 0; i < 4; ++i) ui.LAN_vect[i] = a.octets[i].load();
        ui.LAN_idx = a.cursor->load();
        break;
    }
    case kRowAlarm1: std::snprintf(out, len, "%02.02f\xC2\xB0" "C", static_cast<double>(amp.MaxTemperature.load())); break;
    case kRowAlarm2: std::snprintf(out, len, "%02.02f\xC2\xB0" "C", static_cast<double>(amp.MaxTemperature2.load())); break;
    case kRowFanMode: {
        int m = amp.FANmode;
        std::snprintf(out, len, "%s", m == 0 ? "Hi Perf" : m == 1 ? "SSB" : m == 2 ? "DIG" : "");
        break;
    }
    case kRowFreqPeriod: std::snprintf(out, len, "%dms", amp.FreqPeriodTime.load()); break;
    case kRowFactory: std::snprintf(out, len, "%s", ui.factoryArmed ? "Set Default" : "No Default"); break;
    case kRowRemoteService: std::snprintf(out, len, "%s", onOff(amp.fwUpdateFlags & kRemoteServiceArmed)); break;
    case kRowUiUpdate: std::snprintf(out, len, "%s", onOff(amp.fwUpdateFlags & kUiUpdateArmed)); break;
    case kRowFwUpdate: std::snprintf(out, len, "%s", onOff(amp.fwUpdateFlags & kFwUpdateArmed)); break;
    case kRowTurnOff: std::snprintf(out, len, "%s", onOff(ui.turnOffArmed != 0)); break;
    default: logError("menu entry %d has no value text", entry); break;
    }
}

int MenuKey(Works* w, int key, int longFlags)
{
    (void)longFlags;
    auto& ui = w->ui;
    Screen s = ui.screenNum;
    int count = ui.menuCount > 0 && ui.menuCount <= kMenuEntries ? ui.menuCount.load() : kMenuEntries;
    if (s == Screen::Menu) {
        switch (key) {
        case 1:
            if (!(w->amp.fwUpdateFlags & kUiUpdateArmed)) {
                ui.uiMsgFlags.fetch_and(~kMsgUpdate);
                ui.screenNum = Screen::Main;
            }
            break;
        case 3:
            ui.menuItem = 0;
            ui.menuSel = ui.menuSel <= 0 ? count - 1 : ui.menuSel - 1;
            break;
        case 4:
            ui.menuSel = ui.menuSel + 1 >= count ? 0 : ui.menuSel + 1;
            ui.menuItem = 0;
            break;
        case 6: {
            int sel = std::clamp<int>(ui.menuSel, 0, kMenuEntries - 1);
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
    case 2: r = ModifyParameter(w, kOpLeft); break;
    case 3: r = ModifyParameter(w, kOpRight); break;
    case 4: r = ModifyParameter(w, kOpMinus); break;
    case 5: r = ModifyParameter(w, kOpPlus); break;
    case 6:
        ModifyParameter(w, kOpEnter);
        if (w->supervisor.overlayFlags & kOverlayFilter) ui.screenNum = Screen::FilterTable;
        else if (!(w->amp.fwUpdateFlags & kUiUpdateArmed)) ui.screenNum = Screen::Menu;
        break;
    default: break;
    }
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
    put(w, slot, 790 - getStringSpace(w, slot, s), y, s, r, g, b);
}

void menuRow(Works* w, int entry, int y, bool current)
{
    const MenuParEntry& e = menuPar[entry];
    char buf[64], value[80];
    std::snprintf(buf, sizeof buf, "%d -", e.id);
    int slot = current ? 7 : 1;
    uint8_t r = current ? 255 : 250, g = current ? 255 : 150, b = current ? 255 : 0;
    put(w, slot, 20, y, buf, r, g, b);
    put(w, slot, 70, y, e.group, r, g, b);
    put(w, slot, 350, y, e.item[0].label, r, g, b);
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
    int x = 790 - ws - wm - wp;
    put(w, 7, x, y, pre, 250, 150, 0);
    put(w, 7, x + wp, y, mid, 250, 250, 250);
    put(w, 7, x + wp + wm, y, suf, 250, 150, 0);
}

}  // namespace

void DrawMenu(Works* w)
{
    FbRecord* fb = w->display.fb;
    if (!fb) return;
    for (int y = 285; y <= 364; ++y) {
        bool selRow = y > 310 && y < 340;
        uint8_t v = selRow ? 80 : 40;
        DrawHorizontalLine(1, y, 800, v, v, v, fb, 0);
    }
    int count = w->ui.menuCount > 0 && w->ui.menuCount <= kMenuEntries ? w->ui.menuCount.load() : kMenuEntries;
    int sel = std::clamp<int>(w->ui.menuSel, 0, count - 1);
    int prev = sel == 0 ? count - 1 : sel - 1;
    int next = sel == count - 1 ? 0 : sel + 1;
    menuRow(w, prev, 305, false);
    menuRow(w, sel, 335, true);
    menuRow(w, next, 360, false);

    if (!(w->ui.uiMsgFlags & kMsgUpdate)) return;
    char buf[96];
    auto& ui = w->ui;
    if ((w->amp.fwUpdateFlags & kRemoteServiceArmed) || ui.uiUpdateState == 1) {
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
