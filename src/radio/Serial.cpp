// The transceiver data link (Serial thread): opens SerPort, frames the transceiver's
// messages, stores parameters and spectrum, forwards both to the remote client and
// serves the requests after each message. The remote server writes to the same port
// through writeSerialPort.
#include "radio/Serial.h"

#include "core/Errors.h"
#include "core/Log.h"
#include "core/Setup.h"
#include "core/TimerSlack.h"
#include "core/Works.h"
#include "platform/Paths.h"
#include "platform/Platform.h"
#include "platform/SerialPorts.h"
#include "radio/ParamRecord.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

int dataLinkLength(const uint8_t c[4])
{
    int v = 0;
    // The first character is the least significant digit, so the loop runs from the last one. The
    // characters '4', '1', '0', '0' give 16 + 4 = 20, and four '?' give 65535.
    for (int i = 3; i >= 0; --i) {
        if (c[i] < '0' || c[i] > '?') return -1;
        v = v * 16 + (c[i] - '0');
    }
    return v;
}

// State, header and payload counts persist between calls, so a message may be split over several
// reads and one read may hold several messages.
void DataLinkDecoder::feed(const uint8_t* bytes, int n)
{
    for (int i = 0; i < n; ++i) {
        uint8_t b = bytes[i];
        switch (state_) {
        case State::Hunt:
            if (b > 14) break;  // not a type byte: skipped
            type_ = b;
            headN_ = 0;
            state_ = State::Header;
            break;
        case State::Header:
            head_[headN_++] = b;
            if (headN_ == 5) header();
            break;
        case State::Payload: {
            // Copies as much of the payload as this read holds. The index then advances by take -
            // 1, because the loop adds the last step itself.
            int take = std::min(want_ - got_, n - i);
            std::memcpy(buf_ + got_, bytes + i, static_cast<size_t>(take));
            got_ += take;
            i += take - 1;
            if (got_ == want_) {
                // Set before the callback, so the decoder is ready for the next type byte when it
                // returns. The payload pointer refers to buf_, which the next payload overwrites,
                // so a receiver must copy what it keeps.
                state_ = State::Hunt;
                DataLinkMessage m{type_, static_cast<char>(head_[0]), want_, buf_};
                onMessage_(ctx_, m);
            }
            break;
        }
        }
    }
}

void DataLinkDecoder::header()
{
    // Every early return below leaves the decoder hunting for a new type byte; only an accepted
    // header with a payload switches to Payload.
    state_ = State::Hunt;
    int L = dataLinkLength(head_ + 1);
    if (L < 0) {
        ++refused_;
        logError("data link: message type %d with bad length characters %02x %02x %02x %02x refused", type_,
                 head_[1], head_[2], head_[3], head_[4]);
        return;
    }
    if (L >= 2000) {
        errOut("----------> 3SERIAL : ERROR dataLength %d   %s!!!!!!\n", L, "");
        L = kDataLinkMaxLength;
    }
    char sub = static_cast<char>(head_[0]);
    bool known = (type_ == 0 && sub == '0') || (type_ == 1 && sub == '1');
    if (type_ >= 2) logError("Error3");
    // An empty message or an unknown pair of type and subtype is reported at once, with length 0
    // or -1. The receiver stores nothing for it but still serves the waiting requests.
    if (!known || L == 0) {
        DataLinkMessage m{type_, sub, known ? 0 : -1, buf_};
        onMessage_(ctx_, m);
        return;
    }
    std::memset(buf_, 0, sizeof buf_);
    want_ = L;
    got_ = 0;
    state_ = State::Payload;
}

void storeParameters(Works* w, const uint8_t* p, int L)
{
    RadioState& r = w->radio;
    bool gateClosed = false;
    r.radioParams.update([&](RadioParamRecord& rec) {
        gateClosed = decodeCmdParameters(rec.v, p, L, !rec.seen);
        rec.seen = true;
    });
    if (gateClosed) {
        // The transceiver has muted its audio: the playback ring starts over.
        AudioState& a = w->audio;
        a.playPrebuffer = -a.playDepth.load();
        a.playWrite = 0;
        a.playRead = 0;
        a.playStarted = 0;
    }
}

