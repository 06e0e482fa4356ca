// Small types for state that crosses threads: a fixed-capacity text that copies
// under a short lock (get() for ordinary threads, copyTo() into a fixed buffer for the
// real-time ones), the bounded try-lock used for the shared mutexes, and the
// handle of a created thread.
#pragma once
#include "core/Lock.h"
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>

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

// Takes the mutex with at most 10 attempts 1 ms apart. On failure logs
// logText (when not null) at level error and returns false.
bool tryLockBounded(Mutex& m, const char* logText) TRY_ACQUIRE(true, m);

// A thread of the controller: its id once created, kept in the record that owns the
// thread so that the shutdown joins it.
struct ThreadHandle {
    pthread_t id{};
    std::atomic<bool> created{false};
};
