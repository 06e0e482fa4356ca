// The amplifier command set: each command number formatted from works at sending
// time, with its fixed width, and what sending it changes. Linear thread only.
#include "amp/Linear.h"

#include "core/Log.h"
#include "tuner/TuneMem.h"
#include "tuner/TuneWord.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Fields printed with a fixed width are kept inside it, so a stray value never
// produces a frame of the wrong length.
int clampTo(int v, int lo, int hi) { return std::clamp(v, lo, hi); }
int digit(int v) { return clampTo(v, 0, 9); }
int four(int v) { return clampTo(v, 0, 9999); }
int three(int v) { return clampTo(v, 0, 999); }

struct CmdShape {
    int cmd;
    char letters[3];
    int chars;
};

const CmdShape kShapes[] = {
    {0, "VS", 4},   {7, "SA", 4},   {8, "FM", 3},   {9, "FA", 14},  {10, "MT", 3},  {11, "MT", 12},
    {12, "FS", 8},  {13, "CP", 7},  {14, "AT", 5},  {15, "AT", 5},  {16, "AT", 5},  {17, "MP", 4},
    {18, "MP", 4},  {19, "AB", 4},  {20, "AB", 4},  {21, "AN", 4},  {22, "TS", 19}, {23, "FN", 7},
    {24, "PS", 19}, {27, "MT", 12}, {28, "SF", 10}, {30, "MR", 4},  {32, "MR", 4},  {33, "GM", 11}, {34, "GS", 3},
    {35, "GS", 13}, {36, "ER", 7},  {37, "ER", 7},  {38, "ER", 7},  {39, "MT", 12}, {40, "MT", 12},
    {41, "FN", 7},  {42, "CM", 14}, {43, "ER", 7},  {44, "MT", 12},
};

const CmdShape* shapeOf(int cmd)
{
    for (const CmdShape& s : kShapes)
        if (s.cmd == cmd) return &s;
    return nullptr;
}

}  // namespace

const char* SetAttenuatorCMD(int step)
{
    static const char* const kFrames[4] = {"AT00;", "AT01;", "AT10;", "AT11;"};
    return kFrames[clampTo(step, 0, 3)];
}

