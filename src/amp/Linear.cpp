// The amplifier link: the port, CRC framing, retry rules and the Linear thread that
// sends one command, waits for one reply and hands it to the decoder. Linear thread
// only, except InitMicroCmd (start-up routine).
#include "amp/Linear.h"

#include "core/Log.h"
#include "core/Setup.h"
#include "platform/Paths.h"
#include "platform/Platform.h"
#include "platform/SerialPorts.h"
#include "core/Errors.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>


namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Sleeps up to ms, waking early when the process ends.
void sleepWhileRunning(Works* w, int ms)
{
    for (int left = ms; left > 0 && w->core.running; left -= 50) sleepMs(left < 50 ? left : 50);
}

// The receive buffer of the thread.
struct Rx {
    char buf[kRxBufLen];
    int idx = 0;
};

void hex2(uint8_t v, char* out)
{
    static const char kDigits[] = "0123456789abcdef";
    out[0] = kDigits[v >> 4];
    out[1] = kDigits[v & 15];
}

int upper(int c) { return (c >= 'a' && c <= 'f') ? c - 'a' + 'A' : c; }

// Tells the operator which port failed, as the supervisor shows it.
void reportPort(Works* w, const char* what, const std::string& dev, const std::string& why, bool quiet)
{
    if (!quiet) {
        logErrorBoth("%s %s (%s)", what, dev.c_str(), why.c_str());
    }
    char text[100];
    std::snprintf(text, sizeof text, "Linear: %s %s", what, dev.c_str());
    SetPortError(w, 1, text);
}

SerialPorts& ports(Works* w) { return *w->platform->serial; }

int openLinear(Works* w, bool quiet)
{
    std::string dev = w->core.setup.LinPort.get();
    std::string real = w->platform && w->platform->paths ? w->platform->paths->map(dev) : dev;
    SerialConfig line;
    line.baud = 115200;
    line.hangUpOnClose = true;
    SerialFault fault;
    int fd = ports(w).open(real, line, fault);
    w->amp.linFD = fd;
    if (fd < 0) {
        reportPort(w, fault.step == SerialFault::Open ? "Unable to open device" : "Unable to set comm port", dev,
                   fault.text, quiet);
        return -1;
    }
    logInfo("OK works->amp.linFD=%d (%s)", fd, dev.c_str());
    // The port works (again): the supervisor stops showing our fault.
    ClearPortError(w, 1);
    return 0;
}

// The port went away (peer hung up, device removed): close it; the thread reopens it.
void portLost(Works* w, const char* why)
{
    int fd = w->amp.linFD;
    logError("Linear: port %s lost (%s); reopening", w->core.setup.LinPort.get().c_str(), why);
    ports(w).close(fd);
    w->amp.linFD = -1;
}

// Waits for the port to come back, trying about once a second.
void reopenLoop(Works* w, Rx& rx)
{
    bool quiet = false;
    while (w->core.running && w->amp.linFD < 0) {
        ++w->amp.linkBeats;
        sleepWhileRunning(w, 1000);
        if (!w->core.running) return;
        callHook(w->amp.linkHooks.searchEndDue, w);
        if (openLinear(w, quiet) == 0) {
            rx.idx = 0;
            w->amp.linearProcessStatus = LinkStep::SendStatus;
            return;
        }
        quiet = true;  // one line per outage, not one per second
    }
}

bool isTuneValCmd(AmpCmd cmd)
{
    return cmd == AmpCmd::TuneWord || cmd == AmpCmd::RecallTune || cmd == AmpCmd::TunerBypass ||
           cmd == AmpCmd::DefaultTune || cmd == AmpCmd::TunerBypassCleared;
}

// Sends command cmd; a refused write is a failed exchange.
void sendCommand(Works* w, AmpCmd cmd, char* tx, std::size_t cap)
{
    char letters[2];
    // TuneWord sends the word without the lock (the search changes it on this thread).
    std::unique_lock<Mutex> tuneLock(w->tuner.tuneValLock, std::defer_lock);
    if (isTuneValCmd(cmd) && cmd != AmpCmd::TuneWord) tuneLock.lock();
    int n = FormatLinearCmd(w, cmd, tx, cap, letters);
    if (n < 0) {
        logError("Linear: command %d not sent; status poll", CmdNumber(cmd));
        w->amp.linearProcessStatus = LinkStep::SendStatus;
        return;
    }
    LastCmdSent(w, letters[0], letters[1], cmd);
    long r = writeLinearPort(w->amp.linFD, tx, static_cast<std::size_t>(n), w);
    if (tuneLock.owns_lock()) tuneLock.unlock();
    if (r < 0) {
        int e = errno;
        logError("Linear: write of %.*s failed, errno %d", n, tx, e);
        if (e == EIO || e == EBADF || e == ENXIO) {
            portLost(w, "write failed");
            return;
        }
        GestRetrayCMD(w);
        sleepMs(20);
        return;
    }
    w->amp.linearProcessStatus = LinkStep::Receive;
    AfterLinearCmdSent(w, cmd, tx);
}

