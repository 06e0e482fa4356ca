// The tune-memory segment table and the tune files atu_ant<n>[_b<bank>].txt: reading,
// writing and removal. Entered from the link thread and the key thread; the RAM tables
// they fill are guarded by tuneMemLock.
#include "tables/AtuFiles.h"

#include "core/Log.h"
#include "core/Setup.h"
#include "platform/Paths.h"
#include "platform/Platform.h"
#include "tables/Banks.h"
#include "tables/TextLines.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

// Each row opens a segment that runs up to the next row's startHz, so a step may only change
// together with a check that it divides its segment evenly. Row 11 spans 14000000 to 14350000 Hz
// in steps of 10000, which gives 35 indexes. Changing a start or step shifts the index of every
// later segment, while the tune files store entries by index, so existing files would then
// describe other frequencies.
const AtuStepRow tabAtuStep[kAtuStepRows] = {
    {0, 2000},           {1800000, 2000},  {2000000, 4000},  {3500000, 4000},  {4000000, 5000},
    {5330000, 5000},     {5400000, 5000},  {7000000, 5000},  {7300000, 5000},  {10100000, 10000},
    {10150000, 10000},   {14000000, 10000}, {14350000, 10000}, {18000000, 10000}, {18170000, 10000},
    {21000000, 20000},   {21500000, 25000}, {24850000, 25000}, {25000000, 25000}, {28000000, 25000},
    {29700000, 50000},   {50000000, 50000}, {54000000, -1},
};

namespace {

constexpr int kLastSegment = kAtuStepRows - 2;  // row 21; row 22 only closes it
constexpr std::size_t kAtuLineMax = 512;

// Per segment, the number of steps and the index of its first step, which is the sum of all counts
// before it. The closing row gets a first but keeps count 0.
struct SegmentIndex {
    std::array<int32_t, kAtuStepRows> count{};
    std::array<int32_t, kAtuStepRows> first{};
};

const SegmentIndex& segments()
{
    // Computed once on first use (thread-safe static initialisation) from the constant table.
    static const SegmentIndex s = [] {
        SegmentIndex t;
        int32_t sum = 0;
        for (int r = 0; r <= kLastSegment; ++r) {
            // The sum is stored before this row's count is added: row 0 has 1800000 / 2000 = 900
            // steps, so row 1 starts at index 900 and, with its 100 steps, row 2 at 1000.
            t.first[r] = sum;
            t.count[r] = (tabAtuStep[r + 1].startHz - tabAtuStep[r].startHz) / tabAtuStep[r].stepHz;
            sum += t.count[r];
        }
        // The total goes on the closing row; with this table it is 4649, the value the header
        // repeats as kAtuSegmentsEnd, so the two must change together.
        t.first[kLastSegment + 1] = sum;
        return t;
    }();
    return s;
}

bool antennaOk(int antenna) { return antenna >= 0 && antenna < kAntennas; }

// Only the exact value 1 counts as stored; a zeroed entry is therefore an empty one, which is why
// clearing a table with memset is enough.
bool isStored(const TuneMemEntry& e) { return e.valid == 1; }

}  // namespace

// Finds the segment by a linear scan and rounds to the nearest step in it. 14074000 Hz falls in
// row 11 (first index 3110): (74000 + 5000) / 10000 = 7, so the index is 3117. The four output
// pointers may each be null.
int AtuIdxSearch(int32_t freqHz, int32_t* segStart, int32_t* segEnd, int32_t* firstIdx,
                 int32_t* endIdx)
{
    const SegmentIndex& s = segments();
    int64_t f = std::max<int32_t>(freqHz, 0);
    // The scan stops at the last segment even without a match, so 54 MHz and above are counted on
    // from 50 MHz, and the closing row's step of -1 is never used as a divisor.
    int r = 0;
    while (r < kLastSegment && !(f >= tabAtuStep[r].startHz && f < tabAtuStep[r + 1].startHz)) ++r;
    const int64_t start = tabAtuStep[r].startHz;
    const int64_t end = tabAtuStep[r + 1].startHz;
    const int64_t step = tabAtuStep[r].stepHz;
    // Half a step is added before the division, so the result can reach the next segment's first
    // index: 14349000 Hz gives 3110 + 35 = 3145.
    int64_t idx = s.first[r] + (f - start + step / 2) / step;
    // Can only happen above 54 MHz, where the scan ran out of segments. 54000000 Hz gives 4649 and
    // 54000001 Hz gives 4650. The index has no upper limit here.
    if (f > end) ++idx;
    if (segStart) *segStart = static_cast<int32_t>(start);
    if (segEnd) *segEnd = static_cast<int32_t>(end);
    if (firstIdx) *firstIdx = s.first[r];
    if (endIdx) *endIdx = s.first[r] + s.count[r];
    return static_cast<int>(idx);
}

// The inverse of AtuIdxSearch up to its rounding: index 3117 gives 14000000 + 7 * 10000 = 14070000
// Hz. An index on a border stays in the lower segment, which yields the same frequency: 3110 is
// 10150000 + 385 * 10000 = 14000000.
int32_t AtuFreqfromIdx(int index)
{
    if (index <= 0) return 0;
    const SegmentIndex& s = segments();
    int r = 0;
    while (r < kLastSegment && index > s.first[r] + s.count[r]) ++r;
    // Computed in 64 bits because an index far past the segments would overflow 32 bits; the
    // result is then limited to INT32_MAX.
    int64_t f = tabAtuStep[r].startHz + static_cast<int64_t>(index - s.first[r]) * tabAtuStep[r].stepHz;
    return static_cast<int32_t>(std::min<int64_t>(f, INT32_MAX));
}

