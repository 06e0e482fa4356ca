// The front-panel thread (GPIO) and the mailbox other threads post to it. The loop
// and everything it calls run on the front-panel thread; PostPanelCmd and
// CmandoTinyconAttesaStato are entered from start-up, the countdown and the remote server.
#include "ui/GPIO.h"

#include "core/Errors.h"
#include "core/Log.h"
#include "core/Threads.h"
#include "core/Works.h"
#include "display/Fb.h"
#include "display/Png.h"
#include "display/TTF.h"
#include "platform/Gpio.h"
#include "platform/Platform.h"
#include "ui/FrontPanel.h"

#include <chrono>
#include <ctime>
#include <thread>
#include <time.h>

namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void sleepUs(long us)
{
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

int64_t monotonicUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

constexpr uint8_t kNoCmd = 255;
constexpr uint8_t kFromPoll = 0, kFromPriority = 1, kFromMailbox = 2;

void step() { sleepUs(kPanelExchangeStepUs); }

// Hands a key code on. The key decoder arrives with the operating screens; until then
// a press is logged and nothing repeats.
int deliverKey(Works* w, GpioRun& run, int key, int longFlags)
{
    if (longFlags)
        logInfo("key %d long 0x%x", key, longFlags);
    else
        logInfo("key %d short", key);
    if (run.sink) return run.sink(w, key, longFlags);
    return DecodeTasto(w, key, longFlags);
}

// Step 2 of a poll: picks the command of the next exchange when one is due.
void chooseExchange(Works* w, GpioRun& run)
{
    auto& ui = w->ui;
    if (ui.panelCmdNow.load() != kNoCmd) return;
    if (ui.panelPollWait.load() != 0) {
        ui.panelPollWait.fetch_sub(1);
        return;
    }
    ui.panelPollWait = kPanelPollSpacing;
    if (uint8_t prio = ui.tempflag_processextREMLOCOFF.load()) {
        errOut("CMD TINY PRIORITY %0x\n", ui.panelCmd.load());
        ui.tempflag_processextREMLOCOFF = 0;
        ui.panelCmdNow = prio;
        run.cmdSource = kFromPriority;
        return;
    }
    if (uint8_t mail = ui.panelCmd.load()) {
        errOut("CMD TINY EXT %0x\n", mail);
        ui.panelCmdNow = mail;
        run.cmdSource = kFromMailbox;
        return;
    }
    static constexpr uint8_t kCycle[4] = {0xD1, 0xD2, 0xD3, 0xD0};
    uint8_t idx = ui.panelPollIdx.load();
    if (idx < 4) {
        ui.panelCmdNow = kCycle[idx];
        ui.panelPollIdx = static_cast<uint8_t>(idx + 1);
    } else {
        ui.panelPollIdx = 0;
    }
    run.cmdSource = kFromPoll;
}

// Step 3: the exchange of panelCmdNow and the storing of its reply.
void runExchange(Works* w, Gpio& gpio, GpioRun& run)
{
    auto& ui = w->ui;
    uint8_t cmd = ui.panelCmdNow.load();
    if (cmd == kNoCmd) return;
    uint8_t reply = PanelExchange(gpio, cmd);
    int slot = cmd & 7;
    if (slot <= 3)
        ui.panelReply[slot] = reply;
    else if (slot == 5)
        ui.panelReply[4] = reply;
    ui.panelCmdNow = kNoCmd;
    // Only the source that was sent is emptied: a mailbox command waiting behind a
    // priority command goes at the next exchange.
    if (run.cmdSource == kFromMailbox) ui.panelCmd = 0;
    run.cmdSource = kFromPoll;
}

// Step 4: debouncing. A change is accepted after more than kDebouncePolls differing
// polls in a row, and only while every other key is released.
void readKeys(GpioRun& run, uint32_t levels)
{
    for (int k = 0; k < 6; ++k) {
        uint8_t raw = (levels >> (kPinKey1 + k)) & 1u;
        if (raw == run.keyState[k]) {
            run.keyCount[k] = 0;
            continue;
        }
        if (run.keyCount[k] < kDebouncePolls) {
            ++run.keyCount[k];
            continue;
        }
        bool othersReleased = true;
        for (int o = 0; o < 6; ++o)
            if (o != k && run.keyState[o] == 0) othersReleased = false;
        if (othersReleased) {
            run.keyState[k] = raw;
            run.keyCount[k] = 0;
        }
    }
}

// Step 5: keys 4, 5 and 6 held for seven polls during the countdown switch debug on.
void startupCombination(Works* w, GpioRun& run, uint32_t levels)
{
    bool held = ((levels >> 25) & 7u) == 0;
    if (!held) {
        run.comboPolls = 0;
        return;
    }
    if (++run.comboPolls == 7 && w->core.EnableDebug.load() != 2) {
        w->core.EnableDebug = 2;
        logInfo("debug mode on for this run (keys 4, 5 and 6 at start)");
    }
}

// Step 6: press timing on the monotonic clock (processor time would stand still while
// the thread sleeps between polls).
void pressTiming(Works* w, GpioRun& run, int64_t nowUs)
{
    for (int k = 0; k < 6; ++k) {
        const uint8_t bit = static_cast<uint8_t>(1u << k);
        const bool pressed = run.keyState[k] == 0;
        if (run.timed == 0 && pressed) {
            run.timerUs = nowUs;
            run.timed = bit;
        }
        if ((run.timed & bit) && pressed && !(run.consumed & bit)) {
            double t = static_cast<double>(nowUs - run.timerUs) / 1e6;
            double threshold = run.repeatCount == 0 ? w->ui.TIME_LONG_PRESS.load()
                               : run.repeatCount < 15 ? 0.1
                                                      : 0.02;
            if (t - threshold > -0.15) w->ui.uiMsgFlags.fetch_or(1u);
            if (t - threshold > 0) {
                if (deliverKey(w, run, k + 1, run.consumed | bit)) {
                    ++run.repeatCount;
                    run.timerUs = nowUs;
                } else {
                    run.consumed |= bit;
                }
            }
        }
        if (run.keyPrev[k] != static_cast<int8_t>(run.keyState[k])) {
            bool first = run.keyPrev[k] < 0;
            run.keyPrev[k] = static_cast<int8_t>(run.keyState[k]);
            if (!pressed) {
                if (!(run.consumed & bit) && !first) deliverKey(w, run, k + 1, 0);
                run.timed &= static_cast<uint8_t>(~bit);
                run.consumed &= static_cast<uint8_t>(~bit);
                run.repeatCount = 0;
            }
        }
    }
}

// Step 7: once armed, 0x85 goes at every exchange from 1.8 s after key 1 is released.
void powerOffSequence(Works* w, GpioRun& run, int64_t nowUs)
{
    auto& ui = w->ui;
    uint8_t st = ui.powerOffState.load();
    if (st == 0 || run.keyState[0] == 0) return;
    if (st == 1) {
        run.powerOffUs = nowUs;
        ui.powerOffState = 2;
    } else if (st == 2) {
        if (nowUs - run.powerOffUs > 300000) {
            ui.powerOffState = 3;
            run.powerOffUs = nowUs;
        }
    } else if (st == 3 && nowUs - run.powerOffUs > 1500000) {
        ui.tempflag_processextREMLOCOFF = 0x85;
    }
}

}  // namespace

