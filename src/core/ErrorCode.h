// The codes of the error list. The value is the code's number: its place in the
// descriptor table, what the remote status record reports (plus one), and what the
// log lines print. Line 1 / line 2 of each tile in the comment.
#pragma once
#include <cstdint>

enum class ErrorCode : int32_t {
    BoardTempCooled = 0,       // "1-High" "temperature": the board alarm ended, protection reset due
    HighSwr = 1,               // "HI SWR" "error"
    BoardTempAlarm = 2,        // "1-High" "temperature"
    InputPower = 3,            // "PWR IN" "error"
    AmpLink = 4,               // "Comm" linkErrLabel: the link gave up a command
    RemoteUsb = 5,             // "Remote warn" "Usb"
    AudioNotFound = 6,         // "Audio" "not found"
    OxaNotActive = 7,          // "OXA mode" "not activated"
    OxaExtio = 8,              // "OXA EXTIO" "warning"
    AudioRead = 9,             // "Audio read" "warning"
    AudioWrite = 10,           // "Audio write" "warning"
    WebSocket = 11,            // "Web socket" "warning"
    TuneTimeout = 12,          // "Auto Tune" "timeout"
    TuneSwr = 13,              // "Auto Tune" "SWR warning"
    TuneOxaAbort = 14,         // "Auto Tune" "OXA aborts"
    Protection = 15,           // "Error" protLabel: a protection tripped
    MicroReset = 16,           // "Micro Reset" "warning"
    CmdNotAvailable = 17,      // "CMD not" "available"
    TuneMaxSwr = 18,           // "Auto Tune" "Max SWR"
    BandStandby = 19,          // "Band warn" "StdBy"
    RemoteCat = 20,            // "Remote warn" "Cat"
    HeatsinkTempCooled = 21,   // "2-High" "temperature": the heatsink alarm ended, protection reset due
    HeatsinkTempAlarm = 22,    // "2-High" "temperature"
    BoardTempWarning = 23,     // "2-Warning" "temperature"
    HeatsinkTempWarning = 24,  // "2-Warning" "temperature"
    DataPortOpen = 25,         // "Error Open" SerPort: stays until restart
    SocketClosed = 26,         // "Error" "Soket Close"
};

constexpr int kErrorCodes = 27;
static_assert(static_cast<int>(ErrorCode::SocketClosed) + 1 == kErrorCodes);

constexpr int32_t ErrorNumber(ErrorCode c) { return static_cast<int32_t>(c); }
