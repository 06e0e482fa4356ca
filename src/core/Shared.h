// Small types for state that crosses threads: a fixed-capacity text that copies
// under a short lock (get() for ordinary threads, copyTo() into a fixed buffer for the
// real-time ones), a snapshot of values that belong together (published whole, read
// whole without a lock), the bounded try-lock used for the shared mutexes, and the
// handle of a created thread.
#pragma once
#include "core/Lock.h"
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

// A zero-terminated text of N bytes (capacity includes the terminator), safe to
// write from one thread while others read it. Longer values are cut to N - 1.
template <std::size_t N>
class SharedText {
public:
    static constexpr std::size_t capacity = N;

    SharedText() = default;
    SharedText(const SharedText&) = delete;
    SharedText& operator=(const SharedText&) = delete;

    // Stores the text; returns false when it had to be cut.
    bool set(std::string_view s)
    {
        MutexLock g(m_);  // guards buf_
        std::size_t n = std::min(s.size(), N - 1);
        std::memcpy(buf_, s.data(), n);
        buf_[n] = 0;
        return n == s.size();
    }
    std::string get() const
    {
        MutexLock g(m_);
        return std::string(buf_);
    }
    // Copies into a caller's buffer of size len (always terminated); returns the length
    // copied. No allocation: the form the real-time threads read a text with.
    std::size_t copyTo(char* dst, std::size_t len) const
    {
        if (len == 0) return 0;
        MutexLock g(m_);
        std::size_t n = std::min(std::strlen(buf_), len - 1);
        std::memcpy(dst, buf_, n);
        dst[n] = 0;
        return n;
    }
    template <std::size_t M>
    std::size_t copyTo(char (&dst)[M]) const
    {
        return copyTo(dst, M);
    }
    bool empty() const
    {
        MutexLock g(m_);
        return buf_[0] == 0;
    }
    bool operator==(std::string_view s) const
    {
        MutexLock g(m_);
        return std::string_view(buf_) == s;
    }

private:
    mutable Mutex m_;
    char buf_[N] GUARDED_BY(m_) = {};
};

// A record of values that belong together (a power with the SWR computed from it, the
// four thresholds of one frame), published whole and read whole: a reader never sees
// half of one publication and half of another.
//
// Readers take no lock (a sequence counter): read() copies the words, and copies again
// when a publication ran meanwhile. So the link thread that publishes never waits for
// the supervisor, the search or the real-time threads that read, and a read never
// allocates. Writers are serialised by a lock of their own, which also makes update()
// (read-modify-write) whole. A reader that keeps meeting publications (a writer
// preempted in the middle of one) stops spinning and copies under the writers' lock.
//
// Every word is an atomic: the copy in flight is no data race, and ThreadSanitizer sees
// the orderings (release stores of the words, acquire loads; no fences).
template <class T>
class Snapshot {
    static_assert(std::is_trivially_copyable_v<T>, "a snapshot is copied word by word");

public:
    Snapshot() : Snapshot(T{}) {}
    explicit Snapshot(const T& v)
    {
        MutexLock g(writeLock_);
        store(v);
    }
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    T read() const EXCLUDES(writeLock_)
    {
        for (int attempt = 0; attempt < kSpins; ++attempt) {
            uint32_t before = seq_.load(std::memory_order_acquire);
            if (before & 1) {
                std::this_thread::yield();
                continue;
            }
            uint32_t buf[kWords];
            for (std::size_t i = 0; i < kWords; ++i) buf[i] = words_[i].load(std::memory_order_acquire);
            // The acquire loads keep this one after them: a word of a later publication
            // makes it see that publication's odd count.
            if (seq_.load(std::memory_order_relaxed) == before) return fromWords(buf);
        }
        MutexLock g(writeLock_);
        return current_;
    }
    void publish(const T& v) EXCLUDES(writeLock_)
    {
        MutexLock g(writeLock_);
        store(v);
    }
    // Changes the record with f(T&) as one publication; returns what was published.
    template <class F>
    T update(F&& f) EXCLUDES(writeLock_)
    {
        MutexLock g(writeLock_);
        T v = current_;
        f(v);
        store(v);
        return v;
    }
    // Publications so far (twice their number: even while none is in progress).
    uint32_t generation() const { return seq_.load(std::memory_order_acquire); }

private:
    static constexpr std::size_t kWords = (sizeof(T) + 3) / 4;
    static constexpr int kSpins = 64;

    static T fromWords(const uint32_t (&buf)[kWords])
    {
        T v;
        std::memcpy(static_cast<void*>(&v), buf, sizeof(T));
        return v;
    }
    void store(const T& v) REQUIRES(writeLock_)
    {
        uint32_t buf[kWords] = {};
        std::memcpy(buf, static_cast<const void*>(&v), sizeof(T));
        current_ = v;
        uint32_t s = seq_.load(std::memory_order_relaxed);
        seq_.store(s + 1, std::memory_order_relaxed);
        // Release stores: a reader that loads any of these words also sees the odd count.
        for (std::size_t i = 0; i < kWords; ++i) words_[i].store(buf[i], std::memory_order_release);
        seq_.store(s + 2, std::memory_order_release);
    }

    mutable Mutex writeLock_;
    T current_ GUARDED_BY(writeLock_){};
    std::atomic<uint32_t> seq_{0};
    std::atomic<uint32_t> words_[kWords] = {};
};

// Takes the mutex with at most 10 attempts 1 ms apart. On failure logs
// logText (when not null) at level error and returns false.
bool tryLockBounded(Mutex& m, const char* logText) TRY_ACQUIRE(true, m);

// A thread of the controller: its id once created, kept in the record that owns the
// thread so that the shutdown joins it.
struct ThreadHandle {
    pthread_t id{};
    std::atomic<bool> created{false};
};
