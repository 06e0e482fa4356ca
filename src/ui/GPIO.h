// The front-panel thread (GPIO): buttons, press timing, the panel controller's bit
// exchange and the power-off sequence; and the mailbox other threads post to it.
#pragma once
#include <cstdint>
#include <functional>

struct Works;
class Gpio;

// Pins of the front panel.
constexpr int kPinPanelData = 4;
constexpr int kPinPanelClock = 6;
constexpr int kPinFwUpdate = 13;
constexpr int kPinAlive = 16;
constexpr int kPinKey1 = 22;  // keys 1..6 on GPIO 22..27, 0 = pressed
constexpr uint32_t kKeyPinsMask = 0x0FC00000;
constexpr int kPanelExchangeStepUs = 200;
constexpr int kPanelPollSpacing = 200;  // polls between exchanges
constexpr int kDebouncePolls = 5;       // differing polls before a change is accepted (on the next)

// Receives the key codes of the loop: key 1..6, longFlags 0 for a short press or the set
// of keys whose long press is delivered (bit k-1 for key k); non-zero asks for a repeat.
using KeySink = std::function<int(Works* works, int key, int longFlags)>;

// The thread's own state between polls (not shared with other threads).
struct GpioRun {
    uint8_t keyState[6] = {1, 1, 1, 1, 1, 1};        // accepted level, 1 released
    int8_t keyPrev[6] = {-1, -1, -1, -1, -1, -1};    // last accepted level seen, -1 none yet
    uint8_t keyCount[6] = {};                        // consecutive polls differing from keyState
    uint8_t timed = 0;                               // the key whose hold time is measured
    uint8_t consumed = 0;                            // keys whose long press was used
    int64_t timerUs = 0;                             // monotonic start of the timed hold
    int repeatCount = 0;
    int comboPolls = 0;                              // start-up combination polls in a row
    int64_t powerOffUs = 0;                          // time recorded by the power-off sequence
    uint8_t cmdSource = 0;                           // of panelCmdNow: 0 poll/start, 1 priority, 2 mailbox
    // Where key codes go; the key decoder when none is given.
    KeySink sink;
};

// Thread entry: set-up, then one poll every 2 ms while works->core.running is set.
void* GPIO(void* works);

// Set-up of the block: the pin directions and the buttons' pull-ups.
void GpioSetUp(Gpio& gpio);
// One poll of the loop (without its 2 ms sleep); nowUs is the monotonic clock in µs.
void GpioPoll(Works* works, Gpio& gpio, GpioRun& run, int64_t nowUs);
// One exchange with the panel controller: the command clocked out most significant bit
// first, the reply's last eight of twelve bits returned. Takes about 10 ms.
uint8_t PanelExchange(Gpio& gpio, uint8_t cmd);

// Posts a command byte to the mailbox (only when it is empty, so two posters never
// overwrite each other) and, with waitSent, waits until the front-panel thread has sent
// it. False, with a log line, when the thread is not running or a wait passes about 2 s.
bool PostPanelCmd(Works* works, uint8_t code, const char* who, bool waitSent = true);
// The start-up's hand-over of a command: posted twice, then the status byte shown.
void CmandoTinyconAttesaStato(Works* works, unsigned char code);
// Puts a command before the mailbox at the next exchange.
void SetPanelPriorityCmd(Works* works, uint8_t code);

// A key or the supervisor marks activity; returns 1 when this woke the screen saver
// (the key then does nothing else).
int DisattivoScreenSave(Works* works);
// The screen saver, run by the supervisor's tick: starts it once the idle time has
// reached its delay.
void ScreenSaverStep(Works* works);
// Screen-saver delay in minutes of SaveScreenIdx.
int SaveScreenMinutes(Works* works);
// SaveScreenIdx outside 0..5 goes back to 0, with a log line (each tick).
void CheckScreenSaverSetting(Works* works);
// Voltage of a supply ADC byte of the panel controller.
float CalvTensVadcAmp(Works* works, int v);
