// Switching remote operation on and off: the four remote threads' flags, their
// errors and the saved settings.
#pragma once

struct Works;

// Starts the four remote threads whose flags are off and saves the settings.
void StartThreadCommRemote(Works* works);
// Stops the four remote threads, withdraws their errors and saves the settings.
void ExitThreadRemote(Works* works);
