// What a lower folder needs of a higher one, as callbacks: the link refreshing a soft-key
// label or running a search step, a bank load applying its interface, a transceiver link
// sending a frame to the remote client. Each subsystem's record holds its hooks; app sets
// them once at start-up, before any thread runs (WireSubsystems, app/Wiring.h), and they
// stay unchanged. An unset hook does nothing, so a record without wiring (a fuzz target,
// a parser's scratch record) runs the lower folder alone.
#pragma once
#include "core/AmpCmd.h"
#include "core/ThreadId.h"

#include <cstdint>

struct Works;

// Calls hook with the arguments if it is set.
template <class... P, class... A>
inline void callHook(void (*hook)(Works*, P...), Works* works, A&&... args)
{
    if (hook) hook(works, static_cast<A&&>(args)...);
}

// The amplifier link's (amp) needs of the tuner and the front panel.
struct LinkHooks {
    void (*attLabel)(Works*) = nullptr;           // the attenuator changed: its soft-key label
    void (*serialError)(Works*) = nullptr;        // the link's port failed: show the error
    void (*searchStep)(Works*) = nullptr;         // one step of the running search, after a status reply
    void (*searchEndDue)(Works*) = nullptr;       // the tail of an ended search, once its second has passed
    void (*thresholdRow)(Works*) = nullptr;       // choose and queue the threshold row afresh (start-up)
    void (*recallTune)(Works*, int antenna) = nullptr;  // the stored tune of the frequency into tuneVal
    // A tuner command's frame carries word (the bypass and default words): the tuner's word.
    void (*tunerWordFramed)(Works*, AmpCmd cmd, uint32_t word) = nullptr;
    void (*tunerCommandSent)(Works*, AmpCmd cmd) = nullptr;  // a tuner command went out: the bypass state
    void (*updateSent)(Works*) = nullptr;         // the firmware-update command went out: the main screen
};

// The tuner's needs of the front panel: the labels its search and antenna rules change.
struct TunerHooks {
    void (*manualLabel)(Works*) = nullptr;               // the manual-tune label
    void (*modeLabel)(Works*) = nullptr;                 // the manual-tune screen's mode key (CL, LC, ByP)
    void (*bypassLabel)(Works*, const char* text) = nullptr;  // the bypass key's label
    void (*autoAntennaLabel)(Works*, int antenna) = nullptr;  // "Auto %d" on the main screen
    void (*tunerAttLabel)(Works*) = nullptr;             // the attenuator's label
};

// The tables' needs: a bank load has the tuner load the bank's tune files and applies the
// bank's interface (which starts and stops the transceiver links); the LAN probe thread
// reads the connection state.
struct TablesHooks {
    void (*loadTuneMemory)(Works*, int bank) = nullptr;
    void (*applyInterface)(Works*) = nullptr;
    void (*reapplyBandRow)(Works*) = nullptr;  // a band table was loaded: the tuner applies its row again
    void (*lanProbe)(Works*) = nullptr;
};

// The transceiver links' (radio) frames to the remote client, and the fault of remote
// operation that a link raises when it ends on an error.
struct RadioHooks {
    void (*remoteFailed)(Works*) = nullptr;  // remote operation failed (remoteFault): the reset restarts it
    void (*catFrame)(Works*, const char* message, int length) = nullptr;
    void (*serParFrame)(Works*, const char* message, int length) = nullptr;
    void (*spectrumFrame)(Works*, const uint8_t* spectrum, int total) = nullptr;
};

// The supervisor's needs of app: each finished tick (the service manager's watchdog is
// fed from it).
struct SupervisorHooks {
    void (*tickDone)(Works*) = nullptr;
};

// The server's (remote) needs of the front panel: a client's bank change and reboot.
struct RemoteHooks {
    void (*changeBank)(Works*) = nullptr;
    void (*panelPost)(Works*, uint8_t code, const char* who) = nullptr;  // a panel command, posted, not waited for
};

// Requests for the threads (core/Threads.h: RunThread, StopThread, StopThreadAndJoin):
// app serves them from its thread table, so no subsystem creates or joins a thread.
// Returns the creation result of a start (0 when nothing was started).
struct ThreadHooks {
    int (*request)(Works*, ThreadId id, ThreadRequest what, const char* why) = nullptr;
};
