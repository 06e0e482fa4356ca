// Start-up, run and shutdown of the controller (the start-up routine's thread), and
// the one-shot threads it starts: the loading countdown, the LAN probe and the
// update-marker clean-up.
#include "ui/FrontPanel.h"
#include "app/Main.h"
#include "app/Service.h"
#include "app/ThreadTable.h"
#include "app/Wiring.h"

#include "amp/Linear.h"
#include "radio/CATserial.h"
#include "core/FaultLog.h"
#include "core/Log.h"
#include "core/Setup.h"
#include "core/Threads.h"
#include "core/Works.h"
#include "display/Fb.h"
#include "display/Png.h"
#include "display/TTF.h"
#include "platform/Paths.h"
#include "platform/Platform.h"
#include "platform/Shell.h"
#include "radio/CAT.h"
#include "radio/Serial.h"
#include "radio/ParamRecord.h"
#include "remote/Codec.h"
#include "remote/Passphrase.h"
#include "remote/RemoteControl.h"
#include "remote/Wsocket.h"
#include "service/Keyb.h"
#include "supervisor/Supervisor.h"
#include "tables/Banks.h"
#include "tables/Calibration.h"
#include "tables/Filters.h"
#include "tables/Network.h"
#include "ui/GPIO.h"
#include "ui/Probes.h"
#include "core/Errors.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void sighandler(int) {}

int32_t nowSeconds() { return static_cast<int32_t>(std::time(nullptr)); }


// The splash page of the model: "start120" for the 120 W amplifier, else "start".
const char* splashName(Works* w) { return w->amp.powerClass.load() == '1' ? "start120" : "start"; }

// Loads a page as background and shows it, as one frame.
void showPage(Works* w, const char* name)
{
    RecursiveLock g(w->display.fb->frameLock);
    w->display.imageName.set(name);
    getPng(w, 1);
    fbSetBack(w->display.fb);
    fbRealize(w->display.fb);
}

constexpr const char* kClosingText = "Error! Close Program! Restart hw.";
// A normal end is no error: the operator stopped it, or it starts again in its new work mode.
constexpr const char* kClosedText = "Program closed.";
constexpr const char* kRestartText = "Restarting in the new work mode...";

const char* closingText(Works* w)
{
    int status = w->core.exitStatus.load();
    return status == 0 ? kClosedText : status == kExitRestart ? kRestartText : kClosingText;
}

// The closing message starts at x 330; when the font makes it longer than the room
// left there, it moves left so that it ends inside the screen instead of being cut.
int closingX(Works* w, FbRecord* fb, const char* text)
{
    int width = getStringSpace(w, 9, text);
    int x = 330;
    if (x + width > fb->width - 10) x = std::max(0, fb->width - 10 - width);
    return x;
}

// The panel cannot be opened: the amplifier must still be controlled, protected and
// reachable remotely, so the controller runs on with an off-screen frame.
FbRecord* headlessFb()
{
    logError("no framebuffer: running without a screen");
    errOut("no framebuffer: running without a screen\n");
    return fbCreateMemory(800, 480, 32);
}

}  // namespace

void InstallSignalHandlers()
{
    for (int sig = 1; sig <= 30; ++sig) {
        switch (sig) {
        case SIGINT:
        case SIGTERM:  // blocked, and taken by the start-up routine (BlockStopSignal)
        case SIGCHLD:
        case SIGIO:
        // A fault returning into a do-nothing handler would fault again forever:
        // these keep their default action and end the process.
        case SIGSEGV:
        case SIGBUS:
        case SIGILL:
        case SIGFPE:
        case SIGKILL:
        case SIGSTOP:
            continue;
        default:
            std::signal(sig, sighandler);
        }
    }
}

void DeleteLastGoodLink(Works* w)
{
    Shell& sh = *w->platform->shell;
    int rc = 0;
    struct stat st;
    if (::lstat(w->platform->paths->map("/opt/good").c_str(), &st) == 0) {
        MutexLock root(w->core.rootPartitionLock);
        errOut("**** DELETE /OPT/GOOD EXIST !!\n");
        rc = sh.run("/bin/mount -o remount defaults,rw /");
        if (rc != 0) {
            logErrorBoth("can't mount rw / (mount status %d)", rc);
            return;
        }
        rc = sh.run("rm -f /opt/good >/dev/null 2>&1");
        if (rc != 0) {
            logErrorBoth("can't delete /opt/good (status %d)", rc);
            return;
        }
        sleepMs(10);
        rc = sh.run("/bin/mount -o remount defaults,ro /");
        if (rc != 0) logError("can't mount ro / (mount status %d)", rc);
    }
    // Through the writers' convention: no remount where /opt/set is a plain directory.
    rc = RunOnSetPartition(w, "rm -f /opt/set/good >/dev/null 2>&1");
    if (rc > 0) logErrorBoth("can't delete /opt/set/good (status %d)", rc);
    errOut("END AGG FW %i..\n", rc);
}

