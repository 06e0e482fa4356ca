// Tune memory: the RAM tables, recall and store. Entered from the link thread and the
// key thread; every load, store and recall holds tuneMemLock (inside it only the
// writers' lock of /opt/set is taken, by the file write).
#include "tuner/TuneMem.h"

#include "tuner/TuneWord.h"

#include "core/Log.h"
#include "core/Setup.h"
#include "platform/Paths.h"
#include "platform/Platform.h"
#include "tables/AtuFiles.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>


namespace {

bool antennaOk(int antenna) { return antenna >= 0 && antenna < kAntennas; }

// Only the value 1 counts as stored, so a zeroed entry or any other marker reads as empty.
bool isStored(const TuneMemEntry& e) { return e.valid == 1; }

}  // namespace

void SaveTuneValsuTabRam(Works* w, const TuneMemEntry& entry, int index, int antenna)
{
    // An index outside the table is dropped silently; InsertTuneEntryToMem passes its index on
    // unchecked and relies on this.
    if (index < 0 || index >= kTuneMemEntries || !antennaOk(antenna)) return;
    w->tuner.tuneMem[antenna][index] = entry;
}

void LoadTuneValFromTabRam(Works* w, TuneMemEntry& out, int index, int antenna)
{
    if (index < 0 || index >= kTuneMemEntries || !antennaOk(antenna)) {
        // Zeroing clears valid, so LoadTuneEntryFromMEM takes the result as not stored and goes on
        // to the neighbour search.
        out = TuneMemEntry{};
        return;
    }
    out = w->tuner.tuneMem[antenna][index];
    // A stored bypass is recalled as a CL network with the same L and C.
    if (out.mode == 3) out.mode = 1;
}

int SearchBestTune(Works* w, int index, int first, int end, int antenna)
{
    if (!antennaOk(antenna)) return -1;
    int best = -1;
    // The starting distance is the segment width. With first 100 and end 110, an index inside the
    // segment is at most 9 from any entry, so each stored one passes the first comparison; an
    // empty range returns -1.
    long bestDist = static_cast<long>(end) - first;
    int lo = std::max(first, 0);
    int hi = std::min(end, kTuneMemEntries);
    const TuneMemEntry* t = w->tuner.tuneMem[antenna];
    for (int i = lo; i < hi; ++i) {
        if (!isStored(t[i])) continue;
        long d = std::labs(static_cast<long>(i) - index);
        // The strict comparison over a rising index settles ties: for index 105 with entries at
        // 103 and 107, 103 is found first and stays.
        if (d < bestDist) {
            bestDist = d;
            best = i;
        }
    }
    return best;
}

int EsisteTuneValInTabRam(Works* w, int index, int first, int end, int antenna)
{
    if (!antennaOk(antenna)) return 1;
    // The entry at index counts even when it lies outside first..end-1.
    if (index >= 0 && index < kTuneMemEntries && isStored(w->tuner.tuneMem[antenna][index])) return 0;
    int lo = std::max(first, 0);
    int hi = std::min(end, kTuneMemEntries);
    for (int i = lo; i < hi; ++i)
        if (isStored(w->tuner.tuneMem[antenna][i])) return 0;
    return 1;
}

int LoadTuneEntryFromMEM(Works* w, int antenna, TuneMemEntry& out)
{
    int32_t first = 0, end = 0;
    int idx = AtuIdxSearch(w->supervisor.freqHz, nullptr, nullptr, &first, &end);
    MutexLock g(w->tuner.tuneMemLock);
    LoadTuneValFromTabRam(w, out, idx, antenna);
    if (isStored(out)) return idx;
    int best = SearchBestTune(w, idx, first, end, antenna);
    if (best < 0) {
        out = TuneMemEntry{};
        return -1;
    }
    // SearchBestTune gives only an index; reading through the primitive applies the bypass-to-CL
    // change to a neighbour's entry too.
    LoadTuneValFromTabRam(w, out, best, antenna);
    return best;
}

int InsertTuneEntryToMem(Works* w, int bank, int antenna, const TuneMemEntry& entry)
{
    if (!antennaOk(antenna)) {
        logError("InsertTuneToMem: antenna %d is not 0..2, nothing stored", antenna);
        return -1;
    }
    int32_t first = 0;
    int idx = AtuIdxSearch(w->supervisor.freqHz, nullptr, nullptr, &first, nullptr);
    errOut("--------------> Save Tune To File idx %d (idx:%d)\n", idx, first);
    TuneMemEntry e = entry;
    e.valid = 1;
    errOut("-------------- Save TuneVal C:%i, L:%i, M:%c\n", e.C, e.L, static_cast<char>('0' + e.mode));
    // One lock spans the RAM change and the file write, so no other store or bank load can come
    // between them.
    MutexLock g(w->tuner.tuneMemLock);
    SaveTuneValsuTabRam(w, e, idx, antenna);
    SaveTabAtuLocked(w, bank, antenna);
    return idx < kTuneMemEntries ? idx : -1;
}

void LoadTabAtu(Works* w, int bank, int antenna)
{
    // The file is read into a private buffer before the lock is taken, so recalls don't wait for
    // the read; when it fails the RAM table stays as it was.
    std::vector<TuneMemEntry> table(kTuneMemEntries);
    if (!ReadTabAtu(w, bank, antenna, table.data())) return;
    MutexLock g(w->tuner.tuneMemLock);
    std::memcpy(w->tuner.tuneMem[antenna], table.data(), sizeof(TuneMemEntry) * kTuneMemEntries);
}

void LoadTuneMemory(Works* w, int bank)
{
    for (int ant = 0; ant < kAntennas; ++ant) LoadTabAtu(w, bank, ant);
}

void LoadTuneFromMEM(Works* w, int antenna)
{
    TuneMemEntry e{};
    int idx = LoadTuneEntryFromMEM(w, antenna, e);
    // The word is read once, so C, L and mode come from the same value. The decoded fields are
    // refreshed even when nothing is recalled.
    uint32_t word = w->tuner.tuneVal;
    int c = DecodeCapacitaFromTuneval(word), l = DecodeInduttanzaFromTuneval(word);
    int mode = DecodeModoFromTuneval(word);
    w->tuner.tuneC = c;
    w->tuner.tuneL = l;
    w->tuner.tuneMode = mode;
    if (idx < 0) return;
    // A recalled entry never has mode 3, so a word in bypass always differs from it, even with
    // equal C and L, and the tuner leaves bypass.
    if (e.C == c && e.L == l && e.mode == mode) return;
    // These setters change only tuneVal's own bit groups; ReadTnePar then brings tuneC and tuneL
    // into line with the finished word. No command is queued here.
    SetC(w, e.C);
    SetI(w, e.L);
    SetMode(w, e.mode);
    ReadTnePar(w);
    errOut(">>>>>>>>>>>>>>> MEMTUNE: load a Tune for %ld idx:%d -> C %d I %d!!\n",
           static_cast<long>(w->supervisor.freqHz.load()), idx, e.C, e.L);
}

void InsertTuneToMem(Works* w, int bank, int antenna)
{
    uint32_t word = w->tuner.tuneVal;
    TuneMemEntry e{};
    e.valid = 1;
    e.mode = static_cast<uint8_t>(DecodeModoFromTuneval(word));
    e.L = static_cast<uint16_t>(DecodeInduttanzaFromTuneval(word));
    e.C = static_cast<uint16_t>(DecodeCapacitaFromTuneval(word));
    InsertTuneEntryToMem(w, bank, antenna, e);
}

