// The virtual front panel (tarvik-sim --http PORT): a page on 127.0.0.1 with the live
// screen, the six soft keys and the station's controls; /screen.png, POST /key and
// GET /state for scripts; one WebSocket carries the page's key and control events in
// order. civetweb's worker threads enter the handlers.
#pragma once
#include <cstdint>
#include <mutex>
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

private:
    HttpPanelTargets t_;
    mg_context* ctx_ = nullptr;
    int port_ = 0;
    std::mutex m_;  // guards everything below
    bool held_[6] = {};
    std::vector<uint8_t> lastPixels_;
    std::string lastPng_;
    uint64_t encodes_ = 0;
public:
    uint64_t encodes();  // PNG encodings so far (tests)
};
