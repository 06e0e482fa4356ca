// The GPIO block of the front-panel thread: the registers it uses, reached through a
// backend (the BCM2836/7 block mapped from /dev/mem, or the simulated panel). Entered
// only from the front-panel thread (and from tests driving the simulated panel).
#pragma once
#include <cstdint>
#include <string>

class Gpio {
public:
    // Word offsets of the registers in the block.
    enum Reg : int {
        FSEL0 = 0,     // function select, GPIO 0..9
        FSEL1 = 1,     // GPIO 10..19
        FSEL2 = 2,     // GPIO 20..29
        SET0 = 7,      // output set (writing a 1 drives the pin high)
        CLR0 = 10,     // output clear (writing a 1 drives the pin low)
        LEV0 = 13,     // pin levels
        PUD = 37,      // pull-up/down control: 0 off, 1 down, 2 up
        PUDCLK0 = 38,  // pull-up/down clock: the pins the control value is clocked into
    };

    virtual ~Gpio() = default;

    // Makes the block reachable; false (with the reason in lastError()) when it cannot be.
    virtual bool open() = 0;
    virtual uint32_t read(Reg reg) = 0;
    virtual void write(Reg reg, uint32_t value) = 0;
    const std::string& lastError() const { return error_; }
    // How open() reached the block ("/dev/gpiomem", "/dev/mem", "simulated panel").
    const std::string& reachedThrough() const { return via_; }

    // Function select of one pin (0..29): read-modify-write of its three bits.
    void setInput(int pin) { setFunction(pin, 0); }
    void setOutput(int pin) { setFunction(pin, 1); }
    bool isOutput(int pin) { return ((read(fselReg(pin)) >> fselShift(pin)) & 7u) == 1; }
    void set(uint32_t mask) { write(SET0, mask); }
    void clear(uint32_t mask) { write(CLR0, mask); }
    uint32_t levels() { return read(LEV0); }
    bool level(int pin) { return (levels() >> pin) & 1u; }
    // Clocks a pull-up (2), pull-down (1) or off (0) into the pins of mask. The block
    // needs about 150 cycles of set-up between the writes.
    void pull(int mode, uint32_t mask);

protected:
    std::string error_;
    std::string via_;

private:
    static Reg fselReg(int pin) { return static_cast<Reg>(FSEL0 + pin / 10); }
    static int fselShift(int pin) { return (pin % 10) * 3; }
    void setFunction(int pin, uint32_t fn)
    {
        if (pin < 0 || pin > 29) return;
        Reg r = fselReg(pin);
        uint32_t v = read(r) & ~(7u << fselShift(pin));
        write(r, v | (fn << fselShift(pin)));
    }
};
