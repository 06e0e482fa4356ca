// The transceiver's CAT port: discovery (VerifyCAT), the remote-readiness check, the
// Cat relay thread, and the guarded writer and exit shared with the remote server.
#include "radio/CAT.h"

#include "core/Errors.h"
#include "core/Log.h"
#include "core/Setup.h"
#include "core/TimerSlack.h"
#include "core/Works.h"
#include "platform/Paths.h"
#include "platform/Platform.h"
#include "platform/SerialPorts.h"
#include "platform/Shell.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <string>
#include <thread>
#include <vector>

namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string realPath(const std::string& p)
{
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// The device path of a sandbox path, for log lines (the system's own names).
std::string devName(Works* w, const std::string& path)
{
    std::string root = w->platform->paths->map("/");
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root.size() > 1 && path.rfind(root, 0) == 0) return path.substr(root.size());
    return path;
}

// The ttyUSB ports, sorted by name, without those configured for another link (the
// data link, the FT-817, the amplifier): probing them would change their line
// settings and write into another peer's stream.
std::vector<std::string> catCandidates(Works* w)
{
    Paths& paths = *w->platform->paths;
    std::string dir = paths.map("/dev");
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strncmp(e->d_name, "ttyUSB", 6) == 0) names.push_back(dir + "/" + e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    const Setup& s = w->core.setup;
    std::vector<std::string> others;
    for (std::string p : {s.SerPort.get(), s.CatSerialPort.get(), s.LinPort.get()}) {
        if (p.empty()) continue;
        std::string r = realPath(paths.map(p));
        if (!r.empty()) others.push_back(r);
    }
    std::vector<std::string> out;
    for (const std::string& n : names) {
        std::string r = realPath(n);
        if (std::find(others.begin(), others.end(), r) != others.end()) {
            logInfo("%s skipped: configured for another link", devName(w, n).c_str());
            continue;
        }
        out.push_back(n);
    }
    return out;
}

SerialPorts& ports(Works* w) { return *w->platform->serial; }

// A full line is waited for, at most a second without progress.
bool writeAll(Works* w, int fd, const char* b, int n)
{
    return ports(w).write(fd, b, static_cast<std::size_t>(n), 1000) == n;
}

// One candidate: open, configure, probe. The open port when it answered, else -1.
int probePort(Works* w, const std::string& path)
{
    std::string name = devName(w, path);
    SerialConfig line;
    line.baud = 115200;
    SerialFault fault;
    int fd = ports(w).open(path, line, fault);
    if (fd < 0) {
        logInfo("Cannot %s %s, error %d -%s", fault.step == SerialFault::Open ? "open" : "set", name.c_str(),
                fault.error, fault.text.c_str());
        return -1;
    }
    writeAll(w, fd, "DT;", 3);
    char reply[kCatMessageMax] = {};
    int got = 0;
    // Each character within a second of the one before.
    while (got < 5) {
        long k = ports(w).read(fd, reply + got, 1, 1000);
        if (k <= 0) break;
        ++got;
        logInfo("Received %d \"%s\" %s", got, reply, name.c_str());
    }
    logInfo("Received %d \"%s\" %s", got, reply, name.c_str());
    if (got == 5 && std::memcmp(reply, "DT001", 5) == 0) {
        // Only five characters are compared: the reply's ';' would reach the client
        // as a message of its own, so it is let arrive and discarded.
        sleepMs(20);
        ports(w).flushInput(fd);
        return fd;
    }
    ports(w).close(fd);
    logInfo("Cannot connect OXA using %s", name.c_str());
    return -1;
}

// Swaps the held CAT port for fd (-1: none) and closes the old one, under catLock.
void setCatPort(Works* w, int fd)
{
    MutexLock g(w->radio.catLock);
    int old = w->radio.catFD.exchange(fd);
    if (old >= 0) ports(w).close(old);
}

bool relayOn(Works* w) { return flagOn(w->core.setup.EnableCAT) && w->core.running.load() != 0; }

void toClient(void* ctx, const char* message, int length)
{
    Works* w = static_cast<Works*>(ctx);
    callHook(w->radio.radioHooks.catFrame, w, message, length);
}

}  // namespace

