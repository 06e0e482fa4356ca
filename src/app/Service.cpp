/*
 * Ties the controller's run to the service manager and to SIGTERM. The stop signal is blocked
 * first and then collected by polling, which clears the running flag that ends the main loop. The
 * watchdog is set up from the manager's interval, and each feed call compares the beat counters of
 * two threads with their last seen values, withholding the feed when either stalls. Missing
 * outside programs are also noted here, once each.
 */
#include "app/Service.h"

#include "core/Lock.h"
#include "core/Log.h"
#include "core/Works.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <systemd/sd-daemon.h>

namespace {

int64_t nowNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    return set;
}

// One thread's sign of life: true while its counter moved within the stall time, or
// while it has not started counting.
bool alive(uint32_t beats, uint32_t& last, int64_t& seenNs, int64_t now, int64_t stallNs)
{
    if (beats != last) {
        last = beats;
        seenNs = now;
        return true;
    }
    // A zero time means no beat was ever seen, so a thread not yet started does not stop the
    // feeding.
    return seenNs == 0 || now - seenNs <= stallNs;
}

}  // namespace

// Must run before other threads start: they inherit the mask, and sigtimedwait needs the signal
// blocked everywhere.
void BlockStopSignal()
{
    sigset_t set = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool TakeStopSignal(Works* w, int waitMs)
{
    sigset_t set = stopSignals();
    timespec wait{waitMs / 1000, static_cast<long>(waitMs % 1000) * 1000000L};
    // A timeout or an interrupted wait gives -1, which counts as no stop.
    int sig = ::sigtimedwait(&set, nullptr, &wait);
    if (sig != SIGTERM) return false;
    logInfo("Exited by SIGTERM");
    // An earlier reason is kept, and it is set before running drops because the main loop's end
    // leads to reading it.
    if (w->core.endReason.get().empty()) w->core.endReason.set("stopped by SIGTERM");
    w->core.running = 0;
    return true;
}

void NotifyReady(Works* w)
{
    (void)w;
    int r = sd_notify(0, "READY=1\nSTATUS=running");
    if (r > 0) logInfo("start-up done: told the service manager");
    else if (r < 0) logError("can't tell the service manager that start-up is done (error %d)", -r);
    errOut("ready (%d)\n", r);
}

void NotifyStopping(Works* w)
{
    (void)w;
    sd_notify(0, "STOPPING=1\nSTATUS=closing");
}

void SetUpServiceWatchdog(Works* w)
{
    ServiceWatchdog& dog = w->core.watchdog;
    uint64_t usec = 0;
    dog = ServiceWatchdog{};
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
    // Microseconds to nanoseconds: an interval of 10 s gives a feed every 2.5 s and a stall limit
    // of 5 s.
    dog.feedEveryNs = static_cast<int64_t>(usec) * 1000 / 4;
    dog.stallNs = static_cast<int64_t>(usec) * 1000 / 2;
    logInfo("watchdog every %llu ms: fed while the amplifier link and the front-panel thread run",
            static_cast<unsigned long long>(usec / 1000));
}

bool FeedServiceWatchdogAt(Works* w, int64_t now)
{
    ServiceWatchdog& dog = w->core.watchdog;
    if (dog.feedEveryNs <= 0) return false;
    bool link = alive(w->amp.linkBeats, dog.linkSeen, dog.linkSeenNs, now, dog.stallNs);
    bool panel = alive(w->ui.panelBeats, dog.panelSeen, dog.panelSeenNs, now, dog.stallNs);
    if (!link || !panel) {
        if (!dog.starving) {
            // If both threads stall, the amplifier link is the one reported.
            int64_t since = now - (link ? dog.panelSeenNs : dog.linkSeenNs);
            logError("watchdog no longer fed: the %s thread has not run for %lld ms",
                     link ? "front-panel" : "amplifier link", static_cast<long long>(since / 1000000));
            errOut("watchdog no longer fed\n");
            dog.starving = true;
        }
        return false;
    }
    if (dog.starving) {
        logInfo("watchdog fed again");
        dog.starving = false;
    }
    // Zero means never fed, so the first feed goes out at once.
    if (dog.lastFeedNs != 0 && now - dog.lastFeedNs < dog.feedEveryNs) return false;
    dog.lastFeedNs = now;
    sd_notify(0, "WATCHDOG=1");
    return true;
}

void FeedServiceWatchdog(Works* w) { FeedServiceWatchdogAt(w, nowNs()); }

void NoteMissingProgram(Works* w, const std::string& program)
{
    // Held over search and insert, so two threads cannot both add the same program.
    MutexLock g(w->core.missingLock);
    for (const std::string& known : w->core.missingPrograms)
        if (known == program) return;
    w->core.missingPrograms.push_back(program);
    logError("outside program %s not found (status 127): not installed on this system", program.c_str());
}
