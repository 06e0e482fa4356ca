// The button table (Novamenu), the label refreshers and LoadButtons, which draws the
// soft-key bar and calls the painters. LoadButtons runs on the supervisor thread; the
// refreshers also on the link thread and the front-panel thread (labels are SharedText).
#include "ui/FrontPanel.h"

#include "core/Errors.h"
#include "core/Log.h"
#include "core/Setup.h"
#include "core/Works.h"
#include "display/Fb.h"
#include "display/Graph.h"
#include "display/TTF.h"
#include "tuner/TuneWord.h"
#include "ui/Menu.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Indexes 0 to 3 are the attenuator settings that ClampUiSettings allows; index 4 is used by
// SetAttenuatorLabel when the amplifier is bypassed.
constexpr const char* kAttVectStr[5] = {"0", "2", "3", "5", "StdBy"};
constexpr const char* kMODEwork[3] = {"Generic", "ZRVOXA", " FT-817"};

// Start contents of one Novamenu row: lines is indexed by key, then by upper or lower line. In
// marks, bit 0x01 underlines the first key and bit 0x20 the sixth; LoadButtons draws no other
// bits.
struct RowInit {
    Screen screen;
    const char* lines[6][2];
    uint8_t marks;
};

// The fixed texts of each screen; lines rewritten with live values start as shown here.
const RowInit kRows[] = {
    {Screen::Main,
     {{"  MEM", "BANK0"}, {" IN-ATT", "  0dB"}, {"   ANT", "     1"}, {"  TUNE", " "}, {"   SET", " "}, {"   VIEW ", " 1 "}},
     0x21},
    {Screen::Menu,
     {{" BACK ", " "}, {" ", " "}, {"    UP", " "}, {"  DOWN", " "}, {" ", " "}, {"  ENTER", " "}},
     0},
    {Screen::MenuValue,
     {{" ", " "}, {" < ", " "}, {"   > ", " "}, {"      - ", " "}, {"     + ", " "}, {"  ENTER", " "}},
     0},
    {Screen::Tuner,
     {{" BACK ", " "}, {" TUNE F", "   Off"}, {"  TUNE", "   Off"}, {"   ATU", " "}, {"   ", " "}, {"MANUAL", "Tune"}},
     0},
    {Screen::ManualTune,
     {{" BACK ", "CL"}, {" down L", " "}, {"   up L", "     0"}, {" down C", " "}, {"   up C", "     0"}, {"STARTTX", " "}},
     0x01},
    {Screen::BankTable,
     {{" BACK", "PWROFF"}, {" INTERF", " "}, {"    UP", " "}, {"  DOWN", " "}, {"   UTIL", " "}, {" ENTER", " "}},
     0x01},
    {Screen::BankEdit,
     {{"BACK", " "}, {"     < ", " "}, {"      > ", " "}, {"      - ", " "}, {"     + ", " "}, {"SAVE", " "}},
     0},
    {Screen::SaveTune,
     {{"  ESC", " "}, {"  BANK", "   0"}, {"   ANT", "     1"}, {" ", " "}, {" ", " "}, {"   SAVE", " "}},
     0},
    {Screen::BankUtilities,
     {{"BACK", " "}, {"  COPY", " "}, {"   RESET", " "}, {" ", " "}, {" ", " "}, {" ", " "}},
     0},
    {Screen::BankCopy,
     {{"BACK", " "}, {" ORIGIN", "    0"}, {"  DEST", "    0"}, {" ", " "}, {" ", " "}, {" START", "COPY"}},
     0},
    {Screen::BankReset,
     {{"BACK", " "}, {" BANK", "    0"}, {" ", " "}, {" ", " "}, {" ", " "}, {" START", "RESET"}},
     0},
    {Screen::FilterTable,
     {{" ESC", " "}, {"    UP", " "}, {"  DOWN", " "}, {" ", " "}, {"Enable", " "}, {"Disable", " "}},
     0},
    {Screen::StatusPage,
     {{"BACK", "PWROFF"}, {" ", " "}, {" ", " "}, {" ", " "}, {" ", " "}, {" ", " "}},
     0x01},
    {Screen::RemotePage,
     {{" BACK ", " "}, {" ", " "}, {" ", " "}, {" ", " "}, {" ", " "}, {" ", " "}},
     0},
};

// The refreshers do nothing unless their screen is displayed. A change made while it is hidden is
// not lost, because LoadButtons calls the refreshers again when it draws the screen.
bool shown(Works* w, Screen s) { return w->ui.screenNum.load() == s; }

