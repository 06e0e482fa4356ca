// Reply decoding: each checked reply frame of the amplifier's microcontroller turned
// into amplifier state, error codes and the link's next step. Linear thread only.
#include "ui/Nuova.h"
#include "amp/Linear.h"

#include "core/Log.h"
#include "tables/InfoLog.h"
#include "tuner/AutoTune.h"
#include "core/Errors.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A reply text with its received length: every field read stays inside it.
struct Reply {
    const char* t;
    int len;

    char at(int i) const { return (i >= 0 && i < len) ? t[i] : '\0'; }
    // Decimal field: its leading digits only, 0 when none.
    int dec(int pos, int width) const
    {
        int v = 0;
        for (int i = pos; i < pos + width; ++i) {
            char c = at(i);
            if (c < '0' || c > '9') break;
            v = v * 10 + (c - '0');
        }
        return v;
    }
    // One hex digit (charToInt rule: anything else, a missing digit included, is -1).
    int hex(int pos) const { return charToInt(at(pos)); }
    // The byte of hex pair k starting at pos, or -1 past the end of the hex pairs.
    int byteAt(int pos, int k) const
    {
        char a = at(pos + 2 * k), b = at(pos + 2 * k + 1);
        if (a == '\0' || a == ';' || b == '\0' || b == ';') return -1;
        return ((charToInt(a) * 16) + charToInt(b)) & 0xFF;
    }
};

// The bytes of an EEPROM block from hex position pos, as a text (ends at a zero byte).
std::string blockText(const Reply& r, int pos, int bytes)
{
    std::string s;
    for (int k = 0; k < bytes; ++k) {
        int b = r.byteAt(pos, k);
        if (b <= 0) break;
        s.push_back(static_cast<char>(b));
    }
    return s;
}

void clearErrorFlags01(Works* w)
{
    if (w->core.errorFlags & kErrFlagCleared)
        // One atomic step: a bit another thread raises meanwhile must not be lost.
        w->core.errorFlags.fetch_and(static_cast<uint8_t>(~(kErrFlagProtection | kErrFlagCleared)));
}

void decodeEeprom(Works* w, const Reply& r)
{
    char block = r.at(5);
    switch (block) {
    case '0':
    case '1': {
        std::string s = blockText(r, 6, 32);
        if (block == '0') {
            w->amp.serialText.set(s);
            errOut("EE0:%s\n", s.c_str());
        } else {
            w->amp.serialText2.set(s);
            errOut("EE1:%s \n", s.c_str());
        }
        break;
    }
    case '2': {
        int region = r.byteAt(6, 0);
        int cls = r.byteAt(6, 1);
        std::string hw = blockText(r, 10, 6);
        w->amp.hwVersion.set(hw);
        if (region >= 0) w->amp.regionCode = static_cast<uint8_t>(region);
        if (cls >= 0) w->amp.powerClass = static_cast<uint8_t>(cls);
        w->supervisor.number_ofStep_meter_FWD = (w->amp.powerClass == '1') ? 120 : 60;
        errOut("EE2: %x %x %s\n", w->amp.regionCode.load(), w->amp.powerClass.load(), hw.c_str());
        break;
    }
    case '3': {
        std::string s = blockText(r, 6, 11);
        double m = std::strtod(s.c_str(), nullptr);
        if (m > 0 && m < 2) w->amp.calMultiplier = m;
        errOut("EE3: %01.09f (%s , %s)\n", w->amp.calMultiplier.load(), s.c_str(), r.t);
        WrInfoFile(w);
        break;
    }
    default: break;
    }
}

