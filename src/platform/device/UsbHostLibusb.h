// Device backend of the USB seam on libusb-1.0. Entered from the OXARead thread and
// the readiness probe; each user holds its own instance (its own libusb context).
#pragma once
#include "platform/UsbHost.h"

struct libusb_context;
struct libusb_device;

class UsbHostLibusb : public UsbHost {
public:
    UsbHostLibusb() = default;
    ~UsbHostLibusb() override;
    UsbHostLibusb(const UsbHostLibusb&) = delete;
    UsbHostLibusb& operator=(const UsbHostLibusb&) = delete;

    int init(int debugLevel) override;
    void exit() override;
    int deviceCount() override;
    int deviceDescriptor(int i, UsbDeviceDescriptor& out) override;
    std::unique_ptr<UsbDevice> open(int i, int* error) override;
    int handleEvents(int timeoutMs) override;

private:
    void freeList();

    libusb_context* ctx_ = nullptr;
    libusb_device** list_ = nullptr;
    int count_ = 0;
};
