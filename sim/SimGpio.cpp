// The simulated GPIO block, buttons and front-panel microcontroller.
#include "sim/SimGpio.h"

#include "platform/Gpio.h"

#include <cmath>
#include <time.h>
#include <unistd.h>

namespace {

// Microseconds on the monotonic clock, so a change of the wall time can't distort the phase,
// bounce and stall intervals measured with it.
int64_t nowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Bit numbers in the level and latch registers; the six keys take kKey1 to kKey1 + 5, which is 22
// to 27.
constexpr int kData = 4, kClock = 6, kKey1 = 22;
// A panel exchange left half done for this long is given up (the microcontroller's
// own time-out); far above any pause of a loaded test machine.
constexpr int64_t kAbandonUs = 100000;

}  // namespace

// The seed is read from cfg_ because cfg has been moved from by then; this relies on cfg_ being
// declared before rng_.
SimGpio::SimGpio(SimGpioConfig cfg) : cfg_(std::move(cfg)), rng_(cfg_.seed)
{
    if (!cfg_.tracePath.empty()) trace_ = std::fopen(cfg_.tracePath.c_str(), "w");
}

SimGpio::~SimGpio()
{
    if (trace_) std::fclose(trace_);
}

bool SimGpio::open()
{
    std::lock_guard<std::mutex> g(m_);
    // A failed open leaves openedUs_ at 0, so the stall of read() never starts counting.
    if (cfg_.openFails) {
        error_ = "can't open /dev/mem";
        return false;
    }
    openedUs_ = nowUs();
    via_ = "the simulated panel";
    return true;
}

