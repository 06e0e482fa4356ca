// Serial lines (termios): the amplifier link, the transceiver's data link and its CAT
// ports. A port is a small integer handle (-1: none), so the shared record can hold it
// in an atomic and the remote server can write on it under its owner's lock; every
// call on a port goes through this layer. A backend keeps no per-call state: it is
// entered from the link threads and the remote server at once.
#pragma once
#include <cstddef>
#include <string>

// The line: 8 data bits, no parity, raw (no echo, no line editing, no translation).
struct SerialConfig {
    int baud = 115200;           // 9600, 19200, 38400, 57600 or 115200
    int stopBits = 1;            // 1 or 2
    bool hangUpOnClose = false;  // drops the modem lines on the last close (HUPCL)
};

// Why an open failed: the step, the system's error number and its text.
struct SerialFault {
    enum Step { None, Open, Configure } step = None;
    int error = 0;
    std::string text;
};

// read(): the peer hung up (the adapter went, the pseudo-terminal's master closed).
constexpr long kSerialHangUp = -2;

class SerialPorts {
public:
    virtual ~SerialPorts() = default;
    // Opens path and sets the line; unread input is dropped. The handle, or -1 with
    // fault filled in. Reads and writes never block past their own time bounds.
    virtual int open(const std::string& path, const SerialConfig& config, SerialFault& fault) = 0;
    // Waits up to timeoutMs (0: not at all) for input and reads at most n bytes: the
    // count; 0 when nothing came in time; kSerialHangUp; -1 on a failure (errno set,
    // 0 for an end of file).
    virtual long read(int port, void* buf, std::size_t n, int timeoutMs) = 0;
    // Waits up to timeoutMs for input without taking it: 1 when there is some, 0 when
    // none came, kSerialHangUp when the peer hung up with nothing left to read.
    virtual int wait(int port, int timeoutMs) = 0;
    // The bytes waiting to be read (0 when none or not known).
    virtual int waiting(int port) = 0;
    // Writes all n bytes, waiting for room while the line takes nothing for up to
    // stallMs: n, or -1 (errno set; EAGAIN when the line stayed full).
    virtual long write(int port, const void* data, std::size_t n, int stallMs) = 0;
    // Drops input received but not read.
    virtual bool flushInput(int port) = 0;
    // Waits until written output has left the line.
    virtual bool drain(int port) = 0;
    // A second handle on the same open port, closed on its own: a reader keeps its
    // port even when another thread closes the first handle. -1 (errno set) on failure.
    virtual int duplicate(int port) = 0;
    virtual void close(int port) = 0;
};
