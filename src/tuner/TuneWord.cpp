// The tuner word layout and the tune-value lock.
#include "tuner/TuneWord.h"

#include "amp/CmdQueue.h"
#include "core/Log.h"
#include "core/Works.h"

namespace {
// Word bit of each step bit 0..8.
constexpr int kCBit[9] = {15, 2, 4, 6, 14, 12, 10, 8, 20};
// The C and L tables share no bit, so either value can be replaced without touching the other. L
// step 5 has bits 0 and 2 set, which land on word bits 1 and 5: 0x22.
constexpr int kLBit[9] = {1, 3, 5, 7, 13, 11, 9, 19, 21};

constexpr uint32_t maskOf(const int (&bits)[9])
{
    uint32_t m = 0;
    for (int b : bits) m |= 1u << b;
    return m;
}
constexpr uint32_t kCMask = maskOf(kCBit);
constexpr uint32_t kLMask = maskOf(kLBit);

uint32_t spread(int v, const int (&bits)[9])
{
    uint32_t w = 0;
    for (int i = 0; i < 9; ++i)
        if (v & (1 << i)) w |= 1u << bits[i];
    return w;
}

// The inverse of spread for 0..511: word bits outside the table are ignored, so the whole tuner
// word can be passed in.
int gather(uint32_t word, const int (&bits)[9])
{
    int v = 0;
    for (int i = 0; i < 9; ++i)
        if (word & (1u << bits[i])) v |= 1 << i;
    return v;
}
}  // namespace

void TunerWordFramed(Works* w, AmpCmd cmd, uint32_t word)
{
    w->tuner.tuneVal = word;
    // For these two commands the step counters are cleared with the word; for others they keep
    // their values, and tuneMode is not touched here.
    if (cmd == AmpCmd::DefaultTune || cmd == AmpCmd::TunerBypassCleared) {
        w->tuner.tuneC = 0;
        w->tuner.tuneL = 0;
    }
}

void TunerCommandSent(Works* w, AmpCmd cmd)
{
    switch (cmd) {
    // This command can carry any mode, so the bypass state comes from the word itself; the other
    // commands each imply a fixed state.
    case AmpCmd::TuneWord: w->tuner.atuBypass = (w->tuner.tuneVal.load() & kModeBitBypass) ? 1 : 0; break;
    case AmpCmd::RecallTune:
    case AmpCmd::DefaultTune: w->tuner.atuBypass = 0; break;
    case AmpCmd::TunerBypass:
    case AmpCmd::TunerBypassCleared: w->tuner.atuBypass = 1; break;
    default: break;
    }
}

// The mask wraps instead of limiting: 512 would become step 0, so callers must keep within 0..511.
uint32_t TuneWordCBits(int c) { return spread(c & 0x1FF, kCBit); }
uint32_t TuneWordLBits(int l) { return spread(l & 0x1FF, kLBit); }

void SetC(Works* w, int c)
{
    // The load and the store are separate accesses, and a write between them would be lost;
    // manualStep holds tuneValLock around this.
    w->tuner.tuneVal = (w->tuner.tuneVal.load() & ~kCMask) | TuneWordCBits(c);
}

void SetI(Works* w, int l)
{
    w->tuner.tuneVal = (w->tuner.tuneVal.load() & ~kLMask) | TuneWordLBits(l);
}

int DecodeCapacitaFromTuneval(uint32_t word) { return gather(word, kCBit); }
int DecodeInduttanzaFromTuneval(uint32_t word) { return gather(word, kLBit); }

int DecodeModoFromTuneval(uint32_t word)
{
    switch (word & kModeBits) {
    case 0: return 0;
    case kModeBitCL: return 1;
    case kModeBitLC: return 2;
    case kModeBitBypass: return 3;
    default:
        errOut("DecodeModoFromTuneval -> tune: 0x%x \n", word & kModeBits);
        return 0;
    }
}

