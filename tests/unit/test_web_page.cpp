// The operator page's side of the server: its replies and headers, the status-record
// layout the page reads (held against the record's builder and our client's decoder),
// and the browser forms the TLS port takes (the Connection line, masked frames).
#include "remote/Passphrase.h"
#include "remote/RemoteClient.h"
#include "remote/WebPage.h"
#include "remote/WsReader.h"
#include "supervisor/StatusBuffer.h"
#include "core/Errors.h"

#include "../support/World.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string bodyOf(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

// A client frame as browsers send it: mask bit set, four key bytes, masked payload.
Bytes maskedFrame(uint8_t op, const Bytes& payload, const uint8_t key[4])
{
    Bytes f{op};
    if (payload.size() <= 125) {
        f.push_back(static_cast<uint8_t>(0x80 | payload.size()));
    } else {
        f.push_back(0xFE);
        f.push_back(static_cast<uint8_t>(payload.size() >> 8));
        f.push_back(static_cast<uint8_t>(payload.size()));
    }
    f.insert(f.end(), key, key + 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(payload[i] ^ key[i & 3]);
    return f;
}

Bytes typed(const char* type, std::size_t n)
{
    Bytes p{static_cast<uint8_t>(type[0]), static_cast<uint8_t>(type[1])};
    for (std::size_t i = 0; i < n; ++i) p.push_back(static_cast<uint8_t>(i * 7 + 1));
    return p;
}

// Feeds a whole upgrade request, a line at a time as the server does, until the
// handshake has decided.
void feedRequest(WsHandshake& hs, const std::string& req)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(req.data());
    std::size_t off = 0;
    while (off < req.size() && hs.state() == WsHandshake::State::Reading) {
        WsLineEvent ev;
        std::size_t k = hs.feed(p + off, req.size() - off, ev);
        if (k == 0) break;
        off += k;
    }
}

}  // namespace

