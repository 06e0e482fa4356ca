// Bank, antenna and filter table editing of the key thread: switching banks and
// transceiver interfaces, editing the current bank's band table, copying and resetting
// banks, enabling the receive filters. Entered from the key thread, from the remote
// bank command and from bank loading (start-up, bank changes).
#pragma once

struct Works;

// Applies ModeWorkIdx (0 generic, 1 the maker's transceiver, 2 FT-817) to the run flags
// of the data link and the FT-817 link, withdrawing error 8 when the data link goes
// off, then queues the general settings (command 35). Once the start-up routine has
// started the links (ui.linksStarted), a link switched on here gets its thread; before
// that only the flags change and start-up starts what they ask for.
void SetModeWorkIDX(Works* works);
// Next bank (after MAXbank - 1 back to 0): save the settings, load the bank's tables,
// let the supervisor re-apply band, filter and antenna.
void ChangeBanco(Works* works);
// Next transceiver interface (after 2 back to 0), applied and stored in the bank.
void ChangeInterfaceBanco(Works* works);
// Changes the selected cell (bandRowSel, bandColSel) of the band table; down 1 "-", 0 "+".
void ModifytabAntenna(Works* works, int down);
// Copies bank copyOrigin's four files onto copyDest's, file to file (the tables in
// memory and the current bank stay as they are). 0, or -1 when a file failed.
int CopyBank(Works* works);
// Deletes the four files of resetTarget, or of every bank when it equals MAXbank, then
// reloads the current bank.
void ResetBank(Works* works);

// Keys 1..6 on screens 6, 7, 9, 10, 11 and 12, called by DecodeTasto. Returns 0.
int TableKey(Works* works, int key, int longFlags);

// The bank table (overlay bit 1) and the filter table (overlay bit 2), drawn by
// DrawParameters into the work buffer.
void DrawBankTable(Works* works);
void DrawFilterTable(Works* works);
