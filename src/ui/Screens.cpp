// The painters of the screen above the key bar: the main area with its one-line
// messages and status boxes, the power-off and firmware-update lines, the status page
// and the transmit indicator. Run on the supervisor thread from LoadButtons, drawing
// into the work buffer under the frame lock LoadButtons holds.
#include "ui/FrontPanel.h"

#include "core/Errors.h"
#include "core/Works.h"
#include "display/Fb.h"
#include "display/Graph.h"
#include "display/TTF.h"
#include "tuner/TuneWord.h"
#include "ui/GPIO.h"
#include "ui/Menu.h"
#include "ui/TableEdit.h"

#include <cstdio>
#include <string>

namespace {

// Formats through a 256-byte stack buffer: snprintf cuts longer output and still ends it with a
// null, so a long line loses its tail. The arguments pass through C varargs, so a std::string has
// to be handed over as c_str().
template <class... A>
std::string fmt(const char* f, A... args)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, f, args...);
    return buf;
}

void text(Works* w, int slot, int x, int y, const std::string& s, uint8_t r, uint8_t g, uint8_t b)
{
    putString(w, slot, x, y, s.c_str(), r, g, b, w->display.fb, 0, 0, 0, 0);
}

// Every temperature is kept in Celsius and converted only when drawn: 100 gives 100 * 9 / 5 + 32 =
// 212.
float toF(float c) { return c * 9.0f / 5.0f + 32.0f; }

// Scales the raw count so that 4096 would stand for 14.05 A; a count of 2048 gives 0.5 * 14.05 =
// 7.025 A.
float drainAmps(const AmpMeasures& m) { return m.currentRaw / 4096.0f * 14.05f; }

// Any decoded mode other than 1 or 2 reads as bypass.
const char* modeText(uint32_t word)
{
    int m = DecodeModoFromTuneval(word);
    return m == 1 ? "CL" : m == 2 ? "LC" : "ByP";
}

// Text of the band box. The fixed range from 26000000 to 28000000 Hz, both ends included, is
// tested before the table, so 27000000 gives "NOPA" even when a row covers it.
std::string bandText(Works* w)
{
    int f = w->radio.freqHz;
    if (f >= 26000000 && f <= 28000000) return "NOPA";
    int n = w->tables.bandCount;
    // bandCount is capped at the table's size so the loop cannot index past the last row.
    if (n > kBandRows) n = kBandRows;
    std::string name;
    // The loop runs to the end without stopping at a match, so where two rows contain the
    // frequency the later one gives the name. A frequency in no row, or a matching row with an
    // empty name, ends as "Band:---".
    for (int i = 0; i < n; ++i) {
        const BandRow& b = w->tables.bandTable[i];
        if (b.start <= f && f <= b.stop) name = b.name.get();
    }
    return name.empty() ? "Band:---" : "Band:" + name;
}

// Picks the single line shown under the main area, or null when there is nothing to say. Flagged
// messages come first, then the standby reasons, then the running tune. The texts are string
// literals, so the caller may keep the pointer and must not free it.
const char* messageText(Works* w)
{
    static constexpr struct {
        uint32_t bit;
        const char* text;
    } kMessages[] = {
        {kMsgSecondFunction, "Entering second function..."},
        {kMsgBypassNotSaved, "ATU ByPass not saved!"},
        {kMsgLocalMode, "Set to Local Mode: Remote not started. Verify connections."},
        {kMsgLocked, "Locked operation."},
        {kMsgTuneOff, "TUNE not Enabled."},
        {kMsgBypassActive, "ByPass active."},
        {kMsgWaitTune, "Waiting for Tune..."},
    };
    // The flags are read once, so the whole scan works on one value. Table order is the priority:
    // with both the locked and the wait-for-tune bits set, "Locked operation." is shown and the
    // other stays hidden.
    uint32_t f = w->ui.uiMsgFlags;
    for (const auto& m : kMessages)
        if (f & m.bit) return m.text;
    // Why the amplifier does not amplify (the supervisor holds it in standby).
    if (w->tuner.bandStandby == kStandbyUntilRx) return "StandBy: band is set when TX ends.";
    if (w->tuner.bandStandby == kStandbyNoBand) return "StandBy: no band for this frequency.";
    if (w->tuner.tuneState != 0) return "Press Tune Key to abort";
    return nullptr;
}

