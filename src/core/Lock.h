// The locks of the shared record, annotated for clang's thread-safety analysis
// (-Wthread-safety): a field marked GUARDED_BY(lock) may only be touched with that
// lock held, and the compiler checks it. Under other compilers the marks vanish.
#pragma once
#include <mutex>

#if defined(__clang__)
#define TS_ATTR(x) __attribute__((x))
#else
#define TS_ATTR(x)
#endif

#define CAPABILITY(x) TS_ATTR(capability(x))
#define SCOPED_CAPABILITY TS_ATTR(scoped_lockable)
#define GUARDED_BY(x) TS_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) TS_ATTR(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TS_ATTR(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TS_ATTR(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TS_ATTR(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TS_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TS_ATTR(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TS_ATTR(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TS_ATTR(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) TS_ATTR(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TS_ATTR(no_thread_safety_analysis)

// A mutex the analysis knows about. Lockable, so std::condition_variable_any and
// std::unique_lock work with it as well.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

private:
    std::mutex m_;
};

// A recursive mutex the analysis knows about.
class CAPABILITY("mutex") RecursiveMutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

private:
    std::recursive_mutex m_;
};

// Holds a lock for the rest of the scope (the only way locks are taken, so no early
// return can leave one held).
template <class M>
class SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    // Takes over a lock the caller already holds (after a successful try-lock).
    LockGuard(M& m, std::adopt_lock_t) REQUIRES(m) : m_(m) {}
    ~LockGuard() RELEASE() { m_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    M& m_;
};
using MutexLock = LockGuard<Mutex>;
using RecursiveLock = LockGuard<RecursiveMutex>;
