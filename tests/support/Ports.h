// A loopback port for a test's own server: one nobody listens on now, chosen from the
// test process's id so that tests run side by side (one process each) pick apart.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

// salt keeps the ports of several servers in one test apart.
inline int freePort(int salt = 0)
{
    for (int i = 0; i < 200; ++i) {
        int port = 20000 + (getpid() * 7 + salt * 1553 + i * 131) % 12000;
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return port;
    }
    return -1;
}
