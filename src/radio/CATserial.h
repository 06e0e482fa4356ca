// The FT-817 CAT link: the CatSerial thread polls the radio's frequency and mode over
// a serial port (38400 8N2) and keeps the last reply that decoded in ft817Freq, which
// the supervisor reads. Entered by the CatSerial thread; the decoder also by tests.
#pragma once
#include <cstdint>

struct Works;

// Poll timeout: 1 ms polls without a byte after a request.
constexpr int kFt817ReplyPolls = 1500;
constexpr int kFt817ReplyBytes = 5;

// Thread body, started from app's thread table when ft817LinkOn is '1'.
void* CatSerial(void* arg);
// Writes all bytes (retrying partial writes; a write error abandons them) and resets
// counterimeoutCAT. Returns the bytes written, or -1 on a write error.
int writeSerialCatPort(int fd, const uint8_t* bytes, int length, Works* works);
// Decodes one reply to the request in lastCommandSent. A frequency-and-mode reply
// is taken only when it is five bytes of valid packed BCD and a known mode byte;
// otherwise ft817Freq keeps its value. Returns 1 when taken, 0 when refused.
int DecodeCatSerialCmd(Works* works, const uint8_t* reply, int length);
// True when the byte is not a valid packed-BCD pair (either digit above 9).
bool VerifyByteFreq(uint8_t b);
// True for the FT-817's mode bytes (LSB, USB, CW, CWR, AM, WFM, FM, DIG, PKT; the
// narrow-filter bit 7 allowed).
bool Ft817ModeKnown(uint8_t b);
// Leaving the FT-817 work mode: the thread's run flag drops and its port error line
// (kind 2) leaves the screen. Called by the work-mode selection.
void LeaveFt817Mode(Works* works);
