// The network seam over the system's TCP sockets (the device and the simulator).
#pragma once
#include "platform/Net.h"

class NetPosix : public Net {
public:
    std::unique_ptr<Listener> listen(int port, bool loopbackOnly, int backlog, int* err,
                                     const char** step) override;
    std::unique_ptr<ByteStream> connect(const std::string& host, int port, int timeoutMs,
                                        const std::string& source, std::string* error) override;
};

// A stream over a connected socket (taken over, made non-blocking, closed at the end).
std::unique_ptr<ByteStream> TcpStreamFromFd(int fd);
