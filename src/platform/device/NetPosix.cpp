// TCP sockets behind the network seam. Every socket is non-blocking; the waits of
// read and write are polls with the caller's time limit.
#include "platform/device/NetPosix.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Sub-millisecond remainders are cut off, so 0.9 ms left counts as 0 and the callers below give
// up. The clamp matters because poll takes a negative timeout as an endless wait.
int msLeft(Clock::time_point end)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

// Waits for events on fd for up to ms: > 0 ready, 0 timed out, -1 error.
int waitFd(int fd, short events, int ms)
{
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, ms);
        // A signal handler can end the poll early; that is no failure of the socket, so the wait
        // starts again.
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// Owns fd_ and closes it when destroyed.
class TcpStream : public ByteStream {
public:
    explicit TcpStream(int fd) : fd_(fd)
    {
        // Needed for descriptors that come in through TcpStreamFromFd, which may still be
        // blocking. The old flags are read first so that the others survive.
        int fl = ::fcntl(fd_, F_GETFL, 0);
        if (fl >= 0) ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
    }
    ~TcpStream() override
    {
        if (fd_ >= 0) ::close(fd_);
    }
    // Returns as soon as some bytes are there, possibly fewer than n; 0 means the peer has closed
    // its side. A timeout gives -1 with errno EAGAIN. The deadline is fixed once, so repeated
    // wake-ups don't extend it.
    ssize_t read(void* buf, std::size_t n, int timeoutMs) override
    {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // Tried before any wait, so data already received is returned even with timeoutMs 0.
            ssize_t k = ::recv(fd_, buf, n, MSG_DONTWAIT);
            if (k >= 0) return k;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            int left = msLeft(end);
            if (left <= 0) {
                errno = EAGAIN;
                return -1;
            }
            int r = waitFd(fd_, POLLIN, left);
            if (r < 0) return -1;
            if (r == 0) {
                errno = EAGAIN;
                return -1;
            }
        }
    }
    // One deadline covers the whole buffer. On false, part of it may already have been sent and
    // the count is not reported, so the caller can't resume at the right byte.
    bool write(const void* buf, std::size_t n, int timeoutMs) override
    {
        const char* p = static_cast<const char*>(buf);
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (n > 0) {
            // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise
            // SIGPIPE, which by default ends the process.
            ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (k > 0) {
                // A short send is normal: if 6000 of 10000 bytes are taken, p moves on by 6000 and
                // the loop goes on with the other 4000.
                p += k;
                n -= static_cast<std::size_t>(k);
                continue;
            }
            if (k < 0 && errno == EINTR) continue;
            if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
            int left = msLeft(end);
            if (left <= 0 || waitFd(fd_, POLLOUT, left) <= 0) {
                errno = EAGAIN;
                return false;
            }
        }
        return true;
    }
    // Ends both directions but keeps the descriptor open until the destructor, so a thread still
    // waiting on it wakes up and its number can't be reused meanwhile.
    void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }
    int fd() const override { return fd_; }

private:
    int fd_;
};

class TcpListener : public Listener {
public:
    TcpListener(int fd, int port) : fd_(fd), port_(port) {}
    ~TcpListener() override { ::close(fd_); }
    int fd() const override { return fd_; }
    int port() const override { return port_; }
    std::unique_ptr<ByteStream> accept(PeerAddress& peer) override
    {
        for (;;) {
            sockaddr_in a{};
            socklen_t len = sizeof a;
            // Linux does not pass the listener's non-blocking flag on to accepted sockets, so it
            // is asked for here. Close-on-exec keeps the connection out of programs the process
            // starts.
            int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // An aborted connection was dropped by the client while it was queued; the next
                // one is tried. Other errors, including EAGAIN for an empty queue, end in nullptr.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return nullptr;
            }
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
            peer.addr = ntohl(a.sin_addr.s_addr);
            peer.port = ntohs(a.sin_port);
            peer.text = text;
            return std::make_unique<TcpStream>(fd);
        }
    }

private:
    int fd_;
    int port_;
};

}  // namespace

std::unique_ptr<ByteStream> TcpStreamFromFd(int fd) { return std::make_unique<TcpStream>(fd); }

std::unique_ptr<Listener> NetPosix::listen(int port, bool loopbackOnly, int backlog, int* err, const char** step)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = errno;
        *step = "Socket open";
        return nullptr;
    }
    // Lets a restarted program bind the port again while old connections linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *err = errno;
        *step = "Binding";
        ::close(fd);
        return nullptr;
    }
    if (::listen(fd, backlog) != 0) {
        *err = errno;
        *step = "Listening";
        ::close(fd);
        return nullptr;
    }
    // With port 0 the system picks a free port at bind, so the real number is read back for the
    // listener's port().
    socklen_t al = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &al);
    return std::make_unique<TcpListener>(fd, ntohs(addr.sin_port));
}

std::unique_ptr<ByteStream> NetPosix::connect(const std::string& host, int port, int timeoutMs,
                                              const std::string& source, std::string* error)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string ps = std::to_string(port);
    if (getaddrinfo(host.c_str(), ps.c_str(), &hints, &res) != 0 || !res) {
        *error = "cannot resolve " + host;
        return nullptr;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        freeaddrinfo(res);
        return nullptr;
    }
    if (!source.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // sin_port stays 0, so only the source address is fixed and the system chooses the port.
        // This has to come before connect, which would otherwise select the address itself.
        if (inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            *error = "cannot bind the source address " + source;
            ::close(fd);
            freeaddrinfo(res);
            return nullptr;
        }
    }
    int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (rc != 0 && errno == EINPROGRESS) {
        // A non-blocking connect goes on in the background. The socket turns writable on success
        // and on refusal alike, so SO_ERROR has to tell which it was.
        if (waitFd(fd, POLLOUT, timeoutMs) == 1) {
            int soerr = 0;
            socklen_t l = sizeof soerr;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &l);
            rc = soerr == 0 ? 0 : -1;
            // The message below is built from errno, which the connect result must therefore
            // replace.
            errno = soerr;
        } else {
            // rc is still -1 from connect, so a timeout takes the same failure path below.
            errno = ETIMEDOUT;
        }
    }
    if (rc != 0) {
        *error = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    int one = 1;
    // Sends small writes at once instead of holding them back to be merged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<TcpStream>(fd);
}
