// The amplifier's record changed on another folder's request: each function sets the
// values a command carries and queues the command, so that only the amp folder writes
// works->amp. Entered from any thread.
#pragma once
#include <cstdint>

struct Works;

// Sets the attenuator step (0-3) and queues its command.
void SetAttenuator(Works* works, uint8_t step);
// The same, but nothing when the step is already set; true when the command was queued.
bool RequestAttenuator(Works* works, uint8_t step);
// The attenuator key's state (0-3 a step, 4 the amplifier bypassed).
void SetAttenuatorState(Works* works, uint8_t state);
// Selects antenna index (0-2) and queues its command; nothing when it is already selected.
bool RequestAntenna(Works* works, int index);
// Selects antenna index (0-2) and queues its command even when it is already selected.
void SelectAntenna(Works* works, int index);
// Selects the input and queues its command.
void SelectInput(Works* works, int32_t input);
// Sets the filter relays' pattern and queues its command; nothing when it is already set.
bool RequestFilterRelays(Works* works, uint8_t pattern);
// The calibration offsets of the input, forward and reflected power readings.
void SetPowerOffsets(Works* works, int32_t in, int32_t fwd, int32_t refl);
// The link sends the queued commands back to back, without its status polls between.
void StartCommandBurst(Works* works);
// The protection trip's recovery: the burst of commands and its first step.
void StartErrorRecovery(Works* works);
// Sets, clears or flips bits of the update and service requests (fwUpdateFlags), each
// in one atomic step.
void SetUpdateRequestBits(Works* works, uint8_t bits);
void ClearUpdateRequestBits(Works* works, uint8_t bits);
void ToggleUpdateRequestBits(Works* works, uint8_t bits);
// Counts the link-silence hold down by elapsedMs.
void CountDownLinkErrorHold(Works* works, int32_t elapsedMs);