void CatCollector::feed(const uint8_t* bytes, int n)
{
    for (int i = 0; i < n; ++i) {
        buf_[n_++] = static_cast<char>(bytes[i]);
        if (bytes[i] == ';') {
            h_(ctx_, buf_, n_);
            n_ = 0;
        } else if (n_ == kCatMessageMax) {
            ++dropped_;
            logError("CAT: %d bytes without ';' dropped", kCatMessageMax);
            n_ = 0;
        }
    }
}

int VerifyCAT(Works* w)
{
    errOut("CAT serial search...\n");
    std::vector<std::string> ports = catCandidates(w);
    if (ports.empty()) {
        errOut("No CAT serial port found\n");
        return -1;
    }
    for (auto it = ports.rbegin(); it != ports.rend(); ++it) {
        int fd = probePort(w, *it);
        if (fd >= 0) {
            setCatPort(w, fd);
            errOut("CAT serial found:  %s\n----------------------------------------\n", devName(w, *it).c_str());
            return 0;
        }
        sleepMs(2);
    }
    std::string cat = w->core.setup.CatPort.get();
    logError("Unable to open device %s", cat.c_str());
    errOut("CAT: Unable to open device %s\n", cat.c_str());
    return -1;
}

int VerifyAudioOXA(Works* w)
{
    std::string out;
    if (w->platform->shell->capture("lsusb|grep 0d8c:01af |wc -l", out) < 0) {
        errOut("Error opening pipe.\n");
        return 0;
    }
    std::string first = out.substr(0, std::min<std::size_t>(out.find('\n'), 200));
    return std::atoi(first.c_str());
}

int Find_Remote_Settings(Works* w)
{
    // The device list through the system's lsusb: "ID vvvv:pppp" per device.
    std::string list;
    if (w->platform->shell->capture("lsusb", list) < 0) return 1;
    char id[16];
    std::snprintf(id, sizeof id, "ID %04x:%04x", kOxaUsbVendor, kOxaUsbProduct);
    if (list.find(id) == std::string::npos) return 1;
    if (VerifyCAT(w) != 0) {
        errOut("---CAT: Unable to open device %s\n", w->core.setup.CatPort.get().c_str());
        return 2;
    }
    return VerifyAudioOXA(w) == 0 ? 3 : 0;
}

void ExitCAT(Works* w)
{
    setCatPort(w, -1);
    w->radio.status_cat = 0;
    w->remote.remoteFault = 1;
    w->core.setup.EnableCAT = '0';
    AddErrore(w, ErrorCode::RemoteCat);
}

bool WriteCatPort(Works* w, const uint8_t* data, int length)
{
    MutexLock g(w->radio.catLock);
    int fd = w->radio.catFD.load();
    if (fd < 0) return false;
    return writeAll(w, fd, reinterpret_cast<const char*>(data), length);
}

void* Cat(void* arg)
{
    Works* w = static_cast<Works*>(arg);
    UseShortTimerSlack();  // the relayed replies are remote frames, each with its 10 us pause
    w->radio.status_cat = 0;
    for (int i = 0; i < 300 && relayOn(w); ++i) sleepMs(10);
    std::string cat = w->core.setup.CatPort.get();
    // The readiness check may have left its port open: the relay searches afresh, so
    // exactly one CAT descriptor is held.
    setCatPort(w, -1);
    if (!relayOn(w) || VerifyCAT(w) != 0) {
        logError("Unable to open device %s", cat.c_str());
        errOut("CAT: Unable to open device %s\n", cat.c_str());
        ExitCAT(w);
        return nullptr;
    }
    int held = w->radio.catFD.load();
    logInfo("OK works->catFD=%d (%s)", held, cat.c_str());
    // The relay reads through its own descriptor of the port, so an ExitCAT from the
    // server (which closes catFD) can never leave it reading a reused number.
    int fd = ports(w).duplicate(held);
    if (fd < 0) {
        logError("CAT: cannot duplicate the port descriptor (%d)", errno);
        ExitCAT(w);
        return nullptr;
    }
    w->radio.status_cat = 1;
    CatCollector collector(toClient, w);
    uint8_t buf[256];
    while (relayOn(w)) {
        long n = ports(w).read(fd, buf, sizeof buf, 5);
        if (n == 0) continue;
        if (n > 0) {
            collector.feed(buf, static_cast<int>(n));
            continue;
        }
        // Hang-up or read error: the adapter is gone.
        logError("CAT: read error on %s (%d)", cat.c_str(), errno);
        break;
    }
    ports(w).close(fd);
    ExitCAT(w);
    return nullptr;
}

