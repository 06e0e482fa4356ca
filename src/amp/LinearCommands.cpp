// The amplifier command set: each command number formatted from works at sending
// time, with its fixed width, and what sending it changes. Linear thread only.
#include "amp/Linear.h"

#include "core/Log.h"
#include "amp/TuneWordBits.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Fields printed with a fixed width are kept inside it, so a stray value never
// produces a frame of the wrong length.
int clampTo(int v, int lo, int hi) { return std::clamp(v, lo, hi); }
// Clamping keeps the field to one character: -3 prints as 0 and 12 as 9, so neither a sign nor a
// second digit reaches the frame.
int digit(int v) { return clampTo(v, 0, 9); }
int four(int v) { return clampTo(v, 0, 9999); }
int three(int v) { return clampTo(v, 0, 999); }

}  // namespace

const char* SetAttenuatorCMD(int step)
{
    // The two digits are the step in binary, high bit first. Step 2 gives AT10;, which the AT
    // branch of DecodeReply turns back into 1 * 2 + 0 = 2.
    static const char* const kFrames[4] = {"AT00;", "AT01;", "AT10;", "AT11;"};
    return kFrames[clampTo(step, 0, 3)];
}

int FormatLinearCmd(Works* w, AmpCmd cmd, char* out, std::size_t cap, char letters[2])
{
    const CmdShape* shape = CmdShapeOf(cmd);
    // Both refusals come before letters is written, so the caller's letters stay as they were; the
    // -1 returns further down leave them filled in.
    if (!shape || cap < 32) return -1;
    letters[0] = shape->letters[0];
    letters[1] = shape->letters[1];
    int n = -1;
    switch (cmd) {
    case AmpCmd::ReadVersion: n = std::snprintf(out, cap, "VSM;"); break;
    // The stored antenna counts from 0 and the frame from 1: selAntenna 0 sends SA1;, and the
    // decoder takes one off the SA reply again.
    case AmpCmd::SelectAntenna: n = std::snprintf(out, cap, "SA%d;", clampTo(w->amp.selAntenna + 1, 1, 9)); break;
    case AmpCmd::ReadFrequency: n = std::snprintf(out, cap, "FM;"); break;
    case AmpCmd::SetFrequency:
        // A uint32_t has at most ten digits, so the eleven-digit field always holds it: 14100000
        // becomes FA00014100000;.
        n = std::snprintf(out, cap, "FA%011lu;", static_cast<unsigned long>(static_cast<uint32_t>(w->radio.freqHz.load())));
        break;
    case AmpCmd::ReadTuneWord: n = std::snprintf(out, cap, "MT;"); break;
    case AmpCmd::TuneWord: n = std::snprintf(out, cap, "MT1%08X;", w->tuner.tuneVal.load()); break;
    case AmpCmd::FreqSensor:
        n = std::snprintf(out, cap, "FS%01d%04d;", digit(w->amp.FreqSensIn), four(w->amp.FreqPeriodTime / 10));
        break;
    case AmpCmd::ClearProtections: n = std::snprintf(out, cap, "CPFFFF;"); break;
    case AmpCmd::Attenuator: n = std::snprintf(out, cap, "%s", SetAttenuatorCMD(w->amp.Attenuator)); break;
    case AmpCmd::TuneAttenuator: n = std::snprintf(out, cap, "%s", SetAttenuatorCMD(w->amp.AttenuatorTune)); break;
    case AmpCmd::FullAttenuator: n = std::snprintf(out, cap, "%s", SetAttenuatorCMD(3)); break;
    case AmpCmd::ProtectionOff: n = std::snprintf(out, cap, "MP0;"); break;
    case AmpCmd::ProtectionOn: n = std::snprintf(out, cap, "MP1;"); break;
    case AmpCmd::LeaveBypass: n = std::snprintf(out, cap, "AB0;"); break;
    case AmpCmd::EnterBypass: n = std::snprintf(out, cap, "AB1;"); break;
    case AmpCmd::SelectInput: n = std::snprintf(out, cap, "AN%d;", digit(w->amp.antennaIn)); break;
    case AmpCmd::Thresholds: {
        const ThresholdSet t = w->amp.tsPar.read();  // one set, never two halves
        n = std::snprintf(out, cap, "TS%04d%04d%04d%04d;", four(t.pwrIn), four(t.pwrFwd), four(t.pwrRefl),
                          four(t.current));
        break;
    }
    case AmpCmd::Fan:
        // Fan modes other than 1 and 2 (a hand-edited settings file) drive fan 1 as mode 0.
        n = std::snprintf(out, cap, "FN%c%03d;", (w->amp.FANmode == 1 || w->amp.FANmode == 2) ? '2' : '1',
                          three(w->amp.fanValue));
        break;
    case AmpCmd::ProtectionLimits:
        n = std::snprintf(out, cap, "PS%04d%04d%04d%04d;", four(w->amp.PSpar1), four(w->amp.PSpar2), four(w->amp.PSpar3),
                          four(w->amp.PSpar4));
        break;
    case AmpCmd::RecallTune:
        // the caller holds the tune-value lock; the recall takes the tune-memory lock
        callHook(w->amp.linkHooks.recallTune, w, w->amp.selAntenna.load());
        // tuneVal is loaded only after the recall hook has returned, so the frame carries the word
        // as it stands after the recall.
        n = std::snprintf(out, cap, "MT1%08X;", w->tuner.tuneVal.load());
        break;
    case AmpCmd::FilterRelays:
        n = std::snprintf(out, cap, "SF30000%02x;", static_cast<unsigned>(w->amp.filterRelayCode));
        break;
    case AmpCmd::FirmwareUpdate: n = std::snprintf(out, cap, "MR1;"); break;
    case AmpCmd::ArmRestartDetect: n = std::snprintf(out, cap, "MR0;"); break;
    case AmpCmd::GenericMode:
        n = std::snprintf(out, cap, "GM%04d%04d;", four(w->amp.GMpar1), four(w->amp.GMpar2));
        break;
    case AmpCmd::ReadGeneralSettings: n = std::snprintf(out, cap, "GS;"); break;
    case AmpCmd::WriteGeneralSettings: {
        std::string gs = w->amp.generalSettings.get();
        // Ten characters is what the GS branch of DecodeReply collects from a complete reply; a
        // reply cut short leaves a shorter text, which is refused here too.
        if (gs.size() != 10) {
            // Writing settings never read from the microcontroller would overwrite them:
            // the command waits for the GS reply.
            logError("GS not sent: general settings not read (%s); waits for them", gs.c_str());
            // DecodeReply clears this bit and queues the command again once a full GS reply has
            // arrived. Or-ing keeps the bit of another waiting command.
            w->amp.cmdWaitingRead = static_cast<uint8_t>(w->amp.cmdWaitingRead | kWaitGeneralSettings);
            return -1;
        }
        // Only bit 1 of the second character follows the work mode, the rest is kept: '0' (0x30)
        // becomes '2' (0x32) for mode index 0, and '2' goes back to '0' otherwise.
        if (w->radio.ModeWorkIdx == 0)
            gs[1] = static_cast<char>(gs[1] | 2);
        else
            gs[1] = static_cast<char>(gs[1] & ~2);
        // Stored back so that the next write starts from the settings framed here.
        w->amp.generalSettings.set(gs);
        n = std::snprintf(out, cap, "GS%s;", gs.c_str());
        break;
    }
    case AmpCmd::ReadEeprom0: n = std::snprintf(out, cap, "ER0000;"); break;
    case AmpCmd::ReadEeprom1: n = std::snprintf(out, cap, "ER0001;"); break;
    case AmpCmd::ReadEeprom2: n = std::snprintf(out, cap, "ER0002;"); break;
    case AmpCmd::ReadEeprom3: n = std::snprintf(out, cap, "ER0003;"); break;
    case AmpCmd::TunerBypass: {
        // The other bits of the current word are kept and only the mode bits change. This function
        // does not write tuneVal itself; the new word is handed to the hook.
        uint32_t v = (w->tuner.tuneVal.load() | kModeBitBypass) & ~(kModeBitLC | kModeBitCL);
        callHook(w->amp.linkHooks.tunerWordFramed, w, cmd, v);
        n = std::snprintf(out, cap, "MT1%08X;", v);
        break;
    }
    case AmpCmd::DefaultTune:
        callHook(w->amp.linkHooks.tunerWordFramed, w, cmd, kModeBitCL);
        n = std::snprintf(out, cap, "MT1%08X;", kModeBitCL);
        break;
    case AmpCmd::CpuFan: n = std::snprintf(out, cap, "FN1%03d;", three(w->amp.fanCpuValue)); break;
    case AmpCmd::CalMultiplier:
        // Bit 3 (value 8) stands for EEPROM block 3. decodeEeprom sets it only for a multiplier
        // above 0 and below 2, and then queues a command held back here.
        if (!(w->amp.eepromReadMask & 8)) {
            // The default multiplier would overwrite the amplifier's calibration: the
            // command waits until EEPROM block 3 has been read.
            logError("CM not sent: calibration multiplier not read; waits for EEPROM block 3");
            w->amp.cmdWaitingRead = static_cast<uint8_t>(w->amp.cmdWaitingRead | kWaitCalMultiplier);
            return -1;
        }
        // Nine decimals are always printed: 1.0 gives CM1.000000000;, which is 14 characters.
        n = std::snprintf(out, cap, "CM%01.09f;", w->amp.calMultiplier.load());
        break;
    case AmpCmd::TunerBypassCleared:
        callHook(w->amp.linkHooks.tunerWordFramed, w, cmd, kModeBitBypass);
        n = std::snprintf(out, cap, "MT1%08X;", kModeBitBypass);
        break;
    default: return -1;
    }
    // snprintf returns the length it wanted, not the length it stored, so this one test catches a
    // frame cut off by cap as well as one widened by a value.
    if (n != shape->chars) {
        logError("command %d not sent: frame %s is not %d characters", CmdNumber(cmd), out, shape->chars);
        return -1;
    }
    return n;
}

