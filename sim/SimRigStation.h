// The operator's transceiver as the simulated CAT peers see it: carrier frequency,
// mode, keyed. A small interface so the FT-817 peer can share one station model with
// the other peers: SimRigOnStation is the shared SimStation seen this way,
// SimRigStationLocal a self-contained one. Entered from the peer threads, tests and
// tarvik-sim.
#pragma once
#include "sim/SimStation.h"

#include <atomic>
#include <mutex>
#include <string>

class SimRigStation {
public:
    virtual ~SimRigStation() = default;
    virtual double carrierHz() const = 0;
    virtual void setCarrierHz(double hz) = 0;
    virtual std::string mode() const = 0;      // "LSB", "USB", "CW", "CWR", "AM", "WFM", "FM", "DIG", "PKT"
    virtual void setMode(const std::string& m) = 0;
    virtual bool keyed() const = 0;
    virtual void setKeyed(bool k) = 0;
};

class SimRigStationLocal : public SimRigStation {
public:
    explicit SimRigStationLocal(double hz = 14.2e6, std::string mode = "USB") : hz_(hz), mode_(std::move(mode)) {}
    double carrierHz() const override { return hz_.load(); }
    void setCarrierHz(double hz) override { hz_ = hz; }
    std::string mode() const override
    {
        std::lock_guard g(m_);
        return mode_;
    }
    void setMode(const std::string& m) override
    {
        std::lock_guard g(m_);
        mode_ = m;
    }
    bool keyed() const override { return keyed_.load(); }
    void setKeyed(bool k) override { keyed_ = k; }

private:
    std::atomic<double> hz_;
    mutable std::mutex m_;  // guards mode_
    std::string mode_;
    std::atomic<bool> keyed_{false};
};

// The shared station behind the FT-817: its operating VFO's frequency, its mode and
// its keying. The FT-817's wide FM is no station mode: it is kept here and reported
// until the station's mode changes from elsewhere.
class SimRigOnStation : public SimRigStation {
public:
    explicit SimRigOnStation(SimStation& s) : st_(s) {}
    double carrierHz() const override { return st_.freqHz(); }
    void setCarrierHz(double hz) override { st_.setFreq(hz); }
    std::string mode() const override
    {
        std::string m = st_.mode();
        std::lock_guard g(m_);
        return !own_.empty() && m == under_ ? own_ : m;
    }
    void setMode(const std::string& m) override
    {
        if (SimStation::knownMode(m)) {
            {
                std::lock_guard g(m_);
                own_.clear();
            }
            st_.setMode(m);
            return;
        }
        std::string under = st_.mode();
        std::lock_guard g(m_);
        own_ = m;
        under_ = under;
    }
    bool keyed() const override { return st_.keyed(); }
    void setKeyed(bool k) override { st_.setKeyed(k); }

private:
    SimStation& st_;
    mutable std::mutex m_;  // guards own_ and under_
    std::string own_;       // a mode only the FT-817 has; empty: the station's
    std::string under_;     // the station's mode when own_ was set
};
