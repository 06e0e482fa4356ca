// setup.txt reader: any bytes are read without a fault, and what is written back from
// the values read reads again as the same values (the written file is a fixed point).
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Works* w = fuzz::works();
    initSetup(w);
    parseSetupText(w, fuzz::text(data, size));
    std::string first = formatSetupText(w);
    initSetup(w);
    parseSetupText(w, first);
    std::string second = formatSetupText(w);
    fuzz::check(first == second, "setup.txt written back reads differently", first, second);
    return 0;
}
