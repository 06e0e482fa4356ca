// Frequency-dependent settings applied when the operating frequency changes: the
// protection thresholds for the frequency, and the band row's antenna, tuner word,
// power value, amplifier operate/bypass and attenuator. Entered from the supervisor
// and (the stored-tune recall) from the front-panel thread.
#pragma once
#include <cstdint>

struct Works;

// Chooses the four thresholds of the calibration row of freqHz and queues the Thresholds command.
void SearchCambioSoglie_TS(Works* works);
// The same, forgetting the row sent before: the link's start-up sends the row again.
void SendThresholdRowAfresh(Works* works);
// Applies the band-table row that holds freqHz and notes it in bandRowApplied (-1
// when no row holds it); a standby held for want of a row ends with it.
void GestioneAntennaAutomatica(Works* works);
// The first band-table row that holds hz, -1 when none.
int BandRowOf(Works* works, int32_t hz);
// Recalls the stored tune for freqHz and the selected antenna (RecallTune), or the
// default tuner word (DefaultTune) when none is stored. Nothing during a search.
void GestioneLoadTuneVal(Works* works, int unused);