uint8_t PanelExchange(Gpio& gpio, uint8_t cmd)
{
    constexpr uint32_t clk = 1u << kPinPanelClock, data = 1u << kPinPanelData;
    for (int b = 7; b >= 0; --b) {
        gpio.set(clk);
        step();
        if ((cmd >> b) & 1)
            gpio.set(data);
        else
            gpio.clear(data);
        step();
        gpio.clear(clk);
        step();
    }
    gpio.setInput(kPinPanelData);
    gpio.set(clk);
    step();
    step();
    step();
    unsigned reply = 0;
    for (int b = 0; b < 12; ++b) {
        gpio.clear(clk);
        step();
        reply = (reply << 1) | (gpio.level(kPinPanelData) ? 1u : 0u);
        gpio.set(clk);
        step();
    }
    gpio.setOutput(kPinPanelData);
    gpio.set(clk | data);
    return static_cast<uint8_t>(reply & 0xFF);
}

void GpioSetUp(Gpio& gpio)
{
    gpio.setOutput(kPinPanelData);
    gpio.setOutput(kPinPanelClock);
    gpio.setOutput(kPinAlive);
    gpio.set(1u << kPinFwUpdate);
    gpio.setOutput(kPinFwUpdate);
    for (int k = 0; k < 6; ++k) gpio.setInput(kPinKey1 + k);
    gpio.pull(2, kKeyPinsMask);
}

void GpioPoll(Works* w, Gpio& gpio, GpioRun& run, int64_t nowUs)
{
    gpio.set(1u << kPinAlive);
    if (w->amp.fwUpdateFlags.load() & 1)
        gpio.clear(1u << kPinFwUpdate);
    else
        gpio.set(1u << kPinFwUpdate);
    chooseExchange(w, run);
    runExchange(w, gpio, run);
    uint32_t levels = gpio.levels();
    if (w->core.startInitThread.load() == 0)
        readKeys(run, levels);
    else
        startupCombination(w, run, levels);
    pressTiming(w, run, nowUs);
    powerOffSequence(w, run, nowUs);
}

