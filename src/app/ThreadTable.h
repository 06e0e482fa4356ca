// Every thread of the controller in one table: its entry, handle, scheduling, the
// setting that enables it, what stops it, and the line the shutdown logs after joining
// it. The start-up starts from the table, the subsystems' requests (core/Threads.h) are
// served from it, and the shutdown joins from it: no other folder creates or joins a
// thread.
#pragma once
#include "core/Setup.h"
#include "core/Threads.h"

#include <atomic>
#include <cstdint>

struct Works;

// The setting that enables a thread: its Setup flag is '1' (or, with notZero, not '0').
struct ThreadCondition {
    std::atomic<char> Setup::*flag;  // nullptr: always
    bool notZero;
    const char* name;  // the flag's name ("always" without one)
};

struct ThreadRow {
    ThreadId id;
    const char* name;  // the entry's name
    ThreadEntry entry;
    ThreadHandle& (*handle)(Works*);
    const char* handleName;  // the handle's field in the record
    int priority;  // SCHED_RR priority; 0: default scheduling
    const char* schedErrorFmt;  // logged when SCHED_RR is refused (priority > 0)
    ThreadCondition condition;
    // What ends the thread: the run flag it watches ("running", its own Setup flag, the
    // countdown flag), or nothing when it ends by itself. stop drops that flag (nullptr:
    // it ends by itself).
    const char* stopFlag;
    void (*stop)(Works*);
    // True when the flag that ends it is its enabling setting: a run request while such a
    // thread is on its way out (its setting dropped) waits for it, so one thread at a time
    // holds its port or device. Any other thread, once created, runs until the shutdown.
    bool endsWithSetting;
    // Set by the start and cleared by the thread as it ends (nullptr: none): while set, a
    // start starts no second.
    std::atomic<uint8_t>& (*busy)(Works*);
    const char* busyName;
    const char* startLine;  // printed before the thread is created; nullptr: none
    const char* joinLine;  // logged after the shutdown's join; nullptr: reaped silently
};

// One row per id, in the order of the ids, which is the shutdown's join order; the LAN
// probe last, after the threads that start one.
extern const ThreadRow kThreadTable[kThreadCount];

const ThreadRow& threadRow(ThreadId id);
// True when the thread's enabling setting holds now.
bool threadEnabled(Works* works, const ThreadRow& row);
// Starts the thread when its setting enables it and none runs (the gate of the row:
// endsWithSetting, busy; a thread that ended is reaped first). Returns the creation
// result (0 when nothing was started).
int StartTableThread(Works* works, ThreadId id);
// Serves a subsystem's request (the thread hook that app wires, core/Threads.h).
int ServeThreadRequest(Works* works, ThreadId id, ThreadRequest what, const char* why);
// The shutdown: joins, in table order, every created thread whose setting still
// enables it and logs its line; then reaps the rest (threads whose flag dropped after
// they started, the one-shot threads).
void JoinTableThreads(Works* works);
// Joins every thread whose handle the record holds (each ends soon once core.running
// is 0), so that none outlives the record.
void JoinRecordThreads(Works* works);
