// The error list and the descriptors of the 27 codes. Entered from the link thread,
// the supervisor, the radio and remote threads and the front-panel thread.
#include "core/Errors.h"

#include "core/Log.h"
#include "core/Setup.h"
#include "core/Works.h"

#include <mutex>

namespace {
// Keeps a list of the active fault codes in the order they were raised, without duplicates, and a
// fixed descriptor for each code. AddErrore appends a code and turns its descriptor's flags into
// bits of errorFlags; the delete calls take codes out but leave those bits, which ClearErrorFlags
// drops separately. List changes and lookups run under errorLock, while the flag bits, the mask
// and the port failure are handled outside it. InitErrorDesc must have run before codes are
// raised, since the flags come from the descriptors.
struct DescInit {
    unsigned flags;
    const char* line1;
    const char* line2;
};

// In code order: entry n describes the code numbered n.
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

bool validCode(ErrorCode code) { return ErrorNumber(code) >= 0 && ErrorNumber(code) < kErrorCodes; }

// Removes the entry at index i; the caller holds errorLock.
void removeAt(Works* w, int i) REQUIRES(w->core.errorLock)
{
    // Closes the gap so that the order of raising is kept: removing index 0 from codes 3, 6, 12
    // leaves 6, 12. The freed last slot becomes code 0, itself a real code, so only errorCount
    // tells which slots count.
    int n = w->core.errorCount;
    for (int j = i; j + 1 < n; ++j) w->core.errorList[j] = w->core.errorList[j + 1];
    w->core.errorList[n - 1] = ErrorCode{};
    w->core.errorCount = n - 1;
}

int findLocked(Works* w, ErrorCode code) REQUIRES(w->core.errorLock)
{
    for (int i = 0; i < w->core.errorCount; ++i)
        if (w->core.errorList[i] == code) return i;
    return -1;
}

template <class Rule>
void removeByRule(Works* w, Rule rule)
{
    // The lock is held over the whole pass, so no code can be added or removed between the rule's
    // answer and the removal.
    MutexLock g(w->core.errorLock);
    int i = 0;
    // Do not advance after a removal: the next entry has moved into place i.
    while (i < w->core.errorCount) {
        ErrorCode code = w->core.errorList[i];
        if (rule(code)) {
            removeAt(w, i);
            errOut("Del temp err: %i (%i , %i)\n", ErrorNumber(code), i, w->core.errorCount.load());
        } else {
            ++i;
        }
    }
}
}  // namespace

void InitErrorDesc(Works* w)
{
    // Rewrites both lines of each descriptor, including any text SetErrorLine2 put there, so it
    // belongs before the raisers start.
    for (int i = 0; i < kErrorCodes; ++i) {
        w->core.errorDesc[i].flags = static_cast<uint8_t>(kDesc[i].flags);
        w->core.errorDesc[i].line1.set(kDesc[i].line1);
        w->core.errorDesc[i].line2.set(kDesc[i].line2);
    }
    // The data-link port's tile names the port it could not open.
    ErrorDescOf(w, ErrorCode::DataPortOpen).line2.set(w->core.setup.SerPort.get());
}

// Indexes without a range check: a caller with a code of unknown origin tests validCode first.
ErrorDesc& ErrorDescOf(Works* w, ErrorCode code) { return w->core.errorDesc[ErrorNumber(code)]; }

void SetErrorLine2(Works* w, ErrorCode code, const char* text)
{
    if (validCode(code)) ErrorDescOf(w, code).line2.set(text);
}

void SetErrorFlags(Works* w, uint8_t bits) { w->core.errorFlags.fetch_or(bits); }

// The cast trims the promoted complement to one byte: bits 0x04 gives the mask 0xFB, which keeps
// the other seven bits.
void ClearErrorFlags(Works* w, uint8_t bits) { w->core.errorFlags.fetch_and(static_cast<uint8_t>(~bits)); }

// Codes refused while the mask was on were not stored, so they appear only when raised again.
void UnmaskErrors(Works* w) { w->core.errorsMasked = 0; }

void SetPortError(Works* w, int kind, const char* text)
{
    // The text first: a reader that sees the kind sees its text.
    w->core.portErrorText.set(text);
    w->core.portErrorKind = kind;
}

void ClearPortError(Works* w, int kind)
{
    if (w->core.portErrorKind.load() != kind) return;
    w->core.portErrorKind = 0;
    w->core.portErrorText.set("");
}

void AddErrore(Works* w, ErrorCode code)
{
    if (!validCode(code) || w->core.errorsMasked) return;
    MutexLock g(w->core.errorLock);
    // A code already listed returns before the flag step, so raising it again does not restore a
    // bit cleared meanwhile. With duplicates refused, the list never exceeds kErrorCodes entries.
    if (findLocked(w, code) >= 0) return;
    int n = w->core.errorCount;
    w->core.errorList[n] = code;
    w->core.errorCount = n + 1;
    errOut("Add: N: %i err:%i\n", n + 1, ErrorNumber(code));
    unsigned flags = ErrorDescOf(w, code).flags;
    // One code can set both bits: BandStandby has flags 6 (2 + 4), so errorFlags gains 0x01 and
    // 0x04, while HighSwr with 3 gains only 0x01. The test of the current bit limits the log line
    // to the change.
    if ((flags & kDescProtection) && !(w->core.errorFlags & kErrFlagProtection)) {
        w->core.errorFlags |= kErrFlagProtection;
        errOut(" -->set protezione 0x%x\n", w->core.errorFlags.load());
    }
    if ((flags & kDescResetKey) && !(w->core.errorFlags & kErrFlagResetWarn)) {
        w->core.errorFlags |= kErrFlagResetWarn;
        errOut(" -->tasto reset errore 0x%x\n", w->core.errorFlags.load());
    }
}

void DeleteErrore(Works* w, ErrorCode code)
{
    if (code == ErrorCode::DataPortOpen) return;
    MutexLock g(w->core.errorLock);
    int i = findLocked(w, code);
    if (i < 0) return;
    removeAt(w, i);
    errOut("Del ERROR: N: %i err:%i\n", w->core.errorCount.load(), ErrorNumber(code));
}

int ExistError(Works* w, ErrorCode code)
{
    MutexLock g(w->core.errorLock);
    return findLocked(w, code) >= 0 ? 1 : 0;
}

std::optional<ErrorCode> ExistAnError(Works* w)
{
    MutexLock g(w->core.errorLock);
    // Needed because an emptied slot 0 would read as BoardTempCooled.
    if (w->core.errorCount == 0) return std::nullopt;
    return w->core.errorList[0];
}

void DeleteResetKeyWarnings(Works* w)
{
    removeByRule(w, [w](ErrorCode code) { return validCode(code) && (ErrorDescOf(w, code).flags & kDescResetKey); });
}

void DeleteAllErrors(Works* w)
{
    // The data-link port's code stays until restart.
    removeByRule(w, [](ErrorCode code) { return code != ErrorCode::DataPortOpen; });
}
