// The one way the controller's threads are created (their handles live in the records):
// default attributes, optionally SCHED_RR with a priority (refusal logged, thread runs on).
#pragma once
#include "core/Shared.h"

struct Works;

using ThreadEntry = void* (*)(void*);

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
