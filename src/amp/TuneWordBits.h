// The layout of the tuner word that the "MT1%08X;" frame carries: the three mode bits
// and the range of the C and L steps. The link formats frames with it; the tuner's word
// functions (tuner/TuneWord.h) build and take it apart.
#pragma once
#include <cstdint>

constexpr uint32_t kModeBitCL = 1u << 23;      // mode 1
constexpr uint32_t kModeBitLC = 1u << 18;      // mode 2
constexpr uint32_t kModeBitBypass = 1u << 16;  // mode 3
constexpr uint32_t kModeBits = kModeBitCL | kModeBitLC | kModeBitBypass;
constexpr int kTuneStepMax = 511;
