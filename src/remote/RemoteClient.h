// The remote client side of the protocol: connect, upgrade with the seven checklist
// headers, authenticate, send client frames and read server frames. Used by
// tarvik-remote, the tests and the benchmark; one thread per client object.
#pragma once
#include "platform/Net.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Big-endian 32-bit fields of the frames.
void putBe32(uint8_t* p, uint32_t v);
uint32_t be32(const uint8_t* p);

class RemoteClient {
public:
    RemoteClient() = default;
    ~RemoteClient();
    RemoteClient(const RemoteClient&) = delete;
    RemoteClient& operator=(const RemoteClient&) = delete;

    // TCP connect, from the local address source when one is given (another loopback
    // address, say); 0 or -1 (error() says why).
    int connectTo(const std::string& host, int port, int timeoutMs, const std::string& source = "");
    // TLS over the connection made by connectTo, the handshake within timeoutMs; 0 or
    // -1. The server's certificate is not judged here: compare peerFingerprint() with
    // the pinned one before anything else is sent.
    int startTls(const std::string& host, int timeoutMs);
    // The server certificate's SHA-256 fingerprint ("" without TLS).
    const std::string& peerFingerprint() const { return fingerprint_; }
    // Sends the upgrade request and checks the server's accept value; 0 or -1.
    int upgrade(const std::string& host, int timeoutMs);
    // Sends the passphrase as a masked text frame with the given key.
    int sendPassphrase(const std::string& passphrase, const uint8_t key[4]);
    // connectTo + upgrade + sendPassphrase with a random key.
    int open(const std::string& host, int port, const std::string& passphrase, int timeoutMs);

    // A binary client frame: the type, then the data (16-bit length form when long).
    int sendBinary(const char* type, const void* data, std::size_t n);
    // A heartbeat carrying the client's monotonic clock (seconds, microseconds).
    int sendHeartbeat();
    // Raw bytes, as they stand.
    int sendRaw(const void* data, std::size_t n);

    // One server frame: 1 with the payload (type first), 0 on time-out, -1 when
    // the connection ended or a frame is malformed.
    int readFrame(std::vector<uint8_t>& payload, int timeoutMs);
    // Round trip of a heartbeat echo in ms (from the 8 bytes it carries back).
    static double heartbeatRoundTripMs(const std::vector<uint8_t>& payload);

    void close();
    int fd() const { return stream_ ? stream_->fd() : -1; }
    const std::string& error() const { return error_; }

private:
    int readSome(int timeoutMs);
    std::unique_ptr<ByteStream> stream_;
    std::string fingerprint_;
    std::vector<uint8_t> rx_;
    std::string key_;
    std::string error_;
};

// The status record as one line of key=value pairs.
std::string DecodeStatusRecord(const uint8_t* record, std::size_t n);
