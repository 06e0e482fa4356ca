// civetweb's own HTTP and WebSocket clients for the virtual front panel's tests (and
// the DevTools connection of the browser test).
#pragma once
#include <civetweb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct HttpReply {
    int status = -1;
    std::string body;
};

// headers: further request lines, each ending in "\r\n".
inline HttpReply httpRequest(int port, const std::string& method, const std::string& path,
                             const std::string& host = "127.0.0.1", const std::string& headers = "")
{
    mg_init_library(0);
    HttpReply r;
    char err[256] = "";
    mg_connection* c = mg_download("127.0.0.1", port, 0, err, sizeof err,
                                   "%s %s HTTP/1.0\r\nHost: %s\r\n%sContent-Length: 0\r\n\r\n", method.c_str(),
                                   path.c_str(), host.c_str(), headers.c_str());
    if (!c) return r;
    r.status = mg_get_response_info(c)->status_code;
    char buf[65536];
    for (int n; (n = mg_read(c, buf, sizeof buf)) > 0;) r.body.append(buf, static_cast<std::size_t>(n));
    mg_close_connection(c);
    return r;
}

// A plain HTTP/1.1 GET over a socket, for servers whose replies civetweb's client does
// not take (the browser's DevTools endpoint); returns the whole reply, headers included.
// The browser's endpoint drops HTTP/1.0 requests without a reply and keeps the
// connection open after its reply even when asked to close, so the body ends at its
// Content-Length, and a receive timeout ends a read the server never answers. The
// Host header carries the port: the browser builds its target addresses from it.
inline std::string rawGet(int port, const std::string& path)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
        if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            std::size_t want = std::string::npos;  // whole reply length, once the headers are in
            for (ssize_t n; out.size() < want && (n = ::read(fd, buf, sizeof buf)) > 0;) {
                out.append(buf, static_cast<std::size_t>(n));
                std::size_t end = out.find("\r\n\r\n");
                if (want != std::string::npos || end == std::string::npos) continue;
                std::string head = out.substr(0, end);
                for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                std::size_t cl = head.find("content-length:");
                if (cl != std::string::npos) want = end + 4 + std::stoul(head.substr(cl + 15));
            }
        }
    }
    ::close(fd);
    return out;
}

// The virtual panel's token, from its page ("" when the page has none).
inline std::string panelToken(int port)
{
    HttpReply r = httpRequest(port, "GET", "/");
    const std::string tag = "name=\"panel-token\" content=\"";
    std::size_t p = r.body.find(tag);
    if (p == std::string::npos) return "";
    p += tag.size();
    return r.body.substr(p, r.body.find('"', p) - p);
}

// A WebSocket client that collects the text messages it receives.
struct WsClient {
    mg_connection* conn = nullptr;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> messages;

    bool open(int port, const std::string& path, const char* origin = nullptr)
    {
        mg_init_library(0);
        char err[256] = "";
        conn = mg_connect_websocket_client("127.0.0.1", port, 0, err, sizeof err, path.c_str(), origin, onData,
                                           nullptr, this);
        return conn != nullptr;
    }
    bool send(const std::string& text)
    {
        return conn && mg_websocket_client_write(conn, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size()) > 0;
    }
    // Waits for a received message containing text.
    std::string waitFor(const std::string& text, int ms = 5000)
    {
        std::unique_lock<std::mutex> lk(m);
        std::string found;
        cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
            for (const std::string& s : messages)
                if (s.find(text) != std::string::npos) {
                    found = s;
                    return true;
                }
            return false;
        });
        return found;
    }
    ~WsClient()
    {
        if (conn) mg_close_connection(conn);
    }
    static int onData(mg_connection*, int bits, char* data, size_t len, void* user)
    {
        WsClient* self = static_cast<WsClient*>(user);
        if ((bits & 0x0F) == MG_WEBSOCKET_OPCODE_TEXT) {
            std::lock_guard<std::mutex> g(self->m);
            self->messages.emplace_back(data, len);
            self->cv.notify_all();
        }
        return 1;
    }
};
