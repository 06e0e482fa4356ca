// The transceiver's data link as a simulated peer on a pseudo-terminal: parameter
// messages on every change of the station and periodically, spectrum messages of
// 1024 levels at the wire rate, the requests obeyed (receive, tune carrier, drive),
// faults on request and a trace. Its own thread; setters from tests and tarvik-sim.
#pragma once
#include "sim/SimPty.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SimStation;

// What one parameter message carries (the inverse of the controller's decoder).
struct DataLinkParams {
    bool vfoBActive = false;  // the operating VFO is B
    bool freqIsVfoB = false;  // this message's frequency and mode are VFO B's
    bool freqOther = false;   // byte 0 bit 0
    uint32_t freqHz = 0;
    bool tx = false, split = false;
    int mode = 1;             // 0..15
    int volumeSelect = 0;     // 0 main, 1 aux, 2 side
    bool audioGate = true;
    int squelch = 0;          // 0..15
    bool filterFromLow = false;  // byte 12 bit 2
    int filterMid = 0, filterLow = 0;
    int nr = 0, nb = 0;       // 0..15
    int att = 0, lp = 0, an = 0;
    int level = -80;          // byte 21 - 211
    int volume = 20;          // 0..127
    int offsetMode = 0;       // 0..4095
    int offsetHz = 0;         // -524288..524287
};

struct SimDataLinkConfig {
    SimStation* station = nullptr;  // required
    std::string linkPath;           // the controller's SerPort in the sandbox
    std::string tracePath;          // "<us> < message" / "<us> > request"; empty: none
    int paramPeriodMs = 200;        // parameter messages also this often (0: on change only)
    int spectrumPeriodMs = 250;     // spectrum lines this often (0: none)
};

class SimDataLink {
public:
    explicit SimDataLink(SimDataLinkConfig cfg);
    ~SimDataLink();
    SimDataLink(const SimDataLink&) = delete;
    SimDataLink& operator=(const SimDataLink&) = delete;

    bool start();
    void stop();
    std::string slavePath() const;

    // Faults.
    void setSilent(bool silent);       // nothing is sent while set
    void sendTruncated();              // one parameter message cut short (the next follows)
    void sendBadLength();              // one header with a length character outside '0'..'?'
    void sendUnknownType();            // one message of type 5
    void sendRaw(const std::string& bytes);
    void hangUp(int downMs);           // the adapter unplugged for downMs, then back

    // The requests received, in order ("RX;", "TX2;", ...).
    std::vector<std::string> requests() const;

    // The framing, shared with the tests and the fuzz seeds.
    static std::string lengthChars(int length);
    static std::string message(int type, char subType, const std::string& payload);
    static std::string parameterPayload(const DataLinkParams& p);
    static std::string spectrumPayload(double peakBin, double peakDb, unsigned seed);
    // The data link's mode number of a station mode name.
    static int modeNumber(const std::string& name);

private:
    void run();
    void send(const std::string& bytes, const char* what);
    void sendParameters();
    void handleRequest(const std::string& text);
    void trace(const std::string& line);

    SimDataLinkConfig cfg_;
    SimPty pty_;
    mutable std::mutex m_;   // guards requests_, pending_, trace_
    std::vector<std::string> requests_;
    std::string pending_;    // raw fault bytes to send next
    FILE* trace_ = nullptr;
    std::atomic<bool> silent_{false};
    std::atomic<int> hangUpMs_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
