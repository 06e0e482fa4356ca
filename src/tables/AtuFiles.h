// The tune-memory segment table (frequency <-> index) and the tune files
// atu_ant<n>[_b<bank>].txt of each bank and antenna.
#pragma once
#include "core/Works.h"

#include <cstdint>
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

// "/opt/set/atu_ant<antenna+1>.txt" or "/opt/set/atu_ant<antenna+1>_b<n>.txt".
std::string AtuTableFile(int bank, int antenna);
// Parses the text of a tune file into a table of kTuneMemEntries (cleared first).
// Returns the number of lines refused.
int ParseTabAtu(std::string_view text, TuneMemEntry* table);
// The text SaveTabAtu writes for a table: stored entries in index order.
std::string FormatTabAtu(const TuneMemEntry* table);
// Reads the bank's file of the antenna into table (kTuneMemEntries; all empty when the
// file is missing), refused lines logged. False for an antenna outside 0..2 (table
// untouched). The tuner stores the result in its tune memory (LoadTabAtu).
bool ReadTabAtu(Works* works, int bank, int antenna, TuneMemEntry* table);
// Writes the antenna's RAM table to the bank's file. 0 or -1.
int SaveTabAtu(Works* works, int bank, int antenna);
// The same for a caller that holds tuneMemLock.
int SaveTabAtuLocked(Works* works, int bank, int antenna) REQUIRES(works->tuner.tuneMemLock);
// Deletes one file of a bank 0..19: kinds 0..2 the tune file of antenna kind+1, kind 3
// the band table. 0, or -1 when refused or the removal failed.
int DeleteFileConf(Works* works, int bank, int kind);
