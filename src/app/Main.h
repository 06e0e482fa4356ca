// The controller's start-up routine, run phase and shutdown, shared by the device
// program and the simulator, and the one-shot threads it starts.
#pragma once

struct Platform;
struct Works;

// Runs the whole controller on the given platform; returns the exit status: 0, or
// kExitRestart when it ended to be started again in its new work mode (platform.endReason
// says why).
int Main(Platform& platform);

// Removes the update markers /opt/good and /opt/set/good (with their remounts).
void DeleteLastGoodLink(Works* works);

// Thread entries of the one-shot threads.
void* LoadThread(void* works);
void* AggFWThread(void* works);

// Installs the do-nothing handler on every catchable signal that must not end the process.
void InstallSignalHandlers();
