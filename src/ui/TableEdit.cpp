// Bank and interface handling of the key thread, the band-table editor, bank copy and
// reset, the filter table keys and the painters of both tables.
#include "ui/TableEdit.h"

#include "amp/CmdQueue.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/Setup.h"
#include "core/Threads.h"
#include "core/Works.h"
#include "display/TTF.h"
#include "platform/Paths.h"
#include "platform/Platform.h"
#include "radio/CATserial.h"
#include "radio/Serial.h"
#include "tables/AtuFiles.h"
#include "tables/Banks.h"
#include "tables/Filters.h"
#include "tuner/TunerControl.h"
#include "ui/FrontPanel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// A link whose run flag goes to '0' ends by itself; error 8 belongs to the data link.
void stopDataLink(Works* w)
{
    Setup& s = w->core.setup;
    // The test makes a repeated call harmless: with the link already off, neither the thread nor
    // error 8 is touched.
    if (s.dataLinkOn.load() == '1') {
        StopThread(w, ThreadId::DataLink);
        DeleteErrore(w, ErrorCode::OxaExtio);
    }
}

void stopFt817Link(Works* w)
{
    Setup& s = w->core.setup;
    if (s.ft817LinkOn.load() == '1') StopThread(w, ThreadId::Ft817Link);
}

// TableKey dispatches on screenNum, so the next key press already goes to the new screen's
// handler.
void go(Works* w, Screen s) { w->ui.screenNum = s; }

// Number of banks in use, always 1 to 20: a setting of 12 is taken as it is, while 0 or 25 counts
// as 20.
int maxBank(Works* w)
{
    int m = w->tables.MAXbank;
    return (m >= 1 && m <= 20) ? m : 20;
}

// NumBanco checked against maxBank: with 12 banks, 11 is kept, while 12 or a negative number falls
// back to bank 0. Callers can therefore use the result as a bank number without testing it.
int currentBank(Works* w)
{
    int b = w->tables.NumBanco;
    return (b >= 0 && b < maxBank(w)) ? b : 0;
}

// Row count limited to the table's size, and 0 for a negative count, so loops and row checks stay
// inside bandTable.
int bandRows(Works* w) { return std::clamp<int>(w->tables.bandCount, 0, kBandRows); }

// Every way back to the bank table goes through here, so the interface label on its key is
// rewritten from ModeWorkIdx before the screen is shown.
void toBankTable(Works* w)
{
    GetLblInterface(w->radio.ModeWorkIdx, w->ui.Novamenu[static_cast<int>(Screen::BankTable)].key[1].line2);
    go(w, Screen::BankTable);
}

