// The BCM2836/7 GPIO block mapped from /dev/mem (the device's own paths, unchanged).
#include "platform/device/GpioBcm.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

// Maps one page of GPIO registers and accesses it as 32-bit words, with Reg as the word index.
// Until open() succeeds, reads give 0 and writes are dropped; a repeated open() keeps the mapping,
// which the destructor releases.
GpioBcm::~GpioBcm()
{
    if (regs_) ::munmap(const_cast<uint32_t*>(regs_), kBlockBytes);
}

bool GpioBcm::open()
{
    if (regs_) return true;
    int fd = ::open("/dev/mem", O_RDWR | O_SYNC);
    if (fd < 0) {
        error_ = "can't open /dev/mem";
        return false;
    }
    void* p = ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kBase);
    // Saved before close(), which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (p == MAP_FAILED) {
        char text[40];
        std::snprintf(text, sizeof text, "mmap error %d", err);
        error_ = text;
        return false;
    }
    regs_ = static_cast<volatile uint32_t*>(p);
    return true;
}

uint32_t GpioBcm::read(Reg reg) { return regs_ ? regs_[reg] : 0; }

void GpioBcm::write(Reg reg, uint32_t value)
{
    if (regs_) regs_[reg] = value;
}