uint8_t SimGpio::adcByte(double volts, char powerClass)
{
    double k = powerClass == '1' ? 348.0 : 118.0;
    double v = std::lround(volts * 18.0 * 255.0 / (3.3 * k));
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

uint8_t SimGpio::replyFor(uint8_t cmd) const
{
    std::lock_guard<std::mutex> g(m_);
    return replyLocked(cmd);
}

// The caller holds m_, which is not recursive; replyFor() is the entry that takes it. The low
// three bits pick the answer: 0xB0 and 0xD0 both select 0, the version, while 0x85 selects 5 and
// is answered with 0.
uint8_t SimGpio::replyLocked(uint8_t cmd) const
{
    double amp = cfg_.ampSupplyV > 0 ? cfg_.ampSupplyV : cfg_.powerClass == '1' ? 50.0 : 13.8;
    switch (cmd & 7) {
    case 0: return cfg_.version;
    case 1: return adcByte(cfg_.supply12V, cfg_.powerClass);
    case 2: return adcByte(cfg_.supply15V, cfg_.powerClass);
    case 3: return adcByte(amp, cfg_.powerClass);
    default: return 0;
    }
}

// Each function-select register holds ten pins of three bits, and the value 1 means output. Pin 22
// is in fsel_[2], bits 6 to 8.
bool SimGpio::outputLocked(int pin) const { return ((fsel_[pin / 10] >> ((pin % 10) * 3)) & 7u) == 1; }

uint32_t SimGpio::read(Reg reg)
{
    // Checked before m_ is taken, so a thread that hangs here doesn't block the button calls and
    // observers too. That is why openedUs_ is atomic.
    if (reg == LEV0 && cfg_.stallAfterS > 0 && openedUs_ > 0 &&
        nowUs() - openedUs_ > static_cast<int64_t>(cfg_.stallAfterS * 1e6)) {
        // pause() returns after a handled signal, hence the loop.
        for (;;) ::pause();  // hung for good: the process is killed from outside
    }
    std::lock_guard<std::mutex> g(m_);
    switch (reg) {
    case FSEL0:
    case FSEL1:
    case FSEL2: return fsel_[reg - FSEL0];
    case PUD: return pud_;
    case LEV0: break;
    default: return 0;  // the set, clear and clock registers read as 0
    }
    int64_t us = nowUs();
    uint32_t lev = 0;
    // The reply bits of an exchange are read from this register too; only the reads
    // outside an exchange are the controller's polls of the buttons.
    const bool poll = phase_ == Phase::Command && bits_ == 0;
    for (int pin = 0; pin < 30; ++pin) {
        bool high = false;
        if (outputLocked(pin)) {
            high = (latch_ >> pin) & 1u;
        } else if (pin == kData) {
            // The panel pulls the line only in its reply; with the panel absent the line stays
            // high whatever driveLevel_ holds.
            high = cfg_.panelAbsent || phase_ != Phase::Reply ? true : driveLevel_;
        } else if (pin >= kKey1 && pin < kKey1 + 6) {
            int k = pin - kKey1;
            // Without its pull-up an open contact floats and reads as pressed.
            if ((pullUp_ >> pin) & 1u) {
                // While the contact bounces the level is random and the read isn't counted, so
                // keyReads_ grows only on settled levels.
                if (cfg_.bounceMs > 0 && us - keyChangeUs_[k] < cfg_.bounceMs * 1000LL) {
                    high = (rng_() & 1u) != 0;
                } else {
                    high = !keyDown_[k];
                    if (poll) ++keyReads_[k];
                }
            }
        }
        if (high) lev |= 1u << pin;
    }
    return lev;
}

void SimGpio::write(Reg reg, uint32_t value)
{
    bool powerOff = false;
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> g(m_);
        // Taken under the lock, so the times stored and traced follow the order of the register
        // accesses.
        int64_t us = nowUs();
        uint32_t before = latch_;
        switch (reg) {
        case FSEL0:
        case FSEL1:
        case FSEL2: fsel_[reg - FSEL0] = value; break;
        case SET0: latch_ |= value; break;
        case CLR0: latch_ &= ~value; break;
        case PUD:
            pud_ = value & 3u;
            pudUs_ = us;
            break;
        case PUDCLK0:
            // Writing 0 ends the clock pulse and leaves the pulls as they were.
            if (value == 0) break;
            if (us - pudUs_ < 1) {
                violation(us, "pull-up/down clocked in without its set-up wait");
                break;
            }
            // The value 2 selects the pull-up; any other value takes it away from the pins
            // clocked.
            if (pud_ == 2)
                pullUp_ |= value;
            else
                pullUp_ &= ~value;
            break;
        default: break;
        }
        // An edge is a real change of the latch while the clock pin is an output; setting a bit
        // that is already high moves nothing.
        uint32_t clk = 1u << kClock;
        if (outputLocked(kClock) && ((before ^ latch_) & clk)) clockEdge((latch_ & clk) != 0, us);
        // clockEdge() only marks the power-off as due; it is carried out here, once per object,
        // and the callback is copied for use after the lock is released.
        if (powerOffDue_ && !poweredOff_) {
            powerOffDue_ = false;
            poweredOff_ = true;
            powerOff = true;
            callback = onPowerOff_;
            traceLine(us, "power off");
            if (trace_) std::fflush(trace_);
        }
    }
    // Called without m_, so the callback may use this object's own methods without deadlock.
    if (powerOff && callback) callback();
}

