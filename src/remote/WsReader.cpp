// Byte-level readers of the upgrade request and of client frames. Pure functions of
// their input: entered by the Wsocket thread, the unit tests and the fuzz target.
#include "remote/WsReader.h"

#include "remote/Wsocket.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

// An entry's position here is its bit number in seen_, caught and repeated, and takeLine treats
// positions 4 (the key) and 5 (the Connection line) specially, so the order must stay as it is.
const char* const requestHeader[7] = {
    "GET ",
    "Host: ",
    "Sec-WebSocket-Version: ",
    "Sec-WebSocket-Protocol: ",
    "Sec-WebSocket-Key: ",
    "Connection: keep-alive, Upgrade",
    "Upgrade: websocket",
};
const char* const keyHeader = requestHeader[4];

namespace {
constexpr unsigned kChecklistBits = 0x7F;

// "Connection:" with "upgrade" among its comma-separated tokens, in any case.
bool connectionUpgrade(const char* line)
{
    if (strncasecmp(line, "Connection:", 11) != 0) return false;
    const char* p = line + 11;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') ++p;
        const char* t = p;
        while (*p && *p != ',' && *p != '\r' && *p != '\n') ++p;
        const char* e = p;
        while (e > t && (e[-1] == ' ' || e[-1] == '\t')) --e;
        // The line passed in still has its ending. This return also stops the outer loop, as
        // neither inner loop steps over a CR or LF and p would stay where it is.
        if (*p == '\r' || *p == '\n') return e - t == 7 && strncasecmp(t, "upgrade", 7) == 0;
        if (e - t == 7 && strncasecmp(t, "upgrade", 7) == 0) return true;
    }
    return false;
}
// The value of a header line "Name: value" when the line is that header (any case).
bool headerValue(const char* line, const char* name, char* out, std::size_t outSize)
{
    std::size_t n = std::strlen(name);
    // The colon test keeps "Host" from matching a longer name that begins with it. On a mismatch
    // out is left as it was, so an earlier value survives.
    if (strncasecmp(line, name, n) != 0 || line[n] != ':') return false;
    const char* v = line + n + 1;
    while (*v == ' ' || *v == '\t') ++v;
    std::size_t len = std::strlen(v);
    while (len > 0 && (v[len - 1] == ' ' || v[len - 1] == '\t')) --len;
    // A value too long for out is cut, leaving room for the terminator.
    if (len >= outSize) len = outSize - 1;
    std::memcpy(out, v, len);
    out[len] = 0;
    return true;
}

// An Origin ("https://host:port") whose authority is the Host line's value.
bool sameSite(const char* origin, const char* host)
{
    const char* sep = std::strstr(origin, "://");
    if (!sep || !*host) return false;
    return strcasecmp(sep + 3, host) == 0;
}
constexpr unsigned kEmptyLineBit = 0x80;
constexpr unsigned kCompleteBits = kChecklistBits | kEmptyLineBit;
}  // namespace

void WsHandshake::fail(const char* fmt, std::size_t value)
{
    // Failed is final: feed takes no more bytes once it is set. The format must use exactly one
    // %zu.
    state_ = State::Failed;
    std::snprintf(failure_, sizeof failure_, fmt, value);
}

int WsHandshake::counter() const { return __builtin_popcount(seen_); }

std::size_t WsHandshake::feed(const uint8_t* data, std::size_t n, WsLineEvent& ev)
{
    ev = WsLineEvent{};
    if (state_ != State::Reading) return 0;
    std::size_t taken = 0;
    while (taken < n) {
        char c = static_cast<char>(data[taken++]);
        // Counted over the whole request, not per call, so the sum of many short lines is limited
        // too.
        if (++bytes_ > kWsRequestBytesMax) {
            fail("upgrade request over %zu bytes", kWsRequestBytesMax);
            return taken;
        }
        buf_[have_++] = c;
        // Tested before the length limit, so a line of exactly 1023 bytes with its line feed is
        // still taken; its terminator then goes into the last byte of buf_.
        if (c == '\n') {
            takeLine(ev);
            return taken;
        }
        // A line that does not fit the buffer ends the request: its rest would
        // otherwise be read as a header line of its own.
        if (have_ >= kWsLineMax) {
            fail("request line over %zu characters", kWsLineMax);
            return taken;
        }
    }
    return taken;
}