// Keys are numbered from 1 here, while the loops over key[] count from 0. There is no range check,
// so key must be 1 to 6.
KeyLabel& label(Works* w, Screen s, int key) { return w->ui.Novamenu[static_cast<int>(s)].key[key - 1]; }

// Writes a formatted line; a longer text is cut to the label's 11 characters.
template <class... A>
void setLine(SharedText<12>& line, const char* fmt, A... args)
{
    // The arguments reach snprintf unconverted through its variable argument list, so callers must
    // pass plain values; this is why atomics are read with load() first.
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, args...);
    line.set(buf);
}

// Returns the nearest limit for a value out of range and logs it; the caller has to store the
// result. A MAXbank of 25 with limits 2 and 20 comes back as 20.
int clampInt(const char* name, int v, int lo, int hi)
{
    if (v >= lo && v <= hi) return v;
    int fixed = v < lo ? lo : hi;
    logError("setting %s = %d outside %d..%d, %d used", name, v, lo, hi, fixed);
    return fixed;
}

// A word with no mode bit, or with several, decodes to 0 and is shown as bypass too.
const char* tunerModeText(uint32_t word)
{
    int m = DecodeModoFromTuneval(word);
    return m == 1 ? "CL" : m == 2 ? "LC" : "ByP";
}

// Key boxes of the bar, left edge and right edge (inclusive) of each.
constexpr int kBoxX0[6] = {0, 133, 266, 399, 532, 665};
// The drawing calls pass this edge plus 1 as the end of the line.
constexpr int kBoxX1[6] = {130, 263, 396, 529, 662, 799};
// Ends of the light line along the top of each box; it starts one pixel inside the box's left
// edge.
constexpr int kTopX0[6] = {1, 134, 267, 400, 533, 666};
constexpr int kTopX1[6] = {130, 263, 396, 530, 663, 799};
// Columns of the vertical separators, drawn on the right edge of each box over the background.
constexpr int kFrameX[6] = {130, 263, 396, 529, 662, 799};
// Start columns of the upper text line of each key; kLine2X holds those of the lower line.
constexpr int kLine1X[6] = {20, 143, 276, 409, 542, 675};
constexpr int kLine2X[6] = {25, 153, 286, 419, 552, 695};

}  // namespace

// An index out of range gives the text of index 0, so the result can always be formatted with %s.
const char* AttVectStr(int index) { return (index >= 0 && index < 5) ? kAttVectStr[index] : kAttVectStr[0]; }

const char* MODEwork(int mode) { return (mode >= 0 && mode < 3) ? kMODEwork[mode] : ""; }

void ClampUiSettings(Works* w)
{
    // The settings used as indexes, each within its range in the settings registry.
    for (const char* name :
         {"MAXbank", "Attenuator", "AttenuatorTune", "SaveScreenIdx", "AutoTuneMaxCicli", "BTN_longpress_Time"}) {
        double was = 0, now = 0, lo = 0, hi = 0;
        if (!settingValue(w, name, was) || !settingRange(name, lo, hi) || !clampSetting(w, name)) continue;
        settingValue(w, name, now);
        logError("setting %s = %g outside %g..%g, %g used", name, was, lo, hi, now);
    }
    auto& t = w->tables;
    t.NumBanco = clampInt("NumBanco", t.NumBanco, 0, t.MAXbank - 1);
    w->amp.attState = w->amp.Attenuator.load();
}

void InitMenuNova(Works* w)
{
    for (const RowInit& r : kRows) {
        ScreenButtons& row = w->ui.Novamenu[static_cast<int>(r.screen)];
        for (int k = 0; k < 6; ++k) {
            row.key[k].line1.set(r.lines[k][0]);
            row.key[k].line2.set(r.lines[k][1]);
        }
        row.marks = r.marks;
    }
    // The settings are limited before the labels below are built from them, so that the first
    // texts already show the values in use.
    ClampUiSettings(w);
    setLine(label(w, Screen::Main, 1).line2, "BANK %i", w->tables.NumBanco.load());
    setLine(label(w, Screen::Main, 2).line2, "%sdB", AttVectStr(w->amp.Attenuator));
    // Antennas are numbered from 0 internally and from 1 on the display, here and on the save
    // screen.
    setLine(label(w, Screen::Main, 3).line2, "%d", w->amp.selAntenna.load() + 1);
    label(w, Screen::Main, 6).line2.set(" 1 ");
    setLine(label(w, Screen::SaveTune, 2).line2, "   %i", w->ui.saveTuneBank.load());
    setLine(label(w, Screen::SaveTune, 3).line2, "     %i", w->ui.saveTuneAnt.load() + 1);
    w->ui.menuCount = 33;
    InitErrorDesc(w);
}

