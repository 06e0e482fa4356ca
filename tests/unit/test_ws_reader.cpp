// The byte-level readers of the remote server (upgrade request, frame scanner, log
// text), the per-address back-off and the passphrase frame check, called on bytes.
#include "core/Log.h"
#include "remote/Passphrase.h"
#include "remote/PeerBackoff.h"
#include "remote/WsReader.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Fed {
    WsHandshake::State state;
    std::size_t taken;  // bytes the handshake took of the input
};

// Feeds the whole text in one go, line after line, as the server does.
Fed feedAll(WsHandshake& hs, const std::string& text)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
    std::size_t off = 0;
    while (off < text.size() && hs.state() == WsHandshake::State::Reading) {
        WsLineEvent ev;
        std::size_t k = hs.feed(p + off, text.size() - off, ev);
        if (k == 0) break;
        off += k;
    }
    return {hs.state(), off};
}

std::string request(const std::vector<std::string>& lines)
{
    std::string s;
    for (const std::string& l : lines) s += l + "\r\n";
    return s;
}

const std::vector<std::string> kGood = {
    "GET / HTTP/1.1",       "Host: h",          "Sec-WebSocket-Version: 13",       "Sec-WebSocket-Protocol: chat",
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Connection: keep-alive, Upgrade", "Upgrade: websocket",
    ""};

}  // namespace

// Each checklist entry counts once by what it is; junk never completes the request,
// an over-long line ends it, and the caps on lines and bytes end a flood.
TEST(WsHandshakeBytes, ChecklistCountsEachEntryOnce)
{
    using S = WsHandshake::State;
    std::vector<std::string> dup = kGood;
    dup.insert(dup.begin(), "GET / HTTP/1.1");
    std::vector<std::string> noConn = kGood;
    noConn[5] = "Connection: Upgrade";
    std::vector<std::string> emptyFirst = kGood;
    emptyFirst.pop_back();
    emptyFirst.insert(emptyFirst.begin(), "");
    std::string overLong = "Host: " + std::string(1017, 'x') + request({"GET / HTTP/1.1"});
    std::string flood;
    for (int i = 0; i < 200; ++i) flood += "X: y\r\n";
    std::string bytesFlood;
    for (int i = 0; i < 10; ++i) bytesFlood += "X-Pad: " + std::string(1000, 'p') + "\r\n";
    struct Case {
        const char* legend;
        std::string text;
        S state;
        const char* failure;
    } cases[] = {
        {"the seven entries and the empty line", request(kGood), S::Complete, ""},
        {"a repeated GET counts once, still complete", request(dup), S::Complete, ""},
        {"the empty line first, then the seven entries", request(emptyFirst), S::Complete, ""},
        {"eight empty lines", request({"", "", "", "", "", "", "", ""}), S::Reading, ""},
        {"eight GET lines", request({"GET ", "GET ", "GET ", "GET ", "GET ", "GET ", "GET ", "GET "}), S::Reading,
         ""},
        {"Connection: Upgrade reaches 7 of 8", request(noConn), S::Reading, ""},
        {"a line longer than the buffer ends the request", overLong, S::Failed, "request line over 1023"},
        {"too many header lines", flood, S::Failed, "upgrade request over 48 lines"},
        {"too many request bytes", bytesFlood, S::Failed, "upgrade request over 8192 bytes"},
        {"a key longer than 99 characters", request({"Sec-WebSocket-Key: " + std::string(100, 'k')}), S::Failed,
         "Sec-WebSocket-Key of 100 characters refused"},
    };
    for (const Case& c : cases) {
        WsHandshake hs;
        EXPECT_EQ(feedAll(hs, c.text).state, c.state) << c.legend;
        EXPECT_NE(std::string(hs.failure()).find(c.failure), std::string::npos) << c.legend << ": " << hs.failure();
        if (c.state == S::Complete) {
            EXPECT_STREQ(hs.key(), "dGhlIHNhbXBsZSBub25jZQ==") << c.legend;
        }
    }
}

// Bytes after the line that completes the request (a passphrase frame sent at once)
// are left to the frame reader; a partial line is kept until its line feed comes.
TEST(WsHandshakeBytes, StopsAtTheEndOfTheRequestAndKeepsPartialLines)
{
    std::string req = request(kGood);
    std::string text = req + std::string("\x81\x07\x01\x02\x03\x04", 6) + "abcdefg";
    WsHandshake hs;
    Fed f = feedAll(hs, text);
    EXPECT_EQ(f.state, WsHandshake::State::Complete);
    EXPECT_EQ(f.taken, req.size());

    WsHandshake part;
    WsLineEvent ev;
    const uint8_t half[] = {'H', 'o', 's'};
    EXPECT_EQ(part.feed(half, sizeof half, ev), 3u);
    EXPECT_FALSE(ev.lineDone);
    EXPECT_TRUE(part.partial());
    const uint8_t rest[] = {'t', ':', ' ', 'h', '\r', '\n', 'G'};
    EXPECT_EQ(part.feed(rest, sizeof rest, ev), 6u);
    EXPECT_TRUE(ev.lineDone);
    EXPECT_EQ(ev.caught, 1u << 1);
    EXPECT_STREQ(part.line(), "Host: h");
}

