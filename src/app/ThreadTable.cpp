// The controller's thread table and the starts and joins made from it.
#include "app/ThreadTable.h"

#include "amp/Linear.h"
#include "app/Main.h"
#include "core/Log.h"
#include "core/Works.h"
#include "radio/CAT.h"
#include "radio/CATserial.h"
#include "radio/OXARead.h"
#include "radio/Serial.h"
#include "remote/AudioCapture.h"
#include "remote/AudioPlayback.h"
#include "remote/Wsocket.h"
#include "service/Keyb.h"
#include "supervisor/Supervisor.h"
#include "tables/Network.h"
#include "ui/GPIO.h"

namespace {

// Keeps one row per controller thread and does the starting and joining from those rows.
// StartTableThread hands a row to its owner's start function if it has one, and otherwise tests
// the enabling flag and creates the thread itself. The small stop functions drop the flag a thread
// watches; stopRunning serves several rows, so calling it for one ends them together. Joining
// drops no flag, so the flags must fall first or the join waits. Handles live in the Works record
// passed in, not in the table.
void stopRunning(Works* w) { w->core.running = 0; }
void stopCountdown(Works* w) { w->core.startInitThread = 0; }
// Setup flags hold characters, so off is '0' and not zero. The row's condition tests this same
// flag, so threadEnabled also turns false for the row after the stop.
void stopSpectrum(Works* w) { w->core.setup.EnableFFT = '0'; }
void stopCapture(Works* w) { w->core.setup.EnableRead = '0'; }
void stopPlayback(Works* w) { w->core.setup.EnableWrite = '0'; }
void stopCat(Works* w) { w->core.setup.EnableCAT = '0'; }
void stopFt817(Works* w) { w->core.setup.ft817LinkOn = '0'; }
void stopDataLink(Works* w) { w->core.setup.dataLinkOn = '0'; }

constexpr ThreadCondition kAlways{nullptr, false, "always"};

}  // namespace

// The handle of each thread, in the record of the subsystem that runs it, and its name.
#define HANDLE(field) [](Works* w) -> ThreadHandle& { return w->field; }, #field
// The setting that enables a thread when it is '1' (ON) or not '0' (NOT_ZERO).
#define ON(flag) ThreadCondition{&Setup::flag, false, #flag}
#define NOT_ZERO(flag) ThreadCondition{&Setup::flag, true, #flag}
#define BUSY(field) [](Works* w) -> std::atomic<uint8_t>& { return w->field; }, #field

const ThreadRow kThreadTable[kThreadCount] = {
    {ThreadId::Keyboard, "keyb", keyb, HANDLE(service.thrKey), 0, nullptr, ON(EnableKeyb), "running", stopRunning,
     false, nullptr, nullptr, nullptr, "Corvane joined Key end"},
    {ThreadId::Spectrum, "OXARead", OXARead, HANDLE(radio.thrFFT), 0, nullptr, ON(EnableFFT), "EnableFFT",
     stopSpectrum, true, nullptr, nullptr, nullptr, "Corvane joined FFT end"},
    {ThreadId::Capture, "th_leggi", th_leggi, HANDLE(audio.thrLeggi), 40,
     "pthread_setschedparam pthread 4 failed Error %d errno %d", ON(EnableRead), "EnableRead", stopCapture, true,
     BUSY(audio.leggiAlive), "Th_leggi start\n", "Corvane joined th_leggi (audio capture) end"},
    {ThreadId::Playback, "th_scrivi", th_scrivi, HANDLE(audio.thrScrivi), 50,
     "pthread_setschedparam pthread 5 failed Error %d errno %d", ON(EnableWrite), "EnableWrite", stopPlayback, true,
     BUSY(audio.scriviAlive), "Th_scrivi start\n", "Corvane joined th_scrivi (audio playback) end"},
    // One server per controller: it runs until the shutdown.
    {ThreadId::WebSocket, "Wsocket", Wsocket, HANDLE(remote.thrWsock), 99,
     "pthread_setschedparam pthread 6 failed Error %d errno %d", NOT_ZERO(WebSocket), "running", stopRunning, false,
     nullptr, nullptr, ">>>>>>>>>> SOCKET SERVER start\n", "Corvane joined Wsocket end"},
    {ThreadId::CatRelay, "Cat", Cat, HANDLE(radio.thrCat), 0, nullptr, ON(EnableCAT), "EnableCAT", stopCat, true,
     nullptr, nullptr, "Cat start\n", "Corvane joined Cat end"},
    {ThreadId::Ft817Link, "CatSerial", CatSerial, HANDLE(radio.thrCatSer), 0, nullptr, ON(ft817LinkOn),
     "ft817LinkOn", stopFt817, true, nullptr, nullptr, nullptr, "Corvane joined CatSerial end"},
    {ThreadId::DataLink, "Serial", Serial, HANDLE(radio.thrSer), 50,
     "pthread_setschedparam pthread 8 failed Error %d errno %d", ON(dataLinkOn), "dataLinkOn", stopDataLink, true,
     nullptr, nullptr, "OXAread start\n", "Corvane joined Serial end"},
    {ThreadId::AmpLink, "Linear", Linear, HANDLE(amp.thrLin), 0, nullptr, ON(EnableLinear), "running", stopRunning,
     false, nullptr, nullptr, nullptr, "Corvane joined Linear end"},
    {ThreadId::Timer, "timer", timer, HANDLE(supervisor.thrTime), 0, nullptr, ON(EnableTime), "running",
     stopRunning, false, nullptr, nullptr, nullptr, "Corvane joined Time end"},
    {ThreadId::Gpio, "GPIO", GPIO, HANDLE(ui.thrGPIO), 0, nullptr, ON(EnableGPIO), "running", stopRunning, false,
     nullptr, nullptr, nullptr, "Corvane joined GPIO end"},
    {ThreadId::Loading, "LoadThread", LoadThread, HANDLE(core.thInit), 0, nullptr, kAlways, "startInitThread",
     stopCountdown, false, nullptr, nullptr, nullptr, nullptr},
    // Waits 30 s for the running controller, so running ends it early.
    {ThreadId::UpdateMarkers, "AggFWThread", AggFWThread, HANDLE(core.thAggFw), 0, nullptr, kAlways, "running",
     stopRunning, false, nullptr, nullptr, nullptr, nullptr},
    // One probe and it ends; the supervisor and the network settings ask for more. The
    // one that marks the probe busy starts it, so the handle is never joined or reused by
    // two at once.
    {ThreadId::LanProbe, "LANInfoThread", LANInfoThread, HANDLE(core.thDebug), 0, nullptr, kAlways, nullptr,
     nullptr, false, BUSY(tables.lanProbeBusy), nullptr, nullptr},
};

