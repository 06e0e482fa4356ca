// libFuzzer target of the remote server's readers: the upgrade request (fed in
// pieces, as the socket delivers it) and the frames that follow it, the passphrase
// frame check and the log text of client bytes. A key the handshake accepts is
// written back into a fresh request and must read back the same.
#include "remote/Passphrase.h"
#include "remote/WsReader.h"
#include "remote/Wsocket.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

// Runs the handshake over the bytes in pieces of `piece`; returns the bytes it took.
std::size_t runHandshake(WsHandshake& hs, const uint8_t* data, std::size_t size, std::size_t piece)
{
    std::size_t off = 0;
    while (off < size && hs.state() == WsHandshake::State::Reading) {
        std::size_t n = size - off < piece ? size - off : piece;
        WsLineEvent ev;
        std::size_t k = hs.feed(data + off, n, ev);
        check(k <= n);
        if (ev.lineDone) {
            check(hs.lineLen() <= kWsLineMax);
            std::string shown = WsLogText(hs.line(), hs.lineLen());
            for (char c : shown) check(c >= 0x20 && c <= 0x7E);
            check(shown.size() <= 83 || shown[0] == '<');
        }
        if (k == 0) break;
        off += k;
    }
    check(hs.lines() <= kWsRequestLinesMax + 1);
    if (hs.state() == WsHandshake::State::Complete) check(off <= kWsRequestBytesMax);
    return off;
}

// masked: the TLS port's scan, which takes browsers' masked frames and rewrites them.
void runFrames(const uint8_t* data, std::size_t size, bool masked)
{
    std::size_t off = 0;
    while (off < size) {
        std::size_t have = size - off;
        if (have > kWsFrameMax) have = kWsFrameMax;
        WsFrameScan s = WsScanFrame(data + off, have, masked);
        if (s.status == WsFrameScan::Status::Refused) return;
        if (s.status == WsFrameScan::Status::NeedMore) {
            check(s.need > have);
            check(s.need <= kWsFrameMax);
            return;
        }
        check(s.need >= 2 && s.need <= have && s.need <= kWsFrameMax);
        check(s.payloadAt + s.payloadLen == s.need);
        if (s.standardMask) {
            // The rewritten frame is the server's own form, never longer, and scans whole.
            uint8_t buf[kWsFrameMax];
            std::memcpy(buf, data + off, s.need);
            std::size_t n = WsUnmaskFrame(buf, s);
            check(n <= s.need);
            WsFrameScan again = WsScanFrame(buf, n);
            check(again.status == WsFrameScan::Status::Complete && again.need == n);
        }
        if (s.masked && s.payloadLen <= 125)
            (void)PassphraseFrameMatches("Secret7", 7, data + off + 2, data + off + s.payloadAt, s.payloadLen);
        off += s.need;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::size_t piece = size ? 1 + data[0] % 23 : 1;
    // Odd pieces: the TLS port's reading (browsers' Connection line, masked frames).
    bool tlsPort = piece % 2 == 1;
    WsHandshake hs;
    if (tlsPort) hs.acceptBrowserForm();
    std::size_t taken = runHandshake(hs, data, size, piece);
    if (hs.state() == WsHandshake::State::Complete) {
        check(hs.counter() == 8);
        std::string key = hs.key();
        check(key.size() <= kWsKeyMax);
        // Write the accepted key back into a request of our own and read it again.
        std::string req = "GET / HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Key: " +
                          key + "\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n";
        bool plain = key.find_first_of("\r\n") == std::string::npos;
        if (plain) {
            WsHandshake again;
            runHandshake(again, reinterpret_cast<const uint8_t*>(req.data()), req.size(), req.size());
            check(again.state() == WsHandshake::State::Complete);
            check(key == again.key());
            check(WsAcceptValue(key) == WsAcceptValue(again.key()));
        }
        runFrames(data + taken, size - taken, tlsPort);
    } else {
        runFrames(data, size, tlsPort);
    }
    return 0;
}
