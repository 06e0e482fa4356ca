// The remote client: a small WebSocket client that speaks the controller's frames.
#include "remote/RemoteClient.h"

#include "platform/device/NetPosix.h"
#include "remote/Tls.h"
#include "remote/Wsocket.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <glib.h>
#include <sys/random.h>
#include <time.h>

namespace {

using Clock = std::chrono::steady_clock;

// A deadline already passed gives 0, never a negative number, which poll() would take as a wait
// without end.
int msLeft(Clock::time_point end)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}


// The steady clock is used so that a change of the wall clock cannot distort a round trip.
// Nanoseconds are cut to microseconds: 1500900 ns gives 1500.
void monotonic(uint32_t& sec, uint32_t& usec)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    sec = static_cast<uint32_t>(ts.tv_sec);
    usec = static_cast<uint32_t>(ts.tv_nsec / 1000);
}

}  // namespace

RemoteClient::~RemoteClient() { close(); }

// Unparsed bytes go too, or the next connection would begin with the tail of the last one. error_
// is left alone, so the reason for a failure can still be read afterwards.
void RemoteClient::close()
{
    stream_.reset();
    fingerprint_.clear();
    rx_.clear();
}

int RemoteClient::connectTo(const std::string& host, int port, int timeoutMs, const std::string& source)
{
    close();
    NetPosix net;
    stream_ = net.connect(host, port, timeoutMs, source, &error_);
    return stream_ ? 0 : -1;
}

int RemoteClient::startTls(const std::string& host, int timeoutMs)
{
    if (!stream_) {
        error_ = "not connected";
        return -1;
    }
    // The connection is handed over here, so after a failed handshake stream_ is empty and the
    // client has to start again from connectTo.
    std::unique_ptr<TlsStream> t = TlsStream::client(std::move(stream_), host, timeoutMs, &error_);
    if (!t) return -1;
    fingerprint_ = t->peerFingerprint();
    stream_ = std::move(t);
    return 0;
}

int RemoteClient::sendRaw(const void* data, std::size_t n)
{
    if (!stream_) {
        error_ = "not connected";
        return -1;
    }
    // The write reports the whole block or failure; errno EAGAIN marks a time-out, as
    // TlsStream::write sets it.
    if (!stream_->write(data, n, 5000)) {
        error_ = errno == EAGAIN ? std::string("send timed out") : std::string("send: ") + std::strerror(errno);
        return -1;
    }
    return 0;
}

// Makes one read and appends it to rx_: 1 when bytes came, 0 on time-out, -1 when the connection
// ended or failed. The bytes may be part of a frame or several frames, so callers loop and look at
// rx_ again.
int RemoteClient::readSome(int timeoutMs)
{
    if (!stream_) {
        error_ = "not connected";
        return -1;
    }
    uint8_t buf[4096];
    ssize_t n = stream_->read(buf, sizeof buf, timeoutMs);
    // This test has to come before the general one, or a plain time-out would be reported as a
    // lost connection.
    if (n < 0 && errno == EAGAIN) return 0;
    if (n <= 0) {
        error_ = n == 0 ? "connection closed by the controller" : std::string("recv: ") + std::strerror(errno);
        return -1;
    }
    rx_.insert(rx_.end(), buf, buf + n);
    return 1;
}

