// The controller and its service manager (systemd): the stop signal, the start-up's
// READY, and the watchdog fed from the supervisor's tick while the threads that
// protect the amplifier still run. Without a service manager (no NOTIFY_SOCKET, no
// WATCHDOG_USEC in the environment) the notify calls do nothing.
#pragma once
#include <cstdint>
#include <string>

struct Works;

// Blocks SIGTERM in the calling thread and in every thread it starts afterwards: the
// start-up routine takes it with TakeStopSignal. Called first by a program's main(),
// before any thread exists.
void BlockStopSignal();
// Waits up to waitMs for SIGTERM; when it came, the run ends as by the exit key
// (logged, running dropped) and true is returned.
bool TakeStopSignal(Works* works, int waitMs);

// Tells the service manager that start-up is over (the countdown has ended).
void NotifyReady(Works* works);
// Tells it that the controller is closing.
void NotifyStopping(Works* works);

// Reads the watchdog interval the service manager asks for (start-up, before the
// supervisor runs).
void SetUpServiceWatchdog(Works* works);
// One supervisor tick: feeds the watchdog, at a quarter of its interval, while the
// amplifier link and the front-panel thread show signs of life; a thread silent for half
// the interval stops the feeding (logged once), so that the service manager restarts
// the controller. A thread that never ran (no panel block, the link switched off) is not
// waited for.
void FeedServiceWatchdog(Works* works);
// Logs, once per name, an outside program the system image lacks (the shell's 127).
void NoteMissingProgram(Works* works, const std::string& program);

// The same step at a given monotonic time (ns), for tests; true when it fed.
bool FeedServiceWatchdogAt(Works* works, int64_t nowNs);
