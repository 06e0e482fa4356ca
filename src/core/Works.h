// The shared state record: one instance, created by the start-up routine and
// reached by every thread. Groups follow the record order; a word that one thread
// writes and another reads is atomic, a text that crosses threads is a SharedText.
#pragma once
#include "core/Lock.h"
#include "core/ErrorCode.h"
#include "core/Screens.h"
#include "core/Hooks.h"
#include "core/FaultLog.h"
#include "core/AmpCmd.h"
#include "core/Setup.h"
#include "core/Lock.h"
#include "core/Shared.h"
#include "platform/UsbHost.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct Works;
struct Platform;
struct FbRecord;
struct OpusEncoder;
struct OpusDecoder;

// The font slots with their faces and glyph caches (display/TTF.cpp); each record owns
// one table. Display creates it on the record's first text (fontsOnce) together with its
// deleter, so the record is built and destroyed without anything of display.
struct FontTable;
using FontTableOwner = std::unique_ptr<FontTable, void (*)(FontTable*)>;

template <class T>
using At = std::atomic<T>;

// One code of the error list: how it is drawn and what raising it implies.
struct ErrorDesc {
    At<uint8_t> flags{0};  // bit 0 error (red), bit 1 protection code, bit 2 reset-key warning
    SharedText<30> line1;
    SharedText<30> line2;
};

// One stored tuner setting of a tune-memory index.
struct TuneMemEntry {
    uint8_t valid;  // 1 = stored
    uint8_t mode;   // tuner mode 0..3
    uint16_t L;     // 0..511
    uint16_t C;     // 0..511
};

constexpr int kTuneMemEntries = 5000;
constexpr int kAntennas = 3;
constexpr int kCmdQueueLen = 30;
constexpr int kBandRows = 11;
constexpr int kFilters = 8;
// Exit status of a controller that ends to be started again in its new work mode (the
// service unit restarts on it; any other status keeps its own meaning).
constexpr int kExitRestart = 75;
constexpr int kRadioParams = 52;

// Reasons of TunerState::bandStandby.
constexpr uint8_t kStandbyUntilRx = 1;   // a row holds freqHz; it is applied when transmission ends
constexpr uint8_t kStandbyNoBand = 2;    // no row of the bank holds freqHz

// One row of the band table of the active bank. The key thread edits rows while the
// supervisor and the remote status read them, so every field is a word of its own.
struct BandRow {
    SharedText<8> name;      // at most 7 characters
    At<int32_t> start{0};    // Hz
    At<int32_t> stop{0};     // Hz, inclusive
    At<uint8_t> ampEnable{0};
    At<uint8_t> antenna{0};  // 1..3, 0 none
    At<uint8_t> tunerOff{0};
    At<uint8_t> attStep{0};  // 0..3
    At<float> powerValue{0}; // W
};

// One entry of the filter table (enabled changes at run time through the filter page).
struct FilterEntry {
    At<int32_t> start{0};  // Hz
    At<int32_t> stop{0};   // Hz, inclusive
    At<uint8_t> enabled{0};
};

// A row of the calibration table (config.txt), built once at start-up.
struct CalRow {
    uint32_t start;       // Hz
    uint32_t stop;        // Hz, kept; lookups use the next row's start
    float kFwd;           // W per count^2
    float kRefl;          // W per count^2
    float kIn;            // W per count^2
    float directivity;
    float thrPwrIn;       // W
    float thrCurrent;     // A
    float thrRefl;        // W
    float thrFwd;         // W
    int32_t spare[10];    // five pairs, kept, not used
    int32_t spareLast;    // kept, not used
};

// A row of a fan curve (temperature -> fan percentage), built once at start-up.
struct FanRow {
    float tempC;
    int32_t percent;
};

// One evaluation of a tuner setting by the auto-tune search.
struct TuneRecord {
    float swr;
    float fwd;   // W
    int32_t L;
    int32_t C;
    uint32_t word;
};

// A decoded page image in framebuffer byte order, with the file identity it came from.
struct DecodedPage {
    int64_t mtimeNs = 0;
    int64_t fileBytes = 0;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgrx;  // width x 4 bytes per row
};

// The spectrum line's work arrays, window and twiddles, allocated on the first line
// for the largest FFT and kept; used by the OXARead thread alone.
struct FftState {
    std::vector<double> re, im, coeff, co, si;
    std::vector<uint8_t> fftout, fftoutdec;
    char lastEnable1600 = 0;            // 0: nothing computed yet
    int n = 0;                          // points the window and twiddles are for
    int64_t recomputes = 0;
};