void ReadTnePar(Works* w)
{
    uint32_t word = w->tuner.tuneVal;
    w->tuner.tuneC = DecodeCapacitaFromTuneval(word);
    w->tuner.tuneL = DecodeInduttanzaFromTuneval(word);
    int mode = DecodeModoFromTuneval(word);
    w->tuner.tuneMode = mode;
    // SetMode replaces the 0 just stored in tuneMode with 3 and sets atuBypass; the C and L bits
    // survive.
    if (mode == 0) SetMode(w, 3);
}

void SetMode(Works* w, int mode)
{
    w->tuner.tuneMode = mode;
    // All mode bits are cleared first, so the word ends with exactly one set; two would decode as
    // 0.
    uint32_t word = w->tuner.tuneVal.load() & ~kModeBits;
    switch (mode) {
    case 1:
        w->tuner.tuneVal = word | kModeBitCL;
        w->tuner.atuBypass = 0;
        break;
    case 2:
        w->tuner.tuneVal = word | kModeBitLC;
        w->tuner.atuBypass = 0;
        break;
    case 0:
    case 3:
        w->tuner.tuneVal = word | kModeBitBypass;
        w->tuner.atuBypass = 1;
        break;
    default:
        break;  // modes 4 and above only store tuneMode
    }
    if (w->ui.screenNum.load() == Screen::ManualTune) {
        // The label is decoded from the word, not taken from the argument, so mode 0 shows as
        // bypass and an unhandled mode leaves the label on what the word still holds.
        int m = DecodeModoFromTuneval(w->tuner.tuneVal);
        w->ui.Novamenu[static_cast<int>(Screen::ManualTune)].key[0].line2.set(m == 1 ? "CL" : m == 2 ? " LC" : "ByP");
    }
}

namespace {
template <class Change>
bool manualStep(Works* w, bool onePending, Change change)
{
    // The lock covers the change and the queueing together. The change comes first, so a TuneWord
    // already waiting goes out with the new value; at a limit change returns false and nothing is
    // queued.
    MutexLock g(w->tuner.tuneValLock);
    bool changed = change();
    if (changed && !(onePending && CmdPending(w, AmpCmd::TuneWord))) IncPNTIn_CMDLinear(AmpCmd::TuneWord, w);
    return changed;
}
}  // namespace

bool ManualTuneCDown(Works* w, bool onePending)
{
    return manualStep(w, onePending, [w] {
        // The step counts from tuneC, not from the word, so the two must agree beforehand, as they
        // do after ReadTnePar; otherwise SetC would overwrite the word's C with an unrelated
        // value.
        if (w->tuner.tuneC <= 0) return false;
        w->tuner.tuneC = w->tuner.tuneC - 1;
        SetC(w, w->tuner.tuneC);
        return true;
    });
}

bool ManualTuneCUp(Works* w, bool onePending)
{
    return manualStep(w, onePending, [w] {
        // The last accepted step goes from kTuneStepMax - 1 to kTuneStepMax, which keeps the value
        // from wrapping in TuneWordCBits.
        if (w->tuner.tuneC > kTuneStepMax - 1) return false;
        w->tuner.tuneC = w->tuner.tuneC + 1;
        SetC(w, w->tuner.tuneC);
        return true;
    });
}

bool ManualTuneLDown(Works* w, bool onePending)
{
    return manualStep(w, onePending, [w] {
        if (w->tuner.tuneL <= 0) return false;
        w->tuner.tuneL = w->tuner.tuneL - 1;
        SetI(w, w->tuner.tuneL);
        return true;
    });
}

bool ManualTuneLUp(Works* w, bool onePending)
{
    return manualStep(w, onePending, [w] {
        if (w->tuner.tuneL > kTuneStepMax - 1) return false;
        w->tuner.tuneL = w->tuner.tuneL + 1;
        SetI(w, w->tuner.tuneL);
        return true;
    });
}

bool ManualTuneMode(Works* w, bool autoTuneRunning, bool onePending)
{
    if (autoTuneRunning) return false;
    return manualStep(w, onePending, [w] {
        int m = w->tuner.tuneMode;
        // Mode 0 also moves on to 1. SetMode updates atuBypass at once, before the queued command
        // is sent.
        SetMode(w, m > 2 ? 1 : m + 1);
        return true;
    });
}
