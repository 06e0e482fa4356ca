// The transceiver's CAT port: discovery among the USB serial ports (VerifyCAT), the
// remote-readiness check, and the Cat relay thread that passes every ';'-terminated
// message to the remote client. The remote server writes the client's CAT bytes with
// WriteCatPort and calls ExitCAT when that fails.
#pragma once
#include <cstdint>

struct Works;

// The transceiver's USB identifiers (the readiness check compares with them).
constexpr uint16_t kOxaUsbVendor = 0x1209;
constexpr uint16_t kOxaUsbProduct = 0x0a5a;
constexpr int kCatMessageMax = 200;

// Finds the port that answers "DT;" with "DT001"; stores it in catFD. 0 or -1.
int VerifyCAT(Works* works);
// 0 ready; 1 no transceiver USB device; 2 no CAT port; 3 no audio codec.
int Find_Remote_Settings(Works* works);
// Number of attached codecs 0d8c:01af (0 when it cannot be counted).
int VerifyAudioOXA(Works* works);

// The relay thread (started from app's thread table when EnableCAT is '1').
void* Cat(void* works);
// Stops the relay: closes the held port (swap under catLock), remoteFault 1,
// EnableCAT '0', error 20.
void ExitCAT(Works* works);
// Writes the bytes to the CAT port under catLock; false when no port is held or
// the write fails.
bool WriteCatPort(Works* works, const uint8_t* data, int length);

// The relay's message collector: bytes in, complete messages (';' included) out; 200
// bytes without ';' are dropped with a log line.
class CatCollector {
public:
    using Handler = void (*)(void* ctx, const char* message, int length);
    CatCollector(Handler h, void* ctx) : h_(h), ctx_(ctx) {}
    void feed(const uint8_t* bytes, int n);
    int dropped() const { return dropped_; }

private:
    Handler h_;
    void* ctx_;
    char buf_[kCatMessageMax] = {};
    int n_ = 0;
    int dropped_ = 0;
};
