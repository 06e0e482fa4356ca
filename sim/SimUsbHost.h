// The simulated USB bus behind the USB seam: the transceiver's USB device (descriptors,
// vendor requests, the stream switch, a bulk endpoint delivering I/Q blocks at the real
// rate with tones and noise), its audio codec and a hub; the same list answers the
// simulated lsusb. Faults: time-outs, stall, short transfers, the device unplugged.
// The bus is entered from tests and the shell; each host from the one thread using it.
#pragma once
#include "platform/UsbHost.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

struct SimUsbTone {
    double offsetHz = 0;   // from the centre frequency
    double dbfs = -20;     // amplitude relative to full scale of the 32-bit samples
};

// Faults, each for the next `count` transfers of the stream.
struct SimUsbFaults {
    int timeouts = 0;      // the device sends nothing: the transfer times out
    int stalls = 0;        // the endpoint stalls
    int shorts = 0;        // only shortBytes arrive
    int shortBytes = 1000;
    bool controlTimeout = false;  // vendor requests are not answered
    bool nanOffsets = false;      // the calibration offsets read back as NaN
};

class SimUsbBus {
public:
    // I/Q pairs per second of the stream (each block: 4096 pairs, 32 KB).
    static constexpr double kSampleRate = 192000.0;

    SimUsbBus();
    ~SimUsbBus();

    // A new host (its own library context) on this bus.
    std::unique_ptr<UsbHost> newHost();
    // The lines `lsusb` prints for the attached devices.
    std::string lsusb() const;

    // Plugs the transceiver in or pulls it out (its transfers end with NoDevice).
    void setTransceiverPresent(bool present);
    bool transceiverPresent() const;
    void setCodecPresent(bool present);
    void setProductId(uint16_t pid);
    void setTones(const std::vector<SimUsbTone>& tones);
    void setNoiseDbfs(double dbfs);
    void setFaults(const SimUsbFaults& f);
    void setOffsets(float global, float lp, float att);
    // Observers.
    bool streaming() const;
    int64_t blocksSent() const;
    int openCount() const;       // devices opened and not yet closed
    int claimedCount() const;

    // Internal to the simulated devices and hosts.
    struct Dev {
        uint16_t vid, pid;
        uint8_t bus, address;
        std::string name;
        bool present;
    };
    mutable std::mutex m;        // guards everything of the bus
    std::vector<Dev> devs;       // 0 hub, 1 transceiver, 2 codec
    bool stream = false;
    double phase[8] = {};
    std::vector<SimUsbTone> tones;
    double noiseDbfs = -110;
    SimUsbFaults faults;
    float offsets[3] = {3.5f, 1.5f, 10.0f};
    std::mt19937 rng{7};
    std::chrono::steady_clock::time_point streamStart;
    int64_t nextBlock = 0;
    int64_t sent = 0;
    int opened = 0, claimed = 0;
    uint64_t plugGeneration = 0; // a device handle of an older plug-in is dead
    // Fills one block of samples (holding m).
    void fillBlock(uint8_t* out, int bytes);
};
