// Thread creation and joining for every thread of the controller, and the requests that
// app serves.
#include "core/Threads.h"

#include "core/Log.h"
#include "core/Works.h"

#include <cerrno>
#include <sched.h>

namespace {
// RunThread, StopThread and StopThreadAndJoin all come through here. Without a hook the answer is
// 0, the same as a successful start, so the result alone does not prove that a thread runs.
int request(Works* w, ThreadId id, ThreadRequest what, const char* why)
{
    auto hook = w->core.threadHooks.request;
    return hook ? hook(w, id, what, why) : 0;
}
}  // namespace

int RunThread(Works* w, ThreadId id, const char* why) { return request(w, id, ThreadRequest::Run, why); }
void StopThread(Works* w, ThreadId id) { request(w, id, ThreadRequest::Stop, nullptr); }
void StopThreadAndJoin(Works* w, ThreadId id) { request(w, id, ThreadRequest::StopAndJoin, nullptr); }

int CreateThread(ThreadHandle& h, ThreadEntry entry, Works* works)
{
    int rc = pthread_create(&h.id, nullptr, entry, works);
    if (rc == 0)
        h.created = true;
    else
        logError("pthread_create failed Error %d", rc);
    return rc;
}

int CreateThreadRR(ThreadHandle& h, ThreadEntry entry, Works* works, int priority,
                   const char* schedErrorFmt)
{
    // The thread is already running under the default policy here, so its entry code may execute
    // before the priority changes.
    int rc = CreateThread(h, entry, works);
    if (rc != 0) return rc;
    sched_param sp{};
    sp.sched_priority = priority;
    int s = pthread_setschedparam(h.id, SCHED_RR, &sp);
    if (s != 0) {
        int e = errno;
        logError(schedErrorFmt, s, e);
        // The code is still 0 because the thread exists and its handle must be joined; a non-zero
        // result means that none was created.
        return 0;
    }
    return 0;
}

bool JoinThread(ThreadHandle& h)
{
    // A second join on the same id is undefined, so created is tested first and cleared
    // afterwards.
    if (!h.created) return false;
    pthread_join(h.id, nullptr);
    h.created = false;
    return true;
}

bool JoinIfEnded(ThreadHandle& h)
{
    if (!h.created) return true;
    // A thread still running gives a non-zero code; created then stays set, so a later join
    // remains possible.
    if (pthread_tryjoin_np(h.id, nullptr) != 0) return false;
    h.created = false;
    return true;
}
