// The amplifier command queue (ring of 30 command numbers: the slots keep the
// numbers, the functions take and give commands).
#include "amp/CmdQueue.h"

#include "core/Log.h"
#include "core/Works.h"

#include <mutex>

bool IncPNTIn_CMDLinear(AmpCmd command, Works* w)
{
    MutexLock g(w->amp.cmdQueueLock);
    int in = w->amp.cmdQueueIn;
    int next = (in + 1) % kCmdQueueLen;
    // With out at 0 and in at 29, next wraps to 0 and the command is refused, leaving the ring
    // unchanged.
    if (next == w->amp.cmdQueueOut) {
        logError("amplifier command %d refused: command queue full", CmdNumber(command));
        return false;
    }
    w->amp.cmdQueue[in] = CmdNumber(command);
    w->amp.cmdQueueIn = next;
    return true;
}

// A command already taken does not count, even while the link is still retrying it from
// lastCmdState.
bool CmdPending(Works* w, AmpCmd command)
{
    MutexLock g(w->amp.cmdQueueLock);
    for (int i = w->amp.cmdQueueOut; i != w->amp.cmdQueueIn; i = (i + 1) % kCmdQueueLen)
        if (w->amp.cmdQueue[i] == CmdNumber(command)) return true;
    return false;
}

int CmdQueueCount(Works* w)
{
    MutexLock g(w->amp.cmdQueueLock);
    // Adding the length keeps the difference positive after a wrap: in 2, out 28 gives 2 - 28 + 30
    // = 4.
    return (w->amp.cmdQueueIn - w->amp.cmdQueueOut + kCmdQueueLen) % kCmdQueueLen;
}

std::optional<AmpCmd> TakeCmdLinear(Works* w)
{
    MutexLock g(w->amp.cmdQueueLock);
    int out = w->amp.cmdQueueOut;
    if (out == w->amp.cmdQueueIn) return std::nullopt;
    AmpCmd cmd = static_cast<AmpCmd>(w->amp.cmdQueue[out]);
    w->amp.cmdQueue[out] = 0;
    w->amp.cmdQueueOut = (out + 1) % kCmdQueueLen;
    return cmd;
}

bool CmdQueueEmpty(Works* w)
{
    MutexLock g(w->amp.cmdQueueLock);
    return w->amp.cmdQueueOut == w->amp.cmdQueueIn;
}

// The record is published before the command is queued, so the link cannot take the command and
// find the old set. On false only the frame is missing; the record already holds the new values.
bool SetThresholds(Works* w, const ThresholdSet& t)
{
    w->amp.tsPar.publish(t);
    return IncPNTIn_CMDLinear(AmpCmd::Thresholds, w);
}

bool OpenInputThreshold(Works* w)
{
    w->amp.tsPar.update([](ThresholdSet& t) { t.pwrIn = 4095; });
    return IncPNTIn_CMDLinear(AmpCmd::Thresholds, w);
}