// Reads the whole file as bytes. False means it could not be opened, and out is then unchanged; an
// empty file is a success with empty text, so copyFile does not take it for a missing one.
bool readDeviceFile(Works* w, const std::string& devicePath, std::string& out)
{
    std::ifstream in(w->platform->paths->map(devicePath), std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// One bank file onto another: the content as it is, or the destination removed when
// the origin has none (the destination then loads as the origin does).
int copyFile(Works* w, const std::string& from, const std::string& to, int toBank, int kind)
{
    std::string text;
    if (!readDeviceFile(w, from, text)) return DeleteFileConf(w, toBank, kind) == 0 ? 0 : 0;
    if (StoreSetFile(w, to, text) != 0) {
        logError("bank copy: %s not written", to.c_str());
        return -1;
    }
    return 0;
}

// Screen 6: the bank table.
void bankTableKey(Works* w, int key, bool isLong)
{
    // A long press on key 1 only starts the power-off sequence and leaves the screen as it is; the
    // short press goes back to the main screen.
    auto& ui = w->ui;
    switch (key) {
    case 1:
        if (isLong) {
            ui.powerOffState = 1;
            break;
        }
        // Only the bank bit is cleared. DrawParameters paints the main area again once no overlay
        // bit is left.
        w->supervisor.overlayFlags = static_cast<uint8_t>(w->supervisor.overlayFlags & ~kOverlayBank);
        SetWorkImg(w);
        go(w, Screen::Main);
        break;
    case 2: ChangeInterfaceBanco(w); break;
    // Wraps from the first row to the last: with 11 rows, 0 goes to 10. For an empty table
    // bandRows - 1 is -1, and std::max holds the selection at 0.
    case 3: ui.bandRowSel = ui.bandRowSel - 1 < 0 ? std::max(bandRows(w) - 1, 0) : ui.bandRowSel - 1; break;
    case 4: ui.bandRowSel = ui.bandRowSel + 1 >= bandRows(w) ? 0 : ui.bandRowSel + 1; break;
    case 5: go(w, Screen::BankUtilities); break;
    case 6:
        // Editing starts in the first of the five columns; bandColSel is -1 after leaving through
        // key 1.
        ui.bandColSel = 0;
        go(w, Screen::BankEdit);
        break;
    default: break;
    }
}

// Screen 7: editing the band table in memory; only key 6 writes the file.
void bankEditKey(Works* w, int key)
{
    auto& ui = w->ui;
    switch (key) {
    case 1:
        // Reloading the bank's file drops the changes not saved with key 6.
        LoadTabConfig(w, currentBank(w));
        ui.bandColSel = -1;
        toBankTable(w);
        break;
    // The columns run 0 to 4 (power, attenuator, amplifier, antenna, tuner) and wrap both ways: 0
    // goes to 4 here, 4 to 0 on the next key.
    case 2: ui.bandColSel = ui.bandColSel - 1 < 0 ? 4 : ui.bandColSel - 1; break;
    case 3: ui.bandColSel = ui.bandColSel + 1 > 4 ? 0 : ui.bandColSel + 1; break;
    case 4: ModifytabAntenna(w, 1); break;
    case 5: ModifytabAntenna(w, 0); break;
    case 6: SaveTabConfig(w, currentBank(w)); break;
    default: break;
    }
}

void utilitiesKey(Works* w, int key)
{
    switch (key) {
    case 1: toBankTable(w); break;
    case 2:
        // The origin starts at the current bank each time; copyDest is not set here and keeps its
        // last value.
        w->ui.copyOrigin = currentBank(w);
        go(w, Screen::BankCopy);
        break;
    case 3:
        w->ui.resetTarget = currentBank(w);
        go(w, Screen::BankReset);
        break;
    default: break;
    }
}

void copyKey(Works* w, int key)
{
    auto& ui = w->ui;
    switch (key) {
    case 1: toBankTable(w); break;
    case 2: ui.copyOrigin = ui.copyOrigin + 1 >= maxBank(w) ? 0 : ui.copyOrigin + 1; break;
    case 3: ui.copyDest = ui.copyDest + 1 >= maxBank(w) ? 0 : ui.copyDest + 1; break;
    case 6:
        // The copy runs before the screen changes and its result is not shown; failures go to the
        // log.
        CopyBank(w);
        toBankTable(w);
        break;
    default: break;
    }
}

void resetKey(Works* w, int key)
{
    auto& ui = w->ui;
    switch (key) {
    case 1: toBankTable(w); break;
    // Unlike the copy keys, this one also stops at maxBank itself, the value ResetBank reads as
    // every bank. With 12 banks the sequence is 10, 11, 12 (all), 0.
    case 2: ui.resetTarget = ui.resetTarget + 1 > maxBank(w) ? 0 : ui.resetTarget + 1; break;
    case 6:
        ResetBank(w);
        toBankTable(w);
        break;
    default: break;
    }
}

void filterKey(Works* w, int key)
{
    auto& ui = w->ui;
    switch (key) {
    case 1:
        // Key 1 leaves the screen only while the filter overlay is on; otherwise the key does
        // nothing.
        if (w->supervisor.overlayFlags & kOverlayFilter) {
            w->supervisor.overlayFlags = static_cast<uint8_t>(w->supervisor.overlayFlags & ~kOverlayFilter);
            SetWorkImg(w);
            go(w, Screen::Menu);
        }
        break;
    case 2: ui.filterRowSel = ui.filterRowSel - 1 < 0 ? kFilters - 1 : ui.filterRowSel - 1; break;
    case 3: ui.filterRowSel = ui.filterRowSel + 1 > kFilters - 1 ? 0 : ui.filterRowSel + 1; break;
    case 5: EnDisFilter(w, 1); break;
    case 6: EnDisFilter(w, 0); break;
    default: break;
    }
}

}  // namespace

void SetModeWorkIDX(Works* w)
{
    // Both link flags are tested before anything is started or stopped, so applying the same
    // interface twice does not start a second thread. Cases 1 and 2 each switch the other link
    // off, which leaves at most one of the two wanted.
    Setup& s = w->core.setup;
    int mode = w->radio.ModeWorkIdx;
    bool startThreads = w->ui.linksStarted.load() != 0;
    switch (mode) {
    case 1:
        if (s.dataLinkOn.load() == '0') {
            // A previous data-link thread saw its flag drop: app waits for it before the
            // new one starts.
            if (startThreads)
                RunThread(w, ThreadId::DataLink);
            else
                s.dataLinkOn = '1';
        }
        stopFt817Link(w);
        break;
    case 2:
        if (s.ft817LinkOn.load() == '0') {
            if (startThreads)
                RunThread(w, ThreadId::Ft817Link);
            else
                s.ft817LinkOn = '1';
        }
        stopDataLink(w);
        break;
    default:
        // An unknown index is logged and handled as 0, with both links off.
        if (mode != 0) logError("SetModeWorkIDX: interface %d unknown, taken as generic", mode);
        stopDataLink(w);
        stopFt817Link(w);
        break;
    }
    // Queued on every call, even when no link changed.
    IncPNTIn_CMDLinear(AmpCmd::WriteGeneralSettings, w);
}

void ChangeBanco(Works* w)
{
    // With 12 banks, bank 11 gives 12, which wraps to 0. A damaged NumBanco counts as 0, so the
    // next bank is then 1.
    int next = currentBank(w) + 1;
    if (next >= maxBank(w)) next = 0;
    // Set before the calls below, so that the settings are saved and the tables loaded with the
    // new bank already current.
    w->tables.NumBanco = next;
    writeSetup(w);
    LoadAllBankTable(w, next);
    ReapplyBandRow(w);
    logInfo("bank %d selected", next);
}

void ChangeInterfaceBanco(Works* w)
{
    int m = w->radio.ModeWorkIdx + 1;
    // 2 becomes 3 and wraps to 0; a negative index ends at 0 as well.
    if (m > 2 || m < 0) m = 0;
    w->radio.ModeWorkIdx = m;
    // The links follow the new interface first, then the bank is saved. The antenna number is
    // clamped because it goes on as an index.
    SetModeWorkIDX(w);
    SaveToBank(w, currentBank(w), std::clamp<int>(w->amp.selAntenna, 0, kAntennas - 1));
}

void ModifytabAntenna(Works* w, int down)
{
    int row = w->ui.bandRowSel;
    // Needed even though the keys wrap the selection: in an empty table bandRowSel is 0 and no row
    // exists.
    if (row < 0 || row >= bandRows(w)) return;
    StepBandRowCell(w, row, w->ui.bandColSel.load(), down != 0);
}

int CopyBank(Works* w)
{
    int from = w->ui.copyOrigin, to = w->ui.copyDest;
    // Checked against the fixed limit of 20, not MAXbank, before any file name is built.
    if (from < 0 || from >= 20 || to < 0 || to >= 20) {
        logError("bank copy %d -> %d: bank out of range, nothing copied", from, to);
        return -1;
    }
    if (from == to) return 0;
    // A failed file sets -1 but does not stop the loop, so the remaining files are still copied.
    int rc = 0;
    for (int ant = 0; ant < kAntennas; ++ant)
        if (copyFile(w, AtuTableFile(from, ant), AtuTableFile(to, ant), to, ant) != 0) rc = -1;
    // Kind 3 is the band table; the lower kinds are the ATU tables, one per antenna.
    if (copyFile(w, BankTableFile(from), BankTableFile(to), to, 3) != 0) rc = -1;
    logInfo("bank %d copied to bank %d", from, to);
    // The current bank's tables are reloaded when the copy wrote onto it.
    if (to == currentBank(w)) {
        LoadAllBankTable(w, to);
        ReapplyBandRow(w);
    }
    return rc;
}

void ResetBank(Works* w)
{
    // A target equal to the bank count means all banks. With 12 banks, 3 deletes the files of bank
    // 3, 12 those of banks 0 to 11, and -1 or 13 deletes nothing.
    int target = w->ui.resetTarget, max = maxBank(w);
    if (target != max) {
        if (target >= 0 && target < max)
            for (int kind = 0; kind < 4; ++kind) DeleteFileConf(w, target, kind);
    } else {
        for (int b = 0; b < max; ++b)
            for (int kind = 0; kind < 4; ++kind) DeleteFileConf(w, b, kind);
    }
    // Runs whatever was deleted, so the tables in memory match the files when the current bank was
    // among them.
    LoadAllBankTable(w, currentBank(w));
    ReapplyBandRow(w);
}

// Sends the key to the handler of the current screen. Only the bank table tells long presses
// apart; other screens ignore longFlags.
int TableKey(Works* w, int key, int longFlags)
{
    switch (w->ui.screenNum.load()) {
    case Screen::BankTable: bankTableKey(w, key, longFlags != 0); break;
    case Screen::BankEdit: bankEditKey(w, key); break;
    case Screen::BankUtilities: utilitiesKey(w, key); break;
    case Screen::BankCopy: copyKey(w, key); break;
    case Screen::BankReset: resetKey(w, key); break;
    case Screen::FilterTable: filterKey(w, key); break;
    default: break;
    }
    return 0;
}

namespace {

void put(Works* w, int slot, int x, int y, const char* s, uint8_t r, uint8_t g, uint8_t b)
{
    putString(w, slot, x, y, s, r, g, b, w->display.fb, 0, 0, 0, 0);
}

}  // namespace

void DrawBankTable(Works* w)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, " Memory Table Bank %i - Interface: %s", w->tables.NumBanco.load(),
                  MODEwork(w->radio.ModeWorkIdx));
    put(w, 0, 100, 50, buf, 250, 150, 0);
    put(w, 8, 50, 100, "N    Band    PwrIn    Att(dB)  AmpEnable    Ant       Atu", 250, 250, 250);
    // The table is also drawn while browsing; only the edit screen marks a single cell.
    bool editing = w->ui.screenNum.load() == Screen::BankEdit;
    int sel = w->ui.bandRowSel, col = w->ui.bandColSel;
    for (int i = 0; i < bandRows(w); ++i) {
        const BandRow& r = w->tables.bandTable[i];
        // Rows are 22 pixels apart from y 130, so the fourth row is at 130 + 22 * 3 = 196.
        int y = 130 + 22 * i;
        uint8_t cr = 250, cg = i == sel ? 150 : 250, cb = i == sel ? 0 : 250;
        std::snprintf(buf, sizeof buf, "%i", i + 1);
        put(w, 8, 50, y, buf, cr, cg, cb);
        put(w, 8, 90, y, r.name.get().c_str(), cr, cg, cb);
        char cell[5][24];
        float pv = r.powerValue;
        // Integer division keeps tenths only: 0.05 gives 50 / 100 = 0 and shows "---", while 1.5
        // gives 1500 / 100 = 15 and prints "1.5".
        if (static_cast<int>(pv * 1000) / 100 < 1) std::snprintf(cell[0], sizeof cell[0], "---");
        else std::snprintf(cell[0], sizeof cell[0], "%2.1f", static_cast<double>(pv));
        // The step is capped at 3 before the lookup, and the column shows dashes when the row does
        // not enable the amplifier.
        std::snprintf(cell[1], sizeof cell[1], "%s", r.ampEnable == 1 ? AttVectStr(std::min<int>(r.attStep, 3)) : "---");
        std::snprintf(cell[2], sizeof cell[2], "%s", r.ampEnable == 1 ? "On" : "Off (StdBy)");
        std::snprintf(cell[3], sizeof cell[3], "%x", r.antenna.load());
        std::snprintf(cell[4], sizeof cell[4], "%s", r.tunerOff == 1 ? "Off" : "On");
        static constexpr int kX[5] = {170, 250, 330, 480, 550};
        for (int c = 0; c < 5; ++c) {
            // The edited cell is red in font slot 7. The rest of its row keeps the orange of the
            // selection, and a column of -1 matches no cell.
            if (editing && i == sel && c == col) put(w, 7, kX[c], y, cell[c], 255, 0, 0);
            else put(w, 8, kX[c], y, cell[c], cr, cg, cb);
        }
    }
}

void DrawFilterTable(Works* w)
{
    put(w, 0, 250, 50, "FILTER SETTINGS", 250, 150, 0);
    put(w, 8, 50, 100, "N    Start (Hz)                 Stop(Hz)                   Enabled", 250, 250, 250);
    int sel = w->ui.filterRowSel;
    char buf[32];
    for (int i = 0; i < kFilters; ++i) {
        const FilterEntry& f = w->tables.filters[i];
        int y = 130 + 22 * i;
        // The selected row is orange (250, 150, 0), the others near white, as in the bank table.
        uint8_t g = i == sel ? 150 : 250, b = i == sel ? 0 : 250;
        std::snprintf(buf, sizeof buf, "%i", i + 1);
        put(w, 8, 50, y, buf, 250, g, b);
        std::snprintf(buf, sizeof buf, "%d", f.start.load());
        put(w, 8, 90, y, buf, 250, g, b);
        std::snprintf(buf, sizeof buf, "%d", f.stop.load());
        put(w, 8, 290, y, buf, 250, g, b);
        put(w, 8, 490, y, f.enabled == 1 ? "On" : "Off", 250, g, b);
    }
}