void WsHandshake::takeLine(WsLineEvent& ev)
{
    ev.lineDone = true;
    ev.lineLen = have_;
    std::size_t len = have_;
    buf_[len] = 0;
    have_ = 0;
    while (len > 0 && (buf_[len - 1] == '\n' || buf_[len - 1] == '\r')) --len;
    // line_ gets the text without its ending while buf_ keeps it; headerValue reads line_ because
    // it trims only spaces and tabs.
    std::memcpy(line_, buf_, len);
    line_[len] = 0;
    lineLen_ = len;
    if (lines_ == 0) {
        std::size_t n = len < sizeof request_ - 1 ? len : sizeof request_ - 1;
        std::memcpy(request_, buf_, n);
        request_[n] = 0;
    }
    if (strncasecmp(buf_, "Upgrade:", 8) == 0) upgradeAsked_ = true;
    if (browserForm_) {
        headerValue(line_, "Host", host_, sizeof host_);
        headerValue(line_, "Origin", origin_, sizeof origin_);
    }
    // The empty line counts too, and the limit comes before the checklist, so a 49th line fails
    // the request even if it would have completed it.
    if (++lines_ > kWsRequestLinesMax) {
        fail("upgrade request over %zu lines", static_cast<std::size_t>(kWsRequestLinesMax));
        return;
    }
    if (len == 0) {
        ev.emptyLine = true;
        if (seen_ & kEmptyLineBit) ev.repeated |= kEmptyLineBit;
        seen_ |= kEmptyLineBit;
    } else {
        // A line is the entry it begins with; each entry counts once however often it comes.
        for (unsigned i = 0; i < 7; ++i) {
            std::size_t hl = std::strlen(requestHeader[i]);
            bool match = std::strncmp(buf_, requestHeader[i], hl) == 0;
            if (!match && i == 5 && browserForm_) match = connectionUpgrade(buf_);
            if (!match) continue;
            unsigned bit = 1u << i;
            // A repeated entry is skipped before the key is copied, so the first key stays.
            if (seen_ & bit) {
                ev.repeated |= bit;
                continue;
            }
            if (i == 4) {
                // The matched prefix holds no line ending, so len is at least hl and this cannot
                // wrap. A key line of 43 characters less the 19 of its prefix gives a key of 24.
                std::size_t kl = len - hl;
                if (kl > kWsKeyMax) {
                    fail("Sec-WebSocket-Key of %zu characters refused", kl);
                    return;
                }
                std::memcpy(key_, buf_ + hl, kl);
                key_[kl] = 0;
                ev.keyCaught = true;
            }
            seen_ |= bit;
            ev.caught |= bit;
        }
    }
    // The Origin check waits for all eight bits because Host and Origin may come in either order;
    // an absent Origin skips it.
    if (seen_ == kCompleteBits) {
        if (browserForm_ && origin_[0] && !sameSite(origin_, host_)) {
            foreignOrigin_ = true;
            fail("upgrade from a page that is not this unit's (Origin of %zu characters) refused", std::strlen(origin_));
            return;
        }
        state_ = State::Complete;
    }
}

