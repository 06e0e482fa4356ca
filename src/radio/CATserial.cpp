// The CatSerial thread: request 00 00 00 00 03, collect the five-byte reply, decode
// the packed-BCD frequency. Input is flushed before each request so that a late byte
// cannot shift later replies; every wait is bounded and watches the run flags.
#include "radio/CATserial.h"

#include "core/Errors.h"
#include "core/Log.h"
#include "core/Works.h"
#include "platform/Paths.h"
#include "platform/Platform.h"
#include "platform/SerialPorts.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Polls a transceiver over a serial port in a loop of three states kept in catProcessStatus: 3
// sends the request, 2 gathers the reply, 1 decodes it and returns to 3. The decoded frequency and
// mode go into the shared RadioState, and port failures go to the log and the screen text. The
// thread runs while the link flag and the global run flag are both on, and it closes the port
// itself when the loop ends.
void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool linkOn(Works* w) { return w->core.setup.ft817LinkOn.load() == '1' && w->core.running.load() != 0; }

// Sleeps up to ms in short slices, ending early when the link is switched off.
void pauseWhileOn(Works* w, int ms)
{
    // 1000 ms is at most 100 slices of 10 ms, so a switch-off is noticed within about one slice.
    for (int t = 0; t < ms && linkOn(w); t += 10) sleepMs(10);
}

SerialPorts& ports(Works* w) { return *w->platform->serial; }

void portFailure(Works* w, const char* logFmt, const char* screenFmt, const std::string& port,
                 const std::string& why = std::string())
{
    if (why.empty()) {
        logError(logFmt, port.c_str());
    } else {
        char line[160];
        std::snprintf(line, sizeof line, logFmt, port.c_str());
        logError("%s (%s)", line, why.c_str());
    }
    char text[100];
    std::snprintf(text, sizeof text, screenFmt, port.c_str());
    SetPortError(w, 2, text);
}

int openPort(Works* w, const std::string& port)
{
    logInfo("Init CATSerial Port %s", port.c_str());
    SerialConfig line;
    line.baud = 38400;
    line.stopBits = 2;
    SerialFault fault;
    int fd = ports(w).open(w->platform->paths->map(port), line, fault);
    if (fd >= 0) return fd;
    if (fault.step == SerialFault::Open)
        portFailure(w, "Unable to open device %s", "CAT: Unable to open device %s", port, fault.text);
    else
        portFailure(w, "Unable to set comm port %s", "CAT: Unable to set comm port %s", port, fault.text);
    return -1;
}

}  // namespace

// True means the byte is not packed BCD: 0x42 gives false, 0x4A gives true because its low digit
// is 10.
bool VerifyByteFreq(uint8_t b) { return (b & 0x0F) > 9 || (b >> 4) > 9; }

bool Ft817ModeKnown(uint8_t b)
{
    // The top bit is ignored, so 0x81 is accepted like 0x01.
    switch (b & 0x7F) {
    case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x06: case 0x08: case 0x0A: case 0x0C:
        return true;
    default:
        return false;
    }
}

int writeSerialCatPort(int fd, const uint8_t* bytes, int length, Works* w)
{
    long n = w->platform->serial->write(fd, bytes, static_cast<std::size_t>(length), 1000);
    w->radio.counterimeoutCAT = 0;
    return n < 0 ? -1 : static_cast<int>(n);
}

