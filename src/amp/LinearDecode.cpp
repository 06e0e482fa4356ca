// Reply decoding: each checked reply frame of the amplifier's microcontroller turned
// into amplifier state, error codes and the link's next step. DecodeReply works on
// the bytes alone; the pauses and file writes it asks for run in ApplyReplyEffects.
// Linear thread only (and the fuzz target, on a record of its own).
#include "amp/Linear.h"

#include "core/Log.h"
#include "radio/ParamRecord.h"
#include "amp/InfoLog.h"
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
    int end;  // position of the ';' that ends the text (len when there is none)

    Reply(const char* text, int n) : t(text), len(n), end(n)
    {
        for (int i = 0; i < n; ++i)
            if (t[i] == ';') {
                end = i;
                break;
            }
    }
    // True when the field [pos, pos + width) lies before the closing ';'.
    bool has(int pos, int width) const { return pos >= 0 && pos + width <= end; }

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
        ClearErrorFlags(w, kErrFlagProtection | kErrFlagCleared);
}

void markRead(Works* w, int block) { w->amp.eepromReadMask = static_cast<uint8_t>(w->amp.eepromReadMask | (1u << block)); }

// A command held until its value was read goes out now.
void releaseWaiting(Works* w, uint8_t bit, AmpCmd cmd)
{
    if (!(w->amp.cmdWaitingRead & bit)) return;
    w->amp.cmdWaitingRead = static_cast<uint8_t>(w->amp.cmdWaitingRead & ~bit);
    IncPNTIn_CMDLinear(cmd, w);
    logInfo("Linear: command %d queued now that its value has been read", CmdNumber(cmd));
}

void decodeEeprom(Works* w, const Reply& r, ReplyEffects& fx)
{
    char block = r.at(5);
    switch (block) {
    case '0':
    case '1': {
        std::string s = blockText(r, 6, 32);
        markRead(w, block - '0');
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
        if (region >= 0 && cls >= 0) markRead(w, 2);
        errOut("EE2: %x %x %s\n", w->amp.regionCode.load(), w->amp.powerClass.load(), hw.c_str());
        break;
    }
    case '3': {
        std::string s = blockText(r, 6, 11);
        double m = std::strtod(s.c_str(), nullptr);
        if (m > 0 && m < 2) {
            w->amp.calMultiplier = m;
            markRead(w, 3);
        }
        errOut("EE3: %01.09f (%s , %s)\n", w->amp.calMultiplier.load(), s.c_str(), r.t);
        fx.writeInfoFile = true;
        if (m > 0 && m < 2) releaseWaiting(w, kWaitCalMultiplier, AmpCmd::CalMultiplier);
        break;
    }
    default: break;
    }
}

// Status layout: the positions of the fields (a field missing from a short reply
// is left as it was, and so are the rules that read it).
constexpr int kPosA = 2, kPosB = 3, kPosIn = 4, kPosFwd = 8, kPosRefl = 12, kPosCur = 16, kPosBoard = 20,
              kPosHeat = 24, kPosC = 28, kPosD = 30, kPosPeak = 32;

