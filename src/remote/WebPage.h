// The operator's page on the TLS port: a plain HTTP request there (one without the
// WebSocket upgrade) is answered with the page, its script or its style, all built into
// the program. Entered from the server thread and the tests.
#pragma once
#include <string>

struct Works;

// The whole HTTP response (status line, headers, body) to a request whose first line is
// requestLine; upgradeAsked says the request asked for a WebSocket but did not complete
// the upgrade. The connection is closed after it.
std::string WebPageReply(Works* works, const char* requestLine, bool upgradeAsked);

// The headers every reply carries: no outside source may be loaded or framed, nothing
// is cached (the page holds a session and, in the browser, a passphrase field).
extern const char* const kWebPageSecurityHeaders;

// The status record as the page reads it (the unit tests hold it against the record's
// builder): its length and each field's name, first character and width.
constexpr int kWebStatusLen = 58;
struct WebStatusField {
    const char* name;
    int pos;
    int len;
};
extern const WebStatusField kWebStatusFields[];
extern const int kWebStatusFieldCount;

// The script's generated head: the frame constants and the error texts, as the
// controller itself knows them.
std::string WebPageConstants(Works* works);
