// Timer slack of the calling thread. Linux lets a sleep of a thread under the normal
// policy end up to 50 us late (the slack lets the kernel merge wake-ups); the remote
// frame writers pause 10 us before each frame and the audio threads wait on short
// timers, so those threads ask for the shortest slack. A thread under SCHED_RR has no
// slack anyway; this matters where the real-time priority was refused.
#pragma once
#include <sys/prctl.h>

constexpr unsigned long kShortTimerSlackNs = 1000;

// Sets the slack of the calling thread (each thread keeps its own); false when refused.
inline bool UseShortTimerSlack()
{
    return ::prctl(PR_SET_TIMERSLACK, kShortTimerSlackNs, 0, 0, 0) == 0;
}

// The calling thread's slack in nanoseconds, -1 when it cannot be read.
inline long TimerSlackNs() { return ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0); }
