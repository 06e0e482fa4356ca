// The key decoder (DecodeTasto) and the screen machine of the main, tuner, manual-tuning,
// save-tune and status screens; the view backgrounds. Runs on the front-panel thread
// (SetWorkImg also on the supervisor thread, under the frame lock).
#include "ui/FrontPanel.h"

#include "amp/AmpControl.h"
#include "amp/CmdQueue.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/Setup.h"
#include "core/Threads.h"
#include "core/Works.h"
#include "display/Fb.h"
#include "display/Png.h"
#include "tables/AtuFiles.h"
#include "tables/Banks.h"
#include "tables/TextLines.h"
#include "platform/Paths.h"
#include "platform/Platform.h"
#include "radio/Serial.h"
#include "radio/ParamRecord.h"
#include "tuner/AutoAntenna.h"
#include "tuner/AutoTune.h"
#include "tuner/TuneMem.h"
#include "tuner/TuneWord.h"
#include "tuner/TunerControl.h"
#include "ui/GPIO.h"
#include "ui/Menu.h"
#include "ui/TableEdit.h"

#include <vector>

namespace {

// Turns one front-panel key code into an action that depends on the screen shown. DecodeTasto
// drops the key during power-off or when it woke the screen saver, passes menu and table screens
// to their own handlers, and gives the rest to key1 to key6, which switch on the screen read at
// entry. The handlers change shared state in Works, queue amplifier commands and move between
// screens through go. The status and bank pages set their overlay bit and background before the
// screen number, and EscFromStatus later undoes the status overlay. A non-zero result goes back to
// the caller as a request for a repeat.
bool busy(Works* w) { return (w->amp.statusB & 7) != 0 || (w->amp.statusD & 8) != 0; }
bool debugOn(Works* w) { return w->core.EnableDebug != 0; }
bool tunerEnabled(Works* w) { return (w->tuner.AutoTuneMode & 1) != 0; }
// Bit 0x80 has the opposite sense to the field's name: when set, the unit has no tuner. It is the
// bit that the menu row "ATU Installed" flips.
bool noTuner(Works* w) { return (w->tuner.TUNEenabled & 0x80) != 0; }
// Narrower than busy: bit 0 of statusB alone, without bits 1 and 2 or statusD bit 3.
bool transmitting(Works* w) { return (w->amp.statusB & 1) != 0; }

// One atomic read-modify-write, so message bits set or cleared elsewhere at the same moment are
// not lost.
void setMsg(Works* w, uint32_t bits) { w->ui.uiMsgFlags.fetch_or(bits); }
void clearMsg(Works* w, uint32_t bits) { w->ui.uiMsgFlags.fetch_and(~bits); }

void go(Works* w, Screen s) { w->ui.screenNum = s; }

// The selected bank, bounded (a stale or bad value never indexes a file past the banks).
int bank(Works* w)
{
    // Both values are read once, so the number tested is the number returned. A bank limit outside
    // 1..20 counts as 20; with MAXbank 5 a selected bank of 7 gives bank 0.
    int b = w->tables.NumBanco, max = w->tables.MAXbank;
    if (max < 1 || max > 20) max = 20;
    return (b >= 0 && b < max) ? b : 0;
}

int antenna(Works* w)
{
    int a = w->amp.selAntenna;
    return (a >= 0 && a < kAntennas) ? a : 0;
}

// Steps the attenuator through 0..3, then state 4, which stands for amplifier bypass, then back to
// 0. While transmitting the bypass step is left out: from state 3 the key gives 4 when idle but 0
// when keyed.
void attenuatorKey(Works* w)
{
    auto& a = w->amp;
    if (transmitting(w) && a.ampBypass == 1) {
        // The bypassed amplifier cannot change its attenuator while keyed: refuse whole.
        AddErrore(w, ErrorCode::CmdNotAvailable);
        return;
    }
    int st = a.attState + 1;
    if (transmitting(w)) {
        if (st > 3) st = 0;
    } else if (st > 4) {
        st = 0;
    }
    // The state is recorded for 4 too, but SetAttenuator below gets 0..3 only, since 4 is a bypass
    // request and no attenuation step.
    SetAttenuatorState(w, static_cast<uint8_t>(st));
    if (st <= 3) {
        SetAttenuator(w, static_cast<uint8_t>(st));
        // Coming from bypass, the new attenuation is set before the command to leave bypass is
        // queued.
        if (a.ampBypass == 1) {
            errOut("------------- 2 SET AB0!!\n");
            IncPNTIn_CMDLinear(AmpCmd::LeaveBypass, w);
        }
    } else if (a.ampBypass == 0) {
        IncPNTIn_CMDLinear(AmpCmd::EnterBypass, w);
    }
    // Reached on each accepted press, so the bank remembers the new state; the refused press above
    // returned without saving.
    SaveToBank(w, bank(w), antenna(w));
}

void antennaKey(Works* w)
{
    // Debug mode lifts the lock, so there the antenna can change even when the amplifier is busy.
    if (busy(w) && !debugOn(w)) {
        setMsg(w, kMsgLocked);
        return;
    }
    int a = antenna(w) + 1;
    if (a > 2) a = 0;
    SelectAntenna(w, a);
    // Saved under the new antenna a, not under the one that was active when the key was pressed.
    SaveToBank(w, bank(w), a);
    // The next supervisor cycle re-applies the band row, recalling this antenna's tune.
    ReapplyBandRow(w);
}

bool temperatureAlarm(Works* w)
{
    return ExistError(w, ErrorCode::BoardTempAlarm) || ExistError(w, ErrorCode::HeatsinkTempAlarm);
}

void machineReset(Works* w)
{
    errOut("-------------RESET MACCHINA \n");
    // Protection stays on while the amplifier is hot.
    if (!temperatureAlarm(w)) IncPNTIn_CMDLinear(AmpCmd::ProtectionOff, w);
    // Queued whether or not the amplifier is hot; the temperature check above holds back
    // ProtectionOff alone.
    IncPNTIn_CMDLinear(AmpCmd::ClearProtections, w);
    // In work mode 0 no frequency command is queued.
    if (w->radio.ModeWorkIdx != 0) IncPNTIn_CMDLinear(AmpCmd::SetFrequency, w);
    for (AmpCmd c : {AmpCmd::Thresholds, AmpCmd::LeaveBypass, AmpCmd::SelectInput, AmpCmd::SelectAntenna,
                     AmpCmd::Attenuator})
        IncPNTIn_CMDLinear(c, w);
}

// The requests are the data link's request bits, served (and cleared) after each of
// its messages; the input reply confirms the antenna change (decoder).
void transmitTest(Works* w)
{
    // Key labels count from 0, so key[5] belongs to key 6, the key that calls this. Its text names
    // what the next press does.
    KeyLabel& k6 = w->ui.Novamenu[static_cast<int>(Screen::ManualTune)].key[5];
    if (w->radio.txKeyFlags & kTxkTransmit) {
        // The second argument holds the bits to drop, the third those to raise. Stopping also
        // drops both antenna bits, so no confirmation stays pending from this test.
        ChangeTxKeyFlags(w, kTxkTransmit | kTxkAntennaAsked | kTxkAntennaConfirmed, kTxkRequest);
        k6.line1.set("StartTX");
    } else {
        if (w->amp.statusA & 1) {
            // Asked before the input command is queued, so that its reply confirms it.
            ChangeTxKeyFlags(w, 0, kTxkAntennaAsked);
            SelectInput(w, 0);
        }
        ChangeTxKeyFlags(w, 0, kTxkRequest | kTxkTransmit);
        k6.line1.set("StopTX");
    }
}

// Stores the current tune in the chosen bank's file. The file is built from a private
// copy of that table; the live table changes only when the chosen bank is the active one.
void saveTune(Works* w)
{
    // Decoded mode 3 is the tuner bypass, which has no L and C worth storing, so the save is
    // refused with a message.
    if (DecodeModoFromTuneval(w->tuner.tuneVal) == 3) {
        setMsg(w, kMsgBypassNotSaved);
        go(w, Screen::Tuner);
        return;
    }
    int max = w->tables.MAXbank;
    if (max < 2 || max > 20) max = 20;
    int b = w->ui.saveTuneBank, a = w->ui.saveTuneAnt;
    if (b < 0 || b >= max || a < 0 || a >= kAntennas) {
        logError("save tune: bank %d antenna %d out of range, nothing saved", b, a + 1);
        go(w, Screen::Tuner);
        return;
    }
    // One copy of the word, so mode, L and C below come from the same tune even if tuneVal changes
    // meanwhile.
    uint32_t word = w->tuner.tuneVal;
    TuneMemEntry e{};
    e.valid = 1;
    e.mode = static_cast<uint8_t>(DecodeModoFromTuneval(word));
    e.L = static_cast<uint16_t>(DecodeInduttanzaFromTuneval(word));
    e.C = static_cast<uint16_t>(DecodeCapacitaFromTuneval(word));
    int32_t first = 0;
    // idx is the position in the tune memory table; first is fetched for the log line only. A
    // frequency without an index ends the save before any file is touched.
    int idx = AtuIdxSearch(w->radio.freqHz, nullptr, nullptr, &first, nullptr);
    if (idx < 0 || idx >= kTuneMemEntries) {
        logError("save tune: frequency %d Hz has no tune index, nothing saved", w->radio.freqHz.load());
        go(w, Screen::Tuner);
        return;
    }
    std::string path = AtuTableFile(b, a);
    std::string text;
    std::vector<TuneMemEntry> table(kTuneMemEntries);
    tables::readWholeFile(w->platform->paths->map(path), text);
    int refused = ParseTabAtu(text, table.data());
    // Refused lines are reported but do not stop the save.
    if (refused > 0) logError("%s: %d lines refused", path.c_str(), refused);
    table[idx] = e;
    errOut("--------------> Save Tune To File idx %d (idx:%d)\n", idx, first);
    // The whole table is written back, not just the changed entry, which is why the file had to be
    // read first.
    StoreSetFile(w, path, FormatTabAtu(table.data()));
    if (b == bank(w)) {
        // The lock covers just the change to the live table; the file work is already done, so
        // other users of the table do not wait for it.
        MutexLock g(w->tuner.tuneMemLock);
        SaveTuneValsuTabRam(w, e, idx, a);
    }
    go(w, Screen::Tuner);
}

// The status page shows what the transceiver reports, so in work mode 1 entering it
// starts a data link that is not running: switched off, or its thread ended because
// the port was missing at start-up (a transceiver switched on after the amplifier).
// Modes 0 and 2 have no data link: nothing is started there.
void startDataLink(Works* w)
{
    // linksStarted still 0 means the start-up has not started its links yet, and this page must
    // not get ahead of it.
    if (w->radio.ModeWorkIdx != 1 || w->ui.linksStarted.load() == 0) return;
    // A running link is left alone; one that saw its flag drop is waited for first.
    RunThread(w, ThreadId::DataLink, "status page: starting the data link");
}

void statusPage(Works* w)
{
    startDataLink(w);
    // This bit is what EscFromStatus looks for when the page is left.
    w->supervisor.overlayFlags = static_cast<uint8_t>(w->supervisor.overlayFlags | kOverlayStatus);
    LoadBackground(w, "status");
    go(w, Screen::StatusPage);
    // In debug mode keys 3, 4 and 5 get labels for what key3, key4 and key5 do on this page:
    // SaveToBankDebug with 4, 3 and 0.
    if (debugOn(w)) {
        ScreenButtons& r = w->ui.Novamenu[static_cast<int>(Screen::StatusPage)];
        r.key[2].line1.set("SET stBy");
        r.key[3].line1.set("SET 5att");
        r.key[4].line1.set("SET 0att");
    }
}

void nextView(Works* w)
{
    auto& s = w->supervisor;
    int v = s.ViewType + 1;
    // Views run 1..5. View 5 goes to 6 and so back to 1, and a bad stored value such as -3 also
    // restarts at 1.
    if (v > 5 || v < 1) v = 1;
    s.ViewType = v;
    // Drops every overlay at once, so the new view starts with its plain background.
    s.overlayFlags = 0;
    w->ui.meterHold = 0;
    // SetWorkImg can also change dataLinkOn in the settings, and does so before writeSetup is
    // called.
    SetWorkImg(w);
    writeSetup(w);
    logInfo("type to %d\n", v);
}

// Key 2 comes here with fine 1, key 3 with fine 0. GoTune cancels a tune that is already running,
// so the same key starts and stops a search.
void searchKey(Works* w, int fine)
{
    if (fine)
        errOut("xxxxx FINE AUTO TUNE_ByPass %x\n", w->tuner.atuBypass.load());
    else
        errOut("xxxxx COMPLETE AUTO TUNE_ByPass %x\n", w->tuner.atuBypass.load());
    if (w->tuner.atuBypass) {
        setMsg(w, kMsgBypassActive);
        return;
    }
    clearMsg(w, kMsgBypassNotSaved);
    // Must come before GoTune, which takes no such argument and starts the search at once.
    SetTuneFine(w, static_cast<uint8_t>(fine));
    GoTune(w);
}

void tunerBypassKey(Works* w)
{
    if (!tunerEnabled(w)) {
        setMsg(w, kMsgTuneOff);
        return;
    }
    SetTuneFine(w, 0);
    clearMsg(w, kMsgBypassNotSaved);
    errOut("xxxxx TUNE_ByPass %x\n", w->tuner.atuBypass.load());
    ToggleTunerBypass(w);
    // Saved after the toggle, for the active bank and antenna.
    SaveToBank(w, bank(w), antenna(w));
}

// Key 6 of the main and tuner screens resets errors exactly when its label says RESET.
bool resetKey(Works* w)
{
    // False tells the caller that the press is still free for the key's normal job; true means it
    // was used up by the reset.
    if (VerifyError(w) != 1) return false;
    GPIO_Errori(w);
    SetTuneFine(w, 0);
    return true;
}

int key1(Works* w, Screen s, bool isLong)
{
    switch (s) {
    case Screen::Main:
        // If the status overlay is still set, the press is spent on closing it and does nothing
        // else. The other main-screen keys do the same, except on long presses of keys 2 and 6.
        if (EscFromStatus(w)) break;
        if (!isLong) {
            if (busy(w)) {
                setMsg(w, kMsgLocked);
            } else {
                errOut("BANCO %x\n", w->amp.statusB.load());
                ChangeBanco(w);
                clearMsg(w, kMsgLocked);
            }
        } else {
            w->supervisor.overlayFlags = static_cast<uint8_t>(w->supervisor.overlayFlags | kOverlayBank);
            LoadBackground(w, "statusB");
            GetLblInterface(w->radio.ModeWorkIdx, w->ui.Novamenu[static_cast<int>(Screen::BankTable)].key[1].line2);
            go(w, Screen::BankTable);
        }
        break;
    case Screen::Tuner:
        SetTuneFine(w, 0);
        clearMsg(w, kMsgBypassNotSaved | kMsgLocked | kMsgTuneOff | kMsgBypassActive);
        // While a tune is running the screen stays; the messages and the fine flag are cleared all
        // the same.
        if (w->tuner.tuneState == 0) go(w, Screen::Main);
        break;
    case Screen::ManualTune:
        if (!isLong) {
            // Leaving for the save screen ends a running transmit test: the transmit bit is
            // dropped and the request raised.
            ChangeTxKeyFlags(w, kTxkTransmit, kTxkRequest);
            // The save screen opens on the active bank and antenna; keys 2 and 3 then move the
            // choice without changing the active ones.
            w->ui.saveTuneBank = bank(w);
            w->ui.saveTuneAnt = antenna(w);
            go(w, Screen::SaveTune);
        } else {
            ManualTuneMode(w, w->tuner.tuneState != 0, true);
        }
        break;
    case Screen::SaveTune: go(w, Screen::Main); break;
    case Screen::StatusPage:
        if (isLong) {
            // From here on DecodeTasto ignores further keys, because it returns at once when
            // powerOffState is not 0.
            w->ui.powerOffState = 1;
        } else {
            EscFromStatus(w);
            go(w, Screen::Main);
        }
        break;
    default: break;
    }
    return 0;
}

int key2(Works* w, Screen s, int longFlags)
{
    switch (s) {
    case Screen::Main:
        if (longFlags == 0 && !EscFromStatus(w)) attenuatorKey(w);
        break;
    case Screen::Tuner: searchKey(w, 1); break;
    case Screen::ManualTune:
        ManualTuneLDown(w, true);
        // Cleared here because DecodeTasto skips its own clearing when the result is non-zero.
        clearMsg(w, kMsgSecondFunction);
        // Bit 1 stands for key 2. A short press has longFlags 0 and returns 0, so a repeat is
        // asked for only once this key's long press is delivered. Keys 3 to 5 do the same with
        // 0x04, 0x08 and 0x10.
        return longFlags & 0x02;
    case Screen::SaveTune: {
        int b = w->ui.saveTuneBank + 1, max = w->tables.MAXbank;
        // With MAXbank 5 the choice goes from bank 4 back to 0.
        w->ui.saveTuneBank = (b >= max || b < 0) ? 0 : b;
        break;
    }
    default: break;
    }
    return 0;
}

int key3(Works* w, Screen s, int longFlags)
{
    switch (s) {
    case Screen::Main:
        if (!EscFromStatus(w)) antennaKey(w);
        break;
    case Screen::Tuner: searchKey(w, 0); break;
    case Screen::ManualTune:
        ManualTuneLUp(w, true);
        clearMsg(w, kMsgSecondFunction);
        return longFlags & 0x04;
    case Screen::SaveTune: {
        int a = w->ui.saveTuneAnt + 1;
        w->ui.saveTuneAnt = (a > 2 || a < 0) ? 0 : a;
        break;
    }
    case Screen::StatusPage:
        if (debugOn(w)) SaveToBankDebug(w, bank(w), 4);
        break;
    default: break;
    }
    return 0;
}

int key4(Works* w, Screen s, int longFlags)
{
    switch (s) {
    case Screen::Main:
        if (!EscFromStatus(w)) go(w, Screen::Tuner);
        break;
    case Screen::Tuner: tunerBypassKey(w); break;
    case Screen::ManualTune:
        ManualTuneCDown(w, true);
        clearMsg(w, kMsgSecondFunction);
        return longFlags & 0x08;
    case Screen::StatusPage:
        if (debugOn(w)) SaveToBankDebug(w, bank(w), 3);
        break;
    default: break;
    }
    return 0;
}

int key5(Works* w, Screen s, int longFlags)
{
    switch (s) {
    case Screen::Main:
        if (!EscFromStatus(w)) go(w, Screen::Menu);
        break;
    case Screen::ManualTune:
        ManualTuneCUp(w, true);
        clearMsg(w, kMsgSecondFunction);
        return longFlags & 0x10;
    case Screen::StatusPage:
        if (debugOn(w)) SaveToBankDebug(w, bank(w), 0);
        break;
    default: break;
    }
    return 0;
}

int key6(Works* w, Screen s, bool isLong)
{
    switch (s) {
    case Screen::Main:
        // A long press opens the status page even with errors pending; a short one resets them
        // first and changes the view only when there is nothing to reset.
        if (isLong)
            statusPage(w);
        else if (!resetKey(w))
            nextView(w);
        break;
    case Screen::Tuner:
        // On this screen the reset comes before the long-press test, so with errors pending a long
        // press resets them and does not run machineReset.
        if (resetKey(w)) break;
        SetTuneFine(w, 0);
        clearMsg(w, kMsgBypassNotSaved);
        if (isLong) {
            machineReset(w);
        } else if (!tunerEnabled(w)) {
            setMsg(w, kMsgTuneOff);
        } else if (w->ui.manualArmed == 1) {
            w->ui.manualArmed = 0;
        } else {
            w->ui.manualArmed = 1;
            // The tune word is requested before the manual screen opens, whose keys step L and C.
            IncPNTIn_CMDLinear(AmpCmd::ReadTuneWord, w);
            go(w, Screen::ManualTune);
            ImpostaLblManuale(w);
        }
        break;
    case Screen::ManualTune: transmitTest(w); break;
    case Screen::SaveTune: saveTune(w); break;
    default: break;
    }
    return 0;
}

}  // namespace

