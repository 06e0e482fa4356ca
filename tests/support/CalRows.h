// A calibration row for the tests that need plausible bands: one detector scale and
// one set of alarm limits, from `start` up.
#pragma once
#include "core/Works.h"

#include <cstdint>

inline CalRow typicalCalRow(uint32_t start)
{
    CalRow r{};
    r.start = start;
    r.kIn = 5.0f / (300.0f * 300.0f);
    r.kRefl = 10.0f / (300.0f * 300.0f);
    r.kFwd = 100.0f / (440.0f * 440.0f);
    r.thrPwrIn = 25;
    r.thrCurrent = 10;
    r.thrRefl = 50;
    r.thrFwd = 600;
    return r;
}
