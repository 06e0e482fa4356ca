// The BCM2836/7 GPIO block: /dev/gpiomem where the kernel offers it, else /dev/mem.
#include "platform/device/GpioBcm.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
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

bool GpioBcm::mapFrom(const char* path, long offset, std::string& why)
{
    int fd = ::open(path, O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        why = std::string("can't open ") + path + " (" + std::strerror(errno) + ")";
        return false;
    }
    void* p = ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    int err = errno;
    ::close(fd);
    if (p == MAP_FAILED) {
        char text[160];
        std::snprintf(text, sizeof text, "can't map %s at 0x%lx (%s)", path, offset, std::strerror(err));
        why = text;
        return false;
    }
    regs_ = static_cast<volatile uint32_t*>(p);
    return true;
}

bool GpioBcm::open()
{
    if (regs_) return true;
    // The Raspberry Pi kernels' /dev/gpiomem maps the GPIO block alone, at offset 0,
    // to the gpio group without further rights. A kernel without it (Debian's own) is
    // left with /dev/mem at the block's physical address: root with CAP_SYS_RAWIO, and
    // refused where STRICT_DEVMEM guards a block a driver has claimed.
    std::string gpiomemWhy, memWhy;
    if (mapFrom("/dev/gpiomem", 0, gpiomemWhy)) {
        via_ = "/dev/gpiomem";
        return true;
    }
    if (mapFrom("/dev/mem", kBase, memWhy)) {
        via_ = "/dev/mem";
        return true;
    }
    error_ = gpiomemWhy + "; " + memWhy;
    return false;
}

uint32_t GpioBcm::read(Reg reg) { return regs_ ? regs_[reg] : 0; }

void GpioBcm::write(Reg reg, uint32_t value)
{
    if (regs_) regs_[reg] = value;
}
