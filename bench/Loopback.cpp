// The loopback floors the benchmarks compare with: a request/reply over TCP on the
// loopback interface, with no server logic in between.
#include "Bench.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace bench {

bool readExactly(int fd, void* buf, std::size_t n)
{
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        pollfd pf{fd, POLLIN, 0};
        // The 2 s limit starts again on each pass, so a slow sender can hold the call longer than
        // 2 s in total. A time-out (0) and an error (-1) both end the read.
        if (::poll(&pf, 1, 2000) <= 0) return false;
        ssize_t k = ::read(fd, p, n);
        if (k <= 0) return false;
        // A stream socket may hand over a message in pieces. If 18 bytes arrive as 10 and 8, the
        // second pass asks for the remaining 8 at offset 10.
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

std::vector<double> tcpLoopbackRoundTrips(int count, std::size_t outBytes, std::size_t backBytes)
{
    using Clock = std::chrono::steady_clock;
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 1);
    // The port in a is still 0 when bind runs, so the kernel picks a free one. getsockname writes
    // it back into a, which the connect below relies on.
    socklen_t al = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &al);
    std::thread peer([lfd, count, outBytes, backBytes] {
        int fd = ::accept(lfd, nullptr, nullptr);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> in(outBytes), out(backBytes);
        for (int i = 0; i < count && readExactly(fd, in.data(), in.size()); ++i)
            ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        ::close(fd);
    });
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<double> rtt;
    std::vector<char> out(outBytes), back(backBytes);
    for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (!readExactly(fd, back.data(), back.size())) break;
        rtt.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    ::close(fd);
    // The client's socket is closed first, so a peer still waiting for a request sees the end of
    // the stream and leaves its loop. The listening socket outlives the peer, which accepts on it.
    peer.join();
    ::close(lfd);
    // Holds fewer than count entries if a reply failed to arrive.
    return rtt;
}

}  // namespace bench
