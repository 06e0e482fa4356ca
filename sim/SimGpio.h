// Simulated backend of Gpio: registers that behave like the BCM block, six buttons
// whose levels a test or script sets, and the front-panel microcontroller answering
// the bit exchange on the clock edges. Register calls come from the front-panel thread,
// the button calls from tests and the scenario runner; one lock guards the state.
#pragma once
#include "platform/Gpio.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

struct SimGpioConfig {
    char powerClass = '1';      // of the simulated amplifier: the ADC scale of the supplies
    uint8_t version = 0x21;     // answered to 0xB0 / 0xD0
    double supply12V = 12.0;
    double supply15V = 15.0;
    double ampSupplyV = 0;      // 0: 50 V for the 120 W class, 13.8 V for the 60 W class
    bool panelAbsent = false;   // nobody answers: the data line floats high
    double bitErrorRate = 0;    // probability per reply that one bit is flipped
    int bounceMs = 0;           // contacts bounce this long after each change
    bool openFails = false;     // the block cannot be reached
    // > 0: this many seconds after the block is opened, reading its levels never
    // returns (the front-panel thread hangs, for the watchdog's tests).
    double stallAfterS = 0;
    unsigned seed = 1;
    std::string tracePath;      // panel-trace lines; empty: none
};

class SimGpio : public Gpio {
public:
    explicit SimGpio(SimGpioConfig cfg = {});
    ~SimGpio() override;

    bool open() override;
    uint32_t read(Reg reg) override;
    void write(Reg reg, uint32_t value) override;

    // Button k (1..6) pushed or let go.
    void setKey(int key, bool down);
    // Reads of the pin levels between the controller's exchanges (one per poll of its
    // loop) that have shown key k at the level of its last change, bounce settled.
    long keyLevelReads(int key) const;
    void setPanelAbsent(bool absent);
    void setBitErrorRate(double p);
    void setBounceMs(int ms);
    void setPowerClass(char powerClass);
    // Called (on the front-panel thread, outside the lock) when 0x85 has been answered.
    void onPowerOff(std::function<void()> fn);

    std::vector<uint8_t> commands() const;    // command bytes received, in order
    std::vector<std::string> violations() const;
    bool poweredOff() const;
    bool pullUpsSet() const;                  // the buttons' pull-ups were clocked in
    void flushTrace();

    // The reply of the microcontroller to a command (without injected faults).
    uint8_t replyFor(uint8_t cmd) const;
    // The ADC byte of a supply voltage on the scale of an amplifier class.
    static uint8_t adcByte(double volts, char powerClass);

    static constexpr int kShortPhaseUs = 50;    // a clock phase shorter than this is a violation

private:
    std::atomic<int64_t> openedUs_{0};  // when open() succeeded (the stall counts from it)
    enum class Phase { Command, Reply };
    bool outputLocked(int pin) const;
    void clockEdge(bool rising, int64_t us);
    void violation(int64_t us, const std::string& text);
    void traceLine(int64_t us, const std::string& text);
    uint8_t replyLocked(uint8_t cmd) const;

    SimGpioConfig cfg_;
    mutable std::mutex m_;  // guards everything below
    uint32_t fsel_[3] = {};
    uint32_t latch_ = 0;
    uint32_t pud_ = 0;
    int64_t pudUs_ = 0;
    uint32_t pullUp_ = 0;          // pins with the pull-up clocked in
    bool keyDown_[6] = {};
    int64_t keyChangeUs_[6] = {};
    long keyReads_[6] = {};        // see keyLevelReads
    std::mt19937 rng_;
    // The microcontroller's side of the exchange.
    Phase phase_ = Phase::Command;
    int bits_ = 0;
    uint8_t cmd_ = 0;
    uint16_t replyFrame_ = 0;      // 12 bits: four zero bits, then the reply byte
    bool driveLevel_ = true;       // what the panel drives on the data line in the reply
    int64_t lastEdgeUs_ = 0;
    bool powerOffDue_ = false;
    bool poweredOff_ = false;
    std::vector<uint8_t> commands_;
    std::vector<std::string> violations_;
    std::function<void()> onPowerOff_;
    FILE* trace_ = nullptr;
};
