// Remote operation on and off; entered from the start-up routine, the server and the
// menu.
#include "remote/RemoteControl.h"

#include "core/Errors.h"
#include "core/Log.h"
#include "core/Setup.h"
#include "core/Threads.h"
#include "core/Works.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {
void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
}  // namespace

void StartThreadCommRemote(Works* w)
{
    Setup& s = w->core.setup;
    // A relay or spectrum thread that ended (its flag went to '0') is joined before its
    // successor starts, so that one thread at a time holds the port or the device; and
    // before the fault is cleared, since a thread on its way out may still raise it.
    if (s.EnableCAT.load() == '0') StopThreadAndJoin(w, ThreadId::CatRelay);
    if (s.EnableFFT.load() == '0') StopThreadAndJoin(w, ThreadId::Spectrum);
    w->remote.remoteFault = 0;
    // The audio threads, the CAT relay and the USB spectrum feed start with their flags.
    if (s.EnableWrite.load() == '0') RunThread(w, ThreadId::Playback);
    if (s.EnableRead.load() == '0') RunThread(w, ThreadId::Capture);
    if (s.EnableCAT.load() == '0') RunThread(w, ThreadId::CatRelay);
    if (s.EnableFFT.load() == '0') RunThread(w, ThreadId::Spectrum);
    writeSetup(w);
}

void ExitThreadRemote(Works* w)
{
    for (ThreadId id : {ThreadId::Playback, ThreadId::Capture, ThreadId::CatRelay, ThreadId::Spectrum})
        StopThread(w, id);
    sleepMs(500);
    DeleteErrore(w, ErrorCode::AudioRead);
    DeleteErrore(w, ErrorCode::AudioWrite);
    DeleteErrore(w, ErrorCode::RemoteUsb);
    DeleteErrore(w, ErrorCode::RemoteCat);
    writeSetup(w);
    errOut(">>>>>>>>>>>>>>>>>>>>>>>>> REMOTE STOP \n");
}

void SetRemoteMode(Works* w, uint8_t remote) { w->remote.remoteMode = remote; }

void SetRemoteFault(Works* w, uint8_t fault) { w->remote.remoteFault = fault; }