void AfterLinearCmdSent(Works* w, AmpCmd cmd, const char* text)
{
    callHook(w->amp.linkHooks.tunerCommandSent, w, cmd);
    switch (cmd) {
    case AmpCmd::Attenuator:
    case AmpCmd::TuneAttenuator:
    case AmpCmd::FullAttenuator: errOut(">> %s\n", text); break;
    case AmpCmd::LeaveBypass:
        // This remembers the bypass state last requested; ampBypass holds the state the amplifier
        // reports in its replies.
        w->amp.ampBypassSent = 0;
        errOut(">> AB0;\n");
        break;
    case AmpCmd::EnterBypass:
        w->amp.ampBypassSent = 1;
        // decodeStatus gives attState the steps 0 to 3, so 4 cannot be taken for one of them.
        w->amp.attState = 4;
        errOut(">> AB1;\n");
        break;
    case AmpCmd::SelectInput:
    case AmpCmd::ProtectionLimits:
    case AmpCmd::FilterRelays:
    case AmpCmd::GenericMode: errOut(">> %s\n", text); break;
    case AmpCmd::Fan:
        // searchPercentVentolaCurve returns early while this flag is 1, so leaving it set would
        // keep the fan rules from running.
        w->amp.fanSendPending = 0;
        w->amp.fanValueSent = w->amp.fanValue.load();
        errOut(">> ++++FAN SET :  %s\n", text);
        break;
    case AmpCmd::FirmwareUpdate:
        w->amp.fwUpdateFlags = static_cast<uint8_t>(w->amp.fwUpdateFlags | 4);
        w->ui.screenNum = Screen::Main;
        w->amp.linearProcessStatus = LinkStep::Parked;
        break;
    case AmpCmd::ReadGeneralSettings: errOut(">>r: %s\n", text); break;
    case AmpCmd::DefaultTune: errOut(">>WR MEM TUNE_DEFAULT: %s\n", text); break;
    case AmpCmd::CpuFan:
        w->amp.fanSendPending = 0;
        // fanValueSent is shared by both fan commands and holds the value of whichever was sent
        // last.
        w->amp.fanValueSent = w->amp.fanCpuValue.load();
        errOut(">>CPU %s\n", text);
        break;
    case AmpCmd::CalMultiplier: errOut("%s\n", text); break;
    default: break;
    }
}
