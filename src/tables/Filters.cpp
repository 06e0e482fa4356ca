// Filter table and filter selection. Entered from start-up (load), the supervisor
// (selection on a frequency change) and the key thread (enable changes, saves).
#include "tables/Filters.h"

#include "amp/AmpControl.h"
#include "amp/CmdQueue.h"

#include "core/Log.h"
#include "core/Setup.h"
#include "platform/Paths.h"
#include "platform/Platform.h"
#include "tables/TextLines.h"

#include <cstdio>

// The leading semicolon makes ParseTabFiltri skip this line on the next load, so it takes no
// filter position. The literals join into a single line; only the last one ends it.
const char* const kFilterFileComment =
    ";Fstart(hz)\tFstop         enabled   : 1= abilitata, l'ordine delle righe corrisponde al filtro "
    "di attivazione   j23 ultimo by pass (0 ,54000000)  verso esterno\n";

namespace {
constexpr const char* kFilterPath = "/opt/set/filter.txt";
// Longer lines are cut here and their rest is dropped, so an overlong line still counts as one
// entry.
constexpr std::size_t kFilterLineMax = 511;
}  // namespace

int ParseTabFiltri(std::string_view text, FilterEntry* filters)
{
    // Disabling all entries first keeps positions the text doesn't reach from being selected with
    // an old enable byte.
    for (int i = 0; i < kFilters; ++i) filters[i].enabled = 0;
    int n = 0;
    tables::forEachLine(text, kFilterLineMax, [&](std::string_view line, int lineNo) {
        if (line.empty() || line[0] == ';') return true;
        // A blank line carries no entry; counted as one it would shift every later filter
        // onto the wrong relay.
        if (tables::isBlank(line)) return true;
        tables::Scanner sc(line);
        int64_t start, stop, enabled;
        sc.cnum(start);
        sc.cnum(stop);
        sc.dec(enabled);
        // The row keeps its position even when malformed. The enable value is read last and a
        // failed scan yields 0 from then on, so such a row ends up disabled.
        if (!sc.ok()) logError("filter.txt line %d: malformed or missing number, read as 0", lineNo);
        FilterEntry& f = filters[n];
        f.start = static_cast<int32_t>(start);
        f.stop = static_cast<int32_t>(stop);
        // Only 1 enables; a number that would wrap to 1 in a byte stays disabled.
        if (enabled < 0 || enabled > 255) {
            logError("filter.txt line %d: enabled %lld is not a byte, read as 0", lineNo,
                     static_cast<long long>(enabled));
            enabled = 0;
        }
        // Values 2 to 255 are stored and saved back as they are, but SetFilterFromfreq accepts
        // only 1.
        f.enabled = static_cast<uint8_t>(enabled);
        errOut("Filter %i %ld,%ld,%x\n", n, static_cast<long>(start), static_cast<long>(stop),
               static_cast<unsigned>(f.enabled.load()));
        ++n;
        // Stopping after the eighth entry keeps n inside the array, which must hold kFilters
        // entries.
        return n < kFilters;
    });
    return n;
}

void LoadTabFiltri(Works* w)
{
    // Done before the file is opened, so a missing file leaves no filter selectable.
    for (FilterEntry& f : w->tables.filters) f.enabled = 0;
    std::string text;
    if (!tables::readWholeFile(w->platform->paths->map(kFilterPath), text)) {
        errOut("Filter File not FOUND!!\n");
        logError("can't open %s", kFilterPath);
        return;
    }
    ParseTabFiltri(text, w->tables.filters);
}

std::string FormatTabFiltri(Works* w)
{
    std::string out = kFilterFileComment;
    for (const FilterEntry& f : w->tables.filters) {
        char line[96];
        std::snprintf(line, sizeof line, "%ld\t\t%ld\t\t%i \n", static_cast<long>(f.start.load()),
                      static_cast<long>(f.stop.load()), f.enabled.load());
        out += line;
    }
    return out;
}

int SaveTabFiltri(Works* w)
{
    errOut("SaveTabFiltri \n");
    return StoreSetFile(w, kFilterPath, FormatTabFiltri(w));
}

int SetFilterFromfreq(Works* w)
{
    int32_t f = w->radio.freqHz;
    int chosen = -1;
    for (int i = 0; i < kFilters; ++i) {
        const FilterEntry& e = w->tables.filters[i];
        // Both limits are inclusive and the lowest row wins. With rows 1000000-2000000 and
        // 2000000-3000000 both enabled, 2000000 Hz selects the first; with that one disabled, the
        // second.
        if (e.start <= f && f <= e.stop && e.enabled == 1) {
            chosen = i;
            break;
        }
    }
    if (chosen >= 0) {
        // One bit per filter: index 3 gives 1 << 3 = 0x08. The byte has room for exactly eight
        // positions.
        uint8_t pattern = static_cast<uint8_t>(1u << chosen);
        if (RequestFilterRelays(w, pattern)) errOut(">>>>>>>>>>>>>>> SET FILTER: %i!!\n", chosen + 1);
    } else if (RequestFilterRelays(w, 0)) {
        errOut(">>>>>>>>>>>>>>> SET NESSUN FILTER!!\n");
    }
    return chosen;
}

void EnDisFilter(Works* w, int value)
{
    int row = w->ui.filterRowSel;
    if (row < 0 || row >= kFilters) {
        logError("EnDisFilter: filter row %d is not 0..7", row);
        return;
    }
    w->tables.filters[row].enabled = static_cast<uint8_t>(value);
    // The enable byte must be set before this call, because the selection reads it; disabling the
    // active filter moves on to the next enabled row covering the frequency, or to none.
    SetFilterFromfreq(w);
    SaveTabFiltri(w);
}
