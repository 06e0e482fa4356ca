// The fault history's ring and file. FaultNote is entered from every thread (the link,
// the server, the front panel, the supervisor); the file is touched only by
// FaultLogFlush and FaultLogLoad, on non-real-time threads.
#include "core/FaultLog.h"

#include "core/Log.h"
#include "core/Setup.h"
#include "core/Works.h"
#include "platform/Paths.h"
#include "platform/Platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

std::string readWhole(const std::string& path, bool& exists)
{
    std::ifstream in(path, std::ios::binary);
    exists = static_cast<bool>(in);
    if (!exists) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The complete lines of the file's content that are events (the header and a torn
// last line left out; torn says whether there was one).
std::vector<std::string> eventLines(const std::string& content, bool report, bool* torn = nullptr)
{
    if (torn) *torn = false;
    std::vector<std::string> out;
    std::size_t at = 0;
    int bad = 0;
    while (at < content.size()) {
        std::size_t nl = content.find('\n', at);
        if (nl == std::string::npos) {
            // A power cut during an append leaves the last line without its end.
            if (report)
                logError("fault log: torn last line of %zu bytes skipped", content.size() - at);
            if (torn) *torn = true;
            break;
        }
        std::string line = content.substr(at, nl - at);
        at = nl + 1;
        if (line.empty() || line[0] == ';') continue;
        FaultEntry e;
        if (!ParseFaultLine(line, e)) {
            ++bad;
            continue;
        }
        out.push_back(line);
    }
    if (report && bad > 0) logError("fault log: %d malformed line(s) skipped", bad);
    return out;
}

}  // namespace

void FaultNote(Works* w, const char* fmt, ...)
{
    if (!w) return;
    FaultEntry e;
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    e.unixSec = ts.tv_sec;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(e.text, sizeof e.text, fmt, ap);
    va_end(ap);
    // One event is one line of the file.
    for (char& c : e.text)
        if (c == '\n' || c == '\r') c = ' ';
    FaultLogState& f = w->core.faultLog;
    MutexLock g(f.lock);
    if (f.total - f.written >= static_cast<uint32_t>(kFaultLogEntries)) {
        // The oldest unwritten event is overwritten: the file misses it.
        ++f.written;
        ++f.lost;
    }
    f.ring[f.total % kFaultLogEntries] = e;
    ++f.total;
}

int FormatFaultEntry(const FaultEntry& e, char* out, int size)
{
    std::time_t t = static_cast<std::time_t>(e.unixSec);
    struct tm lt;
    ::localtime_r(&t, &lt);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &lt);
    int n = std::snprintf(out, static_cast<size_t>(size), "%s %s", when, e.text);
    return n < 0 ? 0 : n >= size ? size - 1 : n;
}

std::string FormatFaultEntry(const FaultEntry& e)
{
    char buf[kFaultTextLen + 40];
    int n = FormatFaultEntry(e, buf, sizeof buf);
    return std::string(buf, static_cast<size_t>(n));
}

bool ParseFaultLine(const std::string& line, FaultEntry& e)
{
    // "YYYY-MM-DD HH:MM:SS " and at least one character of text.
    if (line.size() < 21 || line[4] != '-' || line[7] != '-' || line[10] != ' ' || line[13] != ':' ||
        line[16] != ':' || line[19] != ' ')
        return false;
    struct tm tm{};
    const char* end = ::strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (!end || end != line.c_str() + 19) return false;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return false;
    e.unixSec = t;
    std::snprintf(e.text, sizeof e.text, "%s", line.c_str() + 20);
    return true;
}

int FaultLogCopyRecent(Works* w, FaultEntry* out, int max)
{
    FaultLogState& f = w->core.faultLog;
    MutexLock g(f.lock);
    uint32_t have = f.total < static_cast<uint32_t>(kFaultLogEntries) ? f.total : kFaultLogEntries;
    int n = 0;
    for (uint32_t i = 0; i < have && n < max; ++i) out[n++] = f.ring[(f.total - 1 - i) % kFaultLogEntries];
    return n;
}

std::vector<FaultEntry> FaultLogRecent(Works* w, int max)
{
    if (max > kFaultLogEntries) max = kFaultLogEntries;
    if (max < 0) max = 0;
    std::vector<FaultEntry> v(static_cast<size_t>(max));
    v.resize(static_cast<size_t>(FaultLogCopyRecent(w, v.data(), max)));
    return v;
}

int FaultLogLoad(Works* w)
{
    bool exists = false;
    std::string content = readWhole(w->platform->paths->map(kFaultLogPath), exists);
    if (!exists) return 0;
    bool torn = false;
    std::vector<std::string> lines = eventLines(content, true, &torn);
    if (torn) {
        // The next append would end the cut line and make it look whole: the file is
        // written again without it (whole or not at all).
        std::string kept(kFaultLogHeader);
        for (const std::string& l : lines) kept += l + "\n";
        if (StoreSetFile(w, kFaultLogPath, kept) != 0) logError("fault log: cannot rewrite %s without its torn line", kFaultLogPath);
    }
    std::size_t from = lines.size() > static_cast<size_t>(kFaultLogEntries) ? lines.size() - kFaultLogEntries : 0;
    FaultLogState& f = w->core.faultLog;
    MutexLock g(f.lock);
    int n = 0;
    for (std::size_t i = from; i < lines.size(); ++i) {
        FaultEntry e;
        ParseFaultLine(lines[i], e);
        f.ring[f.total % kFaultLogEntries] = e;
        ++f.total;
        ++n;
    }
    // What came from the file is in it already.
    f.written = f.total;
    return n;
}

int FaultLogFlush(Works* w)
{
    FaultEntry pending[kFaultLogEntries];
    int n = 0;
    uint32_t lost = 0;
    {
        FaultLogState& f = w->core.faultLog;
        MutexLock g(f.lock);
        while (f.written != f.total && n < kFaultLogEntries) pending[n++] = f.ring[f.written++ % kFaultLogEntries];
        lost = f.lost;
        f.lost = 0;
    }
    if (lost > 0) logError("fault log: %u event(s) came faster than they could be written and are not in the file", lost);
    if (n == 0) return 0;
    std::string records;
    for (int i = 0; i < n; ++i) {
        records += FormatFaultEntry(pending[i]);
        records += '\n';
    }
    std::string path = w->platform->paths->map(kFaultLogPath);
    struct stat st;
    long size = ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
    int rc;
    if (size + static_cast<long>(records.size()) <= kFaultFileMax) {
        rc = AppendSetFile(w, kFaultLogPath, kFaultLogHeader, records);
    } else {
        // Rotation: the newer half of the file and the new lines replace it whole, so a
        // power cut leaves either the old file or the new one.
        bool exists = false;
        std::vector<std::string> lines = eventLines(readWhole(path, exists), false);
        long budget = kFaultFileMax / 2 - static_cast<long>(records.size());
        std::size_t keepFrom = lines.size();
        long kept = 0;
        while (keepFrom > 0 && kept + static_cast<long>(lines[keepFrom - 1].size()) + 1 <= budget) {
            --keepFrom;
            kept += static_cast<long>(lines[keepFrom].size()) + 1;
        }
        std::string content(kFaultLogHeader);
        for (std::size_t i = keepFrom; i < lines.size(); ++i) content += lines[i] + "\n";
        content += records;
        rc = StoreSetFile(w, kFaultLogPath, content);
        if (rc == 0) logInfo("fault log rotated: %zu older line(s) dropped", keepFrom);
    }
    if (rc != 0) logError("fault log: %d event(s) could not be written to %s", n, kFaultLogPath);
    return rc;
}