int DecodeCatSerialCmd(Works* w, const uint8_t* r, int length)
{
    RadioState& rs = w->radio;
    int taken = 0;
    // A reply counts only while a frequency request, command 3, is outstanding; otherwise nothing
    // is decoded or counted as rejected.
    if (rs.lastCommandSent == 3) {
        if (!r || length < kFt817ReplyBytes) {
            errOut("CAT FT817 short reply (%d bytes)\n", length);
        } else if (VerifyByteFreq(r[0]) || VerifyByteFreq(r[1]) || VerifyByteFreq(r[2]) || VerifyByteFreq(r[3])) {
            errOut("CAT FT817 freq not decoded :  %02x %02x %02x %02x %02x\n", r[0], r[1], r[2], r[3], r[4]);
        } else if (!Ft817ModeKnown(r[4])) {
            errOut("CAT FT817 mode not decoded :  %02x %02x %02x %02x %02x\n", r[0], r[1], r[2], r[3], r[4]);
        } else {
            auto pair = [](uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); };
            // Each byte holds two digits, and the last digit stands for 10 Hz: 01 42 34 56 gives
            // 10000000 + 4200000 + 34000 + 560 = 14234560.
            rs.ft817Freq = pair(r[0]) * 10000000 + pair(r[1]) * 100000 + pair(r[2]) * 1000 + pair(r[3]) * 10;
            rs.ft817Mode = r[4];
            taken = 1;
        }
        if (!taken) ++rs.ft817Rejected;
    }
    // Cleared after a rejected reply too, so one request is answered at most once.
    rs.lastCommandSent = 0;
    return taken;
}

void LeaveFt817Mode(Works* w)
{
    w->core.setup.ft817LinkOn = '0';
    ClearPortError(w, 2);
}

void* CatSerial(void* arg)
{
    Works* w = static_cast<Works*>(arg);
    RadioState& rs = w->radio;
    std::string port = w->core.setup.CatSerialPort.get();
    int fd = openPort(w, port);
    if (fd < 0) return nullptr;
    rs.catSerFD = fd;
    logInfo("OK works->catSerFD=%d (%s)", fd, port.c_str());
    // A port that works again takes its old failure off the screen.
    ClearPortError(w, 2);
    rs.lastCommandSent = 0;
    rs.catProcessStatus = 3;
    uint8_t reply[kFt817ReplyBytes] = {};
    int got = 0;
    auto sentAt = std::chrono::steady_clock::now();
    static constexpr uint8_t kReadFreqMode[5] = {0x00, 0x00, 0x00, 0x00, 0x03};
    while (linkOn(w)) {
        int state = rs.catProcessStatus;
        if (state == 3) {
            // Bytes left from an earlier reply would shift this one.
            ports(w).flushInput(fd);
            got = 0;
            if (writeSerialCatPort(fd, kReadFreqMode, 5, w) < 0) logError("timeout %d\n", errno);
            sentAt = std::chrono::steady_clock::now();
            rs.lastCommandSent = 3;
            rs.catProcessStatus = 2;
        } else if (state == 2) {
            long r = ports(w).read(fd, reply + got, static_cast<std::size_t>(kFt817ReplyBytes - got), 1);
            if (r > 0) {
                got += static_cast<int>(r);
                if (got >= kFt817ReplyBytes) rs.catProcessStatus = 1;
                continue;
            }
            if (r < 0) {
                // A hang-up, an end of file or an I/O error: the adapter has gone.
                portFailure(w, "CAT FT817 port %s lost", "CAT: Lost device %s", port);
                break;
            }
            // 1.5 s since the request, counted in polls and bounded by the clock (a
            // poll of 1 ms takes somewhat longer).
            ++rs.counterimeoutCAT;
            if (rs.counterimeoutCAT >= kFt817ReplyPolls ||
                std::chrono::steady_clock::now() - sentAt >= std::chrono::milliseconds(kFt817ReplyPolls)) {
                errOut("<<<<<<<<<<<<<<<<<<<<TIMEOUT SERIAL CAT!!!!\n");
                got = 0;
                rs.counterimeoutCAT = 0;
                pauseWhileOn(w, 1000);
                rs.catProcessStatus = 3;
            }
        } else {
            DecodeCatSerialCmd(w, reply, got);
            got = 0;
            sleepMs(20);
            rs.catProcessStatus = 3;
        }
    }
    // Closed on every end: a later start of the mode opens the port again.
    ports(w).close(fd);
    rs.catSerFD = 0;
    return nullptr;
}