// Drops what is left of an abandoned reply, in the buffer and in the port.
void discardInput(Works* w, Rx& rx)
{
    rx.idx = 0;
    if (w->amp.linFD >= 0) ports(w).flushInput(w->amp.linFD);
}

// One pass of the receive state.
void receiveOne(Works* w, Rx& rx)
{
    int fd = w->amp.linFD;
    if (ports(w).waiting(fd) <= 0) {
        w->amp.counterrortimeout = w->amp.counterrortimeout + 1;
        // A 1 ms wait that ends as soon as a character arrives.
        if (ports(w).wait(fd, 1) == kSerialHangUp) {
            portLost(w, "hang-up");
            return;
        }
        if (w->amp.counterrortimeout > kRxTimeoutPolls - 1) {
            GestRetrayCMD(w);
            discardInput(w, rx);
        }
        return;
    }
    char c;
    long r = ports(w).read(fd, &c, 1, 0);
    if (r != 1) {
        int e = errno;
        logError("timeout %ld\n", r);
        if (r == kSerialHangUp || (r < 0 && (e == EIO || e == EBADF))) {
            portLost(w, "read failed");
            return;
        }
        GestRetrayCMD(w);
        sleepMs(20);
        return;
    }
    if (rx.idx >= kRxAccept) {
        rx.idx = 0;
        errOut("<<<<<<<<<<<<<<<<<<<<ERROR COUNTER LINEAR (CounterLinear)\n");
    }
    rx.buf[rx.idx++] = c;
    if (c != ';') return;
    rx.buf[rx.idx] = 0;
    if (rx.idx < 3) {
        // Too short to carry a command: nothing to decode.
        logError("Linear: short frame %s; status poll", rx.buf);
        rx.idx = 0;
        w->amp.linearProcessStatus = LinkStep::SendStatus;
        return;
    }
    char digits[3];
    hex2(Sys_Crc8Calculation(rx.buf + 2, static_cast<std::size_t>(rx.idx - 2)), digits);
    digits[2] = 0;
    if (upper(digits[0]) == rx.buf[0] && upper(digits[1]) == rx.buf[1]) {
        w->amp.linearProcessStatus = LinkStep::Decode;
        return;
    }
    // The contents of a frame that fails its check are not trusted: not decoded.
    errOut("**** CHK ERROR!! %s %s\n", digits, rx.buf);
    rx.idx = 0;
    if (LinkNext::fromNumber(w->amp.lastCmdState.load()) == LinkNext(LinkStep::SendStatus)) {
        // The next status poll brings the same news.
        NextCmdPriority(w, LinkStep::SendStatus);
    } else {
        // A command's reply was lost: ask again (the retry rule), or a query such as
        // the identity or an EEPROM block would stay unanswered for the whole run.
        GestRetrayCMD(w);
    }
    sleepMs(20);
}

}  // namespace

uint8_t Sys_Crc8Calculation(const void* data, std::size_t length)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint8_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        uint8_t b = p[i];
        for (int k = 0; k < 8; ++k) {
            if ((b ^ crc) & 1)
                crc = static_cast<uint8_t>((crc >> 1) ^ 0x8C);
            else
                crc = static_cast<uint8_t>(crc >> 1);
            b = static_cast<uint8_t>(b >> 1);
        }
    }
    return crc;
}

int OpenLinear(Works* w) { return openLinear(w, false); }

long writeLinearPort(int fd, const char* text, std::size_t length, Works* w)
{
    char frame[64];
    if (length + 2 > sizeof frame) length = sizeof frame - 2;
    hex2(Sys_Crc8Calculation(text, length), frame);
    std::memcpy(frame + 2, text, length);
    std::size_t total = length + 2;
    w->amp.counterrortimeout = 0;
    // A port that keeps refusing the frame ends the attempt (about 50 ms).
    long r = w->platform->serial->write(fd, frame, total, 50);
    return r < 0 ? -1 : r;
}

void NextCmdPriority(Works* w, LinkStep fallback)
{
    w->amp.retryCount = 0;
    if (w->amp.cmdBurst) {
        if (std::optional<AmpCmd> cmd = TakeCmdLinear(w)) {
            w->amp.linearProcessStatus = *cmd;
            errOut("cmd ext: %d\n", CmdNumber(*cmd));
            return;
        }
        w->amp.cmdBurst = 0;
        w->amp.linearProcessStatus = fallback;
        if (w->amp.errRecoveryStep == 1) {
            w->amp.errRecoveryStep = 2;
            errOut(">>> ERRORI: Send All CMD for Error\n");
        }
        return;
    }
    w->amp.linearProcessStatus = fallback;
}