// The measurements of one status reply of the amplifier.
struct AmpMeasures {
    int32_t rawIn = 0, rawFwd = 0, rawRefl = 0;  // counts of input, forward and reflected power
    float pwrIn = 0, pwrFwd = 0, pwrRefl = 0;    // W
    float swr = 0;                               // from pwrFwd and pwrRefl, 0..100
    float pwrPeak = 0;                           // W
    float currentRaw = 0;                        // drain-current count 0..4095
    float tempBoard = 0, tempHeatsink = 0;       // degrees C, smoothed
};

// The four protection thresholds the amplifier compares its counts with (12-bit
// scale): input power, forward power, reflected power, drain current.
struct ThresholdSet {
    int32_t pwrIn = 0, pwrFwd = 0, pwrRefl = 0, current = 0;
    bool operator==(const ThresholdSet&) const = default;
};
// What the amplifier starts with, and what is sent without calibration rows.
constexpr ThresholdSet kDefaultThresholds{4095, 4095, 1500, 3700};

// The service manager's watchdog (app/Service.h): set up by the start-up routine before
// the supervisor starts, then the supervisor thread's alone.
struct ServiceWatchdog {
    int64_t feedEveryNs = 0;  // 0: the service manager asked for no watchdog
    int64_t stallNs = 0;      // a sign of life older than this: the thread counts as hung
    int64_t lastFeedNs = 0;
    uint32_t linkSeen = 0, panelSeen = 0;     // the beat counters as last seen
    int64_t linkSeenNs = 0, panelSeenNs = 0;  // when they last moved (0: not yet)
    bool starving = false;                    // feeding stopped (logged once)
};

struct CoreState {
    At<int32_t> running{0};
    At<int32_t> exitStatus{0};         // the status the controller ends with (kExitRestart: start again)
    SharedText<72> endReason;          // why running dropped, for the closing log line ("": not said)
    At<uint8_t> timerFlag{0};          // the supervisor's one-byte flag (default 1)
    At<int32_t> portErrorKind{0};      // 1 amplifier port, 2 FT-817 port, 3 the remote server's port
    SharedText<100> portErrorText;
    SharedText<8> version;
    Setup setup;                       // the settings behind setup.txt
    At<uint8_t> errorFlags{0};
    ErrorCode errorList[kErrorCodes] GUARDED_BY(errorLock) = {};
    At<int32_t> errorCount{0};
    ErrorDesc errorDesc[kErrorCodes];
    Mutex errorLock;              // makes each error-list operation atomic
    At<uint8_t> errorsMasked{0};
    At<uint8_t> EnableDebug{0};
    At<uint8_t> initDone{0};
    At<int32_t> waitOXA{10};           // s of the loading countdown
    At<int32_t> startInitThread{0};    // 1 while the loading countdown runs
    // The start-up routine's one-shot threads: countdown, LAN probe, marker clean-up.
    ThreadHandle thInit, thDebug, thAggFw;
    ThreadHooks threadHooks;           // set by app at start-up: the thread requests
    // One request (or shutdown join) at a time per thread, so two threads asking for the
    // same one never start it twice nor join its handle at once.
    Mutex threadGates[kThreadCount];
    Mutex setupWriteMutex;        // the settings lock: one save (copy + file), read (reset + parse) or reset at a time
    // The writers' lock of /opt/set: held by StoreSetFile and RunOnSetPartition, and by a
    // writer that runs a remount sequence of its own.
    Mutex storeMutex;
    Mutex rootPartitionLock;      // one remount/change/remount of the root file system at a time
    FaultLogState faultLog;       // the fault history (core/FaultLog.h)
    // For tests: called after the temporary file is written and synced, before the
    // rename; returning false simulates a power cut at that point.
    bool (*storeBeforeRenameHook)(const std::string& tempPath) = nullptr;
    ServiceWatchdog watchdog;
    // The outside programs found missing so far (each logged once).
    Mutex missingLock;
    std::vector<std::string> missingPrograms GUARDED_BY(missingLock);
};

