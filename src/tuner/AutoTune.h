// The auto-tune search: a state machine run on the amplifier-link thread, one step
// per status reply (the steps: tuner/SearchStep.h); the complete search (coarse grid, refinement, fine search) and
// the fine search alone. The tune key may abort it from the front-panel thread.
// The search records (tuneParam, vTuneParam, miglioretuneParam, starttuneParam,
// TUNEtableL, cnttune) live in works->tuner beside their searchLock.
#pragma once
#include "core/Works.h"

extern const int SWRTimeoutCICLI[5];  // evaluation limits by AutoTuneMaxCicli

// Starts a search: the start burst, then the step machine on each status reply.
void StartAutotune(Works* works);
// One step of the search (called by the reply decoder while tuneState is 1). The wait a
// step asks for, and the second after a search's end, run here after the search lock is
// released; the link sends its next word after them.
void TuneTask(Works* works);
// Ends the search at once (the tune key, the supervisor); stores the setting in tune
// memory when store is 1 and it is good enough. Does not wait: the end's tail (the
// attenuator command, the flags) is due a second later and the link thread runs it.
void EscAutoTune(Works* works, int store);
// Runs the tail of an ended search once it is due (the link thread, each pass of its loop).
void TuneEndIfDue(Works* works);

// The step machine's parts, called with the search lock held.
// Evaluation functions: 1 when the target was reached (the search has then ended).
int TuneStep(Works* works) REQUIRES(works->tuner.searchLock);
int TuneStepComplete(Works* works) REQUIRES(works->tuner.searchLock);
int TuneStepCompleteFine(Works* works) REQUIRES(works->tuner.searchLock);
void CtrlNuovoTune(Works* works) REQUIRES(works->tuner.searchLock);
void TuneEnd(Works* works) REQUIRES(works->tuner.searchLock);
void Clr_vTuneParam(Works* works) REQUIRES(works->tuner.searchLock);
void Clr_vTuneParam_fast(Works* works) REQUIRES(works->tuner.searchLock);
void SortTuneTab(Works* works) REQUIRES(works->tuner.searchLock);
void SortTuneTab2(Works* works) REQUIRES(works->tuner.searchLock);
void VerifyStopAutotune(Works* works) REQUIRES(works->tuner.searchLock);

// Evaluations made and milliseconds slept by the search since the record was created
// (figures for the status page and the benchmark).
long TuneEvaluationsTotal(Works* works);
long TuneSleptMsTotal(Works* works);

// The evaluation limit of the setting (AutoTuneMaxCicli limited to 0..4).
int TuneEvaluationLimit(Works* works);
