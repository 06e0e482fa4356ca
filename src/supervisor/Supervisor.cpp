// The timer thread: about 25 ticks a second it composes the live screen, follows the
// operating frequency and applies the band settings to the amplifier, supervises the
// automatic tuning of the transceiver's work mode, sends the remote status record and
// counts down the hold-offs other threads set. Entered by the timer thread only
// (the tick functions also by tests and the benchmark).
#include "supervisor/Supervisor.h"

#include "amp/AmpControl.h"
#include "amp/CmdQueue.h"
#include "core/FaultLog.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/Threads.h"
#include "core/Works.h"
#include "radio/ParamRecord.h"
#include "radio/Serial.h"
#include "display/Fb.h"
#include "display/TTF.h"
#include "remote/Frames.h"
#include "supervisor/StatusBuffer.h"
#include "tables/Filters.h"
#include "amp/InfoLog.h"
#include "tables/Network.h"
#include "tuner/AutoAntenna.h"
#include "tuner/AutoTune.h"
#include "tuner/TunerControl.h"
#include "ui/GPIO.h"
#include "ui/FrontPanel.h"
#include "ui/Probes.h"
#include "display/Png.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

namespace {

constexpr int32_t kDefaultTickUs = 40000;

// A standby request is answered within two link exchanges (well under 100 ms); one
// second between requests keeps a slow or parked link from getting a second one.
constexpr int32_t kStandbyAskTicks = 25;

int64_t monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool transmitting(Works* w) { return (w->amp.statusB.load() & 0x01) != 0; }

// A setting that is out of range goes back to its default, logged once (the record
// then holds the default).
template <class T, class V>
void fallBack(At<T>& field, bool bad, V def, const char* name)
{
    if (!bad) return;
    logError("%s %lld is out of range: %lld used", name, static_cast<long long>(field.load()),
             static_cast<long long>(def));
    field = static_cast<T>(def);
}

void topRightText(Works* w, FbRecord* fb)
{
    std::string lan = w->ui.lanText.get();
    std::string when = w->ui.dateTimeText.get();
    char text[128];
    int update = w->ui.uiUpdateState;
    std::snprintf(text, sizeof text, update == 1 || update == 2 ? "SW UPDATE   %s %s" : "%s %s", lan.c_str(),
                  when.c_str());
    int width = getStringSpace(w, 6, text);
    putString(w, 6, 780 - width, 17, text, 255, 255, 255, fb, 0, 0, 0, 0);
}

void lanProbeRestart(Works* w)
{
    if (w->tables.lanProbeBusy != 0 || (w->amp.fwUpdateFlags & 0x08) != 0) return;
    int64_t since = static_cast<int64_t>(std::time(nullptr)) - w->tables.lanProbeTime;
    if (since <= 60) return;
    RunThread(w, ThreadId::LanProbe);
}

}  // namespace

bool FreqInAmpRange(int32_t hz) { return hz >= kAmpFreqMinHz && hz <= kAmpFreqMaxHz; }


void CheckSupervisorSettings(Works* w)
{
    SupervisorState& s = w->supervisor;
    CheckScreenSaverSetting(w);
    fallBack(s.PointDivPlot, s.PointDivPlot == 0, 10, "PointDivPlot");
    fallBack(s.fattoremedia, s.fattoremedia < 0, 2, "Peak_media");
    fallBack(s.divX, s.divX <= 0, 16, "spectrum divX");
    fallBack(s.divY, s.divY <= 0, 10, "spectrum divY");
    int end = s.xRangeEnd;
    fallBack(s.xRangeEnd, end < 2 || end > kSpectrumLevels, kSpectrumLevels, "spectrum xRangeEnd");
    fallBack(s.xRangeStart, s.xRangeStart < 0 || s.xRangeStart >= s.xRangeEnd, 0, "spectrum xRangeStart");
    int tick = s.tickUsecs;
    fallBack(s.tickUsecs, tick <= 0 || tick > 1000000, kDefaultTickUs, "tickUsecs");
}

bool ProbeDue(Works* w, int64_t nowNs)
{
    SupervisorState& s = w->supervisor;
    if (s.probeNs != 0 && nowNs - s.probeNs < 1000000000LL) return false;
    s.probeNs = nowNs;
    return true;
}

namespace {

// The transceiver record, copied whole (one publication of the data link).
const int32_t* copyRecord(Works* w, int32_t (&params)[kRadioParams])
{
    return getParameters(params, w) ? params : nullptr;
}

}  // namespace

