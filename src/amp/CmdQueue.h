// The amplifier command queue: every thread asks for an amplifier command here; the
// link thread takes them. Store-and-advance and take-and-advance each happen under
// works->amp.cmdQueueLock (a short section that takes no other lock).
#pragma once
#include "core/AmpCmd.h"

#include <optional>

struct Works;
struct ThresholdSet;

// Appends the command (wrapping 29 -> 0). The ring holds at most 29 commands, so that
// equal indexes always mean empty: a command that would take the last free slot is
// refused with a log line and false. Entered from any thread.
bool IncPNTIn_CMDLinear(AmpCmd command, Works* works);
// True when the command waits in the queue (not yet taken by the link).
bool CmdPending(Works* works, AmpCmd command);
// Number of commands waiting.
int CmdQueueCount(Works* works);
// Takes the next queued command (its slot becomes 0), or nothing when the queue is
// empty. Entered from the link thread.
std::optional<AmpCmd> TakeCmdLinear(Works* works);
// True when nothing is queued.
bool CmdQueueEmpty(Works* works);

// The protection thresholds' set-point: stores the four values as one record and
// queues their "TS" frame, which the link formats from one copy of the record, so a
// frame never carries two of one set and two of another. Entered from any thread.
bool SetThresholds(Works* works, const ThresholdSet& thresholds);
// Opens the input-power threshold (4095) for the drive of a tuner search, the other
// three kept, as one change of the record; queues the frame.
bool OpenInputThreshold(Works* works);
