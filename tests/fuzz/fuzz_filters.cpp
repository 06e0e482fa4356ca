// filter.txt reader: any bytes are read without a fault; the table written back from
// the entries read reads as the same entries.
#include "FuzzSupport.h"

#include "tables/Filters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Works* w = fuzz::works();
    for (FilterEntry& f : w->tables.filters) {
        f.start = 0;
        f.stop = 0;
    }
    int n = ParseTabFiltri(fuzz::text(data, size), w->tables.filters);
    fuzz::check(n >= 0 && n <= kFilters, "filter entry count");
    std::string first = FormatTabFiltri(w);
    ParseTabFiltri(first, w->tables.filters);
    std::string second = FormatTabFiltri(w);
    fuzz::check(first == second, "filter table written back reads differently", first, second);
    return 0;
}