int RemoteClient::upgrade(const std::string& host, int timeoutMs)
{
    uint8_t nonce[16];
    if (getrandom(nonce, sizeof nonce, 0) != sizeof nonce) std::memset(nonce, 0x5A, sizeof nonce);
    gchar* k = g_base64_encode(nonce, sizeof nonce);
    key_ = k;
    // GLib allocated the text; key_ holds a copy, needed below to work out the expected accept
    // value.
    g_free(k);
    std::string req = "GET / HTTP/1.1\r\n"
                      "Host: " + host + "\r\n"
                      "Upgrade: websocket\r\n"
                      "Connection: keep-alive, Upgrade\r\n"
                      "Sec-WebSocket-Key: " + key_ + "\r\n"
                      "Sec-WebSocket-Protocol: chat\r\n"
                      "Sec-WebSocket-Version: 13\r\n"
                      "\r\n";
    if (sendRaw(req.data(), req.size()) != 0) return -1;
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The whole buffer is searched after each read because the blank line that ends the reply
        // may be split between two reads.
        std::string text(rx_.begin(), rx_.end());
        std::size_t e = text.find("\r\n\r\n");
        if (e != std::string::npos) {
            // Keeps the line end of the last header, so that the accept line, searched for with
            // its line end, is found even when it comes last.
            std::string head = text.substr(0, e + 2);
            // Only the reply and its blank line are removed; frames that arrived right behind it
            // stay in rx_ for readFrame.
            rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(e + 4));
            std::string want = "Sec-WebSocket-Accept: " + WsAcceptValue(key_) + "\r\n";
            if (head.rfind("HTTP/1.1 101", 0) != 0 || head.find(want) == std::string::npos) {
                error_ = "upgrade refused or wrong accept value";
                return -1;
            }
            return 0;
        }
        // Each wait gets only what is left of the one deadline, so a reply that trickles in cannot
        // stretch it.
        int r = readSome(msLeft(end));
        if (r == 0) {
            error_ = "no upgrade reply";
            return -1;
        }
        if (r < 0) return -1;
    }
}

int RemoteClient::sendPassphrase(const std::string& pass, const uint8_t key[4])
{
    // 125 is the longest payload the single length byte can state, as 126 and 127 announce longer
    // length forms.
    if (pass.size() > 125) {
        error_ = "passphrase too long";
        return -1;
    }
    std::vector<uint8_t> f = {0x81, static_cast<uint8_t>(pass.size()), key[0], key[1], key[2], key[3]};
    for (std::size_t i = 0; i < pass.size(); ++i) f.push_back(static_cast<uint8_t>(pass[i]) ^ key[i % 4]);
    return sendRaw(f.data(), f.size());
}

// The steps stop at the first failure, with its reason in error_. The time limit applies to
// connecting and to the upgrade reply separately, so 3000 can take about 6 s. Success means only
// that the passphrase was sent, not that it was accepted. TLS is not part of this path: a caller
// wanting it runs the steps singly, with startTls before upgrade.
int RemoteClient::open(const std::string& host, int port, const std::string& pass, int timeoutMs)
{
    if (connectTo(host, port, timeoutMs) != 0 || upgrade(host, timeoutMs) != 0) return -1;
    uint8_t key[4];
    if (getrandom(key, sizeof key, 0) != sizeof key) std::memset(key, 0x3C, sizeof key);
    return sendPassphrase(pass, key);
}

// Exactly two characters of type are read. They count towards the payload, so the largest data
// block is 65533 bytes.
int RemoteClient::sendBinary(const char* type, const void* data, std::size_t n)
{
    std::vector<uint8_t> f;
    std::size_t payload = n + 2;
    if (payload > 0xFFFF) {
        error_ = "frame too long";
        return -1;
    }
    f.push_back(0x82);
    // With 123 data bytes the payload is 125 and takes the short form; with 124 it is 126 and
    // takes the long one.
    if (payload <= 125) {
        f.push_back(static_cast<uint8_t>(payload));
    } else {
        // The marker 126 is followed by the length, high byte first: 300 becomes 0x01 0x2C.
        f.push_back(126);
        f.push_back(static_cast<uint8_t>(payload >> 8));
        f.push_back(static_cast<uint8_t>(payload));
    }
    f.push_back(static_cast<uint8_t>(type[0]));
    f.push_back(static_cast<uint8_t>(type[1]));
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (n) f.insert(f.end(), p, p + n);
    return sendRaw(f.data(), f.size());
}