// Paints the normal screen from top to bottom: debug figures, message line, status boxes,
// temperatures, then voltage and current. DrawParameters calls it only when no overlay bit is set.
void mainArea(Works* w)
{
    auto& a = w->amp;
    const AmpMeasures m = a.measures.read();  // one reply's values on the whole screen
    if (w->core.EnableDebug != 0) {
        text(w, 8, 15, 245,
             fmt("PW %04d FWD %04d REFL %04d  (%X) REF:%02.02fW", m.rawIn, m.rawFwd, m.rawRefl,
                 w->ui.panelReply[3].load(), static_cast<double>(m.pwrRefl)),
             250, 0, 0);
        text(w, 8, 510, 245,
             fmt("freq %lu L%i,C%i,%s", static_cast<unsigned long>(a.freqMeasured.load()), w->tuner.tuneL.load(),
                 w->tuner.tuneC.load(), modeText(w->tuner.tuneVal)),
             250, 0, 0);
        // No ratio below 1: nothing measured (receiving).
        double swr = static_cast<double>(m.swr);
        text(w, 8, 345, 165, swr >= 1 ? fmt("SWR:%02.02f", swr) : std::string("SWR:--"), 250, 0, 0);
        text(w, 8, 550, 135, fmt("PWR IN:%02.01f", static_cast<double>(m.pwrIn)), 250, 0, 0);
    }
    if (const char* msg = messageText(w)) text(w, 8, 5, 350, msg, 250, 250, 250);

    // x0 and x1 are the left and right edges of the frame, tx the start of the text, which sits 9
    // or 10 pixels inside the left edge.
    struct Box {
        int x0, x1, tx;
        std::string s;
    };
    // The attenuator step is shown only while ampBypass is not 1; in bypass the box says standby
    // instead.
    std::string att = a.ampBypass == 1 ? "Att StdBy" : fmt("Att %sdB", AttVectStr(a.Attenuator));
    const Box boxes[] = {
        {1, 110, 10, MODEwork(w->radio.ModeWorkIdx)},
        {115, 260, 125, (a.statusA & 1) ? "Coax:RX+TX" : "  Coax:RTX"},
        {265, 400, 275, bandText(w)},
        {405, 520, 415, att},
        {525, 600, 535, fmt("Ant %d", a.selAntenna.load() + 1)},
        {605, 710, 615, w->tuner.atuBypass ? "Atu: ByP" : "Atu: On"},
    };
    // The boxes share one height and one colour, so a new one needs only a row above. The
    // Remote/Local box is drawn separately because its colour can change.
    for (const Box& b : boxes) {
        DrawRect(w, b.x0, 278, b.x1, 303, 200, 200, 200);
        text(w, 8, b.tx, 298, b.s, 0, 200, 255);
    }
    DrawRect(w, 715, 278, 799, 303, 200, 200, 200);
    if (w->remote.remoteMode == 1) {
        // A remote fault keeps the word "Remote" and turns it from light blue to red.
        bool fault = w->remote.remoteFault == 1;
        text(w, 8, 725, 298, "Remote", fault ? 250 : 0, fault ? 0 : 200, fault ? 0 : 255);
    } else {
        text(w, 8, 725, 298, "Local", 0, 200, 255);
    }

    DrawRect(w, 1, 307, 400, 332, 100, 100, 100);
    // Local copies in Celsius; TempMode only selects the unit printed, never the stored values.
    float tb = m.tempBoard, th = m.tempHeatsink, cpu = w->ui.cpuTemp;
    if (a.TempMode != 0)
        text(w, 8, 10, 327,
             fmt("PA1:%04.01f°F   P2:%04.01f°F    CPU:%04.01f°F", static_cast<double>(toF(tb)),
                 static_cast<double>(toF(th)), static_cast<double>(toF(cpu))),
             0, 200, 0);
    else
        text(w, 8, 10, 327,
             fmt("PA1:%04.01f°C   P2:%04.01f°C    CPU:%04.01f°C", static_cast<double>(tb), static_cast<double>(th),
                 static_cast<double>(cpu)),
             0, 200, 0);

    DrawRect(w, 405, 307, 799, 332, 100, 100, 100);
    // The supply voltage is computed from the raw panelReply[3], the same value the debug line
    // prints in hex.
    float v = CalvTensVadcAmp(w, w->ui.panelReply[3]);
    // Dashes replace the voltage only when the power class is not '1' and the value is above 20.
    // So 48 V prints as "-----" for class '0' but as "48.0V" for class '1', and 15 V prints in
    // both. The current is shown either way; %04.01f pads 7.025 to "07.0".
    if (a.powerClass != '1' && v > 20)
        text(w, 8, 415, 327, fmt("PA Voltage: -----       Current: %04.01fA", static_cast<double>(drainAmps(m))), 0,
             200, 0);
    else
        text(w, 8, 415, 327,
             fmt("PA Voltage: %04.01fV       Current: %04.01fA", static_cast<double>(v),
                 static_cast<double>(drainAmps(m))),
             0, 200, 0);
}

}  // namespace

