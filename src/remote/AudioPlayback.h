// Playback of the remote operator's audio: the ring that the server fills from "SO"
// frames, the playback thread th_scrivi that drives the output device, and the period
// step that moves the ring to the device. Entered from the server thread (store step),
// the data-link thread (reset step) and the playback thread.
#pragma once
#include <cstdint>

struct Works;

constexpr int kPlaySlots = 200;        // ring slots
constexpr int kPeriodFrames = 48;      // periodsize: the transfer unit, 1 ms at 48 kHz
constexpr int kDevicePeriod = 192;     // frames a wake-up needs free (periodsize x 16/8 x 2)
constexpr int kMaxPlayFrame = 960;     // largest slot that lets 200 slots fit the ring
constexpr int kMaxSoData = 1018;       // audio bytes an "SO" frame can carry in 1024 bytes

// Thread body (works), started from app's thread table when EnableWrite is '1'.
void* th_scrivi(void* works);
// Failure exit: error 10, remoteFault, the device closed, EnableWrite '0'.
void ExitAUDIOwrite(Works* works);

// Reserves the ring (once per record) and publishes it in playRing.
void ReservePlayRing(Works* works);
// Store step for one "SO" frame carrying n audio bytes (Opus when AudioCompress is
// non-zero). A packet of another length than playFrame is refused (logged once while
// the length stays). Returns true when a slot was filled.
bool StoreAudioFrame(Works* works, const uint8_t* data, int n);
// Reset step of the data link (audio gate clear): pre-buffer again from slot 0.
void ResetPlayRing(Works* works);
// Whether playFrame can be played (and, with Opus, decoded); a refused size is logged
// once until another size is set.
bool PlayFrameUsable(Works* works, int playFrame, bool opus);
// Periods in one pass over the ring for a slot size.
inline int PlayRingPeriods(int playFrame) { return playFrame * kPlaySlots / kPeriodFrames; }
// One period (48 stereo frames) for the device: the ring's next period when playback
// has started and the reader has not reached the writer's slot (the period is then
// zeroed in the ring and the reader advances, with the depth check at each wrap),
// else silence (the reader then waits, and the next stored frame goes the depth ahead
// of it). Returns true when ring audio was taken.
bool TakePlayPeriod(Works* works, int16_t* out96);
// The period callback: fills the output device's queue to two device periods; the
// device wakes it when one is left. The audio waits in the ring, at its depth.
void MyRecCallback(Works* works);