// A mode out of range leaves the label's previous text in place, unlike MODEwork, which gives an
// empty string for it.
void GetLblInterface(int mode, SharedText<12>& dst)
{
    if (mode >= 0 && mode < 3) dst.set(kMODEwork[mode]);
}

// Shows the bank number on the first key of the main screen.
void SetModeWorkLabel(Works* w)
{
    if (!shown(w, Screen::Main)) return;
    setLine(label(w, Screen::Main, 1).line2, "BANK%i", w->tables.NumBanco.load());
}

void SetAttenuatorLabel(Works* w)
{
    if (!shown(w, Screen::Main)) return;
    // Bypass takes precedence over the attenuator setting: the key then reads StdBy, without the
    // dB unit.
    if (w->amp.ampBypass == 1)
        setLine(label(w, Screen::Main, 2).line2, "  %s", AttVectStr(4));
    else
        setLine(label(w, Screen::Main, 2).line2, "  %sdB", AttVectStr(w->amp.Attenuator));
}

// Follows atuBypass, which SetMode keeps in step with the mode bits of the tuner word.
void LabelByPassATU(Works* w)
{
    if (!shown(w, Screen::Tuner)) return;
    label(w, Screen::Tuner, 4).line2.set(w->tuner.atuBypass ? "   ByP" : "   On");
}

// Puts a caller's text on the same key that LabelByPassATU writes; a null pointer clears it. The
// text lasts until LoadButtons next draws the tuner screen, which writes the key's state again.
void LabelByPassNova(Works* w, const char* text)
{
    if (!shown(w, Screen::Tuner)) return;
    label(w, Screen::Tuner, 4).line2.set(text ? text : "");
}

// L and C are taken from the step values but the mode from the word itself, so tuneL and tuneC
// must be up to date before this is called.
void ImpostaLblManuale(Works* w)
{
    if (!shown(w, Screen::ManualTune)) return;
    setLine(label(w, Screen::ManualTune, 3).line2, "     %u", static_cast<unsigned>(w->tuner.tuneL.load()));
    setLine(label(w, Screen::ManualTune, 5).line2, "     %u", static_cast<unsigned>(w->tuner.tuneC.load()));
    label(w, Screen::ManualTune, 1).line2.set(tunerModeText(w->tuner.tuneVal));
}

void LabelSAVEATU(Works* w)
{
    if (!shown(w, Screen::SaveTune)) return;
    setLine(label(w, Screen::SaveTune, 2).line2, "   %i", w->ui.saveTuneBank.load());
    setLine(label(w, Screen::SaveTune, 3).line2, "     %i", w->ui.saveTuneAnt.load() + 1);
}

void LblCOPY(Works* w)
{
    if (!shown(w, Screen::BankCopy)) return;
    setLine(label(w, Screen::BankCopy, 2).line2, "    %i", w->ui.copyOrigin.load());
    setLine(label(w, Screen::BankCopy, 3).line2, "    %i", w->ui.copyDest.load());
}

void LblRESET(Works* w)
{
    if (!shown(w, Screen::BankReset)) return;
    // A target equal to MAXbank stands for all banks, since real banks end at MAXbank - 1. With
    // MAXbank 10, targets 0 to 9 show their number and 10 shows ALL.
    if (w->ui.resetTarget == w->tables.MAXbank)
        label(w, Screen::BankReset, 2).line2.set("  ALL");
    else
        setLine(label(w, Screen::BankReset, 2).line2, "    %i", w->ui.resetTarget.load());
}

void LblMenuAntenna(Works* w)
{
    if (!shown(w, Screen::BankTable)) return;
    GetLblInterface(w->radio.ModeWorkIdx, label(w, Screen::BankTable, 2).line2);
}

void LabelAutoAntenna(Works* w, int antenna)
{
    if (!shown(w, Screen::Main)) return;
    // The number is shown as passed in, without the + 1 that the labels built from selAntenna add.
    setLine(label(w, Screen::Main, 3).line2, "Auto %d", antenna);
}

// Returns 1 as soon as the list holds an error other than the four temperature ones. An empty
// list, or one with temperature entries only, gives 0, and LoadButtons then leaves the sixth key
// with its normal label.
int VerifyError(Works* w)
{
    MutexLock g(w->core.errorLock);
    for (int i = 0; i < w->core.errorCount; ++i) {
        switch (w->core.errorList[i]) {
        case ErrorCode::BoardTempAlarm:
        case ErrorCode::HeatsinkTempAlarm:
        case ErrorCode::BoardTempWarning:
        case ErrorCode::HeatsinkTempWarning: break;
        default: return 1;
        }
    }
    return 0;
}