void LastCmdSent(Works* w, char first, char second, LinkNext sent)
{
    char name[3] = {first, second, 0};
    w->amp.lastCmdName.set(name);
    w->amp.lastCmdState = sent.number();
}

void GestRetrayCMD(Works* w)
{
    w->amp.linkErrCount = w->amp.linkErrCount + 1;
    std::string name = w->amp.lastCmdName.get();
    char a = name.size() > 0 ? name[0] : '?';
    char b = name.size() > 1 ? name[1] : '?';
    if (w->amp.retryCount <= 2) {
        w->amp.retryCount = w->amp.retryCount + 1;
        w->amp.linearProcessStatus = LinkNext::fromNumber(w->amp.lastCmdState.load());
        logError("--------------------------------------- ERROR LINEAR: RETRAY %c%c (%d , %d)\n", a, b,
                 w->amp.linkErrCount.load(), w->amp.retryCount.load());
        return;
    }
    char label[8];
    std::snprintf(label, sizeof label, "Err %c%c", a, b);
    SetErrorLine2(w, ErrorCode::AmpLink, label);  // linkErrLabel
    if (w->amp.linkErrHold == 0) {
        AddErrore(w, ErrorCode::AmpLink);
        w->amp.linkErrHold = kLinkErrHoldMs;
    }
    logError("---------------------------------------STOP RETRAY!! %c%c (%d, %d) Restart da ST (Timer: %i)\n",
             a, b, w->amp.linkErrCount.load(), w->amp.retryCount.load(), w->amp.linkErrHold.load());
    w->amp.linkStopCount = w->amp.linkStopCount + 1;
    w->amp.retryCount = 0;
    w->amp.linearProcessStatus = LinkStep::SendStatus;
}

void* Linear(void* arg)
{
    Works* w = static_cast<Works*>(arg);
    Rx rx;
    char tx[48];
    rx.idx = 0;
    w->amp.linearProcessStatus = LinkStep::SendStatus;
    OpenLinear(w);
    while (w->core.running) {
        ++w->amp.linkBeats;
        callHook(w->amp.linkHooks.searchEndDue, w);  // the tail of a search the tune key ended
        if (w->amp.linFD < 0) {
            reopenLoop(w, rx);
            continue;
        }
        LinkNext next = w->amp.linearProcessStatus;
        std::optional<LinkStep> st = next.step();
        if (!st) {
            sendCommand(w, next.cmd(), tx, sizeof tx);
            continue;
        }
        switch (*st) {
        case LinkStep::SendStatus: {
            LastCmdSent(w, 'S', 'T', LinkStep::SendStatus);
            long r = writeLinearPort(w->amp.linFD, "ST;", 3, w);
            if (r < 0) {
                int e = errno;
                logError("Linear: write of ST; failed, errno %d", e);
                if (e == EIO || e == EBADF || e == ENXIO) {
                    portLost(w, "write failed");
                } else {
                    GestRetrayCMD(w);
                    sleepMs(20);
                }
                break;
            }
            w->amp.linearProcessStatus = LinkStep::Receive;
            break;
        }
        case LinkStep::Receive:
            receiveOne(w, rx);
            break;
        case LinkStep::Decode:
            DecodeCatCmd(w, rx.buf + 2, rx.idx);
            rx.idx = 0;
            break;
        case LinkStep::Idle:
            sleepMs(1);
            break;
        case LinkStep::Parked:
            sleepWhileRunning(w, 1000);
            break;
        }
    }
    if (w->amp.linFD >= 0) ports(w).close(w->amp.linFD);
    w->amp.linFD = -1;
    return nullptr;
}

void InitMicroCmd(Works* w)
{
    errOut("Init CRT ... \n");
    for (AmpCmd c : {AmpCmd::ReadVersion, AmpCmd::ReadEeprom0, AmpCmd::ReadEeprom1, AmpCmd::ReadEeprom2,
                     AmpCmd::ReadEeprom3, AmpCmd::ProtectionOff})
        IncPNTIn_CMDLinear(c, w);
    callHook(w->amp.linkHooks.thresholdRow, w);
    w->amp.fanValue = 100;
    w->amp.fanApplied = 100;
    for (AmpCmd c : {AmpCmd::Fan, AmpCmd::SelectInput, AmpCmd::SelectAntenna, AmpCmd::FreqSensor, AmpCmd::TuneWord,
                     AmpCmd::ProtectionLimits, AmpCmd::GenericMode, AmpCmd::ReadGeneralSettings,
                     AmpCmd::ClearProtections, AmpCmd::ArmRestartDetect, AmpCmd::CalMultiplier})
        IncPNTIn_CMDLinear(c, w);
}
