// The simulated service keyboard's FIFO and by-id link; entered from tests, the
// scenario runner and the HTTP panel's threads under one lock.
#include "sim/SimKeyboard.h"

#include "sim/SimSandbox.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

SimKeyboard::SimKeyboard(std::string root) : root_(std::move(root)) {}

SimKeyboard::~SimKeyboard() { unplug(); }

bool SimKeyboard::plug()
{
    std::lock_guard<std::mutex> g(m_);
    if (fd_ >= 0) return true;
    makeDirs(root_ + "/dev/input/by-id");
    std::string fifo = fifoFile();
    struct stat st;
    if (::lstat(fifo.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) ::unlink(fifo.c_str());
    if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) return false;
    // Read-write keeps the FIFO open without waiting for a reader; nothing reads here.
    fd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return false;
    // A reader that goes away must not kill the simulator with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    std::string link = linkFile();
    ::unlink(link.c_str());
    if (::symlink("../event-sim-kbd", link.c_str()) != 0) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

void SimKeyboard::unplug()
{
    std::lock_guard<std::mutex> g(m_);
    if (fd_ < 0) return;
    ::unlink(linkFile().c_str());
    ::close(fd_);
    fd_ = -1;
}

bool SimKeyboard::plugged() const
{
    std::lock_guard<std::mutex> g(m_);
    return fd_ >= 0;
}

bool SimKeyboard::writeRecord(uint16_t type, uint16_t code, int32_t value)
{
    input_event ev;
    std::memset(&ev, 0, sizeof ev);
    timeval tv;
    ::gettimeofday(&tv, nullptr);
    ev.input_event_sec = tv.tv_sec;
    ev.input_event_usec = tv.tv_usec;
    ev.type = type;
    ev.code = code;
    ev.value = value;
    // Records smaller than PIPE_BUF are written whole or not at all.
    return fd_ >= 0 && ::write(fd_, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
}

bool SimKeyboard::event(uint16_t type, uint16_t code, int32_t value)
{
    std::lock_guard<std::mutex> g(m_);
    return writeRecord(type, code, value) && writeRecord(EV_SYN, SYN_REPORT, 0);
}

bool SimKeyboard::tap(uint16_t code) { return event(EV_KEY, code, 1) && event(EV_KEY, code, 0); }

bool SimKeyboard::hold(uint16_t code, int repeats)
{
    bool ok = event(EV_KEY, code, 1);
    for (int i = 0; i < repeats && ok; ++i) ok = event(EV_KEY, code, 2);
    return ok && event(EV_KEY, code, 0);
}

uint16_t SimKeyboard::codeOf(const std::string& name)
{
    static constexpr uint16_t kF[12] = {KEY_F1, KEY_F2, KEY_F3, KEY_F4,  KEY_F5,  KEY_F6,
                                        KEY_F7, KEY_F8, KEY_F9, KEY_F10, KEY_F11, KEY_F12};
    if (name == "SYSRQ") return KEY_SYSRQ;
    if (name.size() < 2 || name.size() > 3 || name[0] != 'F') return 0;
    int n = 0;
    for (std::size_t i = 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        n = n * 10 + (name[i] - '0');
    }
    return n >= 1 && n <= 12 ? kF[n - 1] : 0;
}
