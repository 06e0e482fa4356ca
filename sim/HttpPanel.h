// The virtual front panel (tarvik-sim --http PORT): a page on 127.0.0.1 with the live
// screen, the six soft keys and the station's controls; /screen.png, POST /key and
// GET /state for scripts; one WebSocket carries the page's key and control events in
// order. civetweb's worker threads enter the handlers.
// Only this machine's own pages and scripts may drive it: a request whose Host is not
// the panel's address is refused (a page of another site reaching it by DNS rebinding),
// a WebSocket or POST with another site's Origin too, and POST /key wants the run's
// token, which the page carries. A press is scheduled and answered at once; its
// release comes from the panel's own thread, so no press holds a worker.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

struct Platform;
struct mg_context;
struct mg_connection;
class SimAmp;
class SimFb;
class SimGpio;

struct HttpPanelTargets {
    Platform* platform = nullptr;  // the running controller's record, for /state
    SimGpio* gpio = nullptr;
    SimAmp* amp = nullptr;
    SimFb* fb = nullptr;
    // The station as the simulator was started.
    double freqHz = 14.2e6;
    bool keyed = false;
    double driveW = 0.5;
};

class HttpPanel {
public:
    explicit HttpPanel(HttpPanelTargets t);
    ~HttpPanel();
    // Listens on 127.0.0.1:port (0: a free port); false when it cannot.
    bool start(int port);
    void stop();
    int port() const { return port_; }

    // One control line of the page ("down 3", "up 3", "freq 7050000", "tx on",
    // "drive 1.5", "load 50,0", "temp 45"); false with a reason for a bad one.
    bool control(const std::string& line, std::string& why);
    // The current screen as PNG, encoded again only when its pixels changed.
    std::string screenPng();
    std::string stateJson();
    // Releases the keys held by the page (its socket closed mid-press).
    void releaseAll();

    static const char* page();
    // The page as served: with the run's token.
    std::string servedPage() const;
    const std::string& token() const { return token_; }
    // Whether a request's Host and Origin headers (nullptr when absent) name the panel.
    bool hostAllowed(const char* host) const;
    bool originAllowed(const char* origin) const;
    // Presses soft key k now and releases it after ms (a later press of the key moves the release).
    void pressFor(int k, int ms);

private:
    HttpPanelTargets t_;
    mg_context* ctx_ = nullptr;
    int port_ = 0;
    std::mutex m_;  // guards everything below
    bool held_[6] = {};
    std::vector<uint8_t> lastPixels_;
    std::string lastPng_;
    uint64_t encodes_ = 0;
    std::string token_;
    // The releases of presses made by POST /key, run by releaser_.
    std::chrono::steady_clock::time_point releaseAt_[6] = {};
    bool pending_[6] = {};
    bool stopping_ = false;
    std::condition_variable cv_;
    std::thread releaser_;
    void releaseLoop();
public:
    uint64_t encodes();  // PNG encodings so far (tests)
};