TEST(WebPage, RepliesByPathAndMethodAllCarryTheSecurityHeaders)
{
    World world;
    InitErrorDesc(world.w);
    struct Case {
        const char* request;
        bool upgrade;
        const char* status;
        const char* type;
        const char* inBody;
    } cases[] = {
        {"GET / HTTP/1.1", false, "200 OK", "text/html; charset=utf-8", "<canvas id=\"meters\""},
        {"GET /index.html?x=1 HTTP/1.1", false, "200 OK", "text/html; charset=utf-8", "<script src=\"/app.js\""},
        {"GET /app.js HTTP/1.1", false, "200 OK", "text/javascript; charset=utf-8", "const ERROR_TEXTS = ["},
        {"GET /app.css HTTP/1.1", false, "200 OK", "text/css; charset=utf-8", "@media"},
        {"GET /opt/set/setup.txt HTTP/1.1", false, "404 Not Found", "text/plain; charset=utf-8", "not found"},
        {"GET /%2e%2e/app.js HTTP/1.1", false, "404 Not Found", "text/plain; charset=utf-8", "not found"},
        {"POST / HTTP/1.1", false, "405 Method Not Allowed", "text/plain; charset=utf-8", "GET only"},
        {"GET / HTTP/1.1", true, "400 Bad Request", "text/plain; charset=utf-8", "\"chat\""},
        {"", false, "405 Method Not Allowed", "text/plain; charset=utf-8", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        std::string r = WebPageReply(world.w, c.request, c.upgrade);
        EXPECT_EQ(r.rfind(std::string("HTTP/1.1 ") + c.status + "\r\n", 0), 0u) << r.substr(0, 80);
        EXPECT_NE(r.find(std::string("\r\nContent-Type: ") + c.type + "\r\n"), std::string::npos);
        EXPECT_NE(r.find(kWebPageSecurityHeaders), std::string::npos);
        EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos);
        std::string body = bodyOf(r);
        EXPECT_NE(r.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
        EXPECT_NE(body.find(c.inBody), std::string::npos);
    }
    // HEAD: the same headers, no body.
    std::string head = WebPageReply(world.w, "HEAD / HTTP/1.1", false);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_TRUE(bodyOf(head).empty());
    EXPECT_EQ(head.find("Content-Length: 0\r\n"), std::string::npos);
}

// The script's constants: every status field the page reads sits where the record's
// builder writes it, and the error texts are the controller's (the page escapes none
// into markup: they are set as text).
TEST(WebPage, StatusLayoutAndErrorTextsComeFromTheController)
{
    World world;
    Works* w = world.w;
    InitErrorDesc(w);
    ASSERT_EQ(kWebStatusLen, kStatusRecordLen);
    w->core.version.set("01.025");
    w->amp.fwVersion.set("02.10");
    w->amp.measures.update([&](AmpMeasures& m) {
        m.swr = 1.5f;
        m.pwrFwd = 100.0f;
        m.pwrIn = 2.25f;
        m.tempBoard = 41.0f;
    });
    w->tables.NumBanco = 3;
    char rec[64];
    CreaBufferDiStato(w, rec);
    // Our command-line client's decoder names the same fields with the same values.
    std::string decoded = DecodeStatusRecord(reinterpret_cast<const uint8_t*>(rec), kStatusRecordLen);
    auto trimmed = [&](const WebStatusField& f) {
        std::string s(rec + f.pos, static_cast<std::size_t>(f.len));
        while (!s.empty() && s.back() == ' ') s.pop_back();
        while (!s.empty() && s.front() == ' ') s.erase(s.begin());
        return s;
    };
    int covered = 0;
    for (int i = 0; i < kWebStatusFieldCount; ++i) {
        const WebStatusField& f = kWebStatusFields[i];
        ASSERT_LE(f.pos + f.len, kStatusRecordLen - 1) << f.name;  // the last character is the ';'
        covered += f.len;
        std::string name = f.name;
        if (name == "pwrIn") name = "in";
        if (name == "swr" || name == "fwd" || name == "in" || name == "temp" || name == "bank" || name == "band") {
            EXPECT_NE(decoded.find(name + "=" + trimmed(f)), std::string::npos) << name << " in " << decoded;
        }
    }
    EXPECT_EQ(covered, kStatusRecordLen - 1);
    std::string js = WebPageConstants(w);
    EXPECT_NE(js.find("const STATUS_LEN = 58;"), std::string::npos);
    EXPECT_NE(js.find("swr: [10, 6]"), std::string::npos) << js;
    EXPECT_NE(js.find("\"HI SWR error\""), std::string::npos) << js;
    // A text with quotes or markup stays one string literal.
    ErrorDescOf(w, ErrorCode::HighSwr).line1.set("a\"b</script>");
    js = WebPageConstants(w);
    EXPECT_NE(js.find("\"a\\\"b\\u003c/script\\u003e error\""), std::string::npos) << js;
}

// Browsers send "Connection: Upgrade"; the TLS port takes it (any case, among other
// tokens), the plain port's checklist does not. A token that only contains the word is no match.
TEST(WebPage, BrowserConnectionLineCompletesTheUpgradeOnlyWhenAccepted)
{
    struct Case {
        const char* line;
        bool browser;
        bool complete;
    } cases[] = {
        {"Connection: Upgrade", true, true},
        {"Connection: keep-alive, Upgrade", true, true},
        {"connection: keep-alive,upgrade", true, true},
        {"Connection: Upgrade", false, false},
        {"Connection: keep-alive, Upgrade", false, true},
        {"Connection: Upgraded", true, false},
        {"Connection: keep-alive", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line) + (c.browser ? " (TLS)" : " (plain)"));
        WsHandshake hs;
        if (c.browser) hs.acceptBrowserForm();
        std::string req = std::string("GET / HTTP/1.1\r\nHost: x\r\n") + c.line +
                          "\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: abc\r\n"
                          "Sec-WebSocket-Protocol: chat\r\n\r\n";
        feedRequest(hs, req);
        EXPECT_EQ(hs.state() == WsHandshake::State::Complete, c.complete);
        EXPECT_STREQ(hs.requestLine(), "GET / HTTP/1.1");
        EXPECT_TRUE(hs.upgradeAsked());
    }
}

// On the TLS port an upgrade from a page of another site is refused (so it cannot reach
// the login from the operator's browser); the unit's own page, and a client that sends
// no Origin (the maker's, ours), are let through. The plain port does not look.
TEST(WebPage, UpgradeFromAnotherSitesPageIsRefused)
{
    struct Case {
        const char* origin;  // nullptr: no Origin line
        bool browser, complete, foreign;
    } cases[] = {
        {"https://10.0.0.5:6667", true, true, false},
        {"https://10.0.0.5:6667", false, true, false},
        {"HTTPS://10.0.0.5:6667", true, true, false},
        {nullptr, true, true, false},
        {"https://evil.example", true, false, true},
        {"https://10.0.0.5:6668", true, false, true},
        {"null", true, false, true},
        {"https://evil.example", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.origin ? c.origin : "(none)") + (c.browser ? " (TLS)" : " (plain)"));
        WsHandshake hs;
        if (c.browser) hs.acceptBrowserForm();
        std::string req = std::string("GET / HTTP/1.1\r\nHost: 10.0.0.5:6667\r\n") +
                          (c.origin ? std::string("Origin: ") + c.origin + "\r\n" : std::string()) +
                          "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: abc\r\nSec-WebSocket-Protocol: chat\r\n\r\n";
        feedRequest(hs, req);
        EXPECT_EQ(hs.state() == WsHandshake::State::Complete, c.complete);
        EXPECT_EQ(hs.foreignOrigin(), c.foreign);
    }
}