void FollowFrequency(Works* w)
{
    int32_t params[kRadioParams] = {};
    FollowFrequency(w, w->tables.ModeWorkIdx == 1 ? copyRecord(w, params) : nullptr);
}

void FollowFrequency(Works* w, const int32_t* record)
{
    int mode = w->tables.ModeWorkIdx;
    int32_t candidate = 0;
    if (mode == 0) {
        candidate = w->amp.freqMeasured;
        if (w->amp.antennaIn > 0) SelectInput(w, 0);
    } else if (mode == 2) {
        if (w->amp.antennaIn > 0) SelectInput(w, 0);
        candidate = w->radio.ft817Freq;
        // Still zero: no reply has decoded yet.
        if (candidate == 0) return;
    } else if (mode == 1) {
        // While transmitting the band stays.
        if (!record || transmitting(w)) return;
        candidate = record[RP::freqCurrent];
        // Still zero: the data link has not reported yet.
        if (candidate == 0) return;
    } else {
        return;
    }
    if (FreqInAmpRange(candidate)) {
        w->supervisor.freqHz = candidate;
        w->supervisor.freqRejected = INT32_MIN;
    } else if (candidate != w->supervisor.freqRejected) {
        // A zeroed record or a counter glitch: the amplifier keeps its band.
        w->supervisor.freqRejected = candidate;
        logError("frequency %ld Hz is outside the amplifier's range: ignored", static_cast<long>(candidate));
    }
}

bool ApplyFrequencyChange(Works* w)
{
    if (transmitting(w)) return false;
    int32_t f = w->supervisor.freqHz;
    if (f == w->supervisor.lastFreqHz && w->tuner.segmentIndex != -1) return false;
    if (!FreqInAmpRange(f)) return false;
    // Up to seven commands per change against one sent about every 36 ms: a new
    // frequency waits until the link has taken what the previous change queued, so
    // the queue never overruns and the newest frequency is the one applied.
    if (!CmdQueueEmpty(w)) return false;
    if (w->tables.ModeWorkIdx != 0) IncPNTIn_CMDLinear(AmpCmd::SetFrequency, w);
    SetFilterFromfreq(w);
    SearchCambioSoglie_TS(w);
    GestioneAntennaAutomatica(w);
    w->supervisor.lastFreqHz = f;
    SetTuneFine(w, 0);
    DisattivoScreenSave(w);
    return true;
}

void HoldStandbyWithoutBand(Works* w)
{
    TunerState& t = w->tuner;
    int32_t f = w->supervisor.freqHz;
    int row = t.bandRowApplied;
    int n = w->tables.bandCount;
    if (n > kBandRows) n = kBandRows;
    const BandRow* b = row >= 0 && row < n ? &w->tables.bandTable[row] : nullptr;
    int32_t& ask = w->supervisor.standbyAskTicks;
    if (ask > 0) --ask;
    if (b && b->start <= f && f <= b->stop) {
        // Back inside the row in force (a change while transmitting that came back):
        // the row's operate setting holds again.
        if (t.bandStandby.exchange(0) != 0 && b->ampEnable != 0) {
            LabelByPassNova(w, "Off");
            IncPNTIn_CMDLinear(AmpCmd::LeaveBypass, w);
        }
        return;
    }
    // Receiving, a row that holds the frequency is applied as soon as the link has
    // taken what is queued: nothing to hold meanwhile (no relay flicker).
    bool rowHolds = BandRowOf(w, f) >= 0;
    if (rowHolds && !transmitting(w)) {
        if (t.bandStandby != 0) t.bandStandby = kStandbyUntilRx;
        return;
    }
    // The amplifier must not amplify through another band's filter and antenna, nor
    // without any: standby until the band settings of this frequency are applied.
    // A frequency not known yet (keyed before the transceiver's first report was
    // taken) is taken, and its band applied, when the transmission ends.
    uint8_t why = rowHolds || !FreqInAmpRange(f) ? kStandbyUntilRx : kStandbyNoBand;
    uint8_t before = t.bandStandby.exchange(why);
    if (before == 0) ask = 0;  // a new standby is asked at once
    if (before != why)
        logInfo(why == kStandbyUntilRx ? "amplifier in standby until the band is applied (%ld Hz)"
                                       : "amplifier in standby: no band row holds %ld Hz",
                static_cast<long>(f));
    // Asked again while the amplifier still operates (it restarted, or a key took it
    // out of standby), but never while the request waits or is on its way.
    if (w->amp.ampBypass == 0 && ask == 0 && !CmdPending(w, AmpCmd::EnterBypass)) {
        LabelByPassNova(w, "On");
        IncPNTIn_CMDLinear(AmpCmd::EnterBypass, w);
        ask = kStandbyAskTicks;
    }
}