// The header is read by its own length; frames that do not fit are refused.
TEST(WsFrameScanBytes, HeaderByItsOwnLength)
{
    using St = WsFrameScan::Status;
    struct Case {
        const char* legend;
        Bytes bytes;
        St status;
        std::size_t need;
    } cases[] = {
        {"nothing yet", {}, St::NeedMore, 2},
        {"empty binary frame is two bytes", {0x82, 0x00}, St::Complete, 2},
        {"one-byte binary frame is three bytes", {0x82, 0x01, 'H'}, St::Complete, 3},
        {"binary frame still short", {0x82, 0x0A, 'H', 'B'}, St::NeedMore, 12},
        {"text frame carries its key", {0x81, 0x02, 1, 2, 3, 4, 'a', 'b'}, St::Complete, 8},
        {"16-bit length needs four header bytes", {0x82, 0x7E, 0x01}, St::NeedMore, 4},
        {"16-bit length", {0x82, 0x7E, 0x01, 0x00}, St::NeedMore, 260},
        {"16-bit length of 1020 fits", {0x82, 0x7E, 0x03, 0xFC}, St::NeedMore, 1024},
        {"16-bit length of 1021 does not", {0x82, 0x7E, 0x03, 0xFD}, St::Refused, 1025},
        {"mask bit", {0x82, 0x84}, St::Refused, 2},
        {"64-bit length", {0x82, 0x7F}, St::Refused, 2},
    };
    for (const Case& c : cases) {
        WsFrameScan s = WsScanFrame(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(s.status, c.status) << c.legend;
        EXPECT_EQ(s.need, c.need) << c.legend;
    }
}

// Only printable ASCII reaches the log, cut to 80 characters.
TEST(WsLogTextBytes, PrintableOnlyAndCut)
{
    EXPECT_EQ(WsLogText("GET / HTTP/1.1", 14), "GET / HTTP/1.1");
    std::string longLine(200, 'a');
    EXPECT_EQ(WsLogText(longLine.data(), longLine.size()), std::string(80, 'a') + "...");
    const char frame[] = "\x81\x07\x11\x22\x33\x44pqrstuv";
    std::string t = WsLogText(frame, sizeof frame - 1);
    EXPECT_EQ(t, "<13 bytes, not text>");
    const char esc[] = "Host: \x1b[2Jx";
    EXPECT_EQ(WsLogText(esc, sizeof esc - 1).find('\x1b'), std::string::npos);
}

// The whole payload is compared: the passphrase, optionally one terminating zero byte.
TEST(PassphraseFrame, WholePayload)
{
    const uint8_t key[4] = {0x5A, 0x00, 0xC3, 0x17};
    struct Case {
        const char* legend;
        std::string payload;
        bool ok;
    } cases[] = {
        {"exact", "Secret7", true},
        {"with its terminating zero", std::string("Secret7\0", 8), true},
        {"zero then junk", std::string("Secret7\0junk", 12), false},
        {"two zeros", std::string("Secret7\0\0", 9), false},
        {"prefix only", "Secret", false},
        {"one character off", "Secret8", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        Bytes masked;
        for (std::size_t i = 0; i < c.payload.size(); ++i)
            masked.push_back(static_cast<uint8_t>(c.payload[i]) ^ key[i % 4]);
        EXPECT_EQ(PassphraseFrameMatches("Secret7", 7, key, masked.data(), masked.size()), c.ok) << c.legend;
    }
    const uint8_t p0[] = {'P', 0, 'j', 'u', 'n', 'k'};
    const uint8_t zero[4] = {};
    EXPECT_FALSE(PassphraseFrameMatches("P", 1, zero, p0, sizeof p0));
    EXPECT_TRUE(PassphraseFrameMatches("P", 1, zero, p0, 2));
}

// The delay is kept per address, doubles 1 s to 30 s, and a good login clears it.
TEST(PeerBackoffTable, PerAddressDoublingAndReset)
{
    using namespace std::chrono;
    PeerBackoff b;
    auto t = PeerBackoff::Clock::time_point{} + hours(1);
    const uint32_t a = 0x7F000002, other = 0x7F000001;
    EXPECT_FALSE(b.refuseNow(a, t));
    int delays[8];
    for (int i = 0; i < 8; ++i) {
        delays[i] = b.failed(a, t);
        int left = 0;
        long so = 0;
        EXPECT_TRUE(b.refuseNow(a, t + milliseconds(delays[i] - 1), &left, &so));
        EXPECT_EQ(so, 1);
        EXPECT_EQ(left, 1);
        EXPECT_FALSE(b.refuseNow(a, t + milliseconds(delays[i])));
        EXPECT_FALSE(b.refuseNow(other, t));
        EXPECT_EQ(b.takeRefusedCount(a), 1);
        t += milliseconds(delays[i]);
    }
    const int want[8] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(delays[i], want[i]) << i;
    b.succeeded(a);
    EXPECT_FALSE(b.refuseNow(a, t));
    EXPECT_EQ(b.failed(a, t), 1000);

    // Many addresses never grow the table past its bound.
    for (uint32_t i = 0; i < 1000; ++i) b.failed(0x0A000000 + i, t + milliseconds(i));
    EXPECT_EQ(b.size(), PeerBackoff::kMaxPeers);
}

// Bytes from outside for a log line or a terminal: printable ASCII kept, the rest (and
// the backslash, so that an escape cannot be forged) as \xNN, cut after the limit.
TEST(EscapeBytes, PrintableKeptRestEscapedAndCut)
{
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"ZANTFD12", 120, "ZANTFD12"},
        {"ZANTFD\x1b[31m\n\rEVIL", 120, "ZANTFD\\x1b[31m\\x0a\\x0dEVIL"},
        {std::string("a\0b", 3), 120, "a\\x00b"},
        {"\\x41", 120, "\\x5cx41"},
        {"\xff\x80~", 120, "\\xff\\x80~"},
        {"abcdef", 3, "abc..."},
        {"", 120, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(EscapeBytes(c.in.data(), c.in.size(), c.max), c.out) << c.in;
}
