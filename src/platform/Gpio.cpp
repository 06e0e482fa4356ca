// The register sequences shared by every GPIO backend.
#include "platform/Gpio.h"

#include <time.h>

namespace {
// Far more than 150 cycles of the block's 250 MHz clock.
void setupWait()
{
    timespec ts{0, 5000};
    nanosleep(&ts, nullptr);
}
}  // namespace

void Gpio::pull(int mode, uint32_t mask)
{
    write(PUD, static_cast<uint32_t>(mode));
    setupWait();
    write(PUDCLK0, mask);
    setupWait();
    write(PUD, 0);
    write(PUDCLK0, 0);
}
