// Helpers of the fuzz targets: one quiet record per process and a check that stops
// the run with a message (libFuzzer then keeps the input as a crash).
#pragma once
#include "core/Log.h"
#include "core/Setup.h"
#include "core/Works.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <syslog.h>

namespace fuzz {

// The record the parsers fill; made once, reset by the caller as it needs.
inline Works* works()
{
    static Works* w = [] {
        // Millions of refused lines must not reach the machine's log.
        logSetQuietStderr(true);
        setlogmask(LOG_MASK(LOG_EMERG));
        Works* r = new Works;
        initSetup(r);
        return r;
    }();
    return w;
}

inline std::string_view text(const uint8_t* data, size_t size)
{
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Stops the run when a property does not hold, showing both sides.
inline void check(bool ok, const char* what, std::string_view a = {}, std::string_view b = {})
{
    if (ok) return;
    std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n--- first:\n%.*s\n--- second:\n%.*s\n", what,
                 static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
    std::abort();
}

}  // namespace fuzz
