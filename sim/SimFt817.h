// The simulated FT-817 on a pseudo-terminal (38400 baud, 8N2): answers the binary CAT
// commands as the radio does (0x03 frequency and mode in packed BCD, 0xE7, 0xF7, 0xBB
// two-byte EEPROM read, 0xBD, one-byte acknowledgements of the set commands; two
// VFOs), so that the controller and Hamlib's FT-817 backend can be held against it.
// Runs on its own thread; setters and observers are entered from tests and tarvik-sim.
#pragma once
#include "sim/SimRigStation.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct SimFt817Faults {
    bool silent = false;       // reads commands, answers nothing
    int lateBytes = 0;         // the next N frequency replies are followed by one late stray byte
    int badBcd = 0;            // the next N frequency replies carry a digit above 9
};

struct SimFt817Config {
    std::string linkPath;      // kept as a symlink to the pty slave; empty: none
    std::string tracePath;     // "<us> > bytes" / "<us> < bytes" in hex; empty: none
    SimRigStation* station = nullptr;  // the carrier of the current VFO; nullptr: own
    // The one station model of all peers (used when station is null); the current VFO
    // follows its frequency and mode. Null and no station: freqHz and mode below.
    SimStation* shared = nullptr;
    double freqHz = 14.2e6;
    std::string mode = "USB";
};

// Packed BCD of a frequency in 10 Hz units, most significant pair first; false when it
// does not fit eight digits.
bool EncodeFt817Freq(int64_t hz, uint8_t out[4]);
// The mode byte of a mode name (0xFF unknown) and the name of a byte ("" unknown).
uint8_t Ft817ModeByte(const std::string& name);
std::string Ft817ModeName(uint8_t b);

class SimFt817 {
public:
    explicit SimFt817(SimFt817Config cfg = {});
    ~SimFt817();
    SimFt817(const SimFt817&) = delete;
    SimFt817& operator=(const SimFt817&) = delete;

    bool start();
    void stop();
    std::string slavePath() const;
    SimRigStation& station() { return *station_; }
    void setFaults(const SimFt817Faults& f);
    // Observers.
    int64_t requests() const { return requests_.load(); }  // commands received
    int64_t freqReads() const { return freqReads_.load(); }
    bool vfoB() const;

private:
    void run();
    void handle(const uint8_t cmd[5]);
    void reply(const uint8_t* bytes, int n);
    void trace(char dir, const uint8_t* bytes, int n);

    SimFt817Config cfg_;
    SimRigStationLocal own_;
    std::unique_ptr<SimRigOnStation> onShared_;
    SimRigStation* station_;
    mutable std::mutex m_;     // guards the VFOs, eeprom_, faults_, the descriptors
    int master_ = -1, slave_ = -1;
    std::string slaveName_;
    double vfoHz_[2];
    uint8_t vfoMode_[2];
    int cur_ = 0;
    uint8_t eeprom_[0x2000] = {};
    SimFt817Faults faults_;
    std::FILE* trace_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> requests_{0}, freqReads_{0};
};

// The peer alone: tarvik-sim-peer ft817 --link PATH [--trace FILE] [--freq HZ] [--mode M];
// runs until stop becomes true (or SIGINT/SIGTERM when stop is null). Exit status.
int SimFt817PeerMain(int argc, char** argv, std::atomic<bool>* stop);
