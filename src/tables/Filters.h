// Filter table: the eight filter positions with their ranges and enable bytes
// (/opt/set/filter.txt) and the selection of the filter for the operating frequency.
// Entered from start-up, the supervisor (selection) and the key thread (filter page).
#pragma once
#include "core/Works.h"

#include <string>
#include <string_view>

// The comment line the writer puts first (159 characters and a line feed).
extern const char* const kFilterFileComment;

// Parses the text of filter.txt into the 8 entries (the first 8 entry lines; entries
// not read keep their range and stay disabled). Returns the number of entries read.
int ParseTabFiltri(std::string_view text, FilterEntry* filters);
// Reads /opt/set/filter.txt into the table (all disabled when missing).
void LoadTabFiltri(Works* works);
// The text SaveTabFiltri writes.
std::string FormatTabFiltri(Works* works);
// Writes the table to /opt/set/filter.txt. 0 or -1.
int SaveTabFiltri(Works* works);
// Selects the first enabled filter covering freqHz and stores its relay pattern in
// filterRelayCode when it changes (0 when none covers it). Returns the filter index
// chosen, or -1.
int SetFilterFromfreq(Works* works);
// Sets the enable byte of the entry of filterRowSel, re-selects and saves the table.
void EnDisFilter(Works* works, int value);
