// Bank table (antenna*.txt) and device name (name.txt) readers: any bytes are read
// without a fault; a bank table written back from the rows read reads as the same
// rows and interface.
#include "FuzzSupport.h"

#include "tables/Banks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Works* w = fuzz::works();
    std::string_view in = fuzz::text(data, size);
    std::string name = ParseNameText(in);
    fuzz::check(name.size() <= 99 && name.find('\n') == std::string::npos, "device name beyond one line of 99");

    InitTabAntenna(w, 0);
    int32_t count = 0;
    w->tables.ModeWorkIdx = ParseTabConfig(in, w->tables.bandTable, count);
    fuzz::check(count >= 0 && count <= kBandRows, "band row count");
    w->tables.bandCount = count;
    std::string first = FormatTabConfig(w);

    InitTabAntenna(w, 0);
    w->tables.ModeWorkIdx = ParseTabConfig(first, w->tables.bandTable, count);
    w->tables.bandCount = count;
    std::string second = FormatTabConfig(w);
    fuzz::check(first == second, "bank table written back reads differently", first, second);
    return 0;
}
