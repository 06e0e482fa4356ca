// Logging: syslog, an optional copy file for the simulator, standard error, and a
// capture used by tests. One mutex keeps lines whole across threads. The sink is
// process-wide, like syslog itself: every controller in a process logs to the same place.
#include "core/Log.h"
#include "core/Lock.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <syslog.h>
#include <time.h>

namespace {
struct LogSink {
    Mutex lock;  // guards copyPath, capture and the copy file writes
    std::string copyPath;
    bool capturing = false;
    std::vector<std::string> captured;
    std::atomic<bool> quietStderr{false};
    std::string consolePath;  // diagnostics go to this file instead of the terminal ("": terminal)
    std::atomic<bool> toConsoleFile{false};
    std::once_flag openOnce;
};
LogSink logSink;

void emit(int level, const char* text)
{
    LogSink& k = logSink;
    // openlog may keep the pointer to its name rather than a copy, so the name has to outlive the
    // call, as a string literal does.
    std::call_once(k.openOnce, [] { openlog("tarvik", LOG_PID, LOG_USER); });
    // The text is already formatted; passing it through "%s" keeps a percent sign in it from being
    // read as a conversion.
    syslog(level, "%s", text);
    MutexLock g(k.lock);
    // Stored before the trailing line feed is stripped, so a captured line can still end in "\n".
    if (k.capturing) k.captured.emplace_back(text);
    if (!k.copyPath.empty()) {
        // Opened and closed for each line, so nothing stays buffered between calls. If the open
        // fails, only the copy is skipped.
        if (FILE* f = std::fopen(k.copyPath.c_str(), "a")) {
            timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            tm t;
            localtime_r(&ts.tv_sec, &t);
            char stamp[32];
            strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &t);
            // Strip the line feed some callers keep in their texts.
            std::string line(text);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            // Nanoseconds become three-digit milliseconds: 7,000,000 gives ".007".
            std::fprintf(f, "%s.%03ld %s %s\n", stamp, ts.tv_nsec / 1000000,
                         level == LOG_ERR ? "error" : "info", line.c_str());
            std::fclose(f);
        }
    }
}

void vemit(int level, const char* fmt, va_list ap)
{
    // Longer texts are cut to 1023 characters plus the terminating NUL.
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    emit(level, buf);
}
}  // namespace

void logInfo(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vemit(LOG_INFO, fmt, ap);
    va_end(ap);
}

void logError(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vemit(LOG_ERR, fmt, ap);
    va_end(ap);
}

namespace {
// Appends diagnostic text to the console file; false when there is none.
bool toConsoleFile(const char* text)
{
    LogSink& k = logSink;
    if (!k.toConsoleFile.load(std::memory_order_relaxed)) return false;
    MutexLock g(k.lock);
    if (FILE* f = std::fopen(k.consolePath.c_str(), "a")) {
        std::fputs(text, f);
        std::fclose(f);
    }
    return true;
}
}  // namespace

void errOut(const char* fmt, ...)
{
    if (logSink.quietStderr.load(std::memory_order_relaxed)) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (!toConsoleFile(buf)) std::fputs(buf, stderr);
}

void logErrorBoth(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    emit(LOG_ERR, buf);
    if (logSink.quietStderr.load(std::memory_order_relaxed)) return;
    // An error is for the operator's terminal as well, even with the diagnostics in a file.
    std::string line = std::string(buf) + "\n";
    toConsoleFile(line.c_str());
    std::fputs(line.c_str(), stderr);
}

void logSetCopyFile(const std::string& path)
{
    MutexLock g(logSink.lock);
    logSink.copyPath = path;
}

void logSetQuietStderr(bool quiet) { logSink.quietStderr = quiet; }

void logSetConsoleFile(const std::string& path)
{
    MutexLock g(logSink.lock);
    logSink.consolePath = path;
    logSink.toConsoleFile = !path.empty();
}

void logCaptureStart()
{
    MutexLock g(logSink.lock);
    logSink.captured.clear();
    logSink.capturing = true;
}

std::vector<std::string> logCaptured()
{
    MutexLock g(logSink.lock);
    // The copy is made while the lock is held, so later log lines don't change the caller's list.
    return logSink.captured;
}

void logCaptureStop()
{
    MutexLock g(logSink.lock);
    logSink.capturing = false;
    logSink.captured.clear();
}

bool logCapturedContains(const std::string& text)
{
    MutexLock g(logSink.lock);
    // An empty text matches as soon as one line has been captured.
    const std::vector<std::string>& captured = logSink.captured;
    return std::any_of(captured.begin(), captured.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

std::string EscapeBytes(const void* p, std::size_t n, std::size_t maxBytes)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    std::size_t take = n < maxBytes ? n : maxBytes;
    std::string out;
    out.reserve(take + 8);
    for (std::size_t i = 0; i < take; ++i) {
        unsigned char c = b[i];
        if (c >= 0x20 && c <= 0x7E && c != '\\') {
            out += static_cast<char>(c);
        } else {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (take < n) out += "...";
    return out;
}