void* LoadThread(void* arg)
{
    Works* w = static_cast<Works*>(arg);
    int counter = w->core.waitOXA;
    bool posted = false;
    while (w->core.startInitThread) {
        char text[32];
        std::snprintf(text, sizeof text, "Loading ...%2d", counter);
        if (counter == 5 && !posted) {
            posted = true;
            CmandoTinyconAttesaStato(w, 0xB5);
        }
        {
            // Checked again under the frame lock: once the countdown is over the
            // start-up routine owns the screen and no late "Loading" may cover its page.
            RecursiveLock g(w->display.fb->frameLock);
            if (!w->core.startInitThread) break;
            fbSetBack(w->display.fb);
            putString(w, 9, 300, 400, text, 255, 255, 255, w->display.fb, 0, 0, 0, 0);
            fbRealize(w->display.fb);
        }
        --counter;
        errOut("Time %s..\n", text);
        // A second in short steps, so that the end of the countdown is seen at once.
        auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
        while (w->core.startInitThread && std::chrono::steady_clock::now() < next)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(20), next - std::chrono::steady_clock::now()));
    }
    w->core.initDone = 1;
    return nullptr;
}


void* AggFWThread(void* arg)
{
    Works* w = static_cast<Works*>(arg);
    for (int i = 0; i < 30; ++i) {
        if (!w->core.running) return nullptr;  // shutting down: the markers wait for the next start
        sleepMs(1000);
    }
    DeleteLastGoodLink(w);
    return nullptr;
}

