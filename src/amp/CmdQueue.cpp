// The amplifier command queue (ring of 30 command numbers).
#include "amp/CmdQueue.h"

#include "core/Works.h"

#include <mutex>

void IncPNTIn_CMDLinear(int command, Works* w)
{
    std::lock_guard<std::mutex> g(w->cmdQueueLock);
    int in = w->cmdQueueIn;
    w->cmdQueue[in] = command;
    w->cmdQueueIn = (in + 1) % kCmdQueueLen;
}

int TakeCmdLinear(Works* w)
{
    std::lock_guard<std::mutex> g(w->cmdQueueLock);
    int out = w->cmdQueueOut;
    if (out == w->cmdQueueIn) return -1;
    int cmd = w->cmdQueue[out];
    w->cmdQueue[out] = 0;
    w->cmdQueueOut = (out + 1) % kCmdQueueLen;
    return cmd;
}

bool CmdQueueEmpty(Works* w)
{
    std::lock_guard<std::mutex> g(w->cmdQueueLock);
    return w->cmdQueueOut == w->cmdQueueIn;
}