void decodeStatus(Works* w, const Reply& r, ReplyEffects& fx)
{
    const bool hasA = r.has(kPosA, 1), hasB = r.has(kPosB, 1), hasC = r.has(kPosC, 2), hasD = r.has(kPosD, 1);
    const bool hasIn = r.has(kPosIn, 4), hasFwd = r.has(kPosFwd, 4), hasRefl = r.has(kPosRefl, 4);
    const bool hasCur = r.has(kPosCur, 4), hasBoard = r.has(kPosBoard, 4), hasHeat = r.has(kPosHeat, 4);
    if (!hasD) logError("Linear: short status reply %s (%d characters): missing fields kept", r.t, r.end + 1);
    // 1. end of the error recovery
    if (w->amp.errRecoveryStep == 2) {
        callHook(w->amp.linkHooks.serialError, w);
        errOut(">>> ERRORI: End Gest Errori!!\n");
        w->amp.errRecoveryStep = 0;
    }
    // 2. status nibbles; the protection byte comes low nibble first
    if (hasA) w->amp.statusA = static_cast<uint8_t>(r.hex(kPosA));
    if (hasB) w->amp.statusB = static_cast<uint8_t>(r.hex(kPosB));
    if (hasC) w->amp.statusC = static_cast<uint8_t>(r.hex(kPosC) | (r.hex(kPosC + 1) << 4));
    if (hasD) w->amp.statusD = static_cast<uint8_t>(r.hex(kPosD));
    uint8_t b = w->amp.statusB, c = w->amp.statusC;
    // 3. amplifier bypass
    if (hasB) {
        if ((b & 8) && w->amp.ampBypass == 0) {
            w->amp.ampBypass = 1;
            errOut("--------------- AMPL ERRORE : bypass on %s\n", r.t);
        } else if (!(b & 8) && w->amp.ampBypass == 1) {
            w->amp.ampBypass = 0;
            errOut("--------------- AMPL ERRORE : bypass off %s\n", r.t);
        }
    }
    // 4. the microcontroller changed the attenuator on its own: follow it
    if (hasA && w->tuner.tuneState == 0 && w->amp.attReported == w->amp.Attenuator) {
        static const char* const kLines[4] = {
            "STATE DA ERRORE : attenuatore 3dB=off 2dB=off\n", "STATE DA ERRORE : attenuatore 3dB=off 2dB=on\n",
            "STATE DA ERRORE : attenuatore 3dB=on 2dB=off\n", "STATE DA ERRORE : attenuatore 3dB=on 2dB=on\n"};
        int cells = w->amp.statusA & 12;
        int step = cells == 12 ? 3 : cells == 8 ? 2 : cells == 4 ? 1 : 0;
        if (step != w->amp.Attenuator) {
            w->amp.Attenuator = static_cast<uint8_t>(step);
            w->amp.attState = static_cast<uint8_t>(step);
            callHook(w->amp.linkHooks.attLabel, w);
            errOut("%s", kLines[step]);
        }
    }
    if (hasC) {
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
                SetErrorLine2(w, ErrorCode::Protection, name);  // protLabel
                AddErrore(w, ErrorCode::Protection);
            }
        } else {
            DeleteErrore(w, ErrorCode::Protection);
            clearErrorFlags01(w);
        }
        // 7. input power
        if (c & 0x20) AddErrore(w, ErrorCode::InputPower);
    }
    if (hasB) {
        // 8., 9. high SWR; the acknowledged protection flags clear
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
            fx.tempLogRestart = true;
            w->amp.logTempActive = 1;
        }
    }
    // 11.-15. the measurements, published as one record: a reader never sees this
    // reply's forward power beside the previous reply's SWR (a field missing from a
    // short reply keeps its last value)
    const AmpMeasures now = w->amp.measures.update([&](AmpMeasures& m) {
        // 11. powers
        if (hasIn) m.rawIn = r.dec(kPosIn, 4);
        if (hasFwd) m.rawFwd = r.dec(kPosFwd, 4);
        if (hasRefl) m.rawRefl = r.dec(kPosRefl, 4);
        if (hasIn || hasFwd || hasRefl) {
            float pin = CalcolaWatt(static_cast<uint32_t>(w->amp.offsetIn.load()), static_cast<uint32_t>(m.rawIn),
                                    SearchK(w, 2));
            float pf = CalcolaWatt(static_cast<uint32_t>(w->amp.offsetFwd.load()), static_cast<uint32_t>(m.rawFwd),
                                   SearchK(w, 0));
            float pr = CalcolaWatt(static_cast<uint32_t>(w->amp.offsetRefl.load()), static_cast<uint32_t>(m.rawRefl),
                                   SearchK(w, 1));
            pr = pr + SearchK(w, 3) * pf;
            if (pr < 0) pr = 0;
            m.pwrIn = pin;
            m.pwrFwd = pf;
            m.pwrRefl = pr;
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
            m.swr = swr;
        }
        // 13., 14. drain current and board temperature
        if (hasCur) m.currentRaw = static_cast<float>(r.dec(kPosCur, 4));
        if (hasBoard) {
            float t = CalcolaTemp(static_cast<uint16_t>(r.dec(kPosBoard, 4)));
            m.tempBoard = (m.tempBoard == 0.0f) ? t : (9 * m.tempBoard + t) / 10;
        }
        if (hasHeat) {
            float t = CalcolaTemp(static_cast<uint16_t>(r.dec(kPosHeat, 4)));
            m.tempHeatsink = (m.tempHeatsink == 0.0f) ? t : (9 * m.tempHeatsink + t) / 10;
        }
        // 15. peak power
        if (w->amp.EnablePwrPeak == 1 && r.has(kPosPeak, 4)) {
            float count = static_cast<float>(r.dec(kPosPeak, 4));
            float p = SearchK(w, 0) * count * count;
            float limit = (w->amp.powerClass == '1') ? 130.0f : 70.0f;
            if (p > limit) p = limit;
            m.pwrPeak = p;
        }
    });
    // 16., 17. (the fan and the temperature rules read the temperatures of this reply)
    if (hasBoard && hasHeat) searchPercentVentola(w);
    if (hasBoard)
        GestTemperatureFunction(w, ErrorCode::BoardTempAlarm, ErrorCode::BoardTempCooled,
                                ErrorCode::BoardTempWarning, now.tempBoard, w->amp.MaxTemperature, fx);
    if (hasHeat)
        GestTemperatureFunction(w, ErrorCode::HeatsinkTempAlarm, ErrorCode::HeatsinkTempCooled,
                                ErrorCode::HeatsinkTempWarning, now.tempHeatsink, w->amp.MaxTemperature2, fx);
    // 18. next step
    fx.sleepMs = 10;
    switch (w->tuner.tuneState) {
    case 0: {
        std::optional<AmpCmd> cmd = TakeCmdLinear(w);
        w->amp.linearProcessStatus = cmd ? *cmd : AmpCmd::ReadFrequency;
        break;
    }
    case 1:
        if (now.swr <= 10) w->tuner.tuneState = 3;
        fx.tuneStep = true;  // TuneTask runs after the decoder, before the word is sent
        w->amp.linearProcessStatus = AmpCmd::TuneWord;
        break;
    case 2:
        w->amp.linearProcessStatus = AmpCmd::ClearProtections;
        w->tuner.tuneState = 1;
        break;
    case 3:
        w->amp.linearProcessStatus = LinkStep::SendStatus;
        w->tuner.tuneState = 1;
        fx.sleepMs = 20;  // 10 ms settle + 10 ms
        break;
    default:
        w->amp.linearProcessStatus = LinkStep::SendStatus;
        break;
    }
}

}  // namespace