// Runs one exchange with m_ held: eight falling edges shift in the command, highest bit first,
// twelve more present the reply frame, and the rising edge after the twelfth returns to Command.
void SimGpio::clockEdge(bool rising, int64_t us)
{
    // The idle time before an exchange is not timed; checking starts once the first command bit
    // has been taken.
    bool inExchange = phase_ == Phase::Reply || bits_ > 0;
    if (inExchange && lastEdgeUs_ != 0) {
        int64_t dt = us - lastEdgeUs_;
        if (dt > kAbandonUs) {
            violation(us, "exchange abandoned after " + std::to_string(bits_) + " bits");
            // The edge that reveals the time-out is not lost: it goes on below as the first edge
            // of a new exchange.
            phase_ = Phase::Command;
            bits_ = 0;
            cmd_ = 0;
            driveLevel_ = true;
        } else if (dt < kShortPhaseUs) {
            violation(us, "clock phase of " + std::to_string(dt) + " us");
        }
    }
    lastEdgeUs_ = us;
    if (phase_ == Phase::Command) {
        if (rising) return;
        // The command bit is sampled on the falling edge; the controller set it while
        // the clock was high.
        if (!outputLocked(kData)) violation(us, "command bit with the data line not driven");
        cmd_ = static_cast<uint8_t>((cmd_ << 1) | ((latch_ >> kData) & 1u));
        if (++bits_ < 8) return;
        commands_.push_back(cmd_);
        char t[16];
        std::snprintf(t, sizeof t, "> %02X", cmd_);
        traceLine(us, t);
        uint8_t reply = cfg_.panelAbsent ? 0xFF : replyLocked(cmd_);
        // The generator is drawn on only when errors are enabled, and at most one bit of the reply
        // is flipped.
        if (!cfg_.panelAbsent && cfg_.bitErrorRate > 0 &&
            std::uniform_real_distribution<double>(0, 1)(rng_) < cfg_.bitErrorRate)
            reply = static_cast<uint8_t>(reply ^ (1u << (rng_() % 8)));
        std::snprintf(t, sizeof t, "< %02X", reply);
        traceLine(us, t);
        replyFrame_ = reply;  // the four leading bits of the frame are zero
        phase_ = Phase::Reply;
        bits_ = 0;
        driveLevel_ = true;
        return;
    }
    if (!rising) {
        // Each reply bit is presented on the falling edge; the controller reads it
        // while the clock is low.
        if (outputLocked(kData)) violation(us, "reply bit while the controller drives the data line");
        // Highest bit first: the reply 0x30 goes out as 0000 0011 0000, so bits_ 0 to 3 give the
        // leading zeros and bits_ 4 gives bit 7 of the reply.
        driveLevel_ = bits_ < 12 ? ((replyFrame_ >> (11 - bits_)) & 1u) != 0 : true;
        ++bits_;
        return;
    }
    if (bits_ >= 12) {
        // The power-off waits for the end of the reply, so the controller can still read all
        // twelve bits.
        if (cmd_ == 0x85) powerOffDue_ = true;
        phase_ = Phase::Command;
        bits_ = 0;
        cmd_ = 0;
        driveLevel_ = true;
    }
}

// Needs m_ held. The text is kept for violations() even when no trace file is open.
void SimGpio::violation(int64_t us, const std::string& text)
{
    violations_.push_back(text);
    traceLine(us, "! " + text);
}

void SimGpio::traceLine(int64_t us, const std::string& text)
{
    if (!trace_) return;
    std::fprintf(trace_, "%lld %s\n", static_cast<long long>(us), text.c_str());
}

void SimGpio::setKey(int key, bool down)
{
    if (key < 1 || key > 6) return;
    std::lock_guard<std::mutex> g(m_);
    int64_t us = nowUs();
    // Each call restarts the bounce time and the read count, even when the level is the same as
    // before.
    keyDown_[key - 1] = down;
    keyChangeUs_[key - 1] = us;
    keyReads_[key - 1] = 0;
    traceLine(us, "key " + std::to_string(key) + (down ? " down" : " up"));
    if (trace_) std::fflush(trace_);
}

long SimGpio::keyLevelReads(int key) const
{
    if (key < 1 || key > 6) return 0;
    std::lock_guard<std::mutex> g(m_);
    return keyReads_[key - 1];
}

void SimGpio::setPanelAbsent(bool absent)
{
    std::lock_guard<std::mutex> g(m_);
    cfg_.panelAbsent = absent;
}
void SimGpio::setBitErrorRate(double p)
{
    std::lock_guard<std::mutex> g(m_);
    cfg_.bitErrorRate = p;
}
void SimGpio::setBounceMs(int ms)
{
    std::lock_guard<std::mutex> g(m_);
    cfg_.bounceMs = ms;
}
void SimGpio::setPowerClass(char powerClass)
{
    std::lock_guard<std::mutex> g(m_);
    cfg_.powerClass = powerClass;
}
void SimGpio::onPowerOff(std::function<void()> fn)
{
    std::lock_guard<std::mutex> g(m_);
    onPowerOff_ = std::move(fn);
}
std::vector<uint8_t> SimGpio::commands() const
{
    std::lock_guard<std::mutex> g(m_);
    return commands_;
}
std::vector<std::string> SimGpio::violations() const
{
    std::lock_guard<std::mutex> g(m_);
    return violations_;
}
bool SimGpio::poweredOff() const
{
    std::lock_guard<std::mutex> g(m_);
    return poweredOff_;
}
bool SimGpio::pullUpsSet() const
{
    std::lock_guard<std::mutex> g(m_);
    // Bits 22 to 27, the six keys; all must be set.
    return (pullUp_ & 0x0FC00000u) == 0x0FC00000u;
}
void SimGpio::flushTrace()
{
    std::lock_guard<std::mutex> g(m_);
    if (trace_) std::fflush(trace_);
}