int RemoteClient::sendHeartbeat()
{
    uint8_t d[8];
    uint32_t s, us;
    monotonic(s, us);
    putBe32(d, s);
    putBe32(d + 4, us);
    return sendBinary("HB", d, sizeof d);
}

// The bytes sent by sendHeartbeat are expected at offsets 10 to 17 of the echo, type included. A
// shorter payload gives -1. Sent at 100 s 250000 us and read at 100 s 262500 us, the result is
// 12.5 ms.
double RemoteClient::heartbeatRoundTripMs(const std::vector<uint8_t>& payload)
{
    if (payload.size() < 18) return -1;
    uint32_t s, us;
    monotonic(s, us);
    double now = s * 1000.0 + us / 1000.0;
    double then = be32(payload.data() + 10) * 1000.0 + be32(payload.data() + 14) / 1000.0;
    return now - then;
}

int RemoteClient::readFrame(std::vector<uint8_t>& payload, int timeoutMs)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Buffered bytes are examined before any read, so a frame already received is returned
        // even with a zero time-out.
        if (rx_.size() >= 2) {
            // Only unfragmented binary frames pass; a second byte above 126 means the 64-bit
            // length form or a masked frame. The bad bytes stay in rx_, so later calls fail as
            // well until the connection is made anew.
            if (rx_[0] != 0x82 || rx_[1] > 126) {
                error_ = "malformed frame from the controller";
                return -1;
            }
            std::size_t head = rx_[1] == 126 ? 4 : 2;
            if (rx_.size() >= head) {
                std::size_t len = rx_[1] == 126 ? (std::size_t(rx_[2]) << 8) | rx_[3] : rx_[1];
                // An incomplete frame stays in rx_ over a time-out, and the next call carries on
                // with it.
                if (rx_.size() >= head + len) {
                    payload.assign(rx_.begin() + static_cast<long>(head),
                                   rx_.begin() + static_cast<long>(head + len));
                    rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(head + len));
                    return 1;
                }
            }
        }
        int r = readSome(msLeft(end));
        if (r <= 0) return r;
    }
}

// The record is text in fixed columns, padded with blanks that are trimmed from both ends of a
// field.
std::string DecodeStatusRecord(const uint8_t* rec, std::size_t n)
{
    if (n < 58) return "error=short-record";
    auto field = [&](int pos, int len) {
        std::string s(reinterpret_cast<const char*>(rec) + pos, static_cast<std::size_t>(len));
        while (!s.empty() && s.back() == ' ') s.pop_back();
        while (!s.empty() && s.front() == ' ') s.erase(s.begin());
        return s;
    };
    std::string band = field(0, 4);
    std::string out;
    out += "band=" + (band.empty() ? std::string("-") : band);
    out += " mode=" + field(4, 1);
    out += " att=" + field(5, 1);
    // The antenna digit counts from zero: '0' is shown as 1.
    out += " antenna=" + std::to_string(rec[6] - '0' + 1);
    out += " bypass=" + field(7, 1);
    out += " tuner=" + field(8, 1);
    out += " tuning=" + field(9, 1);
    out += " swr=" + field(10, 6);
    out += " fwd=" + field(16, 6);
    out += " in=" + field(22, 6);
    out += " temp=" + field(28, 4);
    out += " volt=" + field(32, 4);
    out += " current=" + field(36, 4);
    out += " bank=" + field(40, 2);
    out += " error=" + (rec[42] == '0' ? std::string("-") : std::to_string(int(rec[42]) - 1));
    std::string v = field(43, 14);
    // The field holds two parts split at the first blank: "1.2 34" gives version=1.2 and fw=34.
    // Without a blank it is all version, and fw is empty.
    std::size_t sp = v.find(' ');
    out += " version=" + v.substr(0, sp);
    out += " fw=" + (sp == std::string::npos ? std::string() : v.substr(sp + 1));
    return out;
}

// Written byte by byte, so neither the host's byte order nor the alignment of p matters.
void putBe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t be32(const uint8_t* p)
{
    // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would
    // run into the sign bit.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