// Does not check antenna before indexing tuneMem with it, so the caller must have done so. The
// lock is held across both the formatting and the call that stores the file.
int SaveTabAtuLocked(Works* w, int bank, int antenna)
{
    errOut("SaveTabAtu Bank%i , antenna %i\n", bank, antenna);
    return StoreSetFile(w, AtuTableFile(bank, antenna), FormatTabAtu(w->tuner.tuneMem[antenna]));
}

std::string AtuTableFile(int bank, int antenna)
{
    int a = antennaOk(antenna) ? antenna + 1 : 1;
    int b = BankFileSuffix(bank);
    std::string name = "/opt/set/atu_ant" + std::to_string(a);
    if (b != 0) name += "_b" + std::to_string(b);
    return name + ".txt";
}

// The index in the first column decides where an entry goes; the frequency must be a readable
// number but is otherwise unused. When an index appears twice the later line wins, and a later
// line with valid 0 empties the entry again.
int ParseTabAtu(std::string_view text, TuneMemEntry* table)
{
    std::memset(table, 0, sizeof(TuneMemEntry) * kTuneMemEntries);
    int refused = 0;
    int lines = 0;
    tables::forEachLine(text, kAtuLineMax, [&](std::string_view line, int lineNo) {
        if (line.empty() || line[0] == ';' || tables::isBlank(line)) return true;
        // Refused lines count too, so this limits the lines examined, not the entries stored.
        ++lines;
        tables::Scanner sc(line);
        int64_t idx, freq, valid, mode, l, c;
        if (!sc.dec(idx) || idx < 0 || idx >= kTuneMemEntries) {
            errOut("LoadTabAtu Errore idx\n");
            std::puts("LoadTabAtu Errore idx");
            ++refused;
        } else if (!(sc.dec(freq) && sc.dec(valid) && sc.dec(mode) && sc.dec(l) && sc.dec(c))) {
            logError("atu table line %d: malformed number, line refused", lineNo);
            ++refused;
        } else if (valid < 0 || valid > 1 || mode < 0 || mode > 3 || l < 0 || l > 511 || c < 0 ||
                   c > 511) {
            // Checked before narrowing: the tuner has modes 0..3 and 9-bit steps, and a
            // value cut to its field would drive relays nobody stored.
            logError("atu table line %d: valid %lld mode %lld L %lld C %lld out of range, line refused",
                     lineNo, static_cast<long long>(valid), static_cast<long long>(mode),
                     static_cast<long long>(l), static_cast<long long>(c));
            ++refused;
        } else if (valid == 0) {
            table[idx] = TuneMemEntry{};  // an entry marked not stored holds nothing
        } else {
            TuneMemEntry e;
            e.valid = 1;
            e.mode = static_cast<uint8_t>(mode);
            e.L = static_cast<uint16_t>(l);
            e.C = static_cast<uint16_t>(c);
            table[idx] = e;
        }
        return lines < kTuneMemEntries;
    });
    return refused;
}

// Entry 3117 with mode 2, L 100 and C 200 becomes "3117 14070000 1 2 100 200". The column order
// must match the reads in ParseTabAtu. A table without stored entries gives an empty text.
std::string FormatTabAtu(const TuneMemEntry* table)
{
    std::string out;
    out.reserve(64 * 256);
    for (int i = 0; i < kTuneMemEntries; ++i) {
        const TuneMemEntry& e = table[i];
        if (!isStored(e)) continue;
        char line[96];
        std::snprintf(line, sizeof line, "%i %ld %i %i %i %i\n", i, static_cast<long>(AtuFreqfromIdx(i)),
                      1, e.mode, e.L, e.C);
        out += line;
    }
    return out;
}

bool ReadTabAtu(Works* w, int bank, int antenna, TuneMemEntry* table)
{
    if (!antennaOk(antenna)) {
        logError("LoadTabAtu: antenna %d is not 0..2", antenna);
        return false;
    }
    std::string path = AtuTableFile(bank, antenna);
    std::string text;
    bool found = tables::readWholeFile(w->platform->paths->map(path), text);
    // A missing file is a normal case, an antenna never tuned in this bank, so the table is
    // emptied and the call still returns true.
    if (!found) std::memset(table, 0, sizeof(TuneMemEntry) * kTuneMemEntries);
    int refused = found ? ParseTabAtu(text, table) : 0;
    if (refused > 0) logError("%s: %d lines refused", path.c_str(), refused);
    return true;
}

int SaveTabAtu(Works* w, int bank, int antenna)
{
    if (!antennaOk(antenna)) {
        logError("SaveTabAtu: antenna %d is not 0..2", antenna);
        return -1;
    }
    MutexLock g(w->tuner.tuneMemLock);
    return SaveTabAtuLocked(w, bank, antenna);
}

int DeleteFileConf(Works* w, int bank, int kind)
{
    // Out of range would fall back on bank 0's names and delete the wrong bank's data.
    if (bank < 0 || bank > 19 || kind < 0 || kind > 3) {
        logError("DeleteFileConf: bank %d kind %d refused", bank, kind);
        return -1;
    }
    // Kind equals the antenna index for 0..2, so it passes straight through. With -f, rm does not
    // treat a file that is already absent as an error.
    std::string path = kind < 3 ? AtuTableFile(bank, kind) : BankTableFile(bank);
    int rc = RunOnSetPartition(w, "rm -f " + path);
    if (rc != 0) {
        logError("can't delete file bank %d", bank);
        return -1;
    }
    return 0;
}