WsFrameScan WsScanFrame(const uint8_t* f, std::size_t have, bool acceptMasked)
{
    WsFrameScan s;
    // The header is read by its own length: two bytes, then what they announce.
    if (have < 2) {
        s.need = 2;
        return s;
    }
    uint8_t b1 = f[1];
    // A length code of 127 is left out here and falls through to the refusal at the end.
    if (acceptMasked && (b1 & 0x80) && (b1 & 0x7F) <= 126) {
        s.standardMask = true;
        std::size_t len = b1 & 0x7F;
        // Two header bytes and four key bytes precede the payload; the 16-bit length adds two
        // more. A payload of 300 bytes thus needs 8 + 300 = 308.
        std::size_t at = 6;
        if (len == 126) {
            if (have < 4) {
                s.need = 4;
                return s;
            }
            len = (std::size_t(f[2]) << 8) | f[3];
            at = 8;
        }
        s.payloadAt = at;
        s.payloadLen = len;
        s.need = at + len;
        if (s.need > kWsFrameMax) {
            s.status = WsFrameScan::Status::Refused;
            s.refusal = "does not fit the 1024-byte buffer";
            return s;
        }
        s.status = have >= s.need ? WsFrameScan::Status::Complete : WsFrameScan::Status::NeedMore;
        return s;
    }
    std::size_t total;
    if (b1 <= 125) {
        // With the mask bit clear, an odd first byte announces the key, which the length byte does
        // not count: 0x81 with length 5 takes 6 + 5 = 11 bytes, 0x82 with length 5 takes 7.
        s.masked = (f[0] & 1) != 0;
        s.payloadAt = s.masked ? 6 : 2;
        s.payloadLen = b1;
        total = s.payloadAt + b1;
    } else if (b1 == 126) {
        if (have < 4) {
            s.need = 4;
            return s;
        }
        s.payloadAt = 4;
        s.payloadLen = (std::size_t(f[2]) << 8) | f[3];
        total = 4 + s.payloadLen;
        if (total > kWsFrameMax) {
            s.status = WsFrameScan::Status::Refused;
            s.need = total;
            s.refusal = "does not fit the 1024-byte buffer";
            return s;
        }
    } else {
        s.status = WsFrameScan::Status::Refused;
        s.refusal = "mask bit or 64-bit length";
        return s;
    }
    s.need = total;
    s.status = have >= total ? WsFrameScan::Status::Complete : WsFrameScan::Status::NeedMore;
    return s;
}

std::string WsLogText(const char* p, std::size_t n, std::size_t maxChars)
{
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        // One such byte replaces the whole text, and CR, LF and tab count as such, so callers pass
        // a line without its ending.
        if (c < 0x20 || c > 0x7E) return "<" + std::to_string(n) + " bytes, not text>";
    }
    if (n <= maxChars) return std::string(p, n);
    return std::string(p, maxChars) + "...";
}

std::size_t WsUnmaskFrame(uint8_t* f, const WsFrameScan& scan)
{
    if (!scan.standardMask || scan.status != WsFrameScan::Status::Complete) return scan.need;
    std::size_t n = scan.payloadLen;
    uint8_t key[4];
    // The key is the four bytes just before the payload in both length forms. It is copied out
    // first because the moves below overwrite its place.
    std::memcpy(key, f + scan.payloadAt - 4, 4);
    // The payload stays masked here, since passphraseMatches hands on the key at offset 2 and the
    // payload at offset 6.
    if ((f[0] & 1) && n <= 125) {
        // The server's text form (it takes an odd first byte as one with a key): length,
        // key, masked payload.
        f[1] = static_cast<uint8_t>(n);
        std::memmove(f + 2, key, 4);
        std::memmove(f + 6, f + scan.payloadAt, n);
        return 6 + n;
    }
    uint8_t* p = f + scan.payloadAt;
    for (std::size_t i = 0; i < n; ++i) p[i] ^= key[i & 3];
    // The type can be read only after the unmasking above.
    bool audio = n >= 2 && p[0] == 'S' && p[1] == 'O';
    std::size_t at = 2;
    if (n > 125 || audio) {
        f[1] = 126;
        f[2] = static_cast<uint8_t>(n >> 8);
        f[3] = static_cast<uint8_t>(n);
        at = 4;
    } else {
        f[1] = static_cast<uint8_t>(n);
    }
    // The regions may overlap, hence memmove. The payload only moves down, from offset 6 or 8 to 2
    // or 4. A 10-byte "SO" payload in the short form shrinks the frame from 16 bytes to 14, and
    // the last 2 are cleared.
    std::memmove(f + at, p, n);
    // What followed the payload in the old layout is cleared, as after any frame read.
    if (at + n < scan.need) std::memset(f + at + n, 0, scan.need - at - n);
    return at + n;
}
