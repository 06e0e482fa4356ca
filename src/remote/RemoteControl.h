// Switching remote operation on and off: the four remote threads' flags, their
// errors and the saved settings.
#pragma once
#include <cstdint>

struct Works;

// Starts the four remote threads whose flags are off and saves the settings.
void StartThreadCommRemote(Works* works);
// Stops the four remote threads, withdraws their errors and saves the settings.
void ExitThreadRemote(Works* works);
// The operator's choice of remote operation (1) or local (0), and whether the last
// attempt to go remote failed (1): the menu's remote row.
void SetRemoteMode(Works* works, uint8_t remote);
void SetRemoteFault(Works* works, uint8_t fault);