void LoadButtons(Works* w)
{
    FbRecord* fb = w->display.fb;
    if (!fb) return;
    RecursiveLock g(fb->frameLock);
    Screen screen = w->ui.screenNum;
    int row = static_cast<int>(screen);
    if (row < 0 || row >= kScreenRows) row = 0;
    ScreenButtons& keys = w->ui.Novamenu[row];

    for (int y = 420; y <= 479; ++y)
        for (int k = 0; k < 6; ++k) DrawHorizontalLine(kBoxX0[k], y, kBoxX1[k] + 1, 40, 40, 40, fb, 0);
    uint8_t marks = keys.marks;
    for (int y = 478; y <= 479; ++y) {
        if (marks & 0x01) DrawHorizontalLine(2, y, 129, 250, 150, 0, fb, 0);
        if (marks & 0x20) DrawHorizontalLine(667, y, 798, 250, 150, 0, fb, 0);
    }
    for (int k = 0; k < 6; ++k) DrawHorizontalLine(kTopX0[k], 420, kTopX1[k] + 1, 120, 120, 120, fb, 0);
    for (int y = 420; y <= 479; ++y)
        for (int x : kFrameX) fbPutPixel(fb, x, y, 120, 120, 120, 0);

    if (screen == Screen::Tuner) {
        if (w->tuner.TUNEenabled & 0x80) {
            label(w, Screen::Tuner, 4).line2.set("NotInst");
        } else {
            int key = w->tuner.tuneFine == 1 ? 2 : 3;
            label(w, Screen::Tuner, key).line2.set(w->tuner.tuneState != 0 ? "    On" : "   Off");
        }
    }
    if (screen == Screen::Main) {
        setLine(label(w, Screen::Main, 3).line2, "     %d", w->amp.selAntenna.load() + 1);
        SetAttenuatorLabel(w);
        SetModeWorkLabel(w);
        setLine(label(w, Screen::Main, 6).line2, "    %d", w->supervisor.ViewType.load());
    }
    LblCOPY(w);
    LblRESET(w);
    LabelSAVEATU(w);
    ImpostaLblManuale(w);
    if (!(screen == Screen::Tuner && (w->tuner.TUNEenabled & 0x80))) LabelByPassATU(w);
    LblMenuAntenna(w);

    bool resetKey = (screen == Screen::Main || screen == Screen::Tuner) && VerifyError(w) == 1;
    // Keys that do nothing useful for the selected menu entry show no label: "<" and ">"
    // move only the cursor of an address, ENTER cannot open a read-only entry. Key 5 of
    // the menu shows "TLS" only on the row whose page it opens.
    const MenuParItem* item = nullptr;
    int sel = w->ui.menuSel;
    if (sel >= 0 && sel < kMenuEntries) item = &menuPar[sel].item[0];
    bool noCursorKeys = screen == Screen::MenuValue && item && !item->ipEdit;
    bool noEnter = screen == Screen::Menu && item && item->readOnly;
    bool pageKey = screen == Screen::Menu && MenuRowOpensPage(sel);
    for (int k = 0; k < 6; ++k) {
        if (k == 5 && resetKey) {
            putString(w, 0, 690, 445, "RESET", 250, 150, 0, fb, 0, 0, 0, 0);
            putString(w, 1, 695, 472, " Error ", 250, 150, 0, fb, 0, 0, 0, 0);
            continue;
        }
        if ((noCursorKeys && (k == 1 || k == 2)) || (noEnter && k == 5)) {
            int x1 = k == 1 ? 143 : k == 2 ? 286 : 685, x2 = k == 5 ? 715 : x1;
            putString(w, 0, x1, 445, " ", 250, 150, 0, fb, 0, 0, 0, 0);
            putString(w, 1, x2, 472, " ", 250, 150, 0, fb, 0, 0, 0, 0);
            continue;
        }
        if (pageKey && k == 4) {
            putString(w, 0, kLine1X[k], 445, "   TLS", 250, 150, 0, fb, 0, 0, 0, 0);
            putString(w, 1, kLine2X[k], 472, " ", 250, 150, 0, fb, 0, 0, 0, 0);
            continue;
        }
        std::string l1 = keys.key[k].line1.get(), l2 = keys.key[k].line2.get();
        putString(w, 0, kLine1X[k], 445, l1.c_str(), 250, 150, 0, fb, 0, 0, 0, 0);
        putString(w, 1, kLine2X[k], 472, l2.c_str(), 250, 150, 0, fb, 0, 0, 0, 0);
    }

    DrawParameters(w);
    DrawError(w);
    ViewStatusInfo(w);
    ViewStatusTX(w);
}
