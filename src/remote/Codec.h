// The Opus encoder (captured audio) and decoder (the operator's audio), created at
// start-up and destroyed at shutdown by the start-up thread; the server sets the bitrate.
#pragma once
#include <cstdint>

struct Works;

// Creates opusEncoder (sampleRate, stereo, application audio, bitrate captureBitrate)
// and opusDecoder. A failed encoder sets captureBitrate to 0, a failed decoder sets
// AudioCompress to 0 (raw PCM in that direction).
void OpenOpusCodecs(Works* works);
// Destroys both (safe when they were never created).
void CloseOpusCodecs(Works* works);
// Applies a bitrate to the encoder under its lock; 0 on success, -1 when refused
// (logged) or when there is no encoder.
int SetOpusBitrate(Works* works, int32_t bitsPerSecond);
// The encoder's current bitrate, or -1 without an encoder.
int32_t GetOpusBitrate(Works* works);