struct AmpState {
    LinkHooks linkHooks;         // set by app at start-up
    At<uint8_t> regionCode{0};
    At<uint8_t> powerClass{0};         // '0' 60 W, '1' 120 W, 255 not yet reported
    SharedText<33> serialText;         // 32 bytes + terminator
    SharedText<7> hwVersion;
    SharedText<33> serialText2;
    SharedText<8> fwVersion;
    At<int32_t> linFD{0};
    int32_t cmdQueue[kCmdQueueLen] GUARDED_BY(cmdQueueLock) = {};
    At<int32_t> cmdQueueOut{0};
    At<int32_t> cmdQueueIn{0};
    At<uint8_t> cmdBurst{0};
    Mutex cmdQueueLock;           // guards cmdQueue and its two indexes
    At<uint8_t> errRecoveryStep{0};
    At<int32_t> selAntenna{0};
    At<int32_t> antennaIn{0};
    At<uint8_t> statusA{0};
    At<uint8_t> statusB{0};
    At<uint8_t> statusC{0};
    At<uint8_t> statusD{0};
    At<uint8_t> protectionNoted{0};    // status-C protection bits already in the fault history
    // The measurements of the last status reply, published whole by the link's decoder
    // (swr is computed from the pwrFwd and pwrRefl beside it); readers copy them whole.
    Snapshot<AmpMeasures> measures;
    At<int32_t> fanValue{0};
    At<int32_t> fanApplied{0};
    At<int32_t> fanCpuSent{0};
    At<int32_t> CPUPercVentola{0};
    At<int32_t> CPUTempVentola{0};
    At<int32_t> fanCpuValue{0};
    At<int32_t> fanSendPending{0};
    At<int32_t> fanValueSent{0};
    At<uint8_t> fanModeChanged{0};     // set by the menu: forces a new fan command
    At<uint8_t> ampBypass{0};
    At<uint8_t> ampBypassSent{0};
    At<uint8_t> TempMode{0};
    At<uint8_t> EnablePwrPeak{0};
    At<int32_t> freqMeasured{0};
    At<uint8_t> FreqSensIn{0};
    At<int32_t> FreqPeriodTime{0};
    At<uint8_t> Attenuator{0};
    At<uint8_t> attReported{0};
    At<uint8_t> attState{0};
    At<uint8_t> AttenuatorTune{0};
    At<float> MaxTemperature{0};
    At<float> MaxTemperature2{0};
    // The protection thresholds of the "TS" frame: set whole through SetThresholds
    // (amp/CmdQueue.h), which queues the frame; the frame is formatted from one copy.
    Snapshot<ThresholdSet> tsPar;
    At<int32_t> MaxTempAllowed{0};
    At<int32_t> MaxTempAllowed2{0};
    At<int32_t> PSpar1{0};
    At<int32_t> PSpar2{0};
    At<int32_t> PSpar3{0};
    At<int32_t> PSpar4{0};
    At<int32_t> GMpar1{0};
    At<int32_t> GMpar2{0};
    SharedText<11> generalSettings;    // the microcontroller's 10-character general settings
    At<int32_t> Isteresi1{0};
    At<int32_t> Isteresi2{0};
    At<uint8_t> filterRelayCode{0};
    SharedText<3> lastCmdName;
    At<int32_t> lastCmdState{0};       // number of the command (or status poll) last sent
    At<int32_t> linkErrCount{0};
    At<int32_t> retryCount{0};
    At<int32_t> linkStopCount{0};
    At<uint8_t> fwUpdateFlags{0};
    At<uint8_t> microResetFlags{0};
    At<int32_t> linkErrHold{0};        // ms
    At<uint8_t> EnableLOGTemp{0};
    At<uint8_t> logTempActive{0};
    At<uint8_t> eepromReadMask{0};     // bit n: EEPROM block n has been read (link thread)
    At<uint8_t> cmdWaitingRead{0};     // commands held until their values are read (kWait*)
    At<double> calMultiplier{0};
    At<uint8_t> FANmode{0};
    At<int32_t> offsetIn{0};
    At<int32_t> offsetFwd{0};
    At<int32_t> offsetRefl{0};
    ThreadHandle thrLin;
    // Turns of the link thread's loop (waits for a lost port included): the watchdog
    // sees from it that the thread is not hung.
    At<uint32_t> linkBeats{0};
    // The link's step: a command to send or one of the link's own steps.
    At<LinkNext> linearProcessStatus{LinkStep::SendStatus};
    At<int32_t> counterrortimeout{0};    // 1 ms idle polls since the last transmission
};