namespace {


void remoteStartDecision(Works* w)
{
    Setup& s = w->core.setup;
    if (!(flagOn(s.EnableWrite) || flagOn(s.EnableRead) || flagOn(s.EnableCAT) || flagOn(s.EnableFFT)))
        return;
    ExitThreadRemote(w);
    sleepMs(2000);
    int probe = Find_Remote_Settings(w);
    int codecs = Get_AudioOXA(w);
    if (probe == 0 && flagOn(s.dataLinkOn) && codecs > 0) {
        w->remote.remoteFault = 0;
        errOut("Remote GO!\n");
    } else {
        w->remote.remoteFault = 1;
    }
    w->remote.remoteMode = 1;
    if (w->remote.remoteFault == 0) StartThreadCommRemote(w);
    sleepMs(2000);
}

// Version lines and the panel (an off-screen one when the device has none).
FbRecord* announceAndOpenPanel(Platform& platform)
{
    errOut("START Main ----------------------------------------------------------------\n");
    errOut("Tarvik version %s\n", kVersion);
    logInfo("Tarvik version %s", kVersion);
    FbRecord* fb = fbInit(platform);
    return fb ? fb : headlessFb();
}

// The shared record, linked to the platform and the panel, with its defaults.
std::unique_ptr<Works> makeRecord(Platform& platform, FbRecord* fb)
{
    auto rec = std::make_unique<Works>();
    Works* w = rec.get();
    w->core.version.set(kVersion);
    w->platform = &platform;
    w->display.fb = fb;
    WireSubsystems(w);
    {
        MutexLock g(w->amp.cmdQueueLock);
        for (int32_t& c : w->amp.cmdQueue) c = 0;
        w->amp.cmdQueueIn = 0;
        w->amp.cmdQueueOut = 0;
    }
    InitGlobalVar(w);
    platform.works = w;
    return rec;
}

// The persistent data; first the temporary files a power cut left behind.
void readPersistentData(Works* w)
{
    LogSetStorage(w);
    RemoveStaleTempFiles(w);
    if (int n = FaultLogLoad(w); n > 0) logInfo("fault log: %d event(s) read", n);
    LoadNameTARVIK(w);
    InitMicroCmd(w);
    for (int mode = 0; mode < 3; ++mode) ReadVentolaFile(w, mode);
    LoadTabFiltri(w);
    readSetup(w);
    EnsureRemotePassphrase(w);
    LoadConfigOffsetFile(w);
    ReadConfigFile(w);
    // The thresholds queued above, before there was a calibration table, are the built-in
    // ones, which leave the same row mark as the table's first row: the first evaluation
    // with the table sends the row of the frequency, whichever it is.
    w->tuner.tsRowSent = -1;
    VerifyTemperature(w);
    InitGrid(w);
    LoadAllBankTable(w, w->tables.NumBanco);
    InitErrorDesc(w);

    w->tuner.segmentIndex = -1;
    errOut("ModeWorkIdx %i \n", w->tables.ModeWorkIdx.load());
    ReadLanParam(w);
    TTFLoadStartup(w);
}

// The front panel's thread and its first command, then the amplifier link.
void startPanelAndAmpLink(Works* w)
{
    StartTableThread(w, ThreadId::Gpio);
    sleepMs(1000);
    CmandoTinyconAttesaStato(w, 0xC5);
    StartTableThread(w, ThreadId::AmpLink);
    sleepMs(1000);
}

// The splash with the loading countdown over it, until the platform says the start may
// go on or the countdown's time is over.
void runLoadingCountdown(Works* w, Platform& platform)
{
    w->core.waitOXA = 10;
    w->ui.lastActivity = nowSeconds();
    showPage(w, splashName(w));
    w->core.startInitThread = 1;
    StartTableThread(w, ThreadId::Loading);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(w->core.waitOXA + 1);
    while (std::chrono::steady_clock::now() < end) {
        if (platform.startReady && platform.startReady()) break;
        if (TakeStopSignal(w, 20)) break;
    }
    w->core.startInitThread = 0;
}

// The first page with the soft keys over it, and the transceiver's frequency as far as
// the data link has reported it.
void showFirstPage(Works* w)
{
    InitMenuNova(w);
    {
        RecursiveLock g(w->display.fb->frameLock);
        showPage(w, "statusB");
        LoadButtons(w);
        fbRealize(w->display.fb);
    }
    int32_t params[kRadioParams] = {};
    if (getParameters(params, w)) w->supervisor.freqHz = params[RP::freqCurrent];
}

// The console keyboard, the remote server and the transceiver's data link, then the
// remote threads when the settings ask for them.
void startServices(Works* w)
{
    if (threadEnabled(w, threadRow(ThreadId::Keyboard))) w->service.deleteLastGoodLink = DeleteLastGoodLink;
    StartTableThread(w, ThreadId::Keyboard);
    StartTableThread(w, ThreadId::WebSocket);
    StartTableThread(w, ThreadId::DataLink);
    remoteStartDecision(w);
}

// The closing page, shown until the threads are joined.
void showClosing(Works* w)
{
    errOut("Close..\n");
    {
        RecursiveLock g(w->display.fb->frameLock);
        showPage(w, splashName(w));
        fbSetBack(w->display.fb);
        FbRecord* screen = w->display.fb;
        const char* text = closingText(w);
        putString(w, 9, closingX(w, screen, text), 400, text, 255, 255, 255, screen, 0, 0, 0, 0);
        fbRealize(w->display.fb);
        logInfo("closing screen: %s", text);
    }
    sleepMs(2000);
    logInfo("Corvane operations end");
}

// The exit status, with the reason logged and handed to the platform.
int endOfRun(Works* w, Platform& platform)
{
    std::string why = w->core.endReason.get();
    if (why.empty()) why = "stop requested";
    int status = w->core.exitStatus;
    logInfo("controller ends: %s (exit status %d)", why.c_str(), status);
    errOut("controller ends: %s (exit status %d)\n", why.c_str(), status);
    platform.endReason = why;
    return status;
}

}  // namespace

int Main(Platform& platform)
{
    BlockStopSignal();
    FbRecord* fb = announceAndOpenPanel(platform);
    InstallSignalHandlers();
    auto rec = makeRecord(platform, fb);
    Works* w = rec.get();
    SetUpServiceWatchdog(w);
    platform.shell->onMissing([w](const std::string& program) { NoteMissingProgram(w, program); });

    readPersistentData(w);
    startPanelAndAmpLink(w);
    runLoadingCountdown(w, platform);
    NotifyReady(w);
    StartTableThread(w, ThreadId::LanProbe);
    StartTableThread(w, ThreadId::UpdateMarkers);
    showFirstPage(w);
    OpenOpusCodecs(w);
    startServices(w);
    // The FT-817 link (when the bank's interface is the FT-817); from here an interface
    // change starts the link it switches on.
    StartTableThread(w, ThreadId::Ft817Link);
    w->ui.linksStarted = 1;
    StartTableThread(w, ThreadId::Timer);

    // SIGTERM (systemctl stop) ends the run as the exit key does.
    while (w->core.running) TakeStopSignal(w, 1000);

    NotifyStopping(w);
    int status = endOfRun(w, platform);
    showClosing(w);
    // Every thread ends within about a second once running is 0; none may outlive the
    // records it uses.
    JoinTableThreads(w);
    // What the last ticks noted (the run's own end among it) is in the file before the end.
    FaultLogFlush(w);
    CloseOpusCodecs(w);

    errOut("Closed!\n");
    platform.shell->onMissing(nullptr);
    platform.works = nullptr;
    w->display.fb = nullptr;
    fbRelease(fb);
    return status;
}