// Gives code outside this unit the same message choice the main area draws.
const char* MainScreenMessage(Works* w) { return messageText(w); }

// Chooses what fills the area above the keys, the first matching case ending the search: a port
// error draws nothing here, a menu screen hands over to DrawMenu, a firmware update shows only its
// notice, an overlay shows its table, and otherwise the main area is painted.
void DrawParameters(Works* w)
{
    if (w->core.portErrorKind > 0) return;
    Screen s = w->ui.screenNum;
    if (s == Screen::Menu || s == Screen::MenuValue || s == Screen::RemotePage) {
        DrawMenu(w);
        return;
    }
    // Copied once so both tests see the same state; the key thread can change it in between. These
    // lines do not end the function, so the table or main area is still drawn along with them.
    uint8_t off = w->ui.powerOffState;
    if (off == 1 || off == 2) text(w, 8, 5, 400, "Release Button to Shut Down", 250, 250, 250);
    if (off == 3) text(w, 8, 5, 400, "Shut Down...", 250, 250, 250);
    if (w->amp.fwUpdateFlags & 4) {
        text(w, 8, 10, 400, "FW UPDATE: please update firmware with FlashMagic and then reset hardware", 250, 250, 250);
        return;
    }
    // One copy serves all three tests, so a bit changed by another thread meanwhile cannot give a
    // half-chosen screen. Any bit, the status one included, suppresses the main area;
    // ViewStatusInfo draws that page.
    uint8_t overlay = w->supervisor.overlayFlags;
    if (overlay & kOverlayBank) DrawBankTable(w);
    if (overlay & kOverlayFilter) DrawFilterTable(w);
    if (overlay != 0) return;
    mainArea(w);
}

