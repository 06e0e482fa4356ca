// The virtual front panel's server: civetweb handlers for the page, the screen, the
// key and state requests, and the page's WebSocket. Entered from civetweb's threads.
#include "sim/HttpPanel.h"

#include "core/Works.h"
#include "platform/Platform.h"
#include "sim/SimAmp.h"
#include "sim/SimFb.h"
#include "sim/SimGpio.h"

#include <civetweb.h>
#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace {

HttpPanel* self(mg_connection* c) { return static_cast<HttpPanel*>(mg_get_request_info(c)->user_data); }

void reply(mg_connection* c, int status, const char* type, const std::string& body)
{
    mg_printf(c,
              "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
              "Connection: close\r\n\r\n",
              status, status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request", type, body.size());
    mg_write(c, body.data(), body.size());
}

int onPage(mg_connection* c, void*)
{
    reply(c, 200, "text/html; charset=utf-8", HttpPanel::page());
    return 200;
}

int onScreen(mg_connection* c, void*)
{
    std::string png = self(c)->screenPng();
    if (png.empty()) {
        reply(c, 404, "text/plain", "no screen\n");
        return 404;
    }
    reply(c, 200, "image/png", png);
    return 200;
}

int onState(mg_connection* c, void*)
{
    reply(c, 200, "application/json", self(c)->stateJson());
    return 200;
}

// POST /key?n=K&ms=MS: pushes soft key K for MS milliseconds, answers after the release.
int onKey(mg_connection* c, void*)
{
    const mg_request_info* ri = mg_get_request_info(c);
    if (std::strcmp(ri->request_method, "POST") != 0) {
        reply(c, 400, "text/plain", "POST /key?n=K&ms=MS\n");
        return 400;
    }
    char n[16] = "", ms[16] = "150";
    const char* q = ri->query_string ? ri->query_string : "";
    mg_get_var(q, std::strlen(q), "n", n, sizeof n);
    mg_get_var(q, std::strlen(q), "ms", ms, sizeof ms);
    char* end = nullptr;
    long k = std::strtol(n, &end, 10);
    bool okK = end != n && *end == 0 && k >= 1 && k <= 6;
    long t = std::strtol(ms, &end, 10);
    bool okT = end != ms && *end == 0 && t >= 1 && t <= 10000;
    if (!okK || !okT) {
        reply(c, 400, "text/plain", "n is 1..6, ms is 1..10000\n");
        return 400;
    }
    std::string why;
    HttpPanel* p = self(c);
    if (!p->control("down " + std::to_string(k), why)) {
        reply(c, 400, "text/plain", why + "\n");
        return 400;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(t));
    p->control("up " + std::to_string(k), why);
    reply(c, 200, "text/plain", "ok\n");
    return 200;
}

int wsConnect(const mg_connection*, void*) { return 0; }
void wsReady(mg_connection*, void*) {}

int wsData(mg_connection* c, int bits, char* data, size_t len, void* user)
{
    HttpPanel* p = static_cast<HttpPanel*>(user);
    int op = bits & 0x0F;
    if (op == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
    if (op != MG_WEBSOCKET_OPCODE_TEXT) return 1;
    std::string line(data, len);
    std::string why;
    if (!p->control(line, why)) {
        std::string msg = "error " + why;
        mg_websocket_write(c, MG_WEBSOCKET_OPCODE_TEXT, msg.data(), msg.size());
    }
    return 1;
}

void wsClose(const mg_connection*, void* user) { static_cast<HttpPanel*>(user)->releaseAll(); }

void appendNum(std::ostringstream& o, const char* key, double v, bool comma = true)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "\"%s\":%.3f", key, v);
    o << buf << (comma ? "," : "");
}

}  // namespace

HttpPanel::HttpPanel(HttpPanelTargets t) : t_(t) {}

HttpPanel::~HttpPanel() { stop(); }

bool HttpPanel::start(int port)
{
    mg_init_library(0);
    std::string listen = "127.0.0.1:" + std::to_string(port);
    const char* options[] = {"listening_ports", listen.c_str(), "num_threads", "8", nullptr};
    mg_callbacks cb;
    std::memset(&cb, 0, sizeof cb);
    ctx_ = mg_start(&cb, this, options);
    if (!ctx_) return false;
    mg_server_port ports[2];
    std::memset(ports, 0, sizeof ports);
    if (mg_get_server_ports(ctx_, 2, ports) > 0) port_ = ports[0].port;
    mg_set_request_handler(ctx_, "/$", onPage, nullptr);
    mg_set_request_handler(ctx_, "/screen.png$", onScreen, nullptr);
    mg_set_request_handler(ctx_, "/state$", onState, nullptr);
    mg_set_request_handler(ctx_, "/key$", onKey, nullptr);
    mg_set_websocket_handler(ctx_, "/ws$", wsConnect, wsReady, wsData, wsClose, this);
    return true;
}

void HttpPanel::stop()
{
    if (ctx_) {
        mg_stop(ctx_);
        ctx_ = nullptr;
        releaseAll();
    }
}

