// The server's readers of client bytes, with no socket, sleep or log of their own: the
// upgrade request (one line per step) and the frame scanner. The Wsocket thread feeds
// them what it receives; the fuzz target and the unit tests feed them bytes directly.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Limits of one upgrade request. Lines up to 1023 characters (the 1024-byte line
// buffer); a real client sends about ten lines, so a request of many lines or bytes is
// a peer holding the only slot.
constexpr std::size_t kWsLineMax = 1023;
constexpr std::size_t kWsKeyMax = 99;
constexpr int kWsRequestLinesMax = 48;
constexpr std::size_t kWsRequestBytesMax = 8192;
constexpr std::size_t kWsFrameMax = 1024;  // one frame, header included

// What one whole request line did.
struct WsLineEvent {
    bool lineDone = false;       // a whole line (ending with a line feed) was taken
    std::size_t lineLen = 0;     // its bytes, line feed included
    unsigned caught = 0;         // bits (1 << i) of the checklist entries it caught now
    unsigned repeated = 0;       // bits of entries it repeats (counted once only)
    bool emptyLine = false;      // the empty line that ends the request
    bool keyCaught = false;
};

class WsHandshake {
public:
    enum class State { Reading, Complete, Failed };

    // Takes request bytes up to and including the first line feed (one line per call),
    // or all of them when none is there (kept as a partial line). Returns the count
    // taken; bytes after the line that completes the request are never taken.
    std::size_t feed(const uint8_t* data, std::size_t n, WsLineEvent& ev);

    State state() const { return state_; }
    // Why the request failed, "" otherwise.
    const char* failure() const { return failure_; }
    // Checklist entries seen, the empty line included (8 completes the request).
    int counter() const;
    const char* key() const { return key_; }
    // The last whole line, without its line ending (for a logged, escaped copy).
    const char* line() const { return line_; }
    std::size_t lineLen() const { return lineLen_; }
    // True while a line has begun and not yet ended.
    bool partial() const { return have_ > 0; }
    int lines() const { return lines_; }
    // Browsers send "Connection: Upgrade" (any case, maybe among other tokens) where the
    // checklist has "Connection: keep-alive, Upgrade"; the TLS port takes either.
    void acceptBrowserForm() { browserForm_ = true; }
    // The first line of the request ("" before it has ended) and whether any line asked
    // for the WebSocket upgrade: a request that ends without the whole checklist is then
    // a plain HTTP request.
    const char* requestLine() const { return request_; }
    bool upgradeAsked() const { return upgradeAsked_; }
    // On the TLS port a browser's upgrade carries the Origin of the page that opens it:
    // one that is not this unit's own (its authority differs from the Host line) is
    // refused, so another site's page in the operator's browser cannot reach the login.
    bool foreignOrigin() const { return foreignOrigin_; }

private:
    void takeLine(WsLineEvent& ev);
    void fail(const char* fmt, std::size_t value);

    State state_ = State::Reading;
    char failure_[96] = {};
    unsigned seen_ = 0;  // checklist bits; bit 7 the empty line
    char buf_[kWsLineMax + 1] = {};
    std::size_t have_ = 0;
    char line_[kWsLineMax + 1] = {};
    std::size_t lineLen_ = 0;
    char key_[kWsKeyMax + 1] = {};
    int lines_ = 0;
    std::size_t bytes_ = 0;
    bool browserForm_ = false;
    bool upgradeAsked_ = false;
    bool foreignOrigin_ = false;
    char host_[kWsLineMax + 1] = {};    // the Host line's value (TLS port)
    char origin_[kWsLineMax + 1] = {};  // the Origin line's value (TLS port); "" when absent
    char request_[128] = {};
};

// The frame scanner: given the first `have` bytes of a frame, says how many bytes the
// whole frame takes, whether they are all there, or why the frame is refused.
struct WsFrameScan {
    enum class Status { NeedMore, Complete, Refused };
    Status status = Status::NeedMore;
    std::size_t need = 2;        // bytes needed to go on (the whole frame once known)
    std::size_t payloadAt = 0;   // offset of the payload (Complete)
    std::size_t payloadLen = 0;  // payload bytes (Complete)
    bool masked = false;         // text frame with its four key bytes before the payload
    bool standardMask = false;   // the mask bit is set: an RFC 6455 client's frame
    const char* refusal = nullptr;
};
// acceptMasked: frames with the mask bit set (as every browser sends them) are taken too,
// within the same 1024-byte limit; WsUnmaskFrame then turns them into the form below.
WsFrameScan WsScanFrame(const uint8_t* frame, std::size_t have, bool acceptMasked = false);

// Rewrites a complete masked frame (scan.standardMask) in place into the form the server
// reads from its own clients: a short text frame (any odd first byte, as the server reads
// it) keeps its key before the masked payload with the mask bit cleared; any other frame is unmasked, in the short form, or in the 16-bit
// form when its payload exceeds 125 bytes or it is an "SO" audio frame (which the
// server takes in that form only). Returns the frame's new size.
std::size_t WsUnmaskFrame(uint8_t* frame, const WsFrameScan& scan);

// A client's bytes made fit for the log: printable ASCII only, cut to at most maxChars
// (then "..." follows). Bytes outside printable ASCII are never copied: the text is
// then "<n bytes, not text>", because a masked frame shown escaped would give its
// payload back with its key.
std::string WsLogText(const char* p, std::size_t n, std::size_t maxChars = 80);
