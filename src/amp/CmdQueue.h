// The amplifier command queue: every thread asks for an amplifier command here; the
// link thread takes them. Store-and-advance and take-and-advance each happen under
// works->amp.cmdQueueLock (a short section that takes no other lock).
#pragma once
#include "amp/AmpCmd.h"

#include <optional>

struct Works;

// Appends the command (wrapping 29 -> 0; no overflow test: callers keep fewer than
// 30 pending). Entered from any thread.
void IncPNTIn_CMDLinear(AmpCmd command, Works* works);
// Takes the next queued command (its slot becomes 0), or nothing when the queue is
// empty. Entered from the link thread.
std::optional<AmpCmd> TakeCmdLinear(Works* works);
// True when nothing is queued.
bool CmdQueueEmpty(Works* works);
