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

// With no flag, threadEnabled answers true before it looks at notZero.
constexpr ThreadCondition kAlways{nullptr, false};
// The pointer to member names a field and no particular record; threadEnabled applies it to the
// Works it is given.
constexpr ThreadCondition on(std::atomic<char> Setup::*flag) { return {flag, false}; }

}  // namespace

// The handle of each thread, in the record of the subsystem that runs it.
#define HANDLE(field) [](Works* w) -> ThreadHandle& { return w->field; }

// threadRow indexes by the number of the id, so a row's place matters: Timer is 9 and must be the
// tenth row. A new thread needs its id, its row and a higher kThreadCount together. A count above
// the number of rows leaves a zeroed row, whose null handle function the join loops would call.
const ThreadRow kThreadTable[kThreadCount] = {
    {ThreadId::Keyboard, "keyb", keyb, HANDLE(service.thrKey), 0, nullptr, on(&Setup::EnableKeyb),
     "running", stopRunning, nullptr, "Corvane joined Key end"},
    {ThreadId::Spectrum, "OXARead", OXARead, HANDLE(radio.thrFFT), 0, nullptr, on(&Setup::EnableFFT),
     "EnableFFT", stopSpectrum, StartOxaReadFFT, "Corvane joined FFT end"},
    {ThreadId::Capture, "th_leggi", th_leggi, HANDLE(audio.thrLeggi), 40,
     "pthread_setschedparam pthread 4 failed Error %d errno %d", on(&Setup::EnableRead), "EnableRead", stopCapture,
     StartThreadAudioRead, "Corvane joined th_leggi (audio capture) end"},
    {ThreadId::Playback, "th_scrivi", th_scrivi, HANDLE(audio.thrScrivi), 50,
     "pthread_setschedparam pthread 5 failed Error %d errno %d", on(&Setup::EnableWrite), "EnableWrite",
     stopPlayback, StartThreadAudioWrite, "Corvane joined th_scrivi (audio playback) end"},
    {ThreadId::WebSocket, "Wsocket", Wsocket, HANDLE(remote.thrWsock), 99,
     "pthread_setschedparam pthread 6 failed Error %d errno %d", {&Setup::WebSocket, true}, "running", stopRunning,
     StartThreadSoket, "Corvane joined Wsocket end"},
    {ThreadId::CatRelay, "Cat", Cat, HANDLE(radio.thrCat), 0, nullptr, on(&Setup::EnableCAT), "EnableCAT", stopCat,
     StartThreadCAT, "Corvane joined Cat end"},
    {ThreadId::Ft817Link, "CatSerial", CatSerial, HANDLE(radio.thrCatSer), 0, nullptr, on(&Setup::ft817LinkOn),
     "ft817LinkOn", stopFt817, StartThreadCATserial, "Corvane joined CatSerial end"},
    {ThreadId::DataLink, "Serial", Serial, HANDLE(radio.thrSer), 50,
     "pthread_setschedparam pthread 8 failed Error %d errno %d", on(&Setup::dataLinkOn), "dataLinkOn", stopDataLink,
     StartThreadOXA, "Corvane joined Serial end"},
    {ThreadId::AmpLink, "Linear", Linear, HANDLE(amp.thrLin), 0, nullptr, on(&Setup::EnableLinear), "running",
     stopRunning, nullptr, "Corvane joined Linear end"},
    {ThreadId::Timer, "timer", timer, HANDLE(supervisor.thrTime), 0, nullptr, on(&Setup::EnableTime), "running",
     stopRunning, nullptr, "Corvane joined Time end"},
    {ThreadId::Gpio, "GPIO", GPIO, HANDLE(ui.thrGPIO), 0, nullptr, on(&Setup::EnableGPIO), "running", stopRunning,
     nullptr, "Corvane joined GPIO end"},
    {ThreadId::Loading, "LoadThread", LoadThread, HANDLE(core.thInit), 0, nullptr, kAlways, "startInitThread",
     stopCountdown, nullptr, nullptr},
    // Waits 30 s for the running controller, so running ends it early.
    {ThreadId::UpdateMarkers, "AggFWThread", AggFWThread, HANDLE(core.thAggFw), 0, nullptr, kAlways, "running",
     stopRunning, nullptr, nullptr},
    // One probe and it ends; the supervisor and the key thread ask for more.
    {ThreadId::LanProbe, "LANInfoThread", LANInfoThread, HANDLE(core.thDebug), 0, nullptr, kAlways, nullptr, nullptr,
     StartThreadLANinfo, nullptr},
};

#undef HANDLE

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

int StartTableThread(Works* w, ThreadId id)
{
    const ThreadRow& row = threadRow(id);
    // This comes before the flag test, so for these rows the decision to start rests with the
    // owner's function.
    if (row.start) return row.start(w);
    if (!threadEnabled(w, row)) return 0;
    if (row.priority > 0) return CreateThreadRR(row.handle(w), row.entry, w, row.priority, row.schedErrorFmt);
    return CreateThread(row.handle(w), row.entry, w);
}

void JoinTableThreads(Works* w)
{
    for (const ThreadRow& row : kThreadTable) {
        // The setting is read again at this moment. A thread stopped through its own Setup flag is
        // therefore skipped here, joined by the second pass, and gets no log line.
        if (!row.joinLine || !threadEnabled(w, row) || !row.handle(w).created) continue;
        JoinThread(row.handle(w));
        logInfo("%s", row.joinLine);
    }
    // This pass visits the handles joined above as well, so it relies on JoinThread accepting a
    // handle with nothing left to join.
    JoinRecordThreads(w);
}

void JoinRecordThreads(Works* w)
{
    for (const ThreadRow& row : kThreadTable) JoinThread(row.handle(w));
}