// Masked frames become the server's own layout: text keeps key and masked payload (the
// passphrase check unmasks it), binary is unmasked, "SO" always in the 16-bit form; the
// plain scan refuses them and a masked frame over the buffer is refused.
TEST(WebPage, MaskedFramesBecomeTheServersLayout)
{
    const uint8_t key[4] = {0xA1, 0x5C, 0x07, 0xEE};
    struct Case {
        const char* legend;
        uint8_t op;
        Bytes payload;
        Bytes header;  // the expected header of the rewritten frame
    } cases[] = {
        {"short CA", 0x82, typed("CA", 12), {0x82, 14}},
        {"short SO", 0x82, typed("SO", 80), {0x82, 126, 0, 82}},
        {"long SO", 0x82, typed("SO", 300), {0x82, 126, 1, 46}},
        {"long ST", 0x82, typed("ST", 200), {0x82, 126, 0, 202}},
        {"empty", 0x82, {}, {0x82, 0}},
        {"close", 0x88, {0x03, 0xE8}, {0x88, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        Bytes f = maskedFrame(c.op, c.payload, key);
        EXPECT_EQ(WsScanFrame(f.data(), f.size()).status, WsFrameScan::Status::Refused);
        // Byte by byte: never complete before the whole frame is there.
        for (std::size_t have = 0; have < f.size(); ++have)
            ASSERT_NE(WsScanFrame(f.data(), have, true).status, WsFrameScan::Status::Complete) << have;
        uint8_t buf[kWsFrameMax] = {};
        std::memcpy(buf, f.data(), f.size());
        WsFrameScan s = WsScanFrame(buf, f.size(), true);
        ASSERT_EQ(s.status, WsFrameScan::Status::Complete);
        EXPECT_TRUE(s.standardMask);
        EXPECT_EQ(s.need, f.size());
        std::size_t n = WsUnmaskFrame(buf, s);
        ASSERT_EQ(n, c.header.size() + c.payload.size());
        EXPECT_EQ(Bytes(buf, buf + c.header.size()), c.header);
        EXPECT_EQ(Bytes(buf + c.header.size(), buf + n), c.payload);
        // The rewritten frame scans as the server's own.
        WsFrameScan again = WsScanFrame(buf, n);
        EXPECT_EQ(again.status, WsFrameScan::Status::Complete);
        EXPECT_EQ(again.need, n);
    }
    // The passphrase as a browser sends it.
    const std::string pass = "Abc1234";
    Bytes f = maskedFrame(0x81, Bytes(pass.begin(), pass.end()), key);
    uint8_t buf[kWsFrameMax] = {};
    std::memcpy(buf, f.data(), f.size());
    WsFrameScan s = WsScanFrame(buf, f.size(), true);
    ASSERT_EQ(s.status, WsFrameScan::Status::Complete);
    EXPECT_EQ(WsUnmaskFrame(buf, s), 6 + pass.size());
    EXPECT_EQ(buf[1], pass.size());
    EXPECT_TRUE(PassphraseFrameMatches(pass.c_str(), pass.size(), buf + 2, buf + 6, buf[1]));
    EXPECT_FALSE(PassphraseFrameMatches("Abc1235", 7, buf + 2, buf + 6, buf[1]));
    // Over the 1024-byte buffer, or the 64-bit length: refused.
    Bytes big = maskedFrame(0x82, typed("SO", 1016), key);
    EXPECT_EQ(WsScanFrame(big.data(), 4, true).status, WsFrameScan::Status::Refused);
    const uint8_t huge[] = {0x82, 0xFF, 0, 0, 0, 0, 0, 0, 0, 10};
    EXPECT_EQ(WsScanFrame(huge, sizeof huge, true).status, WsFrameScan::Status::Refused);
}
