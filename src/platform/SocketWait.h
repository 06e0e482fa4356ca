// Waits on a socket within a deadline: the poll under the plain TCP stream and the
// TLS stream over it.
#pragma once
#include <cerrno>
#include <chrono>
#include <poll.h>

// Milliseconds until end, 0 once it has passed.
inline int msLeft(std::chrono::steady_clock::time_point end)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

// Waits for events on fd for up to ms: > 0 ready, 0 timed out, -1 error.
inline int waitFd(int fd, short events, int ms)
{
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}
