// The operator's transceiver as one model (carrier, mode, keyed, drive, audio gate,
// both VFOs) behind every simulated peer that reports it: the amplifier's plant,
// the data link, the CAT port, the FT-817 and the USB spectrum. Entered from tests,
// scripts and every peer's thread; every call copies under one short lock.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

struct SimStationState {
    double freqHz = 14.2e6;     // VFO A
    double freqBHz = 14.2e6;    // VFO B
    bool vfoB = false;          // the operating VFO is B
    std::string mode = "USB";   // LSB USB CW CWR AM FM DIG PKT
    bool keyed = false;         // transmitting
    double driveW = 0.5;        // output towards the amplifier while keyed
    bool audioGate = true;      // received audio passed to the codec
    bool tuneCarrier = false;   // keyed by a tune request (a carrier, not the operator)
};

class SimStation {
public:
    explicit SimStation(SimStationState init = {}) : st_(std::move(init)) {}
    SimStation(const SimStation&) = delete;
    SimStation& operator=(const SimStation&) = delete;

    // The operating VFO's frequency is set unless vfoB selects B (setFreqA/B for one VFO).
    void setFreq(double hz);
    void setFreqA(double hz);
    void setFreqB(double hz);
    void selectVfoB(bool b);
    void setMode(const std::string& name);
    // Keyed by the operator (clears a tune carrier).
    void setKeyed(bool keyed);
    // Keyed for a tune carrier (a tuning request from the controller).
    void keyTuneCarrier();
    void setDrive(double watts);
    void setAudioGate(bool open);

    SimStationState snapshot() const;
    double freqHz() const;      // the operating VFO's
    bool keyed() const;
    double driveW() const;
    std::string mode() const;
    // Bumped on every change, so a peer sees that it has something new to report.
    uint64_t version() const;

    // The mode names the station knows (false for others); DATA is taken for DIG.
    static bool knownMode(const std::string& name);
    // The station's name of a mode given by the user ("" when unknown).
    static std::string canonicalMode(const std::string& name);
    // The names, for messages: "LSB USB CW CWR AM FM DIG PKT DATA".
    static const char* const kModeNames;

private:
    void bump() { ++version_; }
    mutable std::mutex m_;      // guards st_ and version_
    SimStationState st_;
    uint64_t version_ = 0;
};
