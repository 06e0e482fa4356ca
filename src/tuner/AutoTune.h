// The auto-tune search: a state machine run on the amplifier-link thread, one step
// per status reply; the complete search (coarse grid, refinement, fine search) and
// the fine search alone. The tune key may abort it from the front-panel thread.
// The search records (tuneParam, vTuneParam, miglioretuneParam, starttuneParam,
// TUNEtableL, cnttune) live in works->tuner beside their searchLock.
#pragma once
#include "core/Works.h"

extern const int SWRTimeoutCICLI[5];  // evaluation limits by AutoTuneMaxCicli

// Starts a search: the start burst, then the step machine on each status reply.
void StartAutotune(Works* works);
// One step of the search (called by the reply decoder while tuneState is 1).
void TuneTask(Works* works);
// Ends the search; stores the setting in tune memory when store is 1 and it is good enough.
void EscAutoTune(Works* works, int store);

// Evaluation functions: 1 when the target was reached (the search has then ended).
int TuneStep(Works* works);
int TuneStepComplete(Works* works);
int TuneStepCompleteFine(Works* works);
void CtrlNuovoTune(Works* works);
void TuneEnd(Works* works);
void Clr_vTuneParam(Works* works);
void Clr_vTuneParam_fast(Works* works);
void SortTuneTab(Works* works);
void SortTuneTab2(Works* works);
void VerifyStopAutotune(Works* works);

// Evaluations made and milliseconds slept by the search since the record was created
// (figures for the status page and the benchmark).
long TuneEvaluationsTotal(Works* works);
long TuneSleptMsTotal(Works* works);

// The evaluation limit of the setting (AutoTuneMaxCicli limited to 0..4).
int TuneEvaluationLimit(Works* works);