struct TunerState {
    TunerHooks tunerHooks;       // set by app at start-up
    At<uint8_t> AutoTuneMode{0};
    At<uint8_t> autoTuneFlags{0};
    At<uint8_t> tuneState{0};          // 0 idle, 1 searching, 2 error seen, 3 settle
    At<int32_t> tsRowSent{0};          // the calibration row whose thresholds were last set (default -1)
    At<int32_t> tuneStep{0};           // step of the search's state machine (a SearchStep)
    At<int32_t> tuneCounter{0};        // drive-wait countdown, candidate index, end delay
    At<int32_t> tuneStepsC{0};         // steps left in the current C direction
    At<int32_t> tuneStepsL{0};         // steps left in the current L direction
    At<int32_t> rigTx{0};              // 1 while the transceiver reports transmitting
    At<uint8_t> atuBypass{0};
    At<int32_t> AutoTuneMaxCicli{0};
    At<float> SWRescAutoTune{0};
    At<uint32_t> tuneVal{0};
    At<int32_t> tuneC{0};
    At<int32_t> tuneL{0};
    At<int32_t> tuneMode{0};
    Mutex tuneValLock;            // guards read-modify-write of tuneVal (outer lock)
    TuneMemEntry tuneMem[kAntennas][kTuneMemEntries] GUARDED_BY(tuneMemLock) = {};
    Mutex tuneMemLock;            // guards tuneMem and the atu table files
    At<uint8_t> TUNEenabled{0};
    At<int32_t> segmentIndex{0};
    // The band row whose settings are in force (-1 none yet, or no row held the
    // frequency), written when the band settings are applied; and why the supervisor
    // keeps the amplifier in standby for want of one (kStandby*, 0 when it does not).
    At<int32_t> bandRowApplied{-1};
    At<uint8_t> bandStandby{0};
    At<uint8_t> tuneFine{0};
    At<uint8_t> autoAntState{0};
    At<int32_t> autoAntValue{0};
    At<int32_t> powerReqValue{0};      // power value for the transceiver (mW steps of 100)
    At<uint8_t> powerReqFlags{0};      // bit 0: powerReqValue waits to be sent
    // The search records, written on the link thread; an abort from the tune key ends
    // the search under searchLock. No step holds it across a wait.
    Mutex searchLock;                  // guards the search records below
    TuneRecord tuneParam GUARDED_BY(searchLock){};          // the evaluation just made
    TuneRecord vTuneParam[10] GUARDED_BY(searchLock) = {};  // history, element 0 the newest
    TuneRecord miglioretuneParam GUARDED_BY(searchLock){};  // best so far
    TuneRecord starttuneParam GUARDED_BY(searchLock){};     // where the fine phase started
    TuneRecord TUNEtableL[36] GUARDED_BY(searchLock) = {};  // 0..17 coarse slots, 18..35 refined candidates
    // The model-based search's progress (AutoTuneTipo '1'): probe readings, the two
    // computed settings, and the local search's step and direction.
    struct ModelProgress {
        static constexpr int kReadings = 16;
        int32_t probe = 0;              // probes measured so far
        int32_t count = 0;              // readings kept for the fit
        int32_t mode[kReadings] = {}, l[kReadings] = {}, c[kReadings] = {};
        float swr[kReadings] = {};
        int32_t refits = 0;             // fits after the first one
        int32_t candMode[2] = {}, candL[2] = {}, candC[2] = {};  // computed setting per mode
        int32_t stepSize = 8;           // local search step (8, 4, 2, 1)
        int32_t dir = 0;                // 0 C up, 1 C down, 2 L up, 3 L down
    };
    ModelProgress model GUARDED_BY(searchLock);
    // Set under searchLock when a search has ended: the end's tail (the attenuator
    // command, the flags) is due at endDueMs (steady clock) and runs outside the lock, on
    // the link thread (the tune key's abort must not wait a second for it).
    At<bool> endPending{false};
    At<int64_t> endDueMs{0};
    At<int32_t> cnttune{0};            // evaluations (and drive waits) in the current phase
    At<int64_t> evaluationsTotal{0};   // evaluations since the record was created
    At<int64_t> sleptMsTotal{0};       // ms the search slept since the record was created
};

