// Tune memory: the frequency segments and their indexes, the three RAM tables of the
// current bank (one per antenna) and their files atu_ant<n>[_b<bank>].txt.
// Entered from the link thread (recall, store after a tune) and the key thread (bank
// change, save screen, resets); loading, storing and recalling run under tuneMemLock.
#pragma once
#include "core/Works.h"

#include <string>
#include <string_view>

// One row of the segment table: start frequency and step (-1 on the closing row).
struct AtuStepRow {
    int32_t startHz;
    int32_t stepHz;
};
constexpr int kAtuStepRows = 23;
extern const AtuStepRow tabAtuStep[kAtuStepRows];
// One past the last index the segments cover (54 MHz).
constexpr int kAtuSegmentsEnd = 4649;

// Index of a frequency; also the segment's start and end frequency and its first and
// one-past-last index. Negative frequencies are taken as 0.
int AtuIdxSearch(int32_t freqHz, int32_t* segStart, int32_t* segEnd, int32_t* firstIdx,
                 int32_t* endIdx);
// Frequency of an index; indexes past the segments go on with the last segment's step.
int32_t AtuFreqfromIdx(int index);

// The RAM-table primitives; the caller holds tuneMemLock.
// Stores the entry at index (ignored for an index outside 0..4999 or a bad antenna).
void SaveTuneValsuTabRam(Works* works, const TuneMemEntry& entry, int index, int antenna);
// The entry at index; all zero outside the table. Mode 3 (bypass) is given as mode 1.
void LoadTuneValFromTabRam(Works* works, TuneMemEntry& out, int index, int antenna);
// Nearest stored index in first..end-1 (lower index on equal distance), or -1.
int SearchBestTune(Works* works, int index, int first, int end, int antenna);
// 1 when neither the entry at index nor any entry of first..end-1 is stored, else 0.
int EsisteTuneValInTabRam(Works* works, int index, int first, int end, int antenna);

// Recall for freqHz on an antenna: the entry at its index or the nearest stored one of
// its segment, as LoadTuneValFromTabRam gives it. Returns the index used, or -1 when
// the segment holds nothing (out is then all zero). Takes tuneMemLock.
int LoadTuneEntryFromMEM(Works* works, int antenna, TuneMemEntry& out);
// Stores the entry (valid set to 1) at the index of freqHz in the antenna's RAM table
// and writes the table to the file of the given bank. Takes tuneMemLock. Returns the
// index, or -1 when the index is outside the table (nothing stored, file still written).
int InsertTuneEntryToMem(Works* works, int bank, int antenna, const TuneMemEntry& entry);

// Loads the stored tune for freqHz and the antenna into tuneVal (the RecallTune command); tuneVal
// keeps its value when the segment holds nothing or the stored setting is the same.
void LoadTuneFromMEM(Works* works, int antenna);
// Stores the current tuneVal for freqHz and writes the table file of that bank and antenna.
void InsertTuneToMem(Works* works, int bank, int antenna);

// "/opt/set/atu_ant<antenna+1>.txt" or "/opt/set/atu_ant<antenna+1>_b<n>.txt".
std::string AtuTableFile(int bank, int antenna);
// Parses the text of a tune file into a table of kTuneMemEntries (cleared first).
// Returns the number of lines refused.
int ParseTabAtu(std::string_view text, TuneMemEntry* table);
// The text SaveTabAtu writes for a table: stored entries in index order.
std::string FormatTabAtu(const TuneMemEntry* table);
// Reads the bank's file of the antenna into its RAM table (empty when missing).
void LoadTabAtu(Works* works, int bank, int antenna);
// Writes the antenna's RAM table to the bank's file. 0 or -1.
int SaveTabAtu(Works* works, int bank, int antenna);
// Deletes one file of a bank 0..19: kinds 0..2 the tune file of antenna kind+1, kind 3
// the band table. 0, or -1 when refused or the removal failed.
int DeleteFileConf(Works* works, int bank, int kind);