void storeFFT(Works* w, const uint8_t* p, int L)
{
    if (L > kSpectrumLine) {
        logError("data link: spectrum of %d bytes longer than the %d-byte line refused", L, kSpectrumLine);
        return;
    }
    float line[kSpectrumLevels];
    int n = 0;
    // The line is converted before the lock is taken, so serMut is held only for the copy. A byte
    // of 192 becomes level 0. A short payload yields fewer levels, and the remaining stored ones
    // keep their old values.
    for (int i = kSpectrumFirst; i < kSpectrumFirst + kSpectrumLevels && i < L; ++i)
        line[n++] = static_cast<float>(p[i]) - 192.0f;
    if (!tryLockBounded(w->radio.serMut, "serMut mutex cannot be locked")) return;
    MutexLock held(w->radio.serMut, std::adopt_lock);
    std::memcpy(w->supervisor.spectrum.levels, line, sizeof(float) * static_cast<size_t>(n));
}

int spectrumStart(int32_t offsetHz, int32_t offsetMode, int32_t modeCurrent)
{
    // With no offsets the line starts at 85; an offsetHz of 1000 adds 5.333 and gives 90 after
    // truncation. In mode 4 an equal offsetMode brings it back to 85, in mode 6 it adds again;
    // other modes ignore it.
    double shift = 85 + offsetHz * 0.005333;
    if (modeCurrent == 4) shift += offsetMode * -0.005333;
    if (modeCurrent == 6) shift += offsetMode * 0.005333;
    if (shift < 0) shift += 1024;
    // A large offset can leave the shift negative after one turn: the rotation is
    // taken modulo the line, never as a negative index.
    long start = static_cast<long>(std::trunc(shift)) % kSpectrumLine;
    if (start < 0) start += kSpectrumLine;
    return static_cast<int>(start);
}

void forwardSpectrum(Works* w, const uint8_t* p, int L)
{
    if (L > kSpectrumLine || L <= 170) {
        logError("data link: spectrum of %d bytes not forwarded (171..%d)", L, kSpectrumLine);
        return;
    }
    const RadioParamRecord rec = w->radio.radioParams.read();
    const int32_t offHz = rec.v[RP::offsetHz], offMode = rec.v[RP::offsetMode], mode = rec.v[RP::modeCurrent];
    uint8_t line[kSpectrumLine] = {};
    std::memcpy(line, p, static_cast<size_t>(L));
    int start = spectrumStart(offHz, offMode, mode);
    uint8_t rotated[kSpectrumLine];
    for (int i = 0; i < kSpectrumLine; ++i) rotated[i] = line[(i + start) % kSpectrumLine];
    callHook(w->radio.radioHooks.spectrumFrame, w, rotated, L - 170);
}

bool writeSerialPort(Works* w, const void* data, int length)
{
    MutexLock g(w->radio.serWriteLock);
    int fd = w->radio.serFD.load();
    if (fd < 0) return false;
    // A full line is waited for, at most a second without progress.
    if (w->platform->serial->write(fd, data, static_cast<std::size_t>(length), 1000) == length) return true;
    logError("data link: write of %d bytes failed, error %d", length, errno);
    return false;
}

bool writeSerialText(Works* w, const std::string& text)
{
    return writeSerialPort(w, text.data(), static_cast<int>(text.size()));
}

