// Bank and antenna tables: the band table of the active bank (antenna.txt,
// antenna_b1.txt .. antenna_b19.txt), whole-bank loading, storing the current settings
// into a bank, and the device name (name.txt). Entered from start-up and the key thread.
#pragma once
#include "core/Works.h"

#include <string>
#include <string_view>

// Interface codes of a bank (kept in ModeWorkIdx).
constexpr int kIfaceGeneric = 0;
constexpr int kIfaceOxa = 1;
constexpr int kIfaceFt817 = 2;

// The bank part of a file name: 1..19 for banks 1..19; 0 (no suffix, bank 0's file)
// for bank 0 and for any number outside 0..19.
int BankFileSuffix(int bank);
// "/opt/set/antenna.txt" or "/opt/set/antenna_b<n>.txt".
std::string BankTableFile(int bank);

// The device name from the text of name.txt: the last line (lines cut at 99 characters),
// without its line end.
std::string ParseNameText(std::string_view text);
// Reads /opt/set/name.txt into the device name (empty when the file cannot be opened).
void LoadNameTARVIK(Works* works);

// Parses the text of a bank file into rows (at most 11, in place: a row read replaces
// every field, rows not read are untouched) and stores the number of rows read in
// count. Returns the interface code (1 when the file names none).
int ParseTabConfig(std::string_view text, BandRow* rows, int32_t& count);
// Reads the bank's file into bandTable; returns the interface code.
int LoadTabConfig(Works* works, int bank);
// The text SaveTabConfig writes: interface line, then one line per row in use.
std::string FormatTabConfig(Works* works);
// Writes bandTable and the interface of ModeWorkIdx to the bank's file. 0 or -1.
int SaveTabConfig(Works* works, int bank);
// Default names and ranges of all 11 rows and bandCount 11; full 0 also resets the
// per-band settings (amplifier off, antenna 1, tuner bypassed, attenuator 0, power 0).
void InitTabAntenna(Works* works, int full);
// Band table and the three tune-memory tables of the bank.
void LoadAllBankTable(Works* works, int bank);
// The band-table editor's step of one cell of a row (0 power, 1 attenuator step, 2 the
// amplifier on, 3 antenna, 4 tuner off): down or up, wrapping or clamped as each allows.
void StepBandRowCell(Works* works, int row, int column, bool down);
// Stores antenna, tuner bypass, attenuator and amplifier state in the row of freqHz
// (first matching row; none is fine) and saves the bank.
void SaveToBank(Works* works, int bank, int antennaIdx);
// Service reset: every row in use gets antenna 1, tuner bypassed and the attenuator
// (above 3: attenuator 0 and amplifier off), then the bank is saved.
void SaveToBankDebug(Works* works, int bank, int attenuator);
