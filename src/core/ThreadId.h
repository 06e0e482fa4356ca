// The names of the controller's threads: one entry each of the thread table in app
// (app/ThreadTable.h), through which a subsystem asks for a thread to run or stop
// (core/Threads.h).
#pragma once

enum class ThreadId {
    Keyboard, Spectrum, Capture, Playback, WebSocket, CatRelay, Ft817Link, DataLink, AmpLink,
    Timer, Gpio, Loading, UpdateMarkers, LanProbe,
};

constexpr int kThreadCount = 14;

// What a subsystem asks of app for one thread.
enum class ThreadRequest {
    Run,          // turn its setting on and start it, unless one already runs
    Stop,         // drop what ends it; it ends by itself, and is joined before a successor starts
    StopAndJoin,  // the same, then wait until it has ended
};
