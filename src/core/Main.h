// The controller's start-up routine, run phase and shutdown, shared by the device
// program and the simulator; and the start/stop helpers of remote operation.
#pragma once

struct Platform;
struct Works;

// Runs the whole controller on the given platform; returns the exit status (0).
int Main(Platform& platform);

// Starts the four remote threads whose flags are off and saves the settings.
void StartThreadCommRemote(Works* works);
// Stops the four remote threads, withdraws their errors and saves the settings.
void ExitThreadRemote(Works* works);
// Hands a one-byte command to the front-panel thread through panelCmd. Skipped when
// the front-panel thread is not running; each wait gives up after about 2 s.
void CmandoTinyconAttesaStato(Works* works, unsigned char code);
// Removes the update markers /opt/good and /opt/set/good (with their remounts).
void DeleteLastGoodLink(Works* works);
// Starts the LAN probe thread.
int StartThreadLANinfo(Works* works);

// Thread entries of the one-shot threads.
void* LoadThread(void* works);
void* LANInfoThread(void* works);
void* AggFWThread(void* works);

// Installs the do-nothing handler on every catchable signal that must not end the process.
void InstallSignalHandlers();
