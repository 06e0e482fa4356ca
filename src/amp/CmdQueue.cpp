// The amplifier command queue (ring of 30 command numbers: the slots keep the
// numbers, the functions take and give commands).
#include "amp/CmdQueue.h"

#include "core/Works.h"

#include <mutex>

void IncPNTIn_CMDLinear(AmpCmd command, Works* w)
{
    MutexLock g(w->amp.cmdQueueLock);
    int in = w->amp.cmdQueueIn;
    w->amp.cmdQueue[in] = CmdNumber(command);
    w->amp.cmdQueueIn = (in + 1) % kCmdQueueLen;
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
