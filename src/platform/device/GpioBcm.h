// Device backend of Gpio: the BCM2836/7 GPIO block, one page mapped from /dev/gpiomem
// (Raspberry Pi kernels) or, where that is missing, from /dev/mem.
#pragma once
#include "platform/Gpio.h"

#include <string>

class GpioBcm : public Gpio {
public:
    ~GpioBcm() override;
    bool open() override;
    uint32_t read(Reg reg) override;
    void write(Reg reg, uint32_t value) override;

    static constexpr long kBase = 0x3F200000;  // Pi 2 and 3
    static constexpr unsigned kBlockBytes = 4096;

private:
    bool mapFrom(const char* path, long offset, std::string& why);

    volatile uint32_t* regs_ = nullptr;
};