int FormatLinearCmd(Works* w, int cmd, char* out, std::size_t cap, char letters[2])
{
    const CmdShape* shape = shapeOf(cmd);
    if (!shape || cap < 32) return -1;
    letters[0] = shape->letters[0];
    letters[1] = shape->letters[1];
    int n = -1;
    switch (cmd) {
    case 0: n = std::snprintf(out, cap, "VSM;"); break;
    case 7: n = std::snprintf(out, cap, "SA%d;", clampTo(w->amp.selAntenna + 1, 1, 9)); break;
    case 8: n = std::snprintf(out, cap, "FM;"); break;
    case 9:
        n = std::snprintf(out, cap, "FA%011lu;", static_cast<unsigned long>(static_cast<uint32_t>(w->radio.freqHz.load())));
        break;
    case 10: n = std::snprintf(out, cap, "MT;"); break;
    case 11: n = std::snprintf(out, cap, "MT1%08X;", w->tuner.tuneVal.load()); break;
    case 12:
        n = std::snprintf(out, cap, "FS%01d%04d;", digit(w->amp.FreqSensIn), four(w->amp.FreqPeriodTime / 10));
        break;
    case 13: n = std::snprintf(out, cap, "CPFFFF;"); break;
    case 14: n = std::snprintf(out, cap, "%s", SetAttenuatorCMD(w->amp.Attenuator)); break;
    case 15: n = std::snprintf(out, cap, "%s", SetAttenuatorCMD(w->amp.AttenuatorTune)); break;
    case 16: n = std::snprintf(out, cap, "%s", SetAttenuatorCMD(3)); break;
    case 17: n = std::snprintf(out, cap, "MP0;"); break;
    case 18: n = std::snprintf(out, cap, "MP1;"); break;
    case 19: n = std::snprintf(out, cap, "AB0;"); break;
    case 20: n = std::snprintf(out, cap, "AB1;"); break;
    case 21: n = std::snprintf(out, cap, "AN%d;", digit(w->amp.antennaIn)); break;
    case 22:
        n = std::snprintf(out, cap, "TS%04d%04d%04d%04d;", four(w->amp.tsPar[0]), four(w->amp.tsPar[1]),
                          four(w->amp.tsPar[2]), four(w->amp.tsPar[3]));
        break;
    case 23:
        // Fan modes other than 1 and 2 (a hand-edited settings file) drive fan 1 as mode 0.
        n = std::snprintf(out, cap, "FN%c%03d;", (w->amp.FANmode == 1 || w->amp.FANmode == 2) ? '2' : '1',
                          three(w->amp.fanValue));
        break;
    case 24:
        n = std::snprintf(out, cap, "PS%04d%04d%04d%04d;", four(w->amp.PSpar1), four(w->amp.PSpar2), four(w->amp.PSpar3),
                          four(w->amp.PSpar4));
        break;
    case 27:
        // the caller holds the tune-value lock; the recall takes the tune-memory lock
        LoadTuneFromMEM(w, w->amp.selAntenna);
        n = std::snprintf(out, cap, "MT1%08X;", w->tuner.tuneVal.load());
        break;
    case 28: n = std::snprintf(out, cap, "SF30000%02x;", static_cast<unsigned>(w->amp.filterRelayCode)); break;
    case 30: n = std::snprintf(out, cap, "MR1;"); break;
    case 32: n = std::snprintf(out, cap, "MR0;"); break;
    case 33: n = std::snprintf(out, cap, "GM%04d%04d;", four(w->amp.GMpar1), four(w->amp.GMpar2)); break;
    case 34: n = std::snprintf(out, cap, "GS;"); break;
    case 35: {
        std::string gs = w->amp.generalSettings.get();
        if (gs.size() != 10) {
            // Writing settings never read from the microcontroller would overwrite them.
            logError("GS not sent: general settings not read (%s)", gs.c_str());
            return -1;
        }
        if (w->radio.ModeWorkIdx == 0)
            gs[1] = static_cast<char>(gs[1] | 2);
        else
            gs[1] = static_cast<char>(gs[1] & ~2);
        w->amp.generalSettings.set(gs);
        n = std::snprintf(out, cap, "GS%s;", gs.c_str());
        break;
    }
    case 36: n = std::snprintf(out, cap, "ER0000;"); break;
    case 37: n = std::snprintf(out, cap, "ER0001;"); break;
    case 38: n = std::snprintf(out, cap, "ER0002;"); break;
    case 43: n = std::snprintf(out, cap, "ER0003;"); break;
    case 39: {
        uint32_t v = (w->tuner.tuneVal.load() | kModeBitBypass) & ~(kModeBitLC | kModeBitCL);
        w->tuner.tuneVal = v;
        n = std::snprintf(out, cap, "MT1%08X;", v);
        break;
    }
    case 40:
        w->tuner.tuneVal = kModeBitCL;
        w->tuner.tuneC = 0;
        w->tuner.tuneL = 0;
        n = std::snprintf(out, cap, "MT1%08X;", kModeBitCL);
        break;
    case 41: n = std::snprintf(out, cap, "FN1%03d;", three(w->amp.fanCpuValue)); break;
    case 42: n = std::snprintf(out, cap, "CM%01.09f;", w->amp.calMultiplier.load()); break;
    case 44:
        w->tuner.tuneVal = kModeBitBypass;
        w->tuner.tuneC = 0;
        w->tuner.tuneL = 0;
        n = std::snprintf(out, cap, "MT1%08X;", kModeBitBypass);
        break;
    default: return -1;
    }
    if (n != shape->chars) {
        logError("command %d not sent: frame %s is not %d characters", cmd, out, shape->chars);
        return -1;
    }
    return n;
}

void AfterLinearCmdSent(Works* w, int cmd, const char* text)
{
    switch (cmd) {
    case 11: w->tuner.atuBypass = (w->tuner.tuneVal.load() & kModeBitBypass) ? 1 : 0; break;
    case 14:
    case 15:
    case 16: errOut(">> %s\n", text); break;
    case 19:
        w->amp.ampBypassSent = 0;
        errOut(">> AB0;\n");
        break;
    case 20:
        w->amp.ampBypassSent = 1;
        w->amp.attState = 4;
        errOut(">> AB1;\n");
        break;
    case 21:
    case 24:
    case 28:
    case 33: errOut(">> %s\n", text); break;
    case 23:
        w->amp.fanSendPending = 0;
        w->amp.fanValueSent = w->amp.fanValue.load();
        errOut(">> ++++FAN SET :  %s\n", text);
        break;
    case 30:
        w->amp.fwUpdateFlags = static_cast<uint8_t>(w->amp.fwUpdateFlags | 4);
        w->ui.screenNum = 0;
        w->amp.linearProcessStatus = kLinkParked;
        break;
    case 34: errOut(">>r: %s\n", text); break;
    case 27: w->tuner.atuBypass = 0; break;
    case 39: w->tuner.atuBypass = 1; break;
    case 40:
        w->tuner.atuBypass = 0;
        errOut(">>WR MEM TUNE_DEFAULT: %s\n", text);
        break;
    case 41:
        w->amp.fanSendPending = 0;
        w->amp.fanValueSent = w->amp.fanCpuValue.load();
        errOut(">>CPU %s\n", text);
        break;
    case 42: errOut("%s\n", text); break;
    case 44: w->tuner.atuBypass = 1; break;
    default: break;
    }
}
