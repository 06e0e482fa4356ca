// Frequency-dependent settings applied when the operating frequency changes: the
// protection thresholds for the frequency, and the band row's antenna, tuner word,
// power value, amplifier operate/bypass and attenuator. Entered from the supervisor
// and (the stored-tune recall) from the front-panel thread.
#pragma once

struct Works;

// Chooses the four thresholds of the calibration row of freqHz and queues the Thresholds command.
void SearchCambioSoglie_TS(Works* works);
// Applies the band-table row that holds freqHz.
void GestioneAntennaAutomatica(Works* works);
// Recalls the stored tune for freqHz and the selected antenna (RecallTune), or the
// default tuner word (DefaultTune) when none is stored. Nothing during a search.
void GestioneLoadTuneVal(Works* works, int unused);
