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
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <sys/random.h>
#include <thread>

namespace {

// Works in handlers registered with a null argument, because civetweb keeps the pointer that
// start() gives to mg_start as user_data of the whole server.
HttpPanel* self(mg_connection* c) { return static_cast<HttpPanel*>(mg_get_request_info(c)->user_data); }

// The length comes from the string and the body goes out through mg_write, so PNG data with zero
// bytes passes whole. A status other than 200, 404 or 403 gets the reason text of 400.
void reply(mg_connection* c, int status, const char* type, const std::string& body)
{
    mg_printf(c,
              "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
              "Connection: close\r\n\r\n",
              status,
              status == 200   ? "OK"
              : status == 404 ? "Not Found"
              : status == 403 ? "Forbidden"
                              : "Bad Request",
              type, body.size());
    mg_write(c, body.data(), body.size());
}

// The non-zero return tells civetweb that the request is answered; 0 would make it go on looking
// for something to serve.
int onPage(mg_connection* c, void*)
{
    reply(c, 200, "text/html; charset=utf-8", self(c)->servedPage());
    return 200;
}

int onScreen(mg_connection* c, void*)
{
    std::string png = self(c)->screenPng();
    // An empty string stands for every failure of screenPng: no frame buffer, too few pixels, or
    // an encoder error.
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

// POST /key?n=K&ms=MS&token=T: pushes soft key K for MS milliseconds; answered at once
// (the release is scheduled). The token may come as the X-Panel-Token header instead.
int onKey(mg_connection* c, void*)
{
    const mg_request_info* ri = mg_get_request_info(c);
    if (std::strcmp(ri->request_method, "POST") != 0) {
        reply(c, 400, "text/plain", "POST /key?n=K&ms=MS&token=T\n");
        return 400;
    }
    char n[16] = "", ms[16] = "150", token[80] = "";
    const char* q = ri->query_string ? ri->query_string : "";
    mg_get_var(q, std::strlen(q), "n", n, sizeof n);
    mg_get_var(q, std::strlen(q), "ms", ms, sizeof ms);
    mg_get_var(q, std::strlen(q), "token", token, sizeof token);
    HttpPanel* p = self(c);
    const char* header = mg_get_header(c, "X-Panel-Token");
    // A header that is present wins, even when the query carries a token too.
    std::string given = header ? header : token;
    if (given != p->token()) {
        reply(c, 403, "text/plain", "the panel's token is wanted (see the page)\n");
        return 403;
    }
    char* end = nullptr;
    long k = std::strtol(n, &end, 10);
    // The number must fill the whole text: "3x" stops at the x and "" converts nothing, so both
    // are refused. A value too large for long is clamped by strtol and then fails the range check.
    bool okK = end != n && *end == 0 && k >= 1 && k <= 6;
    long t = std::strtol(ms, &end, 10);
    bool okT = end != ms && *end == 0 && t >= 1 && t <= 10000;
    if (!okK || !okT) {
        reply(c, 400, "text/plain", "n is 1..6, ms is 1..10000\n");
        return 400;
    }
    // pressFor uses k - 1 as an array index without a check of its own, so the range must be
    // settled before this call.
    p->pressFor(static_cast<int>(k), static_cast<int>(t));
    reply(c, 200, "text/plain", "ok\n");
    return 200;
}

// Every request: the Host must name the panel; a POST or a WebSocket upgrade must not
// come from another site's page.
int onBegin(mg_connection* c)
{
    HttpPanel* p = self(c);
    const mg_request_info* ri = mg_get_request_info(c);
    if (!p->hostAllowed(mg_get_header(c, "Host"))) {
        reply(c, 403, "text/plain", "Host is not this panel\n");
        return 403;
    }
    const char* upgrade = mg_get_header(c, "Upgrade");
    // A WebSocket handshake is itself a GET, so the method alone does not reveal it and the
    // Upgrade header is looked at too. A plain GET skips the Origin check but has passed the Host
    // check.
    bool guarded = std::strcmp(ri->request_method, "GET") != 0 || (upgrade && *upgrade);
    if (guarded && !p->originAllowed(mg_get_header(c, "Origin"))) {
        reply(c, 403, "text/plain", "Origin is not this panel\n");
        return 403;
    }
    // Zero lets civetweb carry on to the registered handlers; the refusals above return non-zero
    // because they have already replied.
    return 0;
}

int wsConnect(const mg_connection*, void*) { return 0; }
void wsReady(mg_connection*, void*) {}

// Returning 1 keeps the socket open and 0 closes it. A control line that succeeds gets no answer;
// a refused one gets "error " and the reason, and the connection stays.
int wsData(mg_connection* c, int bits, char* data, size_t len, void* user)
{
    HttpPanel* p = static_cast<HttpPanel*>(user);
    // The low four bits of a WebSocket frame's first byte are the opcode; the upper bits are
    // flags.
    int op = bits & 0x0F;
    if (op == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
    if (op != MG_WEBSOCKET_OPCODE_TEXT) return 1;
    // The data has no promised terminating zero, so the length must be passed.
    std::string line(data, len);
    std::string why;
    if (!p->control(line, why)) {
        std::string msg = "error " + why;
        mg_websocket_write(c, MG_WEBSOCKET_OPCODE_TEXT, msg.data(), msg.size());
    }
    return 1;
}

// A page that goes away after "down" can no longer send "up", so the keys are let go here. This
// covers all held keys, whichever connection or request pushed them.
void wsClose(const mg_connection*, void* user) { static_cast<HttpPanel*>(user)->releaseAll(); }

// A number as JSON: one that is not finite has no JSON form and is written as null.
void appendNum(std::ostringstream& o, const char* key, double v, bool comma = true)
{
    char buf[64];
    if (std::isfinite(v))
        std::snprintf(buf, sizeof buf, "\"%s\":%.3f", key, v);
    else
        std::snprintf(buf, sizeof buf, "\"%s\":null", key);
    o << buf << (comma ? "," : "");
}

}  // namespace

// Makes the token for this panel object: 16 bytes become 32 hex digits. The zero padding keeps the
// length fixed, as byte 10 gives "0a", and hex has room for two digits and the terminator.
HttpPanel::HttpPanel(HttpPanelTargets t) : t_(t)
{
    unsigned char b[16];
    if (getrandom(b, sizeof b, 0) != sizeof b)
        for (unsigned char& x : b) x = static_cast<unsigned char>(std::rand());
    char hex[3];
    for (unsigned char x : b) {
        std::snprintf(hex, sizeof hex, "%02x", x);
        token_ += hex;
    }
}

std::string HttpPanel::servedPage() const
{
    std::string page = HttpPanel::page();
    std::size_t at = page.find("@TOKEN@");
    // 7 is the length of the marker. Only its first occurrence is replaced, so the page can use
    // the token in one place.
    if (at != std::string::npos) page.replace(at, 7, token_);
    return page;
}

namespace {

// "name" or "name:port" with the port split off ("" when absent); IPv6 in brackets.
void splitHost(const std::string& h, std::string& name, std::string& port)
{
    std::size_t colon = h.rfind(':');
    std::size_t bracket = h.rfind(']');
    // A colon splits off a port only when it follows the bracket: "[::1]:8080" gives "[::1]" and
    // "8080", while the last colon of a bare "[::1]" lies inside the address and the port stays
    // empty.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        name = h.substr(0, colon);
        port = h.substr(colon + 1);
    } else {
        name = h;
        port.clear();
    }
}

bool ownName(const std::string& n) { return n == "127.0.0.1" || n == "localhost" || n == "[::1]"; }

}  // namespace

bool HttpPanel::hostAllowed(const char* host) const
{
    if (!host) return false;
    std::string name, port;
    splitHost(host, name, port);
    return ownName(name) && (port.empty() || port == std::to_string(port_));
}

bool HttpPanel::originAllowed(const char* origin) const
{
    if (!origin) return true;  // not a browser's page: scripts and tests
    std::string o = origin;
    // This also refuses the Origin "null", which browsers send for pages without a proper origin,
    // and https pages.
    if (o.rfind("http://", 0) != 0) return false;
    std::string name, port;
    splitHost(o.substr(7), name, port);
    // Unlike in hostAllowed, the port must be present here.
    return ownName(name) && port == std::to_string(port_);
}

// Needs k in 1..6. A second press of the same key replaces the release time: 150 ms asked at 0 and
// again at 100 releases at 250.
void HttpPanel::pressFor(int k, int ms)
{
    std::string why;
    // Must come before the lock, because control takes m_ itself and a std::mutex cannot be locked
    // twice by one thread.
    control("down " + std::to_string(k), why);
    std::lock_guard<std::mutex> g(m_);
    releaseAt_[k - 1] = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    pending_[k - 1] = true;
    // Wakes releaseLoop to work out its wait again; otherwise it could sleep past this release, up
    // to an hour when nothing else was pending.
    cv_.notify_all();
}

// Body of the releaser_ thread. It holds m_ except while waiting, so pending_, releaseAt_ and
// held_ do not change during a pass over the keys.
void HttpPanel::releaseLoop()
{
    std::unique_lock<std::mutex> lk(m_);
    while (!stopping_) {
        auto now = std::chrono::steady_clock::now();
        // The hour is only an upper bound for the wait; the nearest pending release shortens it.
        auto next = now + std::chrono::hours(1);
        for (int k = 0; k < 6; ++k) {
            if (!pending_[k]) continue;
            if (releaseAt_[k] <= now) {
                pending_[k] = false;
                held_[k] = false;
                if (t_.gpio) t_.gpio->setKey(k + 1, false);
            } else if (releaseAt_[k] < next) {
                next = releaseAt_[k];
            }
        }
        // The wait gives up m_ so that presses and stop() can get in. An early wake-up does no
        // harm, since each pass compares the times afresh.
        cv_.wait_until(lk, next);
    }
}

// The thread must be joined before the members go, as destroying a joinable std::thread ends the
// program.
HttpPanel::~HttpPanel() { stop(); }

// Returns false when civetweb cannot start, for example on a port in use. The release thread is
// then already running and stays until stop(); a further start() reuses it.
bool HttpPanel::start(int port)
{
    mg_init_library(0);
    std::string listen = "127.0.0.1:" + std::to_string(port);
    // Enough workers, and a time limit on a request's arrival, that idle connections
    // cannot take them all.
    const char* options[] = {"listening_ports", listen.c_str(), "num_threads", "32", "request_timeout_ms", "3000",
                             nullptr};
    mg_callbacks cb;
    std::memset(&cb, 0, sizeof cb);
    cb.begin_request = onBegin;
    {
        std::lock_guard<std::mutex> g(m_);
        stopping_ = false;
    }
    if (!releaser_.joinable()) releaser_ = std::thread([this] { releaseLoop(); });
    ctx_ = mg_start(&cb, this, options);
    if (!ctx_) return false;
    mg_server_port ports[2];
    std::memset(ports, 0, sizeof ports);
    // hostAllowed and originAllowed compare with port_, so it takes the port civetweb reports.
    if (mg_get_server_ports(ctx_, 2, ports) > 0) port_ = ports[0].port;
    // The closing $ ties a pattern to the end of the path, so "/$" matches the root alone.
    mg_set_request_handler(ctx_, "/$", onPage, nullptr);
    mg_set_request_handler(ctx_, "/screen.png$", onScreen, nullptr);
    mg_set_request_handler(ctx_, "/state$", onState, nullptr);
    mg_set_request_handler(ctx_, "/key$", onKey, nullptr);
    mg_set_websocket_handler(ctx_, "/ws$", wsConnect, wsReady, wsData, wsClose, this);
    return true;
}

// Can be called twice, as a joined thread and a null ctx_ are skipped. The lock is dropped before
// the join because releaseLoop needs m_ to leave its wait.
void HttpPanel::stop()
{
    {
        std::lock_guard<std::mutex> g(m_);
        stopping_ = true;
        cv_.notify_all();
    }
    if (releaser_.joinable()) releaser_.join();
    if (ctx_) {
        // mg_stop waits for the worker threads, whose handlers may want m_, so it is called
        // unlocked. releaseAll follows it, when no handler can push a key any more.
        mg_stop(ctx_);
        ctx_ = nullptr;
        releaseAll();
    }
}

// Carries out one line of a verb and an argument, from the WebSocket or from pressFor. On refusal
// it returns false with the reason in why; on success why is left alone. Words after the second
// are ignored.
bool HttpPanel::control(const std::string& line, std::string& why)
{
    std::istringstream in(line);
    std::string verb, arg;
    in >> verb >> arg;
    auto num = [&](double& v) {
        char* end = nullptr;
        v = std::strtod(arg.c_str(), &end);
        // nan and inf pass no range check: they are no numbers here.
        return !arg.empty() && *end == 0 && std::isfinite(v);
    };
    double v = 0;
    if (verb == "down" || verb == "up") {
        // The range is checked before the cast, since converting a double that does not fit an int
        // is undefined. The last test refuses fractions such as 2.5.
        if (!num(v) || v < 1 || v > 6 || v != static_cast<int>(v)) return (why = "key is 1..6", false);
        if (!t_.gpio) return (why = "no front panel", false);
        int k = static_cast<int>(v);
        std::lock_guard<std::mutex> g(m_);
        // The record and the pin change under one lock, so a release on another thread cannot
        // leave them telling different things.
        held_[k - 1] = verb == "down";
        t_.gpio->setKey(k, verb == "down");
        return true;
    }
    if (!t_.amp) return (why = "no simulated amplifier", false);
    if (verb == "freq") {
        if (!num(v) || v < 1e5 || v > 1e9) return (why = "freq is Hz", false);
        t_.amp->setFreq(v);
        std::lock_guard<std::mutex> g(m_);
        // t_ keeps the value as set for stateJson, which reads it under m_ from other threads.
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
        // The argument ends at the first space, so "50,-10" is read as R 50 and X -10, while "50,
        // -10" arrives as "50," and is refused.
        if (std::sscanf(arg.c_str(), "%lf,%lf", &r, &x) != 2 || !std::isfinite(r) || !std::isfinite(x) || r <= 0 ||
            r > 1e5 || std::fabs(x) > 1e5)
            return (why = "load R,X with 0 < R <= 100000, |X| <= 100000", false);
        t_.amp->setLoad(true, {r, x});
        return true;
    }
    if (verb == "temp") {
        if (!num(v) || v < -40 || v > 150) return (why = "temp is -40..150 C", false);
        // Only the second temperature changes; the board's present value is read and handed back.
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

// Encodes only when the pixels differ from the last encoded ones; otherwise the kept PNG is
// returned. m_ is held through the encoding, so requests arriving together do not encode the same
// picture twice.
std::string HttpPanel::screenPng()
{
    if (!t_.fb) return "";
    std::vector<uint8_t> px = t_.fb->snapshot();
    std::lock_guard<std::mutex> g(m_);
    if (!lastPng_.empty() && px == lastPixels_) return lastPng_;
    int w = t_.fb->width(), h = t_.fb->height();
    // The loop below reads four bytes for each pixel, so a shorter snapshot would be read past its
    // end.
    if (px.size() < static_cast<std::size_t>(w) * h * 4) return "";
    std::vector<uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0, n = static_cast<std::size_t>(w) * h; i < n; ++i) {
        // The source holds blue, green, red and a fourth byte that is dropped; the PNG wants red
        // first. Pixel 1 takes bytes 6, 5, 4 into 3, 4, 5.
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
    // With no buffer, libpng only works out the size needed; the second call writes the data and
    // sets size to the bytes used.
    if (!png_image_write_to_memory(&img, nullptr, &size, 0, rgb.data(), 0, nullptr)) return "";
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgb.data(), 0, nullptr)) return "";
    out.resize(size);
    // Pixels and PNG are replaced together, and only after success, so a failed encoding leaves
    // the former pair matching.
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

// Answers even while no Works exists: running is 0, screen is -1 and the measures are those of a
// default AmpMeasures.
std::string HttpPanel::stateJson()
{
    std::ostringstream o;
    o << "{";
    Works* w = t_.platform ? t_.platform->works.load() : nullptr;
    o << "\"running\":" << (w ? 1 : 0) << ",";
    o << "\"screen\":" << (w ? static_cast<int>(w->ui.screenNum.load()) : -1) << ",";
    {
        std::lock_guard<std::mutex> g(m_);
        // The measured frequency is shown once it is above 0; until then the one set by control
        // stands in. station_freq gives the set one in either case.
        appendNum(o, "freq", w && w->amp.freqMeasured.load() > 0 ? w->amp.freqMeasured.load() : t_.freqHz);
        appendNum(o, "station_freq", t_.freqHz);
        o << "\"tx\":" << (t_.keyed ? "true" : "false") << ",";
        appendNum(o, "drive_w", t_.driveW);
        o << "\"held\":[";
        for (int k = 0; k < 6; ++k) o << (held_[k] ? "true" : "false") << (k < 5 ? "," : "");
        o << "],";
    }
    // One read gives all the measures below, so they come from the same copy.
    const AmpMeasures m = w ? w->amp.measures.read() : AmpMeasures{};
    appendNum(o, "fwd_w", m.pwrFwd);
    appendNum(o, "refl_w", m.pwrRefl);
    appendNum(o, "swr", m.swr);
    appendNum(o, "temp_board_c", m.tempBoard);
    appendNum(o, "temp_heatsink_c", m.tempHeatsink);
    o << "\"frame\":" << (t_.fb ? t_.fb->framesShown() : 0) << "}";
    return o.str();
}
