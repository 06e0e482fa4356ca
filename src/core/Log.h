// The system's two log levels (syslog info 6 and error 3) and the standard-error
// diagnostics. Entered from every thread; each call writes whole lines.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// syslog at level info; also appended to the simulator's copy when one is set.
void logInfo(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// syslog at level error.
void logError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Diagnostic text to standard error, exactly as given (the caller supplies "\n").
void errOut(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// syslog at level error and the same text (with a line feed) on standard error.
void logErrorBoth(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Bytes from outside made fit for a log line or a terminal: printable ASCII kept, every
// other byte (a backslash too) as \xNN; cut after maxBytes input bytes ("..." follows).
std::string EscapeBytes(const void* p, std::size_t n, std::size_t maxBytes = 120);

// Appends every syslog line to this file as well ("" stops it).
void logSetCopyFile(const std::string& path);
// The diagnostic text of errOut goes to this file instead of standard error ("": back to
// standard error); logErrorBoth writes to both.
void logSetConsoleFile(const std::string& path);
// Quiet standard error (unit tests that exercise noisy paths).
void logSetQuietStderr(bool quiet);

// For tests: keeps the syslog lines (without the level) written from now on.
void logCaptureStart();
std::vector<std::string> logCaptured();
void logCaptureStop();
// True when a captured syslog line contains the text.
bool logCapturedContains(const std::string& text);
