// Device backend of SerialPorts: termios on the descriptor of the tty (the USB
// adapters on the device, the simulators' pseudo-terminals in tarvik-sim and tests).
// The descriptor is the handle; it stays non-blocking and every wait is a poll.
#pragma once
#include "platform/SerialPorts.h"

class SerialTermios : public SerialPorts {
public:
    int open(const std::string& path, const SerialConfig& config, SerialFault& fault) override;
    long read(int port, void* buf, std::size_t n, int timeoutMs) override;
    int wait(int port, int timeoutMs) override;
    int waiting(int port) override;
    long write(int port, const void* data, std::size_t n, int stallMs) override;
    bool flushInput(int port) override;
    bool drain(int port) override;
    int duplicate(int port) override;
    void close(int port) override;
};