struct TablesState {
    TablesHooks tablesHooks;     // set by app at start-up
    // Built at start-up before the link starts, read by the link thread afterwards.
    std::vector<CalRow> calTable;
    std::vector<FanRow> fanTable[3];  // a missing curve holds a copy of mode 0's rows
    FilterEntry filters[kFilters] = {};
    BandRow bandTable[kBandRows] = {};
    At<int32_t> bandCount{0};
    At<int32_t> NumBanco{0};
    // The bank's interface (work mode 0 generic, 1 data link, 2 FT-817): set by the bank
    // load and the interface key, read by the transceiver links and the screens.
    At<int32_t> ModeWorkIdx{0};
    At<int32_t> MAXbank{0};
    At<uint8_t> lanProbeBusy{0};
    At<int64_t> lanProbeTime{0};       // s
    SharedText<100> deviceName;
    // The network values as read at start-up (not refreshed after a save)...
    SharedText<32> IP, NetMask, Gateway, DNS;
    // ...the same as octets, edited by the address editor of the menu...
    At<uint8_t> IP_v[4] = {}, NetMask_v[4] = {}, Gateway_v[4] = {}, DNS_v[4] = {};
    // ...1 when the file had no gateway / name-server line...
    At<uint8_t> Gateway_none{0}, DNS_none{0};
    // ...and the editor's octet index of each address.
    At<int32_t> CntIP{3}, CntDNS{3}, CntNetMask{3}, CntGateway{3};
    Mutex tempLogMutex;           // one LOGtemp.txt operation (delete, append) at a time
};

struct DisplayState {
    FbRecord* fb = nullptr;
    SharedText<32> imageName;
    At<int32_t> imageX{0};
    At<int32_t> imageY{0};
    // Decoded pages by file path, so a page shown again is only copied; guarded by
    // fb->frameLock.
    std::map<std::string, std::unique_ptr<DecodedPage>> pageCache;
    // The 20 font slots; every text call takes the table's own lock.
    std::once_flag fontsOnce;
    FontTableOwner fonts{nullptr, nullptr};
};

class ByteStream;

struct RemoteState {
    RemoteHooks remoteHooks;     // set by app at start-up
    At<int16_t> TcpPort{0};
    At<int32_t> clientFD{-1};         // -1: no client
    At<int32_t> clientActive{0};
    SharedText<64> Passphrase;
    At<int32_t> wsListenPort{0};       // the port actually listened on (TcpPort 0: chosen by the system)
    Mutex sendMutex;              // serialises every write to the remote client
    ByteStream* clientStream GUARDED_BY(sendMutex) = nullptr;  // the logged-in client's stream (TCP or TLS)
    At<int32_t> TlsPort{0};            // the TLS listening port; 0: no TLS
    At<int32_t> tlsListenPort{0};      // the TLS port actually listened on
    SharedText<100> tlsFingerprint;    // SHA-256 of the unit's TLS certificate, "" until made
    OpusEncoder* opusEncoder = nullptr;
    OpusDecoder* opusDecoder = nullptr;
    Mutex opusEncLock;            // guards calls on opusEncoder (bitrate from the server, encoding)
    At<uint8_t> remoteMode{0};
    SharedText<200> remoteCmd;
    At<uint8_t> remoteFault{0};
    At<int32_t> Divide{0};
    ThreadHandle thrWsock;
    At<int64_t> statusHoldNs{0};       // ns the status writer last held sendMutex (benchmark)
};

// One soft-key label: the upper and the lower line, at most 11 characters each.
struct KeyLabel {
    SharedText<12> line1;
    SharedText<12> line2;
};

// The labels of one screen's six keys and its long-press marks (bit 0 key 1, bit 5 key 6).
struct ScreenButtons {
    KeyLabel key[6];
    At<uint8_t> marks{0};
};

constexpr int kScreenRows = 20;

