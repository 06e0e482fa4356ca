// The simulated CAT ports (see SimCat.h).
#include "sim/SimCat.h"

#include "sim/SimDataLink.h"
#include "sim/SimStation.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <poll.h>

SimCat::SimCat(SimCatConfig cfg) : cfg_(std::move(cfg)) {}
SimCat::~SimCat() { stop(); }

std::string SimCat::portPath(int n) const { return cfg_.devDir + "/ttyUSB" + std::to_string(n); }

// Returns true at once when the thread already runs. The index in cfg_.ports is also the number in
// ttyUSB<n>, so the order of that list decides which path gets which kind of port.
bool SimCat::start()
{
    if (thread_.joinable()) return true;
    if (!cfg_.station) return false;
    if (!cfg_.tracePath.empty()) trace_ = std::fopen(cfg_.tracePath.c_str(), "w");
    for (std::size_t i = 0; i < cfg_.ports.size(); ++i) {
        auto p = std::make_unique<SimPty>();
        if (!p->open(portPath(static_cast<int>(i)))) return false;
        ptys_.push_back(std::move(p));
    }
    // Sized before the thread starts, because run() indexes it by port. It also drops what an
    // earlier run received.
    received_.assign(cfg_.ports.size(), std::string());
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void SimCat::stop()
{
    stop_ = true;
    // The join has to come before ptys_.clear(): run() uses the ports without taking m_.
    if (thread_.joinable()) thread_.join();
    ptys_.clear();
    std::lock_guard<std::mutex> g(m_);
    if (trace_) std::fclose(trace_);
    trace_ = nullptr;
}

void SimCat::sendNoTerminator()
{
    std::lock_guard<std::mutex> g(m_);
    // Only queued here; run() writes it on a later pass. With no ';' in it, the reader finds no
    // end of message.
    pending_ += std::string(200, 'Z');
}
void SimCat::sendRaw(const std::string& bytes)
{
    std::lock_guard<std::mutex> g(m_);
    pending_ += bytes;
}
// run() picks this up on its next pass. A second call before then replaces the first instead of
// adding to it.
void SimCat::hangUp(int downMs) { hangUpMs_ = downMs; }

std::string SimCat::received(int n) const
{
    std::lock_guard<std::mutex> g(m_);
    return n >= 0 && n < static_cast<int>(received_.size()) ? received_[static_cast<size_t>(n)] : std::string();
}

// Takes m_ itself, so a caller that already holds the mutex would deadlock.
void SimCat::trace(int port, char dir, const std::string& text)
{
    std::lock_guard<std::mutex> g(m_);
    if (!trace_) return;
    std::fprintf(trace_, "%lld %d %c %s\n", static_cast<long long>(SimPty::nowUs()), port, dir, text.c_str());
    std::fflush(trace_);
}

// The command arrives with its ';' still on, so the comparisons include it. The bare queries "FA;"
// and "FB;" are matched before the 14-character set form.
std::string SimCat::answer(SimStation& st, const std::string& c)
{
    char b[32];
    if (c == "DT;") return "DT001;";
    // The Kenwood subset that rig-control software (Hamlib's TS-2000 backend) opens
    // the transceiver with: identification, power state, status, auto-information.
    if (c == "ID;") return "ID019;";
    if (c == "PS;") return "PS1;";
    if (c == "AI;") return "AI0;";
    if (c == "AI0;") return "";
    if (c == "IF;") {
        SimStationState s = st.snapshot();
        // Frequency, step, RIT offset, RIT, XIT, memory bank and channel, transmitting,
        // mode, VFO, scan, split, tone, tone number, filler: 38 characters in all.
        char f[64];
        // The widths are fixed: 2 + 11 + 5 + 10 + 3 + 5 + 1 + 1 = 38. The % 10 holds the mode to
        // one digit, so a mode number of 12 would go out as 2.
        std::snprintf(f, sizeof f, "IF%011lld     +000000000%c%d%c00000 ;", static_cast<long long>(std::llround(s.freqHz)),
                      s.keyed ? '1' : '0', SimDataLink::modeNumber(s.mode) % 10, s.vfoB ? '1' : '0');
        return f;
    }
    if (c == "FA;") {
        std::snprintf(b, sizeof b, "FA%011lld;", static_cast<long long>(std::llround(st.snapshot().freqHz)));
        return b;
    }
    if (c == "FB;") {
        std::snprintf(b, sizeof b, "FB%011lld;", static_cast<long long>(std::llround(st.snapshot().freqBHz)));
        return b;
    }
    if (c == "MD;") {
        std::snprintf(b, sizeof b, "MD%d;", SimDataLink::modeNumber(st.mode()));
        return b;
    }
    // Two letters, eleven digits and ';' make 14: "FA00014200000;" sets 14200000 Hz, as atof stops
    // at the ';'.
    if ((c.rfind("FA", 0) == 0 || c.rfind("FB", 0) == 0) && c.size() == 14) {
        double hz = std::atof(c.c_str() + 2);
        if (c[1] == 'A') st.setFreqA(hz);
        else st.setFreqB(hz);
        return "";
    }
    if (c == "TX0;") {
        st.setKeyed(true);
        return "";
    }
    if (c == "TX;" || c == "TX1;") {
        st.setKeyed(true);
        return "";
    }
    if (c == "RX;") {
        st.setKeyed(false);
        return "";
    }
    return "?;";
}

void SimCat::run()
{
    using namespace std::chrono;
    std::vector<std::string> rx(ptys_.size());
    // Starting from the current version means no report goes out until the station changes.
    uint64_t seen = cfg_.station->version();
    while (!stop_) {
        int oxa = -1;
        for (std::size_t i = 0; i < cfg_.ports.size(); ++i)
            if (cfg_.ports[i] == SimCatKind::Oxa) oxa = static_cast<int>(i);
        // exchange(0) takes each request once. The sleep below holds up the whole thread, so the
        // other ports go unserved and stop() waits until it ends.
        if (int down = hangUpMs_.exchange(0); down > 0 && oxa >= 0) {
            trace(oxa, '!', "hang-up");
            ptys_[static_cast<size_t>(oxa)]->close();
            std::this_thread::sleep_for(milliseconds(down));
            ptys_[static_cast<size_t>(oxa)]->open(portPath(oxa));
            trace(oxa, '!', "back");
        }
        // Rebuilt on each pass because a hang-up reopens the port, which may change its
        // descriptor. The 10 ms timeout bounds how long stop_, queued bytes and station changes
        // wait.
        std::vector<pollfd> pf;
        for (auto& p : ptys_) pf.push_back({p->master(), POLLIN, 0});
        ::poll(pf.data(), pf.size(), 10);
        for (std::size_t i = 0; i < ptys_.size(); ++i) {
            std::string got = ptys_[i]->read(0);
            if (got.empty()) continue;
            {
                std::lock_guard<std::mutex> g(m_);
                received_[i] += got;
            }
            rx[i] += got;
            // One read may hold several commands or part of one: from "FA;MD", "FA;" is answered
            // and "MD" waits for its ';'.
            for (std::size_t k; (k = rx[i].find(';')) != std::string::npos;) {
                std::string c = rx[i].substr(0, k + 1);
                rx[i].erase(0, k + 1);
                trace(static_cast<int>(i), '>', c);
                std::string reply;
                if (cfg_.ports[i] == SimCatKind::Oxa) reply = answer(*cfg_.station, c);
                else if (cfg_.ports[i] == SimCatKind::Other) reply = c == "DT;" ? "DT002;" : "?;";
                if (!reply.empty()) {
                    ptys_[i]->write(reply);
                    trace(static_cast<int>(i), '<', reply);
                }
            }
            // Bounds input that never brings a ';'.
            if (rx[i].size() > 200) rx[i].clear();
        }
        if (oxa < 0) continue;
        SimPty& port = *ptys_[static_cast<size_t>(oxa)];
        std::string raw;
        {
            std::lock_guard<std::mutex> g(m_);
            // Swapped out under the lock and written after it is released, since trace() locks m_
            // too.
            raw.swap(pending_);
        }
        if (!raw.empty()) {
            port.write(raw);
            trace(oxa, '<', raw);
        }
        // Unsolicited reports, as the transceiver sends them when the operator turns the dial.
        if (uint64_t v = cfg_.station->version(); v != seen) {
            // v was read before the snapshot, so a change landing between the two gives another
            // report on the next pass instead of being missed. Several changes within one pass
            // give a single report.
            seen = v;
            SimStationState s = cfg_.station->snapshot();
            char b[32];
            std::snprintf(b, sizeof b, "FA%011lld;", static_cast<long long>(std::llround(s.freqHz)));
            port.write(b);
            trace(oxa, '<', b);
        }
    }
}
