// libusb-1.0 behind the USB seam: device list and descriptors, open/claim, control
// requests and bulk transfers whose completion runs the seam's callback.
#include "platform/device/UsbHostLibusb.h"

#include <libusb-1.0/libusb.h>

namespace {

// Carries device listing, control requests and bulk transfers over to libusb. init() must create
// the context first, and deviceCount() fills the list that deviceDescriptor() and open() index
// into. A submitted transfer completes while handleEvents() runs: the trampoline translates its
// status here and then runs the transfer's own callback.
UsbTransferStatus statusOf(libusb_transfer_status s)
{
    switch (s) {
    case LIBUSB_TRANSFER_COMPLETED: return UsbTransferStatus::Completed;
    case LIBUSB_TRANSFER_TIMED_OUT: return UsbTransferStatus::TimedOut;
    case LIBUSB_TRANSFER_CANCELLED: return UsbTransferStatus::Cancelled;
    case LIBUSB_TRANSFER_STALL: return UsbTransferStatus::Stall;
    case LIBUSB_TRANSFER_NO_DEVICE: return UsbTransferStatus::NoDevice;
    case LIBUSB_TRANSFER_OVERFLOW: return UsbTransferStatus::Overflow;
    default: return UsbTransferStatus::Error;
    }
}

// libusb calls this inside libusb_handle_events: copy the outcome into the seam's
// transfer and hand it on.
void LIBUSB_CALL trampoline(libusb_transfer* lt)
{
    // submitTransfer() stored the seam's transfer as user_data, which leads back to it here.
    auto* t = static_cast<UsbTransfer*>(lt->user_data);
    t->actualLength = lt->actual_length;
    t->status = statusOf(lt->status);
    // Called last, so the callback already sees the final length and status.
    if (t->callback) t->callback(t);
}

class LibusbDevice : public UsbDevice {
public:
    // Takes ownership of the handle; the destructor closes it.
    explicit LibusbDevice(libusb_device_handle* h) : h_(h) {}
    ~LibusbDevice() override { libusb_close(h_); }

    int kernelDriverActive(int iface) override { return libusb_kernel_driver_active(h_, iface); }
    int detachKernelDriver(int iface) override { return libusb_detach_kernel_driver(h_, iface); }
    int claimInterface(int iface) override { return libusb_claim_interface(h_, iface); }
    int releaseInterface(int iface) override { return libusb_release_interface(h_, iface); }
    int controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                        uint16_t length, unsigned timeoutMs) override
    {
        return libusb_control_transfer(h_, requestType, request, value, index, data, length, timeoutMs);
    }
    UsbTransfer* allocTransfer() override
    {
        // Zero isochronous packets, as only bulk transfers are submitted.
        libusb_transfer* lt = libusb_alloc_transfer(0);
        if (!lt) return nullptr;
        auto* t = new UsbTransfer;
        t->impl = lt;
        return t;
    }
    // Frees both halves of the pair made by allocTransfer(); null is accepted.
    void freeTransfer(UsbTransfer* t) override
    {
        if (!t) return;
        libusb_free_transfer(static_cast<libusb_transfer*>(t->impl));
        delete t;
    }
    int submitTransfer(UsbTransfer* t) override
    {
        auto* lt = static_cast<libusb_transfer*>(t->impl);
        // Filled anew on each submit, so changes to the endpoint, buffer, length or timeout since
        // the last one take effect.
        libusb_fill_bulk_transfer(lt, h_, t->endpoint, t->buffer, t->length, trampoline, t, t->timeoutMs);
        return libusb_submit_transfer(lt);
    }
    int cancelTransfer(UsbTransfer* t) override
    {
        // Cancelling only starts here: the end is reported through the callback while events are
        // handled, so the transfer must stay allocated until then.
        return libusb_cancel_transfer(static_cast<libusb_transfer*>(t->impl));
    }

private:
    libusb_device_handle* h_;
};

}  // namespace

UsbHostLibusb::~UsbHostLibusb() { exit(); }

int UsbHostLibusb::init(int debugLevel)
{
    // A repeated call keeps the existing context and does not apply the new debugLevel.
    if (ctx_) return 0;
    int r = libusb_init(&ctx_);
    if (r < 0) {
        ctx_ = nullptr;
        return r;
    }
    libusb_set_option(ctx_, LIBUSB_OPTION_LOG_LEVEL, debugLevel);
    return 0;
}

void UsbHostLibusb::freeList()
{
    // The 1 also drops the list's reference on each device; an open handle holds its own, so it
    // outlives the list.
    if (list_) libusb_free_device_list(list_, 1);
    list_ = nullptr;
    count_ = 0;
}

void UsbHostLibusb::exit()
{
    // The list goes before the context it came from.
    freeList();
    if (ctx_) libusb_exit(ctx_);
    ctx_ = nullptr;
}

int UsbHostLibusb::deviceCount()
{
    if (!ctx_) return usbCode(UsbError::Other);
    // Each count rebuilds the list, so indexes from an earlier call may now mean other devices.
    freeList();
    ssize_t n = libusb_get_device_list(ctx_, &list_);
    if (n < 0) {
        // count_ is already 0 from freeList(), so every index is refused after a failure.
        list_ = nullptr;
        return static_cast<int>(n);
    }
    count_ = static_cast<int>(n);
    return count_;
}

int UsbHostLibusb::deviceDescriptor(int i, UsbDeviceDescriptor& out)
{
    if (i < 0 || i >= count_) return usbCode(UsbError::NotFound);
    libusb_device_descriptor d{};
    int r = libusb_get_device_descriptor(list_[i], &d);
    if (r < 0) return r;
    out.idVendor = d.idVendor;
    out.idProduct = d.idProduct;
    out.bus = libusb_get_bus_number(list_[i]);
    out.address = libusb_get_device_address(list_[i]);
    out.name.clear();
    return 0;
}

std::unique_ptr<UsbDevice> UsbHostLibusb::open(int i, int* error)
{
    if (i < 0 || i >= count_) {
        if (error) *error = usbCode(UsbError::NotFound);
        return nullptr;
    }
    libusb_device_handle* h = nullptr;
    int r = libusb_open(list_[i], &h);
    if (error) *error = r;
    if (r < 0 || !h) return nullptr;
    return std::make_unique<LibusbDevice>(h);
}

int UsbHostLibusb::handleEvents(int timeoutMs)
{
    if (!ctx_) return usbCode(UsbError::Other);
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
}
