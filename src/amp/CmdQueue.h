// The amplifier command queue: every thread asks for an amplifier command by
// number here; the link thread takes them. Store-and-advance and take-and-advance
// each happen under works->amp.cmdQueueLock (a short section that takes no other lock).
#pragma once

struct Works;

// Appends the command number (wrapping 29 -> 0; no overflow test: callers keep
// fewer than 30 pending). Entered from any thread.
void IncPNTIn_CMDLinear(int command, Works* works);
// Takes the next queued command (its slot becomes 0), or returns -1 when the queue
// is empty. Entered from the link thread.
int TakeCmdLinear(Works* works);
// True when nothing is queued.
bool CmdQueueEmpty(Works* works);
