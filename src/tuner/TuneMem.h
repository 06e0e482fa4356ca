// Tune memory: the three RAM tables of the current bank (one per antenna), recall and
// store (the segment table and the files are in tables/AtuFiles.h).
// Entered from the link thread (recall, store after a tune) and the key thread (bank
// change, save screen, resets); loading, storing and recalling run under tuneMemLock.
#pragma once
#include "core/Works.h"
#include "tables/AtuFiles.h"

#include <string>
#include <string_view>

// The RAM-table primitives; the caller holds tuneMemLock.
// Stores the entry at index (ignored for an index outside 0..4999 or a bad antenna).
void SaveTuneValsuTabRam(Works* works, const TuneMemEntry& entry, int index, int antenna) REQUIRES(works->tuner.tuneMemLock);
// The entry at index; all zero outside the table. Mode 3 (bypass) is given as mode 1.
void LoadTuneValFromTabRam(Works* works, TuneMemEntry& out, int index, int antenna) REQUIRES(works->tuner.tuneMemLock);
// Nearest stored index in first..end-1 (lower index on equal distance), or -1.
int SearchBestTune(Works* works, int index, int first, int end, int antenna) REQUIRES(works->tuner.tuneMemLock);
// 1 when neither the entry at index nor any entry of first..end-1 is stored, else 0.
int EsisteTuneValInTabRam(Works* works, int index, int first, int end, int antenna) REQUIRES(works->tuner.tuneMemLock);

// Recall for freqHz on an antenna: the entry at its index or the nearest stored one of
// its segment, as LoadTuneValFromTabRam gives it. Returns the index used, or -1 when
// the segment holds nothing (out is then all zero). Takes tuneMemLock.
int LoadTuneEntryFromMEM(Works* works, int antenna, TuneMemEntry& out);
// Stores the entry (valid set to 1) at the index of freqHz in the antenna's RAM table
// and writes the table to the file of the given bank. Takes tuneMemLock. Returns the
// index, or -1 when the index is outside the table (nothing stored, file still written).
int InsertTuneEntryToMem(Works* works, int bank, int antenna, const TuneMemEntry& entry);

// Reads the bank's file of the antenna into its RAM table (empty when missing), swapped
// in whole under tuneMemLock so a recall never sees half of it.
void LoadTabAtu(Works* works, int bank, int antenna);
// The same for the three antennas (a bank load, through the tables' hook).
void LoadTuneMemory(Works* works, int bank);
// Loads the stored tune for freqHz and the antenna into tuneVal (the RecallTune command); tuneVal
// keeps its value when the segment holds nothing or the stored setting is the same.
void LoadTuneFromMEM(Works* works, int antenna);
// Stores the current tuneVal for freqHz and writes the table file of that bank and antenna.
void InsertTuneToMem(Works* works, int bank, int antenna);