struct UiState {
    At<Screen> screenNum{Screen::Main};
    ScreenButtons Novamenu[kScreenRows];  // row = screen number
    At<int32_t> faultPage{0};             // the status page shows the fault history's page N (1 newest), 0 its own rows
    At<int32_t> menuCount{0};
    At<uint8_t> manualArmed{0};
    At<int32_t> saveTuneBank{0};
    At<int32_t> saveTuneAnt{0};
    At<float> meterHold{0};
    At<int32_t> copyOrigin{0};
    At<int32_t> copyDest{0};
    At<int32_t> resetTarget{0};
    At<int32_t> menuSel{0};
    At<int32_t> menuItem{0};
    At<float> cpuTemp{0};
    At<float> gpuTemp{0};
    SharedText<80> dateTimeText;
    At<uint8_t> ViewTimeStr{0};
    At<uint8_t> ViewTemp{0};
    At<uint8_t> PowerUnits{0};
    At<int32_t> SaveScreenIdx{0};
    At<int32_t> lastActivity{0};       // s
    // The front-panel thread's exchange with the panel controller (ui/GPIO.cpp).
    At<uint8_t> panelCmd{0};           // one-byte mailbox to the front-panel thread; 0 = empty
    At<uint8_t> panelCmdNow{0};        // command of the exchange in progress or due; 255 none
    At<uint8_t> tempflag_processextREMLOCOFF{0};  // priority panel command; 0 none
    At<uint8_t> panelPollIdx{0};       // position 0..4 in the polling cycle
    At<int32_t> panelPollWait{0};      // polls left until the next exchange may start
    At<uint8_t> gpioLoopOn{0};         // 1 while the front-panel thread's poll loop runs
    At<uint32_t> panelBeats{0};        // turns of that loop (the watchdog's sign of life)
    At<uint8_t> screenSaverOn{0};
    At<int32_t> bandRowSel{0};
    At<int32_t> bandColSel{0};
    At<int32_t> filterRowSel{0};
    // Last reply per slot: version, 12 V, 15 V and amplifier supply ADC, last "x5" command.
    At<uint8_t> panelReply[5] = {};
    At<uint32_t> uiMsgFlags{0};
    At<uint8_t> filterEditArmed{0};
    At<int32_t> filterImportState{0};
    At<int32_t> uiUpdateState{0};
    At<uint8_t> turnOffArmed{0};
    At<int32_t> swUpdateResult{0};
    At<uint8_t> powerOffState{0};
    At<double> TIME_LONG_PRESS{0};     // s (setting BTN_longpress_Time)
    ThreadHandle thrGPIO;
    // Parameter menu: the factory-reset arm, the octets and cursor of the address last
    // formatted for the list (read by the painter), and the pauses of the UI update
    // (before the script, before the reboot; tests shorten them).
    At<uint8_t> factoryArmed{0};
    At<uint8_t> LAN_vect[4] = {};
    At<int32_t> LAN_idx{3};
    At<int32_t> updatePauseMs{2000};
    At<int32_t> rebootPauseMs{5000};
    // System probes: LAN text and the firmware a newer UI needs, the update script's
    // kept text, the second of the last date-time update (99 none yet).
    SharedText<32> lanText;
    At<uint8_t> cpuProbeFailed{0};     // 1 while my_temp cannot be started (logged once)
    At<int32_t> fwNeedMajor{0}, fwNeedMinor{0};
    SharedText<128> swUpdateText;
    At<int32_t> seconds_last{99};
    // 1 once the start-up routine has started the transceiver links: from then on an
    // interface change starts the link it switches on.
    At<uint8_t> linksStarted{0};
};

// The transceiver parameter record as the data link decoded it.
struct RadioParamRecord {
    int32_t v[kRadioParams] = {};
    bool seen = false;  // a parameter message was stored
};

// The spectrum record: the plot's levels (dB) as the data link last copied them, and
// a spare array of the same size that nothing reads (the record keeps its size).
// Guarded by works->radio.serMut.
constexpr int kSpectrumSamples = 1024;
constexpr int kSpectrumLevels = 854;  // levels of one data-link line
struct SpectrumRecord {
    float levels[kSpectrumSamples] = {};
    float spareLevels[kSpectrumSamples] = {};
};

