// The one way the controller's threads are created and joined (their handles live in the
// records): default attributes, optionally SCHED_RR with a priority (refusal logged,
// thread runs on). Only app's thread table calls the helpers below the requests; the
// subsystems ask for a thread with the requests (scripts/check-thread-starts.py checks it).
#pragma once
#include "core/Shared.h"
#include "core/ThreadId.h"

struct Works;

using ThreadEntry = void* (*)(void*);

// Requests to app (through works->core.threadHooks; nothing happens in a record that app
// has not wired). Run: turns the thread's enabling setting on and starts it unless one
// runs already (a thread that saw its setting drop is joined first); why, when given, is
// logged just before a start. Returns the creation result (0 when nothing was started).
int RunThread(Works* works, ThreadId id, const char* why = nullptr);
// Drops the setting that ends the thread (threads that end with their setting only); it
// ends by itself and is joined before its next start, or at shutdown.
void StopThread(Works* works, ThreadId id);
// The same, then waits until the thread has ended.
void StopThreadAndJoin(Works* works, ThreadId id);

// Creates the thread with default attributes, passing works. Returns the creation result.
int CreateThread(ThreadHandle& h, ThreadEntry entry, Works* works);
// Creates the thread, then asks for SCHED_RR at priority. When that is refused, logs
// schedErrorFmt (with the code and errno) and returns 0; the thread runs on.
int CreateThreadRR(ThreadHandle& h, ThreadEntry entry, Works* works, int priority,
                   const char* schedErrorFmt);
// Joins the thread if it was created; returns true when it joined.
bool JoinThread(ThreadHandle& h);
// True when the thread is not running: never created, or ended (it is then joined).
// Never waits.
bool JoinIfEnded(ThreadHandle& h);