#undef HANDLE
#undef ON
#undef NOT_ZERO
#undef BUSY

// The rows are in the order of the ids (checked by the tests).
const ThreadRow& threadRow(ThreadId id) { return kThreadTable[static_cast<int>(id)]; }

bool threadEnabled(Works* w, const ThreadRow& row)
{
    if (!row.condition.flag) return true;
    char f = (w->core.setup.*(row.condition.flag)).load();
    // A WebSocket setting of '2' enables its thread, while EnableCAT at '2' does not, because
    // plain conditions accept '1' alone.
    return row.condition.notZero ? f != '0' : f == '1';
}

namespace {

Mutex& gate(Works* w, ThreadId id) { return w->core.threadGates[static_cast<int>(id)]; }

int startRow(Works* w, const ThreadRow& row, bool turnOn, const char* why)
{
    MutexLock g(gate(w, row.id));
    ThreadHandle& h = row.handle(w);
    if (row.endsWithSetting && h.created && !JoinIfEnded(h)) {
        if (threadEnabled(w, row)) return 0;  // it runs: no second
        // It saw its setting drop and ends within its poll period; its successor starts
        // once it has, so that one at a time holds the port or the device.
        JoinThread(h);
    }
    if (turnOn && row.condition.flag) w->core.setup.*(row.condition.flag) = '1';
    if (!row.endsWithSetting && !row.busy && h.created) return 0;  // created once, it runs until the shutdown
    if (!threadEnabled(w, row)) return 0;
    if (row.busy) {
        if (row.busy(w).exchange(1) != 0) return 0;
        // The previous thread has cleared its mark, so it has ended or is about to.
        JoinThread(h);
    }
    if (why) logInfo("%s", why);
    if (row.startLine) errOut("%s", row.startLine);
    int rc = row.priority > 0 ? CreateThreadRR(h, row.entry, w, row.priority, row.schedErrorFmt)
                              : CreateThread(h, row.entry, w);
    if (row.busy && !h.created) row.busy(w) = 0;
    return rc;
}

}  // namespace

int StartTableThread(Works* w, ThreadId id) { return startRow(w, threadRow(id), false, nullptr); }

int ServeThreadRequest(Works* w, ThreadId id, ThreadRequest what, const char* why)
{
    const ThreadRow& row = threadRow(id);
    if (what == ThreadRequest::Run) return startRow(w, row, true, why);
    // Only a thread that ends with its own setting can be stopped alone; the others end
    // with the controller.
    if (!row.endsWithSetting) {
        logError("thread %s: no stop of its own, request ignored", row.name);
        return 0;
    }
    row.stop(w);
    if (what == ThreadRequest::StopAndJoin) {
        MutexLock g(gate(w, id));
        JoinThread(row.handle(w));
    }
    return 0;
}

void JoinTableThreads(Works* w)
{
    for (const ThreadRow& row : kThreadTable) {
        if (!row.joinLine || !threadEnabled(w, row) || !row.handle(w).created) continue;
        {
            MutexLock g(gate(w, row.id));
            JoinThread(row.handle(w));
        }
        logInfo("%s", row.joinLine);
    }
    JoinRecordThreads(w);
}

void JoinRecordThreads(Works* w)
{
    for (const ThreadRow& row : kThreadTable) {
        MutexLock g(gate(w, row.id));
        JoinThread(row.handle(w));
    }
}