void FollowTransceiver(Works* w)
{
    int32_t params[kRadioParams] = {};
    FollowTransceiver(w, copyRecord(w, params));
}

void FollowTransceiver(Works* w, const int32_t* params)
{
    // A busy record keeps last tick's state for this tick.
    if (!params) return;
    bool keyed = params[RP::txIndication] == 1;
    SetRigTx(w, keyed);
    if (keyed) DisattivoScreenSave(w);
    // The amplifier's input follows the transceiver, except while a search or the
    // transmit test has chosen the input itself.
    int32_t in = params[RP::byte11Bit5];
    int32_t was = w->amp.antennaIn;
    if (!transmitting(w) && was != in && w->tuner.tuneState == 0 && !keyed &&
        (w->radio.txKeyFlags & kTxkTransmit) == 0) {
        SelectInput(w, in);
        errOut("----------***************** SET ANTENNA IN:%i (%i %i)\n", in, was, params[RP::byte11Bit4]);
    }
}

void SuperviseAutoTune(Works* w)
{
    TunerState& t = w->tuner;
    SupervisorState& s = w->supervisor;
    if ((t.AutoTuneMode & 0x01) == 0) return;
    int32_t& ticks = s.autoTuneTicks;
    int32_t& waitStart = s.autoTuneWaitStart;
    uint8_t f = t.autoTuneFlags;
    bool rigTx = t.rigTx == 1;
    auto endWait = [&](bool resetCounters) {
        if (waitStart + 10 < ticks) {
            t.autoTuneFlags &= static_cast<uint8_t>(~0x1A);
            if (resetCounters) ticks = waitStart = 0;
        } else {
            if (waitStart == 0) waitStart = ticks;
            ++ticks;
        }
    };
    if (rigTx && (f & 0x12) == 0) {
        // The key requests and their hold belong to the data link's request record.
        const RadioState& r = w->radio;
        if (r.txKeyFlags == 0 && r.txHold == 0) {
            StartAutotune(w);
            t.autoTuneFlags |= 0x02;
            ticks = waitStart = 0;
        } else {
            CountDownTxHold(w);
        }
    } else if (rigTx && (f & 0x08)) {
        endWait(false);
    } else if (!rigTx && (f & 0x08)) {
        endWait(true);
    } else if (f & 0x10) {
        if (!rigTx && (f & 0x40) == 0) {
            if (CmdQueueEmpty(w)) {
                t.autoTuneFlags |= 0x20;
                ticks = waitStart = 0;
            }
        } else if (!rigTx) {
            if (ticks > 30) {
                EscAutoTune(w, 0);
                AddErrore(w, ErrorCode::TuneOxaAbort);
                t.autoTuneFlags &= static_cast<uint8_t>(~0x50);
            } else {
                ++ticks;
            }
        } else if ((f & 0x40) == 0) {
            ticks = waitStart = 0;
        }
    }
}

