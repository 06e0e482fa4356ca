// The USB seam: the libusb calls of the transceiver discovery and the USB spectrum
// feed. Entered from the OXARead thread (and the readiness probe); the completion
// callbacks run on the thread that calls handleEvents(), as with libusb.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Result codes, with libusb's numbers so that logged codes read the same.
enum class UsbError : int {
    Success = 0,
    Io = -1,
    InvalidParam = -2,
    Access = -3,
    NoDevice = -4,
    NotFound = -5,
    Busy = -6,
    Timeout = -7,
    Overflow = -8,
    Pipe = -9,
    Interrupted = -10,
    NoMem = -11,
    NotSupported = -12,
    Other = -99,
};
constexpr int usbCode(UsbError e) { return static_cast<int>(e); }

// How a transfer ended, with libusb's numbers.
enum class UsbTransferStatus : int {
    Completed = 0,
    Error = 1,
    TimedOut = 2,
    Cancelled = 3,
    Stall = 4,
    NoDevice = 5,
    Overflow = 6,
};

struct UsbTransfer;
using UsbTransferCallback = void (*)(UsbTransfer* transfer);

// One bulk IN transfer: filled by the caller, completed by the host inside
// handleEvents(). The caller owns the buffer; the backend keeps its own state in impl.
struct UsbTransfer {
    uint8_t endpoint = 0;
    uint8_t* buffer = nullptr;
    int length = 0;                  // bytes asked for
    int actualLength = 0;            // bytes received
    unsigned timeoutMs = 0;
    UsbTransferStatus status = UsbTransferStatus::Completed;
    UsbTransferCallback callback = nullptr;
    void* userData = nullptr;
    void* impl = nullptr;            // the backend's transfer
};

// The two identifiers of a device descriptor (the rest is not used here).
struct UsbDeviceDescriptor {
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint8_t bus = 0;
    uint8_t address = 0;
    std::string name;                // as lsusb would print it
};

// An opened device.
class UsbDevice {
public:
    virtual ~UsbDevice() = default;
    // 1 when a kernel driver holds the interface, 0 when none, negative on failure.
    virtual int kernelDriverActive(int iface) = 0;
    virtual int detachKernelDriver(int iface) = 0;
    virtual int claimInterface(int iface) = 0;
    virtual int releaseInterface(int iface) = 0;
    // A control request; returns the bytes transferred or a negative UsbError code.
    virtual int controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                uint8_t* data, uint16_t length, unsigned timeoutMs) = 0;
    // Transfers of this device.
    virtual UsbTransfer* allocTransfer() = 0;
    virtual void freeTransfer(UsbTransfer* t) = 0;
    // Queues the transfer; 0 or a negative UsbError code.
    virtual int submitTransfer(UsbTransfer* t) = 0;
    // Asks a queued transfer to end (it completes as Cancelled in handleEvents()).
    virtual int cancelTransfer(UsbTransfer* t) = 0;
};

class UsbHost {
public:
    virtual ~UsbHost() = default;
    // Initialises the library (log level as libusb's); 0 or a negative UsbError code.
    virtual int init(int debugLevel) = 0;
    virtual void exit() = 0;
    // The attached devices, in the bus's order; the count or a negative UsbError code.
    virtual int deviceCount() = 0;
    // The descriptor of device i of the last count; 0 or a negative UsbError code.
    virtual int deviceDescriptor(int i, UsbDeviceDescriptor& out) = 0;
    // Opens device i; nullptr and a negative UsbError code in *error on failure.
    virtual std::unique_ptr<UsbDevice> open(int i, int* error) = 0;
    // Completes finished transfers (running their callbacks on this thread), waiting
    // at most timeoutMs for one; 0 or a negative UsbError code.
    virtual int handleEvents(int timeoutMs) = 0;
};
