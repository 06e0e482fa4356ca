// The keyboard thread: searches /dev/input/by-id for a keyboard every keybRetryMs,
// grabs it and reads whole evdev records with a bounded poll so that the end of
// running is seen within half a second. Entered by the keyb thread (and
// RemoteConnection by the parameter menu's thread).
#include "service/Keyb.h"

#include "amp/AmpControl.h"
#include "core/Log.h"
#include "core/Setup.h"
#include "core/Threads.h"
#include "core/Works.h"
#include "platform/Paths.h"
#include "platform/Platform.h"
#include "platform/Shell.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/input.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 500;
constexpr uint16_t kEvKey = 1;  // EV_KEY
constexpr int32_t kPress = 1;   // 0 is a release, 2 an auto-repeat

// Sleeps up to ms, ending early once running drops; false when it dropped.
bool waitRunning(Works* w, int ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (w->core.running) {
        auto now = Clock::now();
        if (now >= end) return true;
        auto step = std::min<Clock::duration>(end - now, std::chrono::milliseconds(100));
        std::this_thread::sleep_for(step);
    }
    return false;
}

// The keyboards in /dev/input/by-id, sorted: the first one is taken.
std::vector<std::string> findKeyboards(Works* w)
{
    std::vector<std::string> found;
    const std::string dir = "/dev/input/by-id";
    DIR* d = ::opendir(w->platform->paths->map(dir).c_str());
    if (!d) return found;
    while (dirent* e = ::readdir(d))
        if (::fnmatch("*-event-kbd", e->d_name, 0) == 0) found.push_back(dir + "/" + e->d_name);
    ::closedir(d);
    std::sort(found.begin(), found.end());
    return found;
}

void run(Works* w, const char* command) { w->platform->shell->run(command); }

}  // namespace

void RemoteConnection(Works* w)
{
    errOut("launching ssh\n");
    logInfo("launching ssh");
    if (auto del = w->service.deleteLastGoodLink.load()) del(w);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    run(w, "/opt/sshshell");
    logInfo("launched ssh");
}

bool KeybEvent(Works* w, uint16_t type, uint16_t code, int32_t value)
{
    if (type != kEvKey || value != kPress) return true;
    switch (static_cast<KeybKey>(code)) {
    case KeybKey::SysRq:
        logInfo("launching screenshot");
        run(w, "/usr/bin/fbgrab /tmp/screen.png >/dev/null 2>&1 </dev/null");
        logInfo("launched screenshot");
        return true;
    case KeybKey::F12:
        logInfo("Exited by KEY_F12");
        EndRun(w);
        return false;
    case KeybKey::F11:
        logInfo("Save setup");
        writeSetup(w);
        return true;
    case KeybKey::F10:
        RemoteConnection(w);
        SetUpdateRequestBits(w, 0x02);
        return true;
    }
    return true;
}

void* keyb(void* arg)
{
    Works* w = static_cast<Works*>(arg);
    errOut("keyb open..\n");
    errOut("****************************************\n");
    logInfo("Keyboard function entered");
    // A read error is logged at most once per retry period: an unplugged keyboard
    // must not fill the log while the thread waits for it to come back.
    Clock::time_point lastReadError = Clock::now() - std::chrono::hours(1);
    while (w->core.running) {
        std::vector<std::string> kbds = findKeyboards(w);
        if (kbds.empty()) {
            waitRunning(w, w->service.keybRetryMs);
            continue;
        }
        const std::string& dev = kbds.front();
        // Non-blocking open: a device node that has lost its driver must not hang the
        // thread; reads are paced by poll below.
        int fd = ::open(w->platform->paths->map(dev).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            logErrorBoth("Cannot open %s, error %d -%s", dev.c_str(), e, std::strerror(e));
            waitRunning(w, w->service.keybRetryMs);
            continue;
        }
        logInfo("Keyboard opened");
        errOut("Keyboard opened\n");
        if (::ioctl(fd, EVIOCGRAB, 1) != 0) {
            int e = errno;
            logError("keyboard %s not grabbed, error %d -%s", dev.c_str(), e, std::strerror(e));
        }
        run(w, "stty -echo");
        logInfo("Continuous keyboard loop started, please end using Control C\n");
        errOut("Continuous keyboard loop started, please end using Control C\n");
        bool readFailed = false;
        while (w->core.running && !readFailed) {
            pollfd p{fd, POLLIN, 0};
            int n = ::poll(&p, 1, kPollMs);
            if (n == 0 || (n < 0 && errno == EINTR)) continue;
            input_event ev;
            ssize_t got = n < 0 ? -1 : ::read(fd, &ev, sizeof ev);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got != static_cast<ssize_t>(sizeof ev)) {
                // A short or empty read is a lost device (or a torn record) as much as
                // an error code is.
                int e = got < 0 ? errno : EIO;
                if (Clock::now() - lastReadError >= std::chrono::milliseconds(w->service.keybRetryMs)) {
                    logError("error reading %s, error %d -%s", dev.c_str(), e, std::strerror(e));
                    lastReadError = Clock::now();
                }
                readFailed = true;
                break;
            }
            if (!KeybEvent(w, ev.type, ev.code, ev.value)) {
                ::close(fd);
                run(w, "/bin/stty sane");
                run(w, "/usr/bin/tput clear");
                return nullptr;
            }
        }
        ::close(fd);
        if (readFailed) {
            // The keyboard went away: search again after the retry period.
            waitRunning(w, w->service.keybRetryMs);
            continue;
        }
    }
    run(w, "stty sane");
    return nullptr;
}
