// The tuner's record changed on another folder's request, so that only the tuner folder
// writes works->tuner. Entered from the front panel, the supervisor and, through the
// tables' hooks, a bank load.
#pragma once
#include <cstdint>

struct Works;

// The next supervisor cycle applies the band row of the frequency again (a band table
// or an antenna changed): the applied segment is forgotten.
void ReapplyBandRow(Works* works);
// The next search is a fine one (1) or a complete one (0).
void SetTuneFine(Works* works, uint8_t fine);
// Whether the transceiver transmits, as the auto-tune rules see it (1 keyed, 0 not).
void SetRigTx(Works* works, bool keyed);
// The bypass key: from bypass back to the stored tune of the frequency, or into bypass.
void ToggleTunerBypass(Works* works);
