// The amplifier control link: framing, the command queue, the Linear thread, the
// command set, the reply decoder and the conversions the replies feed. The queue is
// entered from every thread; everything else runs on the Linear thread.
#pragma once
#include "core/AmpCmd.h"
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
// Thread body (started from app's thread table when EnableLinear is '1').
void* Linear(void* works);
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

// What a decoded reply leaves for the link to do after the decoder: the pause
// before the next exchange and the work that sleeps or writes files. Keeping these
// out of DecodeReply makes the decoder a function of the bytes and works alone.
struct ReplyEffects {
    int sleepMs = 0;
    bool tempLogRestart = false;     // delete the temperature log, then write its first record
    bool tempLogProtection = false;  // append a record marked for a protection trip
    bool writeInfoFile = false;      // the identity is complete: rewrite info.txt
    bool tuneStep = false;           // run one step of the auto-tune search
};

// Commands held back until the value they write has been read from the amplifier
// (bits of works->amp.cmdWaitingRead).
constexpr uint8_t kWaitCalMultiplier = 1;      // CM waits for EEPROM block 3
constexpr uint8_t kWaitGeneralSettings = 2;    // GS%s waits for the GS reply

// The byte-level decoder: one reply text (from the first command letter, count
// including the two CRC digits) turned into state, errors and the link's next
// step. No I/O, no sleep. Linear thread (and the fuzz target).
ReplyEffects DecodeReply(Works* works, const char* text, int count);
// Carries out what DecodeReply left: the search step, the file writes, the pause.
void ApplyReplyEffects(Works* works, const ReplyEffects& fx);
// DecodeReply followed by ApplyReplyEffects: what the link runs per reply.
void DecodeCatCmd(Works* works, const char* text, int count);
// Shows the SWR and forward power a tuner search ended on (until the next status
// reply) as one change of the measurements.
void ShowTunedReading(Works* works, float swr, float pwrFwd);

// --- conversions
float CalcolaWatt(uint32_t offset, uint32_t count, float K);
float SearchK(Works* works, uint32_t kind);
// The row rule of SearchK over explicit rows.
float SearchKRows(const CalRow* rows, int n, uint32_t freqHz, uint32_t kind);
float CalcolaTemp(uint16_t count);
// One sensor's protection: A the alarm, E the code left after the alarm ends, W the warning.
void GestTemperatureFunction(Works* works, ErrorCode A, ErrorCode E, ErrorCode W, float t, float setpoint);
// The same rule; the protection record of the temperature log is left in fx (the
// caller writes it after the commands are queued) instead of written here.
void GestTemperatureFunction(Works* works, ErrorCode A, ErrorCode E, ErrorCode W, float t, float setpoint,
                             ReplyEffects& fx);
void AttivaDisattivaProtezione(Works* works, int on);
void searchPercentVentola(Works* works);
// The fan rules over an explicit curve (searchPercentVentola picks the curve).
void searchPercentVentolaCurve(Works* works, const FanRow* rows, int n);
float SearchTemperatureFromVentola(int32_t percent, const FanRow* rows, int n);
// The curve used when no fan curve has any row.
extern const FanRow kDefaultFanCurve[3];
// The NTC table: 34 pairs (°C, kΩ).
extern const float K_T_R[68];