void LoadBackground(Works* w, const char* name)
{
    FbRecord* fb = w->display.fb;
    if (!fb) return;
    // Held over both calls, so no other holder of the frame lock gets in between loading the image
    // and making it the background.
    RecursiveLock g(fb->frameLock);
    loadPng(w, name, 1);
    fbSetBack(fb);
}

// Returns 1 when the status overlay was open and has now been closed, which the callers take as
// "key used up". The other overlay bits are kept.
int EscFromStatus(Works* w)
{
    uint8_t o = w->supervisor.overlayFlags;
    if (!(o & kOverlayStatus)) return 0;
    w->supervisor.overlayFlags = static_cast<uint8_t>(o & ~kOverlayStatus);
    SetWorkImg(w);
    return 1;
}

void SetWorkImg(Works* w)
{
    auto& s = w->supervisor;
    bool big = w->amp.powerClass == '1';
    const char* name = nullptr;
    switch (s.ViewType.load()) {
    case 1:
    case 3: name = big ? "img1b" : "img1"; break;
    case 2: name = big ? "img3b" : "img3"; break;
    // Views 4 and 5 share an image and differ in scale. View 5 halves divX, span and range end, so
    // span over divX stays the same: 160000 / 16 = 80000 / 8 = 10000.
    case 4:
        name = "m5a";
        s.divX = 16;
        s.spectrumSpan = 160000;
        s.xRangeEnd = 854;
        break;
    case 5:
        name = "m5a";
        s.divX = 8;
        s.spectrumSpan = 80000;
        s.xRangeEnd = 427;
        break;
    default: break;
    }
    FbRecord* fb = w->display.fb;
    if (fb) {
        RecursiveLock g(fb->frameLock);
        // A view outside 1..5 has no name and falls back to getPng.
        if (name)
            loadPng(w, name, 1);
        else
            getPng(w, 1);
        fbSetBack(fb);
    }
    // Work modes other than 1 have no data link, so each background change also forces the setting
    // to '0'; chooseRemote in the menu reads it.
    if (w->radio.ModeWorkIdx != 1) w->core.setup.dataLinkOn = '0';
}

