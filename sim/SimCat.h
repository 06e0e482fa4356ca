// The transceiver's CAT port (and other USB serial devices beside it) as simulated
// peers: each port a pseudo-terminal reached as <root>/dev/ttyUSB<n>. The transceiver
// answers the readiness probe "DT;" with "DT001;", reports its frequency unsolicited
// when the station changes, answers FA/MD queries and takes FA settings; other ports
// stay silent or answer as another device. Its own thread; setters from tests.
#pragma once
#include "sim/SimPty.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SimStation;

enum class SimCatKind { Oxa, Silent, Other };

struct SimCatConfig {
    SimStation* station = nullptr;   // required
    std::string devDir;              // <root>/dev
    std::vector<SimCatKind> ports{SimCatKind::Oxa};  // ttyUSB0, ttyUSB1, ...
    std::string tracePath;           // "<us> <n> > text" / "<us> <n> < text"; empty: none
};

class SimCat {
public:
    explicit SimCat(SimCatConfig cfg);
    ~SimCat();
    SimCat(const SimCat&) = delete;
    SimCat& operator=(const SimCat&) = delete;

    bool start();
    void stop();
    // The path of port n (the link in devDir).
    std::string portPath(int n) const;

    // Faults: 200 bytes without a terminator from the transceiver's port; the
    // transceiver's adapter unplugged for downMs, then back.
    void sendNoTerminator();
    void hangUp(int downMs);
    // Sends bytes from the transceiver's port as they stand.
    void sendRaw(const std::string& bytes);
    // What the controller wrote to port n, in order.
    std::string received(int n) const;

    // The transceiver's reply to one CAT command ("" for none).
    static std::string answer(SimStation& station, const std::string& command);

private:
    void run();
    void trace(int port, char dir, const std::string& text);

    SimCatConfig cfg_;
    std::vector<std::unique_ptr<SimPty>> ptys_;
    mutable std::mutex m_;   // guards pending_, received_, trace_
    std::string pending_;
    std::vector<std::string> received_;
    FILE* trace_ = nullptr;
    std::atomic<int> hangUpMs_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
