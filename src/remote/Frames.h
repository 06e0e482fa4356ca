// The frame writers: the only way any thread writes to the remote client. Entered
// from the supervisor, CAT relay, data link, spectrum, capture and server threads.
#pragma once
#include <cstdint>

struct Works;

// Every writer sends only while an authenticated client is connected, takes
// sendMutex with the bounded try-lock (dropping the frame when it stays busy) and
// writes each frame with one call. None reports a result.

// "ST": the status record (58 bytes from CreaBufferDiStato).
void sendWebSockStatusFrame(Works* works, const uint8_t* status, int length);
// "CA": one CAT message of the transceiver, final ';' included.
void sendWebSockCatFrame(Works* works, const char* message, int length);
// "FL": one line of the fault history ("YYYY-MM-DD HH:MM:SS text"); an empty one ends
// the answer to "ZANTFL".
void sendWebSockFaultLogFrame(Works* works, const char* line, int length);
// "PA": one parameter message of the data link as received.
void sendWebSockSerParFrame(Works* works, const char* message, int length);
// "SP": a spectrum line of total bytes, in 512-byte chunks (the last one zero-filled).
void sendWebSockSerSpectrFrame(Works* works, const uint8_t* spectrum, int total);
// "SO": one captured audio frame (Opus or raw PCM), always in the 16-bit length form.
void sendWebSockAudioFrame(Works* works, const uint8_t* audio, int length);
// "HB": the controller's clock, then the client's 8 bytes (zeros when fewer given).
void sendWebSockHebFrame(Works* works, const uint8_t* client, int count);
// "CF": the first 18 data bytes of the client's "CF".
void sendWebSockCfgFrame(Works* works, const uint8_t* client, int count);

// Largest data after the two-letter type that the writers send (16-bit form beyond 123).
constexpr int kMaxFrameData = 1018;
// Largest audio frame: 60 ms of 48 kHz stereo 16-bit PCM.
constexpr int kMaxAudioBytes = 2880 * 2 * 2;
