// The amplifier control link: framing, the command queue, the Linear thread, the
// command set, the reply decoder and the conversions the replies feed. The queue is
// entered from every thread; everything else runs on the Linear thread.
#pragma once
#include "amp/AmpCmd.h"
#include "amp/CmdQueue.h"
#include "core/Works.h"

#include <cstddef>
#include <cstdint>

constexpr int kRxBufLen = 520;       // receive buffer of the thread
constexpr int kRxAccept = 500;       // characters accepted before the index restarts
constexpr int kRxTimeoutPolls = 1500;  // 1 ms polls without a complete reply
constexpr int kLinkErrHoldMs = 2000;

// --- framing and queue
uint8_t Sys_Crc8Calculation(const void* data, std::size_t length);
// Opens LinPort and configures it (115200 8N1 raw). 0 on success, -1 on failure.
int OpenLinear(Works* works);
// Writes the two lower-case CRC digits and the text. Returns the result of the last
// write (the byte count of the frame, or -1 when the port refuses it).
long writeLinearPort(int fd, const char* text, std::size_t length, Works* works);
void NextCmdPriority(Works* works, LinkStep fallback);
// Records what was sent last (a command, or the status poll) for retransmission.
void LastCmdSent(Works* works, char first, char second, LinkNext sent);
void GestRetrayCMD(Works* works);
// Thread body and its starter (only when EnableLinear is '1').
void* Linear(void* works);
int StartThreadLinear(Works* works);
// Queues the amplifier's start-up commands.
void InitMicroCmd(Works* works);

// --- command set
// Formats command cmd from works into out (cap >= 32), applying what the command
// changes before it is written (the tuner word of TunerBypass, DefaultTune and
// TunerBypassCleared, the work-mode bit of WriteGeneralSettings). Returns
// the text length, or -1 when the command has no frame (unknown number, or values
// that cannot be sent). letters receives the two command letters.
int FormatLinearCmd(Works* works, AmpCmd cmd, char* out, std::size_t cap, char letters[2]);
// What a command does once its frame is out (flags, log lines, the link's next step).
void AfterLinearCmdSent(Works* works, AmpCmd cmd, const char* text);
// The attenuator frame of a step 0..3 ("AT00;" .. "AT11;").
const char* SetAttenuatorCMD(int step);

// --- reply decoding
int charToInt(char c);
// text starts at the first command letter; count includes the two CRC digits.
void DecodeCatCmd(Works* works, const char* text, int count);

// --- conversions
float CalcolaWatt(uint32_t offset, uint32_t count, float K);
float SearchK(Works* works, uint32_t kind);
// The row rule of SearchK over explicit rows.
float SearchKRows(const CalRow* rows, int n, uint32_t freqHz, uint32_t kind);
float CalcolaTemp(uint16_t count);
// One sensor's protection: A the alarm, E the code left after the alarm ends, W the warning.
void GestTemperatureFunction(Works* works, ErrorCode A, ErrorCode E, ErrorCode W, float t, float setpoint);
void AttivaDisattivaProtezione(Works* works, int on);
void searchPercentVentola(Works* works);
// The fan rules over an explicit curve (searchPercentVentola picks the curve).
void searchPercentVentolaCurve(Works* works, const FanRow* rows, int n);
float SearchTemperatureFromVentola(int32_t percent, const FanRow* rows, int n);
// The curve used when no fan curve has any row.
extern const FanRow kDefaultFanCurve[3];
// The NTC table: 34 pairs (°C, kΩ).
extern const float K_T_R[68];
