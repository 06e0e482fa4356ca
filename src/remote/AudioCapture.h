// Capture of the transceiver's received audio: the capture thread th_leggi reads the
// codec in frames of captureFrame and sends each one to the client as an "SO" frame
// (Opus or raw PCM). Entered from the start-up routine and the error manager (start).
#pragma once
#include <cstdint>

struct Works;

constexpr int kCaptureBufBytes = 20480;   // the capture buffer: 5120 stereo 16-bit frames

// Thread body (works), started from app's thread table when EnableRead is '1'.
void* th_leggi(void* works);
// Failure exit: error 9, remoteFault, the device closed, EnableRead '0'.
void ExitAUDIOread(Works* works);
// Whether frame can be captured and sent (Opus takes 2.5 to 60 ms frames; raw PCM must
// fit the capture buffer); a refused size is logged once until another size is set.
bool CaptureFrameUsable(Works* works, int frame, bool opus);
// Encodes (captureBitrate non-zero) or copies one captured frame of 2 x frame samples
// into out (room bytes); returns the payload size, or -1 when the encoder refused it.
int BuildAudioPayload(Works* works, const int16_t* pcm, int frame, uint8_t* out, int room);