void TimerTick(Works* w)
{
    CheckSupervisorSettings(w);
    SupervisorState& s = w->supervisor;
    FbRecord* fb = w->display.fb;
    // The CPU temperature also drives the CPU fan rule, so it is read with the screen
    // saver on as well; once a second, since each read starts a program, and before
    // the frame lock, so that no other drawer waits for it. The clock costs nothing and
    // turns its text over once a second by itself: read every tick, the second shown
    // changes on time.
    if (ProbeDue(w, monotonicNs())) ReadCPUTemp(w);
    ReadDataOra(w);
    {
        // One composed frame: nothing else draws into it or shows it meanwhile.
        RecursiveLock g(fb->frameLock);
        // The screen saver's picture stays in the work buffer until a wake-up.
        if (!w->ui.screenSaverOn) fbSetBack(fb);

        if (w->core.portErrorKind > 0) {
            char text[128];
            std::snprintf(text, sizeof text, "Error! %s", w->core.portErrorText.get().c_str());
            putString(w, 8, 100, 400, text, 250, 250, 250, fb, 0, 0, 0, 0);
        }

        // The view shown while transmitting.
        if (transmitting(w)) {
            if (s.ViewTX > 0 && s.viewSaved == -1) {
                s.viewSaved = s.ViewType.load();
                s.ViewType = s.ViewTX.load();
                s.redrawRequest = 1;
            }
            DisattivoScreenSave(w);
        } else if (s.ViewTX > 0 && s.viewSaved >= 0) {
            s.ViewType = s.viewSaved.load();
            s.redrawRequest = 1;
            s.viewSaved = -1;
        }

        if (w->amp.statusD & 8) DisattivoScreenSave(w);
        ScreenSaverStep(w);

        lanProbeRestart(w);
        // One copy of the transceiver record serves the whole tick.
        int32_t params[kRadioParams] = {};
        const int32_t* record = w->tables.ModeWorkIdx == 1 ? copyRecord(w, params) : nullptr;
        FollowFrequency(w, record);
        ApplyFrequencyChange(w);
        HoldStandbyWithoutBand(w);
        if (w->tables.ModeWorkIdx == 1) {
            FollowTransceiver(w, record);
            SuperviseAutoTune(w);
        } else {
            SetRigTx(w, false);
        }

        bool saver = w->ui.screenSaverOn != 0;
        // The view's face is rebuilt before the texts go on it. A page over the view
        // keeps its own picture: leaving it reloads the view's face anyway.
        if (!saver && s.redrawRequest == 1) {
            if (s.overlayFlags == 0) {
                SetWorkImg(w);
                fbSetBack(fb);
            }
            s.redrawRequest = 0;
        }
        if (!saver && s.overlayFlags != 1) topRightText(w, fb);
        std::string name = w->tables.deviceName.get();
        if (!saver && !name.empty()) putString(w, 6, 25, 17, name.c_str(), 255, 255, 255, fb, 0, 0, 0, 0);
        if (!saver) LoadButtons(w);
        int view = s.ViewType;
        if (!saver && s.overlayFlags == 0) {
            if (view <= 3)
                DrawMeters(w);
            else if (view == 4 || view == 5)
                DrawGrid(w);
        }
        // At shutdown the closing message owns the screen.
        if (w->core.running) fbRealize(fb);
    }

    // The status record goes out after the frame is shown, so that the frame lock is
    // never held across a write to the client.
    if (w->remote.clientActive == 1) {
        char record[kStatusRecordLen + 1];
        CreaBufferDiStato(w, record);
        sendWebSockStatusFrame(w, reinterpret_cast<const uint8_t*>(record), kStatusRecordLen);
    }
    // The fault history's new lines go to storage from here, never from the threads that
    // note them; once a second at most, so that a burst costs one remount.
    if (s.ticks % 25 == 0) FaultLogFlush(w);
    ++s.ticks;
    callHook(s.supervisorHooks.tickDone, w);
}

void TimerCountDown(Works* w, double elapsedMs)
{
    if (!(elapsedMs > 0)) return;
    CountDownLinkErrorHold(w, static_cast<int32_t>(elapsedMs));
    CountDownDataLinkHold(w, static_cast<int32_t>(elapsedMs));
    PeakCountDown(w, elapsedMs);
    SupervisorState& s = w->supervisor;
    if (w->amp.EnableLOGTemp == 1 && w->amp.logTempActive == 1) {
        s.tempLogTimer = s.tempLogTimer + elapsedMs;
        if (s.tempLogTimer >= 5000) {
            LogTempFunction(w, 0);
            s.tempLogTimer = 0;
        }
    }
}

void* timer(void* arg)
{
    Works* w = static_cast<Works*>(arg);
    logInfo("Timer thread started");
    // Start-up leaves its plain page on the screen: the first tick puts the current
    // view's meter face under the needles.
    w->supervisor.redrawRequest = 1;
    while (w->core.running) {
        // Count-downs use the time that passed, sleep included: the process is mostly
        // asleep, so its CPU time would stretch every hold-off many times over.
        int64_t start = monotonicNs();
        TimerTick(w);
        std::this_thread::sleep_for(std::chrono::microseconds(w->supervisor.tickUsecs.load()));
        TimerCountDown(w, static_cast<double>(monotonicNs() - start) / 1e6);
    }
    logInfo("Timer operations end\n");
    return nullptr;
}

