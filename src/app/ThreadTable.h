// Every thread of the controller in one table: its entry, handle, scheduling, the
// setting that enables it, what stops it, and the line the shutdown logs after joining
// it. The start-up starts from the table and the shutdown joins from it.
#pragma once
#include "core/Setup.h"
#include "core/Threads.h"

#include <atomic>

struct Works;

enum class ThreadId {
    Keyboard, Spectrum, Capture, Playback, WebSocket, CatRelay, Ft817Link, DataLink, AmpLink,
    Timer, Gpio, Loading, UpdateMarkers, LanProbe,
};

// The setting that enables a thread: its Setup flag is '1' (or, with notZero, not '0').
struct ThreadCondition {
    std::atomic<char> Setup::*flag;  // nullptr: always
    bool notZero;
};

struct ThreadRow {
    ThreadId id;
    const char* name;  // the entry's name
    ThreadEntry entry;
    ThreadHandle& (*handle)(Works*);
    int priority;  // SCHED_RR priority; 0: default scheduling
    const char* schedErrorFmt;  // logged when SCHED_RR is refused (priority > 0)
    ThreadCondition condition;
    // What ends the thread: the run flag it watches ("running", its own Setup flag, the
    // countdown flag), or nothing when it ends by itself. stop drops that flag (nullptr:
    // it ends by itself).
    const char* stopFlag;
    void (*stop)(Works*);
    // The owner's start function, for threads that are also started at run time (its own
    // guards and start line); nullptr: the start-up creates it from this row.
    int (*start)(Works*);
    const char* joinLine;  // logged after the shutdown's join; nullptr: reaped silently
};

constexpr int kThreadCount = 14;
// One row per id, in the order of the ids, which is the shutdown's join order; the LAN
// probe last, after the threads that start one.
extern const ThreadRow kThreadTable[kThreadCount];

const ThreadRow& threadRow(ThreadId id);
// True when the thread's enabling setting holds now.
bool threadEnabled(Works* works, const ThreadRow& row);
// Starts the thread when its setting enables it (through its owner's start function
// when it has one). Returns the creation result (0 when not enabled).
int StartTableThread(Works* works, ThreadId id);
// The shutdown: joins, in table order, every created thread whose setting still
// enables it and logs its line; then reaps the rest (threads whose flag dropped after
// they started, the one-shot threads).
void JoinTableThreads(Works* works);
// Joins every thread whose handle the record holds (each ends soon once core.running
// is 0), so that none outlives the record.
void JoinRecordThreads(Works* works);
