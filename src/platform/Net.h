// The network seam: listening, accepting and connecting TCP sockets, and the byte
// stream every connection is read and written through (plain TCP, or TLS over it).
// The device and the simulator both use real sockets (the simulator on loopback).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

// A connected byte stream. read and write wait at most timeoutMs (0: not at all).
// A stream may be read by one thread while others write to it.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Bytes read (> 0), 0 at the end of the stream, -1 on an error (errno set;
    // EAGAIN when nothing arrived within the time).
    virtual ssize_t read(void* buf, std::size_t n, int timeoutMs) = 0;
    // Writes all n bytes within timeoutMs; false (errno set) otherwise. A stream
    // whose write failed part-way is of no further use.
    virtual bool write(const void* buf, std::size_t n, int timeoutMs) = 0;
    // Ends both directions at once (a blocked reader or writer returns); the
    // descriptor stays open until the stream is destroyed.
    virtual void shutdown() = 0;
    // The socket under the stream (for poll and socket options).
    virtual int fd() const = 0;
    // Bytes already read from the socket and held by the stream (a TLS record's rest).
    virtual bool buffered() const { return false; }
};

struct PeerAddress {
    uint32_t addr = 0;   // IPv4, host order
    int port = 0;
    std::string text;    // dotted quad
};

class Listener {
public:
    virtual ~Listener() = default;
    virtual int fd() const = 0;
    virtual int port() const = 0;   // the port listened on (the system's pick for 0)
    // A connection waiting now (non-blocking); nullptr when none is (errno EAGAIN) or
    // on an error (errno set).
    virtual std::unique_ptr<ByteStream> accept(PeerAddress& peer) = 0;
};

class Net {
public:
    virtual ~Net() = default;
    // Listens on the port on every local address, or on loopback only; nullptr with
    // *err = errno and *step = "Socket open", "Binding" or "Listening" on failure.
    virtual std::unique_ptr<Listener> listen(int port, bool loopbackOnly, int backlog, int* err,
                                             const char** step) = 0;
    // Connects within timeoutMs, from the local address source when one is given;
    // nullptr with *error saying why.
    virtual std::unique_ptr<ByteStream> connect(const std::string& host, int port, int timeoutMs,
                                                const std::string& source, std::string* error) = 0;
};