namespace {

using Clock = std::chrono::steady_clock;

bool linkOn(Works* w) { return flagOn(w->core.setup.dataLinkOn) && w->core.running.load() != 0; }

SerialPorts& ports(Works* w) { return *w->platform->serial; }

// Opens and configures the port; -1 (fault says which step) on failure.
int openDataPort(Works* w, const char* device, SerialFault& fault)
{
    SerialConfig line;
    line.baud = 115200;
    return ports(w).open(w->platform->paths->map(device), line, fault);
}

void setPort(Works* w, int fd)
{
    MutexLock g(w->radio.serWriteLock);
    int old = w->radio.serFD.exchange(fd);
    if (old >= 0) ports(w).close(old);
}

// A silent link: error 8 at most once per hold period, only in work mode 1.
void linkTimeout(Works* w, int which)
{
    if (w->amp.linkErrHold.load() != 0) return;
    if (w->radio.ModeWorkIdx.load() == 1) AddErrore(w, ErrorCode::OxaExtio);
    w->amp.linkErrHold = 2000;
    errOut("---------------------------------------TIMEOUT EXT IO %d\n", which);
}

void onMessage(void* ctx, const DataLinkMessage& m)
{
    Works* w = static_cast<Works*>(ctx);
    if (m.length > 0 && m.type == 0) {
        storeFFT(w, m.payload, m.length);
        // With spectrumOn at '0' the remote client's lines come from this link; otherwise cb_in
        // builds them from the USB stream, so the two sources do not both feed the hook.
        if (w->core.setup.spectrumOn.load() == '0') forwardSpectrum(w, m.payload, m.length);
    } else if (m.length > 0 && m.type == 1) {
        storeParameters(w, m.payload, m.length);
        callHook(w->radio.radioHooks.serParFrame, w, reinterpret_cast<const char*>(m.payload), m.length);
    }
    // Runs for every message, including empty and unknown ones, so commands go out only as long as
    // the transceiver keeps sending.
    ServeRequests(w, writeSerialText);
}

}  // namespace

void* Serial(void* arg)
{
    Works* w = static_cast<Works*>(arg);
    UseShortTimerSlack();
    char device[decltype(w->core.setup.SerPort)::capacity];  // a fixed copy: no allocation here
    w->core.setup.SerPort.copyTo(device);
    logInfo("Init Serial Port %s", device);
    SerialFault fault;
    int fd = openDataPort(w, device, fault);
    if (fd < 0) {
        logError("Unable to open device %s (%s)", device, fault.text.c_str());
        if (fault.step == SerialFault::Configure) errOut("Serial: Unable to open device %s\n", device);
        AddErrore(w, ErrorCode::DataPortOpen);
        // The link is off until it is switched on again: nothing reads the port, so
        // the screens and the requests must not take the transceiver as connected.
        w->core.setup.dataLinkOn = '0';
        return nullptr;
    }
    setPort(w, fd);
    logInfo("OK works->serFD=%d (%s)", fd, device);

    DataLinkDecoder decoder(onMessage, w);
    Clock::time_point lastByte = Clock::now();
    uint8_t buf[512];
    while (linkOn(w)) {
        if (fd < 0) {
            // The adapter vanished: look for it again once a second.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            fd = openDataPort(w, device, fault);
            if (fd >= 0) {
                setPort(w, fd);
                logInfo("OK works->serFD=%d (%s)", fd, device);
                decoder = DataLinkDecoder(onMessage, w);
                lastByte = Clock::now();
            }
            continue;
        }
        long n = ports(w).read(fd, buf, sizeof buf, 100);
        bool vanished = false;
        if (n > 0) {
            lastByte = Clock::now();
            decoder.feed(buf, static_cast<int>(n));
            continue;
        }
        if (n == -1) {
            logError("error %d", errno);
            errOut("---------------------------------------TIMEOUT EXT IO 2\n");
            vanished = true;
        } else if (n == kSerialHangUp) {
            vanished = true;
        }
        if (vanished) {
            logError("data link: %s hung up, reopening", device);
            AddErrore(w, ErrorCode::OxaExtio);
            setPort(w, -1);
            fd = -1;
            continue;
        }
        if (Clock::now() - lastByte >= std::chrono::milliseconds(1500)) {
            linkTimeout(w, decoder.midMessage() ? 3 : 1);
            lastByte = Clock::now();
        }
    }
    // The port is closed, so the next start opens it afresh instead of leaking it.
    setPort(w, -1);
    errOut("---------------------------------------Serial EXIT %x\n", static_cast<unsigned>(w->core.setup.dataLinkOn.load()));
    return nullptr;
}

