// Device backend of FbDevice: the panel's /dev/fb0 through the fbdev ioctls and a
// shared mapping. Opened on the start-up thread; present() from the drawing threads.
#pragma once
#include "platform/FbDevice.h"

class Paths;
class Shell;

class FbDev : public FbDevice {
public:
    FbDev(Paths& paths, Shell& shell) : paths_(paths), shell_(shell) {}
    int open(FbScreenInfo& info) override;
    uint8_t* map(std::size_t bytes) override;
    void close() override;
    void present(const uint8_t* frame, std::size_t bytes) override;

private:
    Paths& paths_;
    Shell& shell_;
    int fd_ = -1;
    uint8_t* mem_ = nullptr;
    std::size_t bytes_ = 0;
};
