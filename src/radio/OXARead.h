// The USB spectrum feed: the OXARead thread streams I/Q blocks from the transceiver's
// USB device, scales them in the transfer callback (which runs on the same thread)
// and turns every Divide-th block into one spectrum line for the remote client.
#pragma once
#include <cstdint>

struct Works;
struct UsbTransfer;

// Samples per transfer (32-bit I and Q words) and the bytes of its buffer.
constexpr int kUsbBlockSamples = 8192;
constexpr int kUsbBlockBytes = kUsbBlockSamples * 4;
constexpr int kUsbTransfers = 4;
constexpr uint8_t kUsbSpectrumEndpoint = 0x86;
// Output points of a line for the 2048- and 4096-point FFT.
constexpr int kSpectrumPoints2048 = 854;
constexpr int kSpectrumPoints4096 = 1706;
// Every bounded wait of the feed (control requests, teardown drain).
constexpr unsigned kUsbControlTimeoutMs = 1000;

// Thread body, started from app's thread table when EnableFFT is '1'.
void* OXARead(void* arg);
// Completion handler of the bulk transfers (runs inside the thread's event handling).
void cb_in(UsbTransfer* transfer);
// One spectrum line from the I/Q floats of a block (count floats, 8192 for a block);
// sent to the client while one is authenticated. Returns the points of the line.
int fftCalc(const float* samples, int count, Works* works);
// Stop action: error 5, EnableFFT '0', remoteFault 1, the device closed if open.
void ExitOxaread(Works* works);

// The linear scale of the samples for the device's offsets (dB) and the LP setting.
float UsbSampleScale(float globalOffset, float lpOffset, bool lpOn);
// Converts the received bytes (32-bit signed little-endian samples) to floats times
// scale / 2^31; at most capacity samples, a trailing partial sample is dropped.
// Returns the samples written.
int ConvertUsbBlock(const uint8_t* bytes, int length, float scale, float* out, int capacity);
// Level byte 0..242 of a bin magnitude after normalisation: 20 log10 m truncated and
// limited to -192..50, plus 192; a magnitude that is not a number gives 0.
uint8_t SpectrumLevelByte(double magnitude);
// The spectrum line last built by fftCalc (points of the last line).
const uint8_t* LastSpectrumLine(Works* works, int* points);

struct FftState;
// The pieces of a line, for the benchmark: allocation (largest size) and the window
// and twiddles for n points; the in-place decimation-in-frequency FFT of re/im with
// its bit-reversal permutation.
bool FftAllocate(FftState& st);
void FftPrepare(FftState& st, int n);
void FftTransform(FftState& st, int n);