struct SupervisorState {
    At<int32_t> tickUsecs{0};          // sleep of each supervisor tick (default 40000 us)
    At<int32_t> ViewType{0};
    At<int32_t> viewSaved{-1};         // ViewType saved while ViewTX is shown, -1 none
    At<int32_t> spectrumSpan{0};       // Hz
    // The operating frequency (Hz) the tick follows from the work mode's source (the
    // amplifier, the FT-817 link or the data link's record); everything else reads it.
    At<int32_t> freqHz{0};
    At<int32_t> lastFreqHz{0};         // the frequency the band settings were last applied for
    At<uint8_t> redrawRequest{0};      // 1: rebuild the background image
    At<double> tempLogTimer{0};        // ms since the last temperature-log line
    At<uint8_t> overlayFlags{0};
    At<double> OffsetPlot{0};
    At<int32_t> RefLevelPlot{0};
    At<int32_t> RefPosPlot{0};
    At<int32_t> PointDivPlot{0};
    At<int32_t> ViewTX{0};
    At<int32_t> viewTxTimer{0};
    // Meter scale steps (forward: 120 for the 120 W amplifier) and the peak hold.
    At<int32_t> number_ofStep_meter_REFL{60}, number_ofStep_meter_SWR{60}, number_ofStep_meter_PW{60};
    At<int32_t> fattoremedia{0};       // setting Peak_media
    At<double> PeakDecrement{0};       // setting Peak_ValDec
    At<int32_t> PeakDecrementTime{0};  // setting Peak_TimeDec
    At<int32_t> TimerPeakSec{0};       // ms (setting Peak_Time)
    // Needle angles (radians) and the two held peaks: forward, and the second meter.
    At<float> fwdNeedleAngle{0}, meter2NeedleAngle{0}, peakNeedleAngle{0}, peak2NeedleAngle{0};
    At<double> peakHold{0}, peak2Hold{0};   // ms of hold left
    At<float> peakValue{0}, peak2Value{0};
    At<int32_t> peakDecayCount{0}, peak2DecayCount{0};
    At<uint8_t> peakSeeded{0}, peak2Seeded{0};  // the first tick seeds the held value
    // Plot geometry (InitGrid; divX and xRangeEnd change with the view).
    At<int32_t> SchermoWidth{800}, SchermoHeight{280};
    At<int32_t> borderLeft{70}, borderRight{40}, borderTop{60}, borderBottom{50};
    At<int32_t> divX{16}, divY{10};
    At<int32_t> xRangeStart{0}, xRangeEnd{854};
    At<int32_t> r_x{43}, r_y{17};
    At<int32_t> bound_left{70}, bound_right{758}, b_top{60}, b_bottom{230};
    // State of the supervisor thread alone: the auto-tune supervision's tick counter
    // and the tick its wait began, the last CPU-temperature probe (monotonic ns).
    int32_t autoTuneTicks = 0, autoTuneWaitStart = 0;
    int32_t standbyAskTicks = 0;       // ticks before the standby for want of a band is asked again
    int64_t probeNs = 0;
    int32_t freqRejected = INT32_MIN;  // the last out-of-range frequency logged (none)
    At<int64_t> ticks{0};              // ticks run since the record was created
    SupervisorHooks supervisorHooks;
    ThreadHandle thrTime;
};

struct RadioState {
    RadioHooks radioHooks;       // set by app at start-up
    // The transceiver's CAT port; -1 when none is held. Swapped and closed only under
    // catLock, and every write to it holds catLock, so a closed number never receives
    // the client's bytes after it was reused.
    At<int32_t> catFD{-1};
    Mutex catLock;                     // guards closing catFD and each write on it
    At<int32_t> status_cat{0};         // 1 once the relay's own port search succeeded
    // The data-link port; -1 when none is held. Every write to it (the link's requests,
    // the client's frames) and its swap hold serWriteLock, so requests never interleave.
    At<int32_t> serFD{-1};
    Mutex serWriteLock;                // guards writes on serFD and its swap
    Mutex serMut;                      // guards the spectrum levels
    SpectrumRecord spectrum;           // guarded by serMut: the data link's last spectrum line, drawn by the tick
    // The transceiver's parameter record (indexes RP::*, radio/ParamRecord.h), published
    // whole by the data link per parameter message; readers copy it whole.
    Snapshot<RadioParamRecord> radioParams;
    // Requests to the transceiver served by the data link (single bits set and cleared
    // atomically by several threads): bit 0 key request, 1 transmit test, 4 antenna
    // change requested, 5 antenna change confirmed.
    At<uint8_t> txKeyFlags{0};
    // Supervisor ticks without a new automatic tune after a key request's RX: set by
    // the data link when it sends that RX, counted down by the supervisor while the
    // transceiver keys.
    At<int32_t> txHold{0};
    At<int32_t> dataLinkErrHold{0};    // ms before a silent data link raises error 8 again
    ThreadHandle thrSer, thrCat, thrCatSer, thrFFT;  // data link, CAT link, FT-817 link, spectrum feed

    // FT-817 link (CatSerial thread writes; the supervisor reads ft817Freq).
    At<int32_t> catSerFD{0};
    At<int32_t> ft817Freq{0};           // Hz, the last reply that decoded
    At<int32_t> ft817Mode{-1};          // mode byte of that reply
    At<int32_t> catProcessStatus{3};    // 3 send, 2 receive, 1 decode
    At<int32_t> lastCommandSent{0};     // opcode of the request waiting for its reply
    At<int32_t> counterimeoutCAT{0};    // 1 ms polls without a byte since the request
    At<int64_t> ft817Rejected{0};       // replies refused (bad BCD, unknown mode, short)

