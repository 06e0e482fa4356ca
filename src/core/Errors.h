// The error list: 27 numbered fault and warning codes raised and withdrawn by
// any thread. Every operation is atomic under works->core.errorLock.
#pragma once
#include "core/ErrorCode.h"

#include <cstdint>
#include <optional>

struct Works;
struct ErrorDesc;

// Fills the 27 descriptors (flags and the two lines of each tile).
void InitErrorDesc(Works* works);
// Raise a code (ignored while errorsMasked, for codes outside 0..26, and when listed).
void AddErrore(Works* works, ErrorCode code);
// Withdraw a code (DataPortOpen stays until restart).
void DeleteErrore(Works* works, ErrorCode code);
// 1 when the code is listed, else 0.
int ExistError(Works* works, ErrorCode code);
// The first listed code, or nothing when the list is empty.
std::optional<ErrorCode> ExistAnError(Works* works);
// The descriptor of a code (line 2 of AmpLink and Protection is written by their raisers).
ErrorDesc& ErrorDescOf(Works* works, ErrorCode code);
// The second line of a code's tile (what tripped, which link failed), set by its raiser.
void SetErrorLine2(Works* works, ErrorCode code, const char* text);
// The failed port the supervisor shows: kind 1 the amplifier's port, 2 the FT-817's.
void SetPortError(Works* works, int kind, const char* text);
// Takes the port failure of that kind off the screen; another port's failure stays.
void ClearPortError(Works* works, int kind);
// Raises or clears bits of errorFlags, each in one atomic step (a bit another thread
// changes meanwhile is kept).
void SetErrorFlags(Works* works, uint8_t bits);
void ClearErrorFlags(Works* works, uint8_t bits);
// The amplifier answered the protection-clear command: codes are raised again.
void UnmaskErrors(Works* works);
// Removes every listed reset-key warning (descriptor bit 2).
void DeleteResetKeyWarnings(Works* works);
// Removes every listed code.
void DeleteAllErrors(Works* works);

// errorFlags bits
constexpr unsigned kErrFlagProtection = 0x01;  // the amplifier needs the protection reset
constexpr unsigned kErrFlagCleared = 0x02;     // display cleared after the reset commands
constexpr unsigned kErrFlagResetWarn = 0x04;   // a reset-key warning was raised
// descriptor flag bits
constexpr unsigned kDescError = 0x01;
constexpr unsigned kDescProtection = 0x02;
constexpr unsigned kDescResetKey = 0x04;
