// The operator's transceiver as the simulated CAT peers see it: carrier frequency,
// mode, keyed. A small interface so the FT-817 peer can share one station model with
// the other peers; SimRigStationLocal is a self-contained one. Entered from the peer
// threads, tests and tarvik-sim.
#pragma once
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