    // USB spectrum feed (OXARead thread; the transfer callbacks run on it too).
    std::unique_ptr<UsbDevice> dev_handle;  // the OXARead thread's; closed once by ExitOxaread
    At<int32_t> status_usb_open{0};
    At<int32_t> err_counter{0};         // consecutive failed transfers
    At<float> globalOffset{0}, lpOffset{0}, attOffset{0};  // dB, from the device
    At<float> recalc{0};                // linear scale of the samples
    At<int32_t> divide{1};              // block countdown to the next spectrum line
    At<int32_t> usbStopRequest{0};      // set by a callback: the thread ends the stream
    At<int64_t> usbBlocks{0};           // blocks scaled
    At<int64_t> fftLines{0};            // spectrum lines computed
    FftState fft;                       // the OXARead thread's alone
};

struct AudioState {
    At<int32_t> captureChannels{0};
    At<int32_t> playFrame{0};
    At<int32_t> captureFrame{0};
    At<int32_t> playDepthChanged{0};
    At<int32_t> playDepth{0};
    At<int32_t> audioFormat{0};
    At<int32_t> sampleRate{0};
    At<int32_t> AudioCompress{0};
    At<int32_t> captureBitrate{0};
    At<uint8_t> playReady{0};
    At<int32_t> AudioBuffers{0};
    At<int32_t> playRead{0};
    At<int32_t> playWrite{0};
    At<int32_t> playStarted{0};
    At<int32_t> playPrebuffer{0};
    // Capture and playback streams (PcmStream*), each owned by its thread; null when closed.
    At<void*> captureHandle{nullptr};
    At<void*> playHandle{nullptr};
    At<uint8_t> status_th_leggi{0};    // 1 once the capture device was opened
    At<uint8_t> status_th_scrivi{0};   // 1 once the playback device was opened
    // The playback ring: 200 slots of playFrame stereo frames. Each sample is an atomic
    // word, so the server (store step) and the playback thread share it without a lock.
    // Reserved once by the first playback thread and kept with the record.
    std::unique_ptr<At<int16_t>[]> playRingStore;
    At<At<int16_t>*> playRing{nullptr};
    At<uint8_t> playStarving{0};       // 1 while the reader waits at the writer's slot
    At<uint8_t> playRingFull{0};       // 1 while frames are dropped for a full ring
    At<int32_t> playFrameRefused{0};   // the last refused playback frame size (logged once)
    At<int32_t> playPacketRefused{0};  // frames of the last packet refused for its length (logged once)
    At<int32_t> playLeadLogged{-1};    // the ring's lead last logged at a wrap (-1: none since a reset)
    At<int32_t> captureFrameRefused{0};  // the last refused capture frame size (logged once)
    At<int32_t> captureFrameUsed{0};   // frames per read in force (the last usable size)
    // Measurements for the benchmark: the capture thread's last frame (monotonic ns at the
    // read's return), frames sent, capture recoveries; the playback ring's lead in slots.
    At<int64_t> captureReadNs{0};
    At<int64_t> captureFrames{0};
    At<int32_t> captureRecoveries{0};
    At<int64_t> playSilentPeriods{0};  // periods written as silence while started
    // The output device's queue (frames written, not yet played) after the period
    // callback's last writes, and when (monotonic ns).
    At<int32_t> playDeviceQueue{0};
    At<int64_t> playDeviceQueueNs{0};
    At<uint8_t> leggiAlive{0}, scriviAlive{0};  // 1 from a thread's start to its end
    ThreadHandle thrLeggi, thrScrivi;  // capture, playback
};

struct ServiceState {
    ThreadHandle thrKey;               // the console keyboard
    // Pause between two device searches, and after a read error before searching
    // again (20 s on the device; tests shorten it).
    At<int32_t> keybRetryMs{20000};
    // Removes the update markers (the start-up routine's DeleteLastGoodLink), set by
    // the start-up routine before the keyboard thread starts: the service shell needs
    // it and the start-up code sits above this subsystem.
    std::atomic<void (*)(Works*)> deleteLastGoodLink{nullptr};
};

// The shared record: one sub-record per subsystem, created once by the start-up
// routine (or a test world) and defaulted by InitGlobalVar. Each sub-record keeps
// the locks that guard its fields beside them.
struct Works {
    CoreState core;
    AmpState amp;
    TunerState tuner;
    TablesState tables;
    DisplayState display;
    RemoteState remote;
    UiState ui;
    SupervisorState supervisor;
    RadioState radio;
    AudioState audio;
    ServiceState service;

    // The platform seams: one handle for every thread.
    Platform* platform = nullptr;
};

// Stores the defaults of the record and, from the settings registry, of every setting.
Works* InitGlobalVar(Works* works);

// The program version text.
constexpr const char* kVersion = "01.025";