void* GPIO(void* arg)
{
    Works* w = static_cast<Works*>(arg);
    logInfo("GPIO operations start\n");
    Gpio* gpio = w->platform ? w->platform->gpio : nullptr;
    if (!gpio || !gpio->open()) {
        // Without the block the buttons and the panel are dead, but the amplifier link
        // and its protections must run on: only this thread ends.
        logError("%s", gpio ? gpio->lastError().c_str() : "no GPIO block on this platform");
        logError("front-panel thread ends: buttons and panel controller not available");
        AddErrore(w, ErrorCode::CmdNotAvailable);
        logInfo("GPIO operations end\n");
        return w;
    }
    logInfo("GPIO block reached through %s", gpio->reachedThrough().c_str());
    GpioSetUp(*gpio);
    GpioRun run;
    w->ui.gpioLoopOn = 1;
    logInfo("GPIO loop start\n");
    while (w->core.running.load()) {
        GpioPoll(w, *gpio, run, monotonicUs());
        ++w->ui.panelBeats;
        sleepMs(2);
    }
    w->ui.gpioLoopOn = 0;
    logInfo("GPIO operations end\n");
    return w;
}

bool PostPanelCmd(Works* w, uint8_t code, const char* who, bool waitSent)
{
    auto& ui = w->ui;
    if (!ui.gpioLoopOn.load()) {
        logError("%s: panel command 0x%x not posted: front-panel thread not running", who, code);
        return false;
    }
    bool posted = false;
    for (int i = 0; i < 2000 && !posted; ++i) {
        uint8_t empty = 0;
        posted = ui.panelCmd.compare_exchange_strong(empty, code);
        if (!posted) sleepMs(1);
    }
    if (!posted) {
        logError("%s: panel command 0x%x not posted: mailbox busy", who, code);
        return false;
    }
    if (!waitSent) return true;
    for (int i = 0; i < 2000; ++i) {
        if (ui.panelCmd.load() != code) return true;
        sleepMs(1);
    }
    logError("%s: panel command 0x%x: no answer from the front-panel thread", who, code);
    return false;
}

void CmandoTinyconAttesaStato(Works* w, unsigned char code)
{
    if (!PostPanelCmd(w, code, "CmandoTinyconAttesaStato")) return;
    if (!PostPanelCmd(w, code, "CmandoTinyconAttesaStato")) return;
    errOut("CmandoTinyconAttesaStato stato: ...%x\n", w->ui.panelReply[4].load());
}

void SetPanelPriorityCmd(Works* w, uint8_t code) { w->ui.tempflag_processextREMLOCOFF = code; }

int DisattivoScreenSave(Works* w)
{
    w->ui.lastActivity = static_cast<int32_t>(std::time(nullptr));
    if (!w->ui.screenSaverOn.load()) return 0;
    w->supervisor.overlayFlags = 0;
    SetWorkImg(w);
    w->ui.screenNum = Screen::Main;
    w->ui.screenSaverOn = 0;
    errOut("----------> DISATTIVO SAVE SCREEN\n");
    return 1;
}

namespace {
// Screen-saver delays in minutes, by SaveScreenIdx.
constexpr int SaveScreen[6] = {5, 10, 20, 30, 60, 1};
}  // namespace

int SaveScreenMinutes(Works* w)
{
    int idx = w->ui.SaveScreenIdx;
    return SaveScreen[idx >= 0 && idx <= 5 ? idx : 0];
}

void CheckScreenSaverSetting(Works* w)
{
    int idx = w->ui.SaveScreenIdx;
    if (idx >= 0 && idx <= 5) return;
    logError("%s %lld is out of range: %lld used", "SaveScreenIdx", static_cast<long long>(idx), 0LL);
    w->ui.SaveScreenIdx = 0;
}

void ScreenSaverStep(Works* w)
{
    if (w->ui.screenSaverOn) return;
    // No activity noted yet: the idle time starts now.
    if (w->ui.lastActivity.load() == 0) {
        w->ui.lastActivity = static_cast<int32_t>(std::time(nullptr));
        return;
    }
    long idle = static_cast<long>(std::time(nullptr)) - w->ui.lastActivity.load();
    if (idle / 60 < SaveScreenMinutes(w)) return;
    w->ui.screenSaverOn = 1;
    RecursiveLock g(w->display.fb->frameLock);
    loadPng(w, w->amp.powerClass == '1' ? "start120" : "start", 0);
    std::string name = w->tables.deviceName.get();
    if (!name.empty()) putString(w, 6, 25, 17, name.c_str(), 255, 255, 255, w->display.fb, 0, 0, 0, 0);
}

float CalvTensVadcAmp(Works* w, int v)
{
    float k = w->amp.powerClass.load() == '1' ? 348.0f : 118.0f;
    return static_cast<float>(v & 0xFF) * 3.3f * k / 255.0f / 18.0f;
}