// Builds all rows of the status page first, then draws them in one loop; does nothing unless the
// status overlay bit is set.
void ViewStatusInfo(Works* w)
{
    if (!(w->supervisor.overlayFlags & kOverlayStatus)) return;
    auto& a = w->amp;
    // One snapshot for the whole page, so power, SWR, current and temperatures belong to the same
    // reading.
    const AmpMeasures m = a.measures.read();
    auto d = [](float f) { return static_cast<double>(f); };
    bool fahr = a.TempMode != 0;
    char region = static_cast<char>(a.regionCode.load()), power = static_cast<char>(a.powerClass.load());
    // Codes other than '0' and '1' leave the field blank rather than naming a wrong type.
    const char* type = region == '0' ? "EU" : region == '1' ? "USA" : "";
    const char* maxp = power == '0' ? "60W" : power == '1' ? "120W" : "";
    auto volts = [w](int i) { return static_cast<double>(CalvTensVadcAmp(w, w->ui.panelReply[i])); };
    float tb = m.tempBoard, th = m.tempHeatsink, cpu = w->ui.cpuTemp, gpu = w->ui.gpuTemp, set = a.MaxTemperature;
    // With the data link on, the first frequency is the one the radio reports, otherwise the
    // measured one. The measured value always follows in brackets, so the two can be compared.
    long freq = w->core.setup.dataLinkOn == '1' ? w->radio.freqHz.load() : a.freqMeasured.load();
    // A null title marks a row that continues the group above it and leaves the left column empty.
    struct Row {
        int y;
        const char* title;
        std::string s;
    };
    const Row rows[] = {
        {110, "VERSION",
         fmt("SW ver. %s, FW ver. %s, HW ver. %s", w->core.version.get().c_str(), a.fwVersion.get().c_str(),
             a.hwVersion.get().c_str())},
        {132, "SN",
         fmt("%s (%s), TYPE: %s, MAXPOWER: %s", a.serialText.get().c_str(), a.serialText2.get().c_str(), type, maxp)},
        {154, "POWER",
         fmt("FWD:%02.01f, RFL:%02.01f , PW:%02.01f, SWR:%s", d(m.pwrFwd), d(m.pwrRefl), d(m.pwrIn),
             m.swr >= 1 ? fmt("%02.01f", d(m.swr)).c_str() : "--")},
        {176, "FREQUENCY", fmt("%ldHz(%ld)", freq, static_cast<long>(a.freqMeasured.load()))},
        {198, "TEMPERATURE",
         fahr ? fmt("Current:%05.01fA (%05.01f), Tbrd:%04.02f°F, Thsk:%04.02f°F", d(drainAmps(m)), d(m.currentRaw),
                    d(toF(tb)), d(toF(th)))
              : fmt("Current:%05.01fA (%05.01f), Tbrd:%04.02f°C, Thsk:%04.02f°C", d(drainAmps(m)), d(m.currentRaw),
                    d(tb), d(th))},
        {220, nullptr,
         fahr ? fmt("CPU:%4.01f°F, GPU:%4.01f°F", d(toF(cpu)), d(toF(gpu))) : fmt("CPU:%2.01f°C, GPU:%2.01f°C", d(cpu), d(gpu))},
        {242, nullptr,
         fahr ? fmt("Set Point Alarm %4.01f°F, FAN: %i%%", d(toF(set)), a.fanValueSent.load())
              : fmt("Set Point Alarm %04.02f°C, FAN: %i%%", d(set), a.fanValueSent.load())},
        {264, "LAN", fmt("IP:%s, NetMask:%s ", w->tables.IP.get().c_str(), w->tables.NetMask.get().c_str())},
        {286, nullptr, fmt("Gateway:%s, DNS:%s ", w->tables.Gateway.get().c_str(), w->tables.DNS.get().c_str())},
        {308, "STATUS",
         fmt("State 0x%02x 0x%02x,ES:%d,ER:%d", a.statusA.load(), a.statusB.load(), a.linkErrCount.load(),
             a.linkStopCount.load())},
        {330, nullptr, ExistError(w, ErrorCode::OxaExtio) ? "No EXT IO data" : "EXT IO connected"},
        {352, "AMPL",
         fmt("ver. %x, V12: %02.01fV, V15: %02.01fV, Vamp: %02.01fV", w->ui.panelReply[0].load(), volts(1), volts(2),
             volts(3))},
    };
    for (const Row& r : rows) {
        if (r.title) text(w, 8, 5, r.y, r.title, 255, 255, 255);
        // A long line (a maker's serial-number text) takes a smaller font rather than
        // running off the right edge.
        int slot = 8;
        // Texts start at x 180 and have 800 - 5 - 180 = 615 pixels. Each pass measures with the
        // slot chosen so far: 700 pixels in slot 8 moves to slot 10, and if that still takes 640,
        // to slot 6, which is not measured again.
        for (int smaller : {10, 6})
            if (getStringSpace(w, slot, r.s.c_str()) > 800 - 5 - 180) slot = smaller;
        text(w, slot, 180, r.y, r.s, 255, 255, 255);
    }
    // The overlay can be on while another screen is current; the date line appears only on the
    // status page itself.
    if (w->ui.screenNum.load() == Screen::StatusPage) text(w, 8, 320, 400, w->ui.dateTimeText.get(), 255, 255, 255);
}

// Draws the red TX block when bit 0 of statusB is set, no overlay is on and ViewType is at most 3.
void ViewStatusTX(Works* w)
{
    if (w->supervisor.ViewType > 3 || w->supervisor.overlayFlags != 0 || !(w->amp.statusB & 1)) return;
    FbRecord* fb = w->display.fb;
    // 35 horizontal lines, y 175 to 209, make the filled block. The text must follow, or the fill
    // would cover it.
    for (int y = 175; y <= 209; ++y) DrawHorizontalLine(375, y, 431, 250, 0, 0, fb, 0);
    text(w, 8, 390, 200, "TX", 255, 255, 255);
}
