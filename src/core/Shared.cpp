// The bounded try-lock shared by every user of sendMutex, serMut and the like.
#include "core/Shared.h"

#include "core/Log.h"

#include <chrono>
#include <thread>

bool tryLockBounded(Mutex& m, const char* logText)
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (m.try_lock()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (logText) logError("%s", logText);
    return false;
}
