// The supervisor: the timer thread and its tick (frequency following, the band
// settings, automatic tuning in the transceiver's work mode, the live screen, the
// remote status record, the count-downs), the power and SWR meters and the spectrum
// plot. Everything here runs on the timer thread (and in tests and the benchmark).
#pragma once
#include <cstdint>

struct Works;

// --- thread and tick (Supervisor.cpp)

// Thread body: one tick, then the tick's sleep, until running drops.
void* timer(void* works);

// One tick without its sleep: steps from the background copy to the shown frame and
// the status record.
void TimerTick(Works* works);
// The count-downs after the sleep, with the tick's elapsed time in ms (monotonic).
void TimerCountDown(Works* works, double elapsedMs);

// The frequency range the amplifier works in; anything else is never applied.
constexpr int32_t kAmpFreqMinHz = 1800000;
constexpr int32_t kAmpFreqMaxHz = 54000000;
bool FreqInAmpRange(int32_t hz);
// Follows the operating frequency of the work mode into freqHz (out-of-range values
// are ignored with a log line). record is the tick's copy of the transceiver record in
// work mode 1 (nullptr: none could be taken); the one-argument form copies it itself.
void FollowFrequency(Works* works, const int32_t* record);
void FollowFrequency(Works* works);
// Applies the band settings when the frequency changed (or a re-evaluation is asked
// for): not while transmitting, and only once the link has sent what the previous
// change queued. Returns true when it applied them.
bool ApplyFrequencyChange(Works* works);
// Keeps the amplifier in standby while no band row is in force for freqHz (none
// applied yet, e.g. keyed from power-up; or the frequency left the applied row while
// transmitting; or no row holds it), and lets the row's setting hold again when it
// is. bandStandby tells the screen why.
void HoldStandbyWithoutBand(Works* works);
// The transceiver's state of the record, work mode 1: rigTx from its transmit
// indication, and the amplifier's input following it.
// record as for FollowFrequency.
void FollowTransceiver(Works* works, const int32_t* record);
void FollowTransceiver(Works* works);
// The automatic-tune supervision of the transceiver's work mode, for this tick.
void SuperviseAutoTune(Works* works);
// Settings used as indexes or divisors here: out-of-range values go back to their
// defaults, each with a log line.
void CheckSupervisorSettings(Works* works);
// Starts the screen saver once the idle time has reached its delay.
void ScreenSaverStep(Works* works);
// Screen-saver delay in minutes of SaveScreenIdx.
int SaveScreenMinutes(Works* works);
// True (and the probe time noted) when the once-a-second system probes are due.
bool ProbeDue(Works* works, int64_t nowNs);

// --- meters (Meters.cpp)

// SWR -> scale position 0..60.
float CalcolaSWR(float swr);
void CalcolaPwrPeak(Works* works, float x);
void CalcolaPwrPeak2(Works* works, float x);
double ConvertW_to_dBm(double watts);
// Needle angle (radians) of value v on a scale of steps.
float NeedleAngle(float v, int steps);
// The needle's end point for a pivot and an angle.
void NeedleTip(int x0, int y0, float angle, int* x1, int* y1);
// Power text of the meters ("%02.01fW" or dBm by PowerUnits).
void PowerText(Works* works, float watts, char* out, int len);
// Draws both meters, the frequency and the meters' texts into the work buffer.
void DrawMeters(Works* works);
// The peak hold and decay of both peaks for a tick of elapsedMs.
void PeakCountDown(Works* works, double elapsedMs);

// Pivots of the two meters.
constexpr int kFwdPivotX = 210, kFwdPivotY = 260;
constexpr int kMeter2PivotX = 590, kMeter2PivotY = 260;

// --- spectrum plot (Spectrum.cpp)

void InitGrid(Works* works);
void DrawGrid(Works* works);
void CalculatePoint(Works* works, float bottom, float top, float c, float d, float* x, float* y);
void DrawFreq(Works* works);
// The frequency text of DrawFreq ("" for 0 and below).
void FreqText(int32_t hz, char* out, int len);
