// Bank and interface handling of the key thread: applying the transceiver interface of
// the bank to the radio links. Entered from the key thread and from bank loading
// (start-up, bank changes).
#pragma once

struct Works;

// Applies ModeWorkIdx (0 generic, 1 the maker's transceiver, 2 FT-817) to the run flags
// of the data link and the FT-817 link, withdrawing error 8 when the data link goes
// off, then queues the general settings (command 35).
void SetModeWorkIDX(Works* works);
