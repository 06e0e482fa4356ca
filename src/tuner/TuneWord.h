// The tuner word tuneVal (its mode bits in amp/TuneWordBits.h): the interleaved C and L relays,
// the functions that build and take it apart, the manual tuning steps, and the
// tune-value lock. Entered from the link thread, the front-panel thread and the supervisor.
#pragma once
#include "amp/TuneWordBits.h"
#include "core/AmpCmd.h"

#include <cstdint>

struct Works;

// Word bits of the C and L relays.
uint32_t TuneWordCBits(int c);
uint32_t TuneWordLBits(int l);

// Replace the nine C (or L) bits of tuneVal with those of the step (0..511).
void SetC(Works* works, int c);
void SetI(Works* works, int l);
int DecodeCapacitaFromTuneval(uint32_t word);
int DecodeInduttanzaFromTuneval(uint32_t word);
// 0 none, 1 CL, 2 LC, 3 bypass; two or more mode bits decode to 0 (logged).
int DecodeModoFromTuneval(uint32_t word);
// tuneC, tuneL, tuneMode from tuneVal; a word without a valid mode becomes a bypass word.
void ReadTnePar(Works* works);
// Stores tuneMode and sets the matching mode bit (0 and 3: bypass).
void SetMode(Works* works, int mode);

// The tune-value lock is works->tuner.tuneValLock, always taken with a scoped guard
// (it is the outer lock of the tuner: inside it the queue lock and the tune-memory
// lock may be taken).

// The link framed a tuner command that carries word (TunerBypass, DefaultTune,
// TunerBypassCleared): tuneVal becomes that word; the default and cleared words hold no
// stored C and L. Link thread, through its hooks.
void TunerWordFramed(Works* works, AmpCmd cmd, uint32_t word);
// The link sent a tuner command: atuBypass follows it. Link thread, through its hooks.
void TunerCommandSent(Works* works, AmpCmd cmd);

// Manual tuning steps: under the lock, change the value and queue the TuneWord command.
// Each returns true when it changed the word. With onePending the command is queued only
// when none is waiting: the word is sent from the values current when its turn comes, so
// a held key needs one pending TuneWord however fast it steps.
bool ManualTuneCDown(Works* works, bool onePending = false);
bool ManualTuneCUp(Works* works, bool onePending = false);
bool ManualTuneLDown(Works* works, bool onePending = false);
bool ManualTuneLUp(Works* works, bool onePending = false);
// Cycles the mode 1 -> 2 -> 3 -> 1; nothing while an auto-tune search runs.
bool ManualTuneMode(Works* works, bool autoTuneRunning, bool onePending = false);
