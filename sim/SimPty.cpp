// The simulated peers' pseudo-terminal (see SimPty.h).
#include "sim/SimPty.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

// Provides the raw pseudo-terminals that simulated peers talk through, plus a symlink giving
// clients a stable path to the slave. The master descriptor carries the simulator's traffic, while
// the slave is also held open so that a client closing its end does not hang up the master. Writes
// and reads have time limits.
int64_t SimPty::nowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Assigns the output parameters only on success; the failure paths close what was opened. Raw mode
// keeps the terminal layer from echoing or translating binary data.
bool OpenRawPty(int& master, int& slave, std::string& slaveName, speed_t speed, bool twoStopBits,
                bool nonBlockingMaster)
{
    int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | (nonBlockingMaster ? O_NONBLOCK : 0));
    if (m < 0) return false;
    char name[128];
    if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0) {
        ::close(m);
        return false;
    }
    int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) {
        ::close(m);
        return false;
    }
    termios t{};
    ::tcgetattr(s, &t);
    ::cfmakeraw(&t);
    if (twoStopBits) t.c_cflag |= CSTOPB | CLOCAL | CREAD;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    ::tcsetattr(s, TCSANOW, &t);
    master = m;
    slave = s;
    slaveName = name;
    return true;
}

void PointLink(const std::string& link, const std::string& target)
{
    if (link.empty()) return;
    std::string tmp = link + ".new";
    ::unlink(tmp.c_str());
    // Renaming a finished link over the old one is atomic, so a client finds either the old target
    // or the new one.
    if (::symlink(target.c_str(), tmp.c_str()) == 0) ::rename(tmp.c_str(), link.c_str());
}

bool SimPty::open(const std::string& link)
{
    // Releases any earlier pair and its link first, so reopening does not leak descriptors.
    close();
    if (!OpenRawPty(master_, slave_, slaveName_, B115200, false, true)) return false;
    link_ = link;
    PointLink(link, slaveName_);
    return true;
}

void SimPty::close()
{
    if (!link_.empty()) ::unlink(link_.c_str());
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    slave_ = master_ = -1;
}

void SimPty::write(const std::string& bytes)
{
    std::size_t done = 0;
    // Gives up after one second, so a client that does not read can't block the caller for good;
    // the unsent rest is dropped.
    int64_t until = nowUs() + 1000000;
    while (master_ >= 0 && done < bytes.size() && nowUs() < until) {
        ssize_t k = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (k > 0) {
            done += static_cast<std::size_t>(k);
            continue;
        }
        if (k < 0 && errno != EAGAIN && errno != EINTR) return;
        pollfd pf{master_, POLLOUT, 0};
        ::poll(&pf, 1, 10);
    }
}

std::string SimPty::read(int timeoutMs)
{
    if (master_ < 0) return {};
    pollfd pf{master_, POLLIN, 0};
    // A time-out, hang-up without data or poll error gives an empty string, as does a closed pty.
    // One call returns at most 512 bytes.
    if (::poll(&pf, 1, timeoutMs) <= 0 || !(pf.revents & POLLIN)) return {};
    char buf[512];
    ssize_t n = ::read(master_, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