void GoTune(Works* w)
{
    if (noTuner(w)) return;
    // Tested before the enable check, so a running tune can be cancelled even if tuning has been
    // switched off since it started.
    if (w->tuner.tuneState != 0) {
        errOut("esc tune TUNEMENU\n");
        EscAutoTune(w, 0);
        return;
    }
    errOut("c-START TUNE (%x)!!\n", w->tuner.autoTuneFlags.load());
    if (!tunerEnabled(w) || (w->tuner.autoTuneFlags & 0x08)) {
        errOut("NO TUNE!!\n");
        setMsg(w, kMsgTuneOff);
        return;
    }
    StartAutotune(w);
    errOut("b-START TUNE %i!!\n", w->tuner.tuneStep.load() == 200 ? 200 : 400);
    if (w->radio.ModeWorkIdx == 1) {
        // In work mode 1 the flags are changed after StartAutotune: bit 0x40 is dropped and 0x10
        // raised, the rest kept. For example 0x41 becomes 0x11.
        w->tuner.autoTuneFlags = static_cast<uint8_t>((w->tuner.autoTuneFlags & ~0x40) | 0x10);
        errOut("a-START TUNE!!\n");
    }
}

int DecodeTasto(Works* w, int key, int longFlags)
{
    if (w->ui.powerOffState != 0) return 0;
    // Comes before the range check, so even a bad key code wakes the screen.
    if (DisattivoScreenSave(w) == 1) return 0;
    if (key < 1 || key > 6) {
        logError("key code %d is not 1..6, ignored", key);
        return 0;
    }
    // Removes the lock message of an earlier key first; the handler below may set it again for
    // this one.
    clearMsg(w, kMsgLocked);
    // Read once: a handler that moves to another screen does not make the same press act there
    // too.
    Screen s = w->ui.screenNum;
    bool isLong = longFlags != 0;
    int r = 0;
    // The parameter menu and the table screens have their own handlers.
    if (s == Screen::Menu || s == Screen::MenuValue || s == Screen::RemotePage) {
        r = MenuKey(w, key, longFlags);
        // A repeat leaves the second-function message alone; the handlers that ask for one clear
        // it themselves.
        if (r) return r;
        clearMsg(w, kMsgSecondFunction);
        return 0;
    }
    if (s == Screen::BankTable || s == Screen::BankEdit || s == Screen::BankUtilities || s == Screen::BankCopy ||
        s == Screen::BankReset || s == Screen::FilterTable) {
        TableKey(w, key, longFlags);
        clearMsg(w, kMsgSecondFunction);
        return 0;
    }
    switch (key) {
    case 1: r = key1(w, s, isLong); break;
    case 2: r = key2(w, s, longFlags); break;
    case 3: r = key3(w, s, longFlags); break;
    case 4: r = key4(w, s, longFlags); break;
    case 5: r = key5(w, s, longFlags); break;
    case 6: r = key6(w, s, isLong); break;
    }
    if (r) return r;
    clearMsg(w, kMsgSecondFunction);
    return 0;
}
