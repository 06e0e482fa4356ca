// The error list: 27 numbered fault and warning codes raised and withdrawn by
// any thread. Every operation is atomic under works->core.errorLock.
#pragma once
#include "core/ErrorCode.h"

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
