// Calibration rows (config.txt), detector offsets (config_offset.txt) and fan curves
// (ventola*.txt): any bytes are read without a fault; offsets written back read as the
// same offsets; fan percentages stay 0..100.
#include "FuzzSupport.h"

#include "tables/Calibration.h"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Works* w = fuzz::works();
    std::string_view in = fuzz::text(data, size);

    int32_t in0 = 0, fwd = 0, refl = 0;
    ParseConfigOffset(in, in0, fwd, refl);
    w->amp.offsetIn = in0;
    w->amp.offsetFwd = fwd;
    w->amp.offsetRefl = refl;
    std::string first = FormatConfigOffset(w);
    int32_t a = 0, b = 0, c = 0;
    ParseConfigOffset(first, a, b, c);
    fuzz::check(a == in0 && b == fwd && c == refl, "offsets written back read differently", first);

    std::vector<CalRow> rows = ParseConfigText(in, 150, 140, 100);
    for (const CalRow& r : rows)
        fuzz::check(!std::isnan(r.kFwd) && !std::isnan(r.kRefl) && !std::isnan(r.kIn), "calibration constant NaN");

    for (const FanRow& r : ParseFanText(in))
        fuzz::check(r.percent >= 0 && r.percent <= 100 && std::isfinite(r.tempC), "fan row out of range");
    return 0;
}
