// The error list and the descriptors of the 27 codes. Entered from the link thread,
// the supervisor, the radio and remote threads and the front-panel thread.
#include "core/Errors.h"

#include "core/Log.h"
#include "core/Setup.h"
#include "core/Works.h"

#include <mutex>

namespace {
struct DescInit {
    unsigned flags;
    const char* line1;
    const char* line2;
};

const DescInit kDesc[kErrorCodes] = {
    {2, "1-High", "temperature"},   {3, "HI SWR", "error"},
    {1, "1-High", "temperature"},   {3, "PWR IN", "error"},
    {4, "Comm", "warn "},           {4, "Remote warn", "Usb"},
    {4, "Audio", "not found"},      {4, "OXA mode", "not activated"},
    {4, "OXA EXTIO", "warning"},    {0, "Audio read", "warning"},
    {0, "Audio write", "warning"},  {0, "Web socket", "warning"},
    {4, "Auto Tune", "timeout"},    {4, "Auto Tune", "SWR warning"},
    {4, "Auto Tune", "OXA aborts"}, {3, "Error", "---"},
    {4, "Micro Reset", "warning"},  {4, "CMD not", "available"},
    {4, "Auto Tune", "Max SWR"},    {6, "Band warn", "StdBy"},
    {4, "Remote warn", "Cat"},      {2, "2-High", "temperature"},
    {1, "2-High", "temperature"},   {2, "2-Warning", "temperature"},
    {2, "2-Warning", "temperature"}, {1, "Error Open", ""},
    {1, "Error", "Soket Close"},
};

// Removes the entry at index i; the caller holds errorLock.
void removeAt(Works* w, int i)
{
    int n = w->core.errorCount;
    for (int j = i; j + 1 < n; ++j) w->core.errorList[j] = w->core.errorList[j + 1];
    w->core.errorList[n - 1] = 0;
    w->core.errorCount = n - 1;
}

int findLocked(Works* w, int code)
{
    for (int i = 0; i < w->core.errorCount; ++i)
        if (w->core.errorList[i] == code) return i;
    return -1;
}

template <class Rule>
void removeByRule(Works* w, Rule rule)
{
    std::lock_guard<std::mutex> g(w->core.errorLock);
    int i = 0;
    // Do not advance after a removal: the next entry has moved into place i.
    while (i < w->core.errorCount) {
        int code = w->core.errorList[i];
        if (rule(code)) {
            removeAt(w, i);
            errOut("Del temp err: %i (%i , %i)\n", code, i, w->core.errorCount.load());
        } else {
            ++i;
        }
    }
}
}  // namespace

void InitErrorDesc(Works* w)
{
    for (int i = 0; i < kErrorCodes; ++i) {
        w->core.errorDesc[i].flags = static_cast<uint8_t>(kDesc[i].flags);
        w->core.errorDesc[i].line1.set(kDesc[i].line1);
        w->core.errorDesc[i].line2.set(kDesc[i].line2);
    }
    // The data-link port's tile names the port it could not open.
    w->core.errorDesc[25].line2.set(w->core.setup.SerPort.get());
}

void AddErrore(Works* w, int code)
{
    if (code < 0 || code >= kErrorCodes || w->core.errorsMasked) return;
    std::lock_guard<std::mutex> g(w->core.errorLock);
    if (findLocked(w, code) >= 0) return;
    int n = w->core.errorCount;
    w->core.errorList[n] = code;
    w->core.errorCount = n + 1;
    errOut("Add: N: %i err:%i\n", n + 1, code);
    unsigned flags = w->core.errorDesc[code].flags;
    if ((flags & kDescProtection) && !(w->core.errorFlags & kErrFlagProtection)) {
        w->core.errorFlags |= kErrFlagProtection;
        errOut(" -->set protezione 0x%x\n", w->core.errorFlags.load());
    }
    if ((flags & kDescResetKey) && !(w->core.errorFlags & kErrFlagResetWarn)) {
        w->core.errorFlags |= kErrFlagResetWarn;
        errOut(" -->tasto reset errore 0x%x\n", w->core.errorFlags.load());
    }
}

void DeleteErrore(Works* w, int code)
{
    if (code == 25) return;
    std::lock_guard<std::mutex> g(w->core.errorLock);
    int i = findLocked(w, code);
    if (i < 0) return;
    removeAt(w, i);
    errOut("Del ERROR: N: %i err:%i\n", w->core.errorCount.load(), code);
}

int ExistError(Works* w, int code)
{
    std::lock_guard<std::mutex> g(w->core.errorLock);
    return findLocked(w, code) >= 0 ? 1 : 0;
}

int ExistAnError(Works* w)
{
    std::lock_guard<std::mutex> g(w->core.errorLock);
    return w->core.errorCount > 0 ? w->core.errorList[0] : -1;
}

void DeleteResetKeyWarnings(Works* w)
{
    removeByRule(w, [w](int code) {
        return code >= 0 && code < kErrorCodes && (w->core.errorDesc[code].flags & kDescResetKey);
    });
}

void DeleteAllErrors(Works* w)
{
    // Code 25 (the data-link port could not be opened) stays until restart.
    removeByRule(w, [](int code) { return code != 25; });
}