bool HttpPanel::control(const std::string& line, std::string& why)
{
    std::istringstream in(line);
    std::string verb, arg;
    in >> verb >> arg;
    auto num = [&](double& v) {
        char* end = nullptr;
        v = std::strtod(arg.c_str(), &end);
        return !arg.empty() && *end == 0;
    };
    double v = 0;
    if (verb == "down" || verb == "up") {
        if (!num(v) || v < 1 || v > 6 || v != static_cast<int>(v)) return (why = "key is 1..6", false);
        if (!t_.gpio) return (why = "no front panel", false);
        int k = static_cast<int>(v);
        std::lock_guard<std::mutex> g(m_);
        held_[k - 1] = verb == "down";
        t_.gpio->setKey(k, verb == "down");
        return true;
    }
    if (!t_.amp) return (why = "no simulated amplifier", false);
    if (verb == "freq") {
        if (!num(v) || v < 1e5 || v > 1e9) return (why = "freq is Hz", false);
        t_.amp->setFreq(v);
        std::lock_guard<std::mutex> g(m_);
        t_.freqHz = v;
        return true;
    }
    if (verb == "tx") {
        if (arg != "on" && arg != "off") return (why = "tx on|off", false);
        t_.amp->setKeyed(arg == "on");
        std::lock_guard<std::mutex> g(m_);
        t_.keyed = arg == "on";
        return true;
    }
    if (verb == "drive") {
        if (!num(v) || v < 0 || v > 200) return (why = "drive is 0..200 W", false);
        t_.amp->setDrive(v);
        std::lock_guard<std::mutex> g(m_);
        t_.driveW = v;
        return true;
    }
    if (verb == "load") {
        double r = 0, x = 0;
        if (std::sscanf(arg.c_str(), "%lf,%lf", &r, &x) != 2 || r <= 0) return (why = "load R,X with R > 0", false);
        t_.amp->setLoad(true, {r, x});
        return true;
    }
    if (verb == "temp") {
        if (!num(v) || v < -40 || v > 150) return (why = "temp is -40..150 C", false);
        t_.amp->setTemperatures(t_.amp->state().boardC, v);
        return true;
    }
    why = "unknown control " + verb;
    return false;
}

void HttpPanel::releaseAll()
{
    std::lock_guard<std::mutex> g(m_);
    for (int k = 0; k < 6; ++k)
        if (held_[k]) {
            held_[k] = false;
            if (t_.gpio) t_.gpio->setKey(k + 1, false);
        }
}

std::string HttpPanel::screenPng()
{
    if (!t_.fb) return "";
    std::vector<uint8_t> px = t_.fb->snapshot();
    std::lock_guard<std::mutex> g(m_);
    if (!lastPng_.empty() && px == lastPixels_) return lastPng_;
    int w = t_.fb->width(), h = t_.fb->height();
    if (px.size() < static_cast<std::size_t>(w) * h * 4) return "";
    std::vector<uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0, n = static_cast<std::size_t>(w) * h; i < n; ++i) {
        rgb[i * 3] = px[i * 4 + 2];
        rgb[i * 3 + 1] = px[i * 4 + 1];
        rgb[i * 3 + 2] = px[i * 4];
    }
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(w);
    img.height = static_cast<png_uint_32>(h);
    img.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&img, nullptr, &size, 0, rgb.data(), 0, nullptr)) return "";
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgb.data(), 0, nullptr)) return "";
    out.resize(size);
    lastPixels_ = std::move(px);
    lastPng_ = out;
    ++encodes_;
    return out;
}

uint64_t HttpPanel::encodes()
{
    std::lock_guard<std::mutex> g(m_);
    return encodes_;
}

std::string HttpPanel::stateJson()
{
    std::ostringstream o;
    o << "{";
    Works* w = t_.platform ? t_.platform->works.load() : nullptr;
    o << "\"running\":" << (w ? 1 : 0) << ",";
    o << "\"screen\":" << (w ? static_cast<int>(w->ui.screenNum.load()) : -1) << ",";
    {
        std::lock_guard<std::mutex> g(m_);
        appendNum(o, "freq", w && w->amp.freqMeasured.load() > 0 ? w->amp.freqMeasured.load() : t_.freqHz);
        appendNum(o, "station_freq", t_.freqHz);
        o << "\"tx\":" << (t_.keyed ? "true" : "false") << ",";
        appendNum(o, "drive_w", t_.driveW);
        o << "\"held\":[";
        for (int k = 0; k < 6; ++k) o << (held_[k] ? "true" : "false") << (k < 5 ? "," : "");
        o << "],";
    }
    const AmpMeasures m = w ? w->amp.measures.read() : AmpMeasures{};
    appendNum(o, "fwd_w", m.pwrFwd);
    appendNum(o, "refl_w", m.pwrRefl);
    appendNum(o, "swr", m.swr);
    appendNum(o, "temp_board_c", m.tempBoard);
    appendNum(o, "temp_heatsink_c", m.tempHeatsink);
    o << "\"frame\":" << (t_.fb ? t_.fb->framesShown() : 0) << "}";
    return o.str();
}
