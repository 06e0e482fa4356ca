// Tune-memory files (atu_ant*.txt): any bytes are read without a fault, every entry
// loaded is within the tuner's ranges, and the table written back reads as the same table.
#include "FuzzSupport.h"

#include "tables/AtuFiles.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<TuneMemEntry> first(kTuneMemEntries), second(kTuneMemEntries);
    ParseTabAtu(fuzz::text(data, size), first.data());
    for (const TuneMemEntry& e : first)
        fuzz::check(e.valid <= 1 && e.mode <= 3 && e.L <= 511 && e.C <= 511, "entry out of range");
    std::string text = FormatTabAtu(first.data());
    fuzz::check(ParseTabAtu(text, second.data()) == 0, "written table has refused lines", text);
    fuzz::check(std::memcmp(first.data(), second.data(), sizeof(TuneMemEntry) * kTuneMemEntries) == 0,
                "tune table written back reads differently", text);
    return 0;
}
