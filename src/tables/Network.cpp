// Network settings in /etc/network/interfaces. Entered from start-up (ReadLanParam)
// and the key thread (SaveLanParam, the address editor's conversions).
#include "tables/Network.h"

#include "core/Log.h"
#include "core/Threads.h"
#include "core/Works.h"
#include "core/Setup.h"
#include "platform/Paths.h"
#include "platform/Platform.h"
#include "platform/Shell.h"
#include "tables/TextLines.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace {

constexpr const char* kInterfacesPath = "/etc/network/interfaces";


bool isBlankChar(char c) { return c == ' ' || c == '\t'; }

// Strips carriage returns as well as blanks. The result is a view into the caller's text, and a
// value of blanks alone comes back empty, which ParseLanText treats as missing.
std::string_view trimBlanks(std::string_view s)
{
    while (!s.empty() && (isBlankChar(s.front()) || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (isBlankChar(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// True when line starts with the keyword as a whole word (followed by a blank or the end).
bool startsWithWord(std::string_view line, std::string_view keyword)
{
    // substr stops at the end of the line, so a line shorter than the keyword compares unequal
    // instead of being read past its end.
    if (line.substr(0, keyword.size()) != keyword) return false;
    return line.size() == keyword.size() || isBlankChar(line[keyword.size()]) ||
           line[keyword.size()] == '\r';
}

std::string dotted(const At<uint8_t>* v)
{
    char b[32];
    SplitAddrInv(b, sizeof b, v);
    return b;
}

template <std::size_t N>
void storeText(SharedText<N>& field, const std::string& value, const char* keyword)
{
    // A value that doesn't fit is only logged, not refused; N counts the terminator, hence N - 1
    // characters.
    if (!field.set(value))
        logError("/etc/network/interfaces: %s value longer than %zu characters, cut", keyword, N - 1);
}

}  // namespace

// Compares the first word of each line with the four keywords. When a keyword occurs more than
// once, the last line with a value wins, since each match replaces the text before it.
LanTexts ParseLanText(std::string_view text)
{
    LanTexts out;
    struct Key {
        const char* word;
        std::string* value;
        const char* echo;  // standard-error line, or null
    };
    // The entries point into out, so the table is valid only during this call. Gateway and name
    // server have no echo because ReadLanParam prints them itself.
    const Key keys[] = {
        {"address", &out.ip, "ip: %s\n"},
        {"netmask", &out.netMask, "NetMask: %s\n"},
        {"gateway", &out.gateway, nullptr},
        {"nameserver", &out.dns, nullptr},
    };
    // Lines are read whole: a long comment line must not turn into extra lines.
    tables::forEachLine(text, SIZE_MAX, [&](std::string_view line, int lineNo) {
        std::size_t b = 0;
        while (b < line.size() && isBlankChar(line[b])) ++b;
        std::size_t e = b;
        while (e < line.size() && !isBlankChar(line[e])) ++e;
        std::string_view word = line.substr(b, e - b);
        for (const Key& k : keys) {
            if (word != k.word) continue;
            std::string_view value = trimBlanks(line.substr(e));
            if (value.empty()) {
                logError("/etc/network/interfaces line %d: %s without a value, skipped", lineNo, k.word);
                // An empty value leaves an earlier one in place. SaveLanParam writes a bare
                // keyword for a gateway or name server set to none, so this case also occurs in
                // files it wrote.
                break;
            }
            k.value->assign(value);
            if (k.echo) errOut(k.echo, k.value->c_str());
            break;
        }
        return true;
    });
    return out;
}

int ReadLanParam(Works* w)
{
    w->tables.DNS.set("");
    w->tables.Gateway.set("");
    std::string text;
    if (!tables::readWholeFile(w->platform->paths->map(kInterfacesPath), text, SIZE_MAX)) {
        // Saved at once, because the logging calls below may change errno.
        int err = errno;
        errOut("Error opening network connection configuration file. CODE: %d\n", err);
        logError("can't open %s error %d", kInterfacesPath, err);
        return -1;
    }
    // Cleared only after the file was read: on failure the address and mask keep their texts,
    // while gateway and name server are already empty.
    w->tables.IP.set("");
    w->tables.NetMask.set("");
    LanTexts t = ParseLanText(text);
    storeText(w->tables.IP, t.ip, "address");
    storeText(w->tables.NetMask, t.netMask, "netmask");
    storeText(w->tables.Gateway, t.gateway, "gateway");
    storeText(w->tables.DNS, t.dns, "nameserver");

    SplitAddr(w->tables.IP.get(), w->tables.IP_v);
    SplitAddr(w->tables.NetMask.get(), w->tables.NetMask_v);
    if (!w->tables.Gateway.empty()) {
        SplitAddr(w->tables.Gateway.get(), w->tables.Gateway_v);
        w->tables.Gateway_none = 0;
        errOut("gateway: %s\n", w->tables.Gateway.get().c_str());
    } else {
        // The octets keep their previous values here; the flag, not Gateway_v, says that there is
        // no gateway. The name server below works the same way.
        w->tables.Gateway_none = 1;
    }
    if (!w->tables.DNS.empty()) {
        SplitAddr(w->tables.DNS.get(), w->tables.DNS_v);
        w->tables.DNS_none = 0;
        errOut("DNS: %s\n", w->tables.DNS.get().c_str());
    } else {
        w->tables.DNS_none = 1;
    }
    errOut("ReadLanParam DNS_none=%d Gateway_none=%d\n", w->tables.DNS_none.load(),
           w->tables.Gateway_none.load());
    return 0;
}

// Walks the text line by line, replacing the four keyword lines from the octets and flags in
// works->tables, not from the text fields.
std::string RewriteLanText(Works* w, std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 64);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t lf = text.find('\n', pos);
        // A last line without a line feed runs to the end of the text, so it is kept too.
        std::size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
        std::string_view raw = text.substr(pos, next - pos);  // with its line end
        pos = next;
        if (startsWithWord(raw, "address")) {
            std::string a = dotted(w->tables.IP_v);
            errOut("--->new ip: %s \n", a.c_str());
            out += "address " + a + "\n";
        } else if (startsWithWord(raw, "netmask")) {
            out += "netmask " + dotted(w->tables.NetMask_v) + "\n";
        } else if (startsWithWord(raw, "gateway")) {
            // The blank after the keyword must stay. raw still carries its line feed, and
            // startsWithWord wants a blank or carriage return there, so without it the next save
            // would not find this line to fill in a gateway.
            out += w->tables.Gateway_none ? std::string("gateway \n")
                                          : "gateway " + dotted(w->tables.Gateway_v) + "\n";
        } else if (startsWithWord(raw, "nameserver")) {
            out += w->tables.DNS_none ? std::string("nameserver \n")
                                      : "nameserver " + dotted(w->tables.DNS_v) + "\n";
        } else {
            // Copied with its own line end, so untouched lines stay byte for byte the same.
            out += raw;
        }
    }
    return out;
}

// Remounts the root writable, replaces the file, restarts the interfaces and remounts read-only.
// rootPartitionLock is held until the return, including the restart and the one-second wait.
int SaveLanParam(Works* w)
{
    MutexLock g(w->core.rootPartitionLock);  // one change of the root file system at a time
    Shell& sh = *w->platform->shell;
    if (int rc = sh.run("mount -o remount defaults,rw /"); rc != 0) {
        logErrorBoth("can't mount rw / (mount status %d)", rc);
        return -1;
    }
    // Each exit after the writable mount must call this. A failure is only logged, so it doesn't
    // change the result of the save.
    auto remountReadOnly = [&] {
        if (int rc = sh.run("/bin/mount -o remount defaults,ro /"); rc != 0)
            logError("can't mount ro / (mount status %d)", rc);
    };
    std::string path = w->platform->paths->map(kInterfacesPath);
    std::string text;
    if (!tables::readWholeFile(path, text, SIZE_MAX)) {
        int err = errno;
        errOut("Error opening network connection configuration file. CODE: %d\n", err);
        logError("can't open %s error %d", kInterfacesPath, err);
        remountReadOnly();
        return -1;
    }
    struct stat st;
    // The new file takes over the permission bits of the old one; 0644 applies only when stat
    // fails.
    unsigned mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    if (ReplaceFileAtomically(w, path, RewriteLanText(w, text), mode) != 0) {
        remountReadOnly();
        return -1;
    }
    // ifup runs only when ifdown succeeded. The file is already replaced by now, so a nonzero
    // status means the restart failed, not that the settings were lost.
    int rc = sh.run("sudo ifdown --exclude=lo -a && sudo ifup --exclude=lo -a");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    remountReadOnly();
    // The screen shows the new state of the connection.
    RunThread(w, ThreadId::LanProbe);
    return rc;
}

// Writes only the parts it finds: "10.0" sets vec[0] and vec[1] and leaves the other two bytes as
// they were. An empty text sets vec[0] to 0, and anything after a fourth dot is ignored.
void SplitAddr(std::string_view text, At<uint8_t>* vec)
{
    int part = 0;
    std::size_t pos = 0;
    while (part < 4) {
        std::size_t dot = text.find('.', pos);
        // strtol needs a terminated string, which a view doesn't guarantee. It stops at the first
        // character that is no digit, so "10/24" reads as 10 and an empty part as 0.
        std::string piece(text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
        long v = std::strtol(piece.c_str(), nullptr, 10);
        if (v < 0 || v > 255) {
            logError("address %.*s: part %d is not 0..255, limited", static_cast<int>(text.size()),
                     text.data(), part + 1);
            // For example, 300 becomes 255 and -5 becomes 0; without the limit the cast to a byte
            // would turn 300 into 44.
            v = v < 0 ? 0 : 255;
        }
        vec[part++] = static_cast<uint8_t>(v);
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
}

void SplitAddrInv(char* text, std::size_t len, const At<uint8_t>* vec)
{
    // With no room even for the terminator nothing is written; otherwise snprintf cuts the text to
    // fit and terminates it.
    if (len == 0) return;
    std::snprintf(text, len, "%i.%i.%i.%i", vec[0].load(), vec[1].load(), vec[2].load(), vec[3].load());
}

void* LANInfoThread(void* arg)
{
    Works* w = static_cast<Works*>(arg);
    callHook(w->tables.tablesHooks.lanProbe, w);
    w->tables.lanProbeTime = std::time(nullptr);
    // Cleared last, once the probe hook has returned and the time is stored, so the busy flag
    // covers the whole probe.
    w->tables.lanProbeBusy = 0;
    return nullptr;
}