void decodeStatus(Works* w, const Reply& r)
{
    // 1. end of the error recovery
    if (w->amp.errRecoveryStep == 2) {
        GestErroreSerial(w);
        errOut(">>> ERRORI: End Gest Errori!!\n");
        w->amp.errRecoveryStep = 0;
    }
    // 2. status nibbles; the protection byte comes low nibble first
    w->amp.statusA = static_cast<uint8_t>(r.hex(2));
    w->amp.statusB = static_cast<uint8_t>(r.hex(3));
    w->amp.statusC = static_cast<uint8_t>(r.hex(28) | (r.hex(29) << 4));
    w->amp.statusD = static_cast<uint8_t>(r.hex(30));
    uint8_t b = w->amp.statusB, c = w->amp.statusC;
    // 3. amplifier bypass
    if ((b & 8) && w->amp.ampBypass == 0) {
        w->amp.ampBypass = 1;
        errOut("--------------- AMPL ERRORE : bypass on %s\n", r.t);
    } else if (!(b & 8) && w->amp.ampBypass == 1) {
        w->amp.ampBypass = 0;
        errOut("--------------- AMPL ERRORE : bypass off %s\n", r.t);
    }
    // 4. the microcontroller changed the attenuator on its own: follow it
    if (w->tuner.tuneState == 0 && w->amp.attReported == w->amp.Attenuator) {
        static const char* const kLines[4] = {
            "STATE DA ERRORE : attenuatore 3dB=off 2dB=off\n", "STATE DA ERRORE : attenuatore 3dB=off 2dB=on\n",
            "STATE DA ERRORE : attenuatore 3dB=on 2dB=off\n", "STATE DA ERRORE : attenuatore 3dB=on 2dB=on\n"};
        int cells = w->amp.statusA & 12;
        int step = cells == 12 ? 3 : cells == 8 ? 2 : cells == 4 ? 1 : 0;
        if (step != w->amp.Attenuator) {
            w->amp.Attenuator = static_cast<uint8_t>(step);
            w->amp.attState = static_cast<uint8_t>(step);
            SetAttenuatorLabel(w);
            errOut("%s", kLines[step]);
        }
    }
    // 5. restart of the microcontroller after MR0
    if ((c & 0x80) && (w->amp.microResetFlags & 1) && !(w->amp.microResetFlags & 2)) {
        AddErrore(w, ErrorCode::MicroReset);
        w->amp.microResetFlags = static_cast<uint8_t>(w->amp.microResetFlags | 2);
        errOut("Add Err RESET MICRO\n");
    }
    // 6. protections
    if (c & 0x5F) {
        if (c & 0x40) {
            AddErrore(w, ErrorCode::BandStandby);
        } else {
            static const char* const kNames[5] = {"I OUT", "REFL", "FWD", "SENS PW", "FILTER TX"};
            const char* name = nullptr;
            for (int i = 0; i < 5; ++i)
                if (c & (1 << i)) name = kNames[i];
            ErrorDescOf(w, ErrorCode::Protection).line2.set(name);  // protLabel
            AddErrore(w, ErrorCode::Protection);
        }
    } else {
        DeleteErrore(w, ErrorCode::Protection);
        clearErrorFlags01(w);
    }
    // 7., 8., 9.
    if (c & 0x20) AddErrore(w, ErrorCode::InputPower);
    if (b & 2) {
        AddErrore(w, ErrorCode::HighSwr);
    } else {
        DeleteErrore(w, ErrorCode::HighSwr);
        clearErrorFlags01(w);
    }
    if (!(b & 4)) clearErrorFlags01(w);
    // 10. a transmission starts the temperature log afresh
    if (w->amp.EnableLOGTemp == 1 && (b & 1) && w->amp.logTempActive == 0) {
        errOut("REMOVE file LOG \n");
        LogTempFunction(w, -1);
        LogTempFunction(w, 0);
        w->amp.logTempActive = 1;
    }
    // 11. powers
    w->amp.rawIn = r.dec(4, 4);
    w->amp.rawFwd = r.dec(8, 4);
    w->amp.rawRefl = r.dec(12, 4);
    float pin = CalcolaWatt(static_cast<uint32_t>(w->amp.offsetIn.load()), static_cast<uint32_t>(w->amp.rawIn.load()),
                            SearchK(w, 2));
    float pf = CalcolaWatt(static_cast<uint32_t>(w->amp.offsetFwd.load()), static_cast<uint32_t>(w->amp.rawFwd.load()),
                           SearchK(w, 0));
    float pr = CalcolaWatt(static_cast<uint32_t>(w->amp.offsetRefl.load()), static_cast<uint32_t>(w->amp.rawRefl.load()),
                           SearchK(w, 1));
    pr = pr + SearchK(w, 3) * pf;
    if (pr < 0) pr = 0;
    w->amp.pwrIn = pin;
    w->amp.pwrFwd = pf;
    w->amp.pwrRefl = pr;
    // 12. SWR
    float swr = 0;
    if (pf > 0.3f) {
        if (pf < pr) {
            swr = 100;
        } else {
            float q = std::sqrt(pr / pf);
            swr = (q == 1.0f) ? 100.0f : (1 + q) / (1 - q);
        }
    } else if (pr > 0.5f) {
        swr = 100;
    }
    if (swr > 100) swr = 100;
    w->amp.swr = swr;
    // 13., 14.
    w->amp.currentRaw = static_cast<float>(r.dec(16, 4));
    float tb = CalcolaTemp(static_cast<uint16_t>(r.dec(20, 4)));
    float th = CalcolaTemp(static_cast<uint16_t>(r.dec(24, 4)));
    float sb = w->amp.tempBoard, sh = w->amp.tempHeatsink;
    w->amp.tempBoard = (sb == 0.0f) ? tb : (9 * sb + tb) / 10;
    w->amp.tempHeatsink = (sh == 0.0f) ? th : (9 * sh + th) / 10;
    // 15. peak power
    if (w->amp.EnablePwrPeak == 1) {
        float count = static_cast<float>(r.dec(32, 4));
        float p = SearchK(w, 0) * count * count;
        float limit = (w->amp.powerClass == '1') ? 130.0f : 70.0f;
        if (p > limit) p = limit;
        w->amp.pwrPeak = p;
    }
    // 16., 17.
    searchPercentVentola(w);
    GestTemperatureFunction(w, ErrorCode::BoardTempAlarm, ErrorCode::BoardTempCooled, ErrorCode::BoardTempWarning,
                            w->amp.tempBoard, w->amp.MaxTemperature);
    GestTemperatureFunction(w, ErrorCode::HeatsinkTempAlarm, ErrorCode::HeatsinkTempCooled,
                            ErrorCode::HeatsinkTempWarning, w->amp.tempHeatsink, w->amp.MaxTemperature2);
    // 18. next step
    switch (w->tuner.tuneState) {
    case 0: {
        std::optional<AmpCmd> cmd = TakeCmdLinear(w);
        w->amp.linearProcessStatus = cmd ? *cmd : AmpCmd::ReadFrequency;
        break;
    }
    case 1:
        if (w->amp.swr <= 10) w->tuner.tuneState = 3;
        TuneTask(w);
        w->amp.linearProcessStatus = AmpCmd::TuneWord;
        break;
    case 2:
        w->amp.linearProcessStatus = AmpCmd::ClearProtections;
        w->tuner.tuneState = 1;
        break;
    case 3:
        w->amp.linearProcessStatus = LinkStep::SendStatus;
        w->tuner.tuneState = 1;
        sleepMs(10);
        break;
    default:
        w->amp.linearProcessStatus = LinkStep::SendStatus;
        break;
    }
    // 19.
    sleepMs(10);
}

}  // namespace

