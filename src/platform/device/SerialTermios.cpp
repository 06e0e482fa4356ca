/*
 * Opens a tty as a raw, non-blocking descriptor and moves bytes through it with bounded waits. The
 * descriptor that open returns is the handle for the other calls, and the class adds no state of
 * its own. read polls through wait before it touches the line, whereas write tries the line first
 * and polls only when it is full. Both report failure through errno, while open fills a
 * SerialFault.
 */
#include "platform/device/SerialTermios.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Only these five rates are accepted; another value makes open fail with EINVAL.
bool speedOf(int baud, speed_t& out)
{
    switch (baud) {
    case 9600: out = B9600; return true;
    case 19200: out = B19200; return true;
    case 38400: out = B38400; return true;
    case 57600: out = B57600; return true;
    case 115200: out = B115200; return true;
    default: return false;
    }
}

// Takes the error as an argument because ::close may change errno, so open saves it before
// closing.
int fail(SerialFault& fault, SerialFault::Step step, int error)
{
    fault.step = step;
    fault.error = error;
    fault.text = std::strerror(error);
    return -1;
}

}  // namespace

int SerialTermios::open(const std::string& path, const SerialConfig& config, SerialFault& fault)
{
    fault = SerialFault{};
    // Non-blocking: a line without carrier must not hold the opening thread.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(fault, SerialFault::Open, errno);
    speed_t speed = B0;
    termios t{};
    if (!speedOf(config.baud, speed) || (config.stopBits != 1 && config.stopBits != 2)) {
        ::close(fd);
        return fail(fault, SerialFault::Configure, EINVAL);
    }
    if (::tcgetattr(fd, &t) != 0) {
        int e = errno;
        ::close(fd);
        return fail(fault, SerialFault::Configure, e);
    }
    // Raw bytes: no echo, line editing or newline translation. CLOCAL ignores the modem lines.
    t.c_iflag = IGNPAR;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL;
    if (config.stopBits == 2) t.c_cflag |= CSTOPB;
    if (config.hangUpOnClose) t.c_cflag |= HUPCL;
    // With VMIN 1 an empty line gives EAGAIN here; VMIN 0 would give 0, which read takes for end
    // of file.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    ::tcflush(fd, TCIFLUSH);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        int e = errno;
        ::close(fd);
        return fail(fault, SerialFault::Configure, e);
    }
    return fd;
}

// Returns 1 when bytes wait, 0 on a timeout or a failed poll. POLLIN is tested first, so bytes
// that arrived before a hang-up are still read.
int SerialTermios::wait(int port, int timeoutMs)
{
    pollfd p{port, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r <= 0) return 0;
    if (p.revents & POLLIN) return 1;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        errno = EIO;
        return static_cast<int>(kSerialHangUp);
    }
    return 0;
}

long SerialTermios::read(int port, void* buf, std::size_t n, int timeoutMs)
{
    int ready = wait(port, timeoutMs);
    if (ready <= 0) return ready;
    ssize_t k = ::read(port, buf, n);
    if (k > 0) return static_cast<long>(k);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    // End of file sets no errno, so 0 marks it apart from a read error.
    if (k == 0) errno = 0;
    return -1;
}

int SerialTermios::waiting(int port)
{
    int n = 0;
    if (::ioctl(port, FIONREAD, &n) != 0) return 0;
    return n > 0 ? n : 0;
}

long SerialTermios::write(int port, const void* data, std::size_t n, int stallMs)
{
    using Clock = std::chrono::steady_clock;
    const char* b = static_cast<const char*>(data);
    std::size_t done = 0;
    // stallMs limits the time without progress, not the whole call: at 1000, a long write may last
    // many seconds while bytes keep going out.
    Clock::time_point stalled = Clock::now();
    while (done < n) {
        ssize_t k = ::write(port, b + done, n - done);
        if (k > 0) {
            done += static_cast<std::size_t>(k);
            stalled = Clock::now();
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && errno != EAGAIN) return -1;
        // The line is full: wait for room, bounded since the last byte went.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        stalled + std::chrono::milliseconds(stallMs) - Clock::now())
                        .count();
        if (left <= 0) {
            errno = EAGAIN;
            return -1;
        }
        pollfd p{port, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(left < 1 ? 1 : left));
        if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT)) {
            errno = EIO;
            return -1;
        }
    }
    return static_cast<long>(done);
}

bool SerialTermios::flushInput(int port) { return ::tcflush(port, TCIFLUSH) == 0; }

bool SerialTermios::drain(int port) { return ::tcdrain(port) == 0; }

// Both descriptors share one open line and its settings, and each needs its own close.
int SerialTermios::duplicate(int port) { return ::fcntl(port, F_DUPFD_CLOEXEC, 0); }

void SerialTermios::close(int port)
{
    if (port >= 0) ::close(port);
}
