// The fault history: errors raised and cleared, protections, tune results and remote
// logins, each with its wall-clock time, kept in a ring for the panel's page and the
// remote client and written to /opt/set/faultlog.txt.
//
// Any thread notes an event (FaultNote): the text is formatted into a fixed slot under
// a leaf lock that is held only for the copy, so the amplifier link and the audio and
// server threads never wait on storage. The supervisor's tick (FaultLogFlush) takes the
// lines not yet written out of the ring and appends them through the storage
// convention; the file is rewritten from its newer half when it would pass its size.
#pragma once
#include "core/Lock.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct Works;

constexpr int kFaultLogEntries = 128;     // the ring: what the page and the remote client see
constexpr int kFaultTextLen = 88;         // one event's text, terminator included
constexpr long kFaultFileMax = 32 * 1024; // the file never grows past this
constexpr const char* kFaultLogPath = "/opt/set/faultlog.txt";
constexpr const char* kFaultLogHeader = ";fault log: date time event\n";

struct FaultEntry {
    int64_t unixSec = 0;
    char text[kFaultTextLen] = {};
};

struct FaultLogState {
    Mutex lock;  // a leaf: nothing else is taken while it is held
    FaultEntry ring[kFaultLogEntries] GUARDED_BY(lock);
    uint32_t total GUARDED_BY(lock) = 0;    // events in the ring's history (slot = total % size)
    uint32_t written GUARDED_BY(lock) = 0;  // events handed to the file
    uint32_t lost GUARDED_BY(lock) = 0;     // events overwritten before they were written
};

// Notes one event at the current wall-clock time. Any thread; no allocation, no I/O.
void FaultNote(Works* works, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes the events noted since the last call (non-real-time threads only: the
// supervisor's tick and the end of the run). 0, or -1 when the file could not be written
// (the lines are then dropped with a log line: the ring still shows them).
int FaultLogFlush(Works* works);

// Reads the file into the ring at start-up (before any thread notes an event). A torn
// or malformed line is skipped with a log line. Returns the number of events read.
int FaultLogLoad(Works* works);

// Up to max events, newest first.
std::vector<FaultEntry> FaultLogRecent(Works* works, int max);
// Copies up to max events, newest first, into out (no allocation); returns the count.
int FaultLogCopyRecent(Works* works, FaultEntry* out, int max);

// "YYYY-MM-DD HH:MM:SS text" in local time (the file's and the page's line).
std::string FormatFaultEntry(const FaultEntry& e);
// The same into a fixed buffer (no allocation); returns its length.
int FormatFaultEntry(const FaultEntry& e, char* out, int size);
// Parses one line of the file; false for a line that is not "date time text".
bool ParseFaultLine(const std::string& line, FaultEntry& e);
