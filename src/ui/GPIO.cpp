// The front-panel command mailbox, posted from the start-up routine, the loading
// countdown and the remote server; the front-panel thread empties it.
#include "ui/GPIO.h"

#include "core/Log.h"
#include "core/Threads.h"
#include "core/Works.h"

#include <chrono>
#include <thread>

namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits until the mailbox is empty; false after about 2 s.
bool waitPanelEmpty(Works* w)
{
    for (int i = 0; i < 2000; ++i) {
        if (w->ui.panelCmd.load() == 0) return true;
        sleepMs(1);
    }
    return false;
}

}  // namespace

void CmandoTinyconAttesaStato(Works* w, unsigned char code)
{
    if (!w->ui.thrGPIO.created) {
        logError("panel command 0x%x not posted: front-panel thread not running", code);
        return;
    }
    if (!waitPanelEmpty(w)) goto timeout;
    w->ui.panelCmd = code;
    if (!waitPanelEmpty(w)) goto timeout;
    w->ui.panelCmd = code;
    if (!waitPanelEmpty(w)) goto timeout;
    errOut("CmandoTinyconAttesaStato stato: ...%x\n", w->ui.panelStatus.load());
    return;
timeout:
    logError("panel command 0x%x: no answer from the front-panel thread", code);
}
