// /dev/fb0: cursor hiding, variable screen information, offsets, shared mapping.
// Opened once on the start-up thread; present() copies frames from the drawing threads.
#include "platform/device/FbDev.h"

#include "platform/Paths.h"
#include "platform/Shell.h"

#include <cstring>
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

// Switches off the console cursor, opens the framebuffer and reports its geometry through info.
// The descriptor left in fd_ is what map() needs, so open() comes first; map() then keeps the
// mapping and its size, and present() copies frames into it. Each failure that stops this sequence
// leaves its text in failure_ and closes any descriptor already opened.
int FbDev::open(FbScreenInfo& info)
{
    shell_.run("/bin/echo -e -n '\\033[?25l' >/dev/tty0");
    std::string dev = paths_.map("/dev/fb0");
    fd_ = ::open(dev.c_str(), O_RDWR);
    if (fd_ < 0) {
        failure_ = "Unable to read framebuffer device: /dev/fb0\n";
        return -1;
    }
    fb_var_screeninfo var{};
    if (::ioctl(fd_, FBIOGET_VSCREENINFO, &var) != 0) {
        failure_ = "Unable to read screen info.\nDo you have read+write privilages to /dev/fb0?\n";
        close();
        return -1;
    }
    // With both offsets at 0 the visible area starts where the mapping made by map() starts.
    var.xoffset = 0;
    var.yoffset = 0;
    if (::ioctl(fd_, FBIOPUT_VSCREENINFO, &var) != 0) {
        failure_ = "Unable to change screen data\nDo you have write privilages to /dev/fb0?\nDoes your video card support double buffering?\n";
        close();
        return -1;
    }
    fb_fix_screeninfo fix{};
    // A failed query here is not fatal: lineLengthBytes becomes 0, and open() still returns 0.
    info.lineLengthBytes = ::ioctl(fd_, FBIOGET_FSCREENINFO, &fix) == 0 ? static_cast<int32_t>(fix.line_length) : 0;
    info.width = static_cast<int32_t>(var.xres);
    info.height = static_cast<int32_t>(var.yres);
    info.bitsPerPixel = static_cast<int32_t>(var.bits_per_pixel);
    return 0;
}

uint8_t* FbDev::map(std::size_t bytes)
{
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) {
        failure_ = "Unable to map shared memory\nMake sure, that you have compiled shared memory support into your kernel.\n";
        close();
        return nullptr;
    }
    mem_ = static_cast<uint8_t*>(p);
    bytes_ = bytes;
    return mem_;
}

void FbDev::close()
{
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 keeps a second close() from closing a number the system has since reused.
    fd_ = -1;
}

void FbDev::present(const uint8_t* frame, std::size_t bytes)
{
    // Copies the smaller size: a 1000-byte frame on an 800-byte mapping writes 800 bytes.
    if (mem_) std::memcpy(mem_, frame, bytes < bytes_ ? bytes : bytes_);
}