int charToInt(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

void DecodeCatCmd(Works* w, const char* text, int count)
{
    if (count < 3) return;
    Reply r{text, static_cast<int>(strnlen(text, static_cast<std::size_t>(count - 2)))};
    char third = r.at(2);
    if (third == '?' || third == '!' || third == '&') {
        logError("---------------------------------------CMD Errato:%s\n", text);
        GestRetrayCMD(w);
        sleepMs(20);
        return;
    }
    char a = r.at(0), b = r.at(1);
    auto is = [a, b](const char* two) { return a == two[0] && b == two[1]; };
    if (is("ST")) {
        decodeStatus(w, r);
        return;
    }
    if (is("VS")) {
        std::string v;
        for (int i = 3; i <= 9 && r.at(i) && r.at(i) != ';'; ++i) v.push_back(r.at(i));
        w->amp.fwVersion.set(v);
    } else if (is("SA")) {
        int d = r.dec(2, 1);
        if (r.at(2) >= '1' && r.at(2) <= '3') w->amp.selAntenna = d - 1;
    } else if (is("FM")) {
        long long f = 0;
        for (int i = 3; i <= 13; ++i) {
            char c = r.at(i);
            if (c < '0' || c > '9') break;
            f = f * 10 + (c - '0');
        }
        if (f > 0 && f <= 0x7FFFFFFF) w->amp.freqMeasured = static_cast<int32_t>(f);
    } else if (is("FA") || is("FS") || is("MP") || is("TS") || is("MT")) {
        // echoes: nothing to keep
    } else if (is("PS")) {
        errOut("Protezioni automatiche setted : %s\n", text);
    } else if (is("FN")) {
        errOut("Ventola: %s\n", text);
    } else if (is("SF")) {
        errOut("Pilotaggio Relè : %s\n", text);
    } else if (is("GM")) {
        errOut("Impostazioni Generic mode : %s\n", text);
    } else if (is("CP")) {
        w->core.errorsMasked = 0;
    } else if (is("AT")) {
        char x = r.at(2), y = r.at(3);
        if ((x == '0' || x == '1') && (y == '0' || y == '1')) w->amp.attReported = static_cast<uint8_t>((x - '0') * 2 + (y - '0'));
        errOut("ATTENUATORE SET: %x (%x)\n", w->amp.attReported.load(), w->amp.Attenuator.load());
    } else if (is("AB")) {
        if (r.at(2) == '1') w->amp.ampBypass = 1;
        if (r.at(2) == '0') w->amp.ampBypass = 0;
        errOut(">> ByPass Ampl: %s\n", text);
    } else if (is("AN")) {
        char d = r.at(2);
        if (d >= '0' && d <= '9') {
            w->amp.antennaIn = d - '0';
            errOut("read antenna %s\n", text);
            errOut("N Used Antenna: %i\n", d - '0' + 1);
        }
    } else if (is("MR")) {
        errOut("RESET MICRO: %s\n", text);
        if (r.at(2) == '0') {
            w->amp.microResetFlags = static_cast<uint8_t>((w->amp.microResetFlags | 1) & ~2);
            errOut("RESET MICRO ----------------------------------  %x\n", w->amp.microResetFlags.load());
        }
    } else if (is("GS")) {
        std::string gs;
        bool early = false;
        for (int i = 2; i <= 11; ++i) {
            char c = r.at(i);
            if (c == ';' || c == '\0') {
                early = true;
                break;
            }
            gs.push_back(c);
        }
        if (early) errOut("ERRORE!! Impostazioni Generali\n");
        w->amp.generalSettings.set(gs);
        errOut("Impostazioni Generali : %s (%s)\n", gs.c_str(), text);
    } else if (is("ER")) {
        decodeEeprom(w, r);
    } else if (is("CM")) {
        errOut("!!!!!!!!!!!!!!!!!!Impostazioni Moltiplicatore OK: %s\n", text);
    } else {
        logError("---------------------------------------cmd non riconosciuto:%s\n", text);
        GestRetrayCMD(w);
        sleepMs(20);
        return;
    }
    NextCmdPriority(w, LinkStep::SendStatus);
    sleepMs(20);
}