int charToInt(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

ReplyEffects DecodeReply(Works* w, const char* text, int count)
{
    ReplyEffects fx;
    if (count < 3 || !text) return fx;
    Reply r(text, static_cast<int>(strnlen(text, static_cast<std::size_t>(count - 2))));
    char third = r.at(2);
    if (third == '?' || third == '!' || third == '&') {
        logError("---------------------------------------CMD Errato:%s\n", text);
        GestRetrayCMD(w);
        fx.sleepMs = 20;
        return fx;
    }
    char a = r.at(0), b = r.at(1);
    auto is = [a, b](const char* two) { return a == two[0] && b == two[1]; };
    if (is("ST")) {
        decodeStatus(w, r, fx);
        return fx;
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
        UnmaskErrors(w);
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
            // The transmit test waits for this reply before it keys the transceiver.
            ConfirmAntennaRequest(w);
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
        if (!early) releaseWaiting(w, kWaitGeneralSettings, AmpCmd::WriteGeneralSettings);
    } else if (is("ER")) {
        decodeEeprom(w, r, fx);
    } else if (is("CM")) {
        errOut("!!!!!!!!!!!!!!!!!!Impostazioni Moltiplicatore OK: %s\n", text);
    } else {
        logError("---------------------------------------cmd non riconosciuto:%s\n", text);
        GestRetrayCMD(w);
        fx.sleepMs = 20;
        return fx;
    }
    NextCmdPriority(w, LinkStep::SendStatus);
    fx.sleepMs = 20;
    return fx;
}

void ApplyReplyEffects(Works* w, const ReplyEffects& fx)
{
    if (fx.tuneStep) callHook(w->amp.linkHooks.searchStep, w);
    if (fx.tempLogRestart) {
        LogTempFunction(w, -1);
        LogTempFunction(w, 0);
    }
    if (fx.tempLogProtection) LogTempFunction(w, 1);
    if (fx.writeInfoFile) WrInfoFile(w);
    if (fx.sleepMs > 0) sleepMs(fx.sleepMs);
}

void DecodeCatCmd(Works* w, const char* text, int count) { ApplyReplyEffects(w, DecodeReply(w, text, count)); }

void ShowTunedReading(Works* w, float swr, float pwrFwd)
{
    w->amp.measures.update([&](AmpMeasures& m) {
        m.swr = swr;
        m.pwrFwd = pwrFwd;
    });
}
