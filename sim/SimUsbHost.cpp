// The simulated transceiver USB device and the host that completes its transfers
// inside handleEvents(), on the calling thread, as libusb does.
#include "sim/SimUsbHost.h"

#include "radio/UsbIds.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
// Sets the pace of the stream: one data transfer falls due per 4096 I/Q pairs of sample time,
// whatever its length. fillBlock writes 8 bytes a pair, so 32768 bytes match that time exactly.
constexpr int kPairsPerBlock = 4096;
constexpr double kPi = 3.14159265358979323846;

Clock::duration blockPeriod()
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kPairsPerBlock / SimUsbBus::kSampleRate));
}

class SimHost;

// One open handle. It keeps the device's index and the plug generation of its opening, which
// alive() compares with the bus. Its transfers wait in the host's queue, not here.
class SimDevice : public UsbDevice {
public:
    SimDevice(SimUsbBus& bus, SimHost& host, int index, uint64_t gen) : bus_(bus), host_(host), index_(index), gen_(gen) {}
    ~SimDevice() override;
    int kernelDriverActive(int) override { return 0; }
    int detachKernelDriver(int) override { return 0; }
    int claimInterface(int) override;
    int releaseInterface(int) override;
    int controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                        uint16_t length, unsigned timeoutMs) override;
    UsbTransfer* allocTransfer() override { return new UsbTransfer; }
    void freeTransfer(UsbTransfer* t) override { delete t; }
    int submitTransfer(UsbTransfer* t) override;
    int cancelTransfer(UsbTransfer* t) override;
    bool alive() const;  // holding bus_.m

private:
    SimUsbBus& bus_;
    SimHost& host_;
    int index_;
    uint64_t gen_;
    bool claimed_ = false;
};

// A submitted transfer and the outcome enqueue chose for it, which an unplug or a cancel can still
// change. The transfer and its buffer stay the caller's and must remain valid until handleEvents
// has finished with them.
struct Pending {
    UsbTransfer* t;
    Clock::time_point due;
    UsbTransferStatus status;
    bool cancelled = false;
    bool data = false;  // takes a block of the stream when it completes
    int bytes = 0;
};

class SimHost : public UsbHost {
public:
    explicit SimHost(SimUsbBus& bus) : bus_(bus) {}
    int init(int) override
    {
        inited_ = true;
        return 0;
    }
    void exit() override { inited_ = false; }
    // Takes a fresh snapshot; the i of deviceDescriptor and open is a place in it, not in devs.
    // With just the transceiver unplugged the snapshot is {0, 2}, so i = 1 means devs[2].
    int deviceCount() override
    {
        if (!inited_) return usbCode(UsbError::Other);
        std::lock_guard g(bus_.m);
        snapshot_.clear();
        for (size_t i = 0; i < bus_.devs.size(); ++i)
            if (bus_.devs[i].present) snapshot_.push_back(static_cast<int>(i));
        return static_cast<int>(snapshot_.size());
    }
    int deviceDescriptor(int i, UsbDeviceDescriptor& out) override
    {
        if (i < 0 || i >= static_cast<int>(snapshot_.size())) return usbCode(UsbError::NotFound);
        std::lock_guard g(bus_.m);
        const SimUsbBus::Dev& d = bus_.devs[static_cast<size_t>(snapshot_[static_cast<size_t>(i)])];
        out.idVendor = d.vid;
        out.idProduct = d.pid;
        out.bus = d.bus;
        out.address = d.address;
        out.name = d.name;
        return 0;
    }
    std::unique_ptr<UsbDevice> open(int i, int* error) override
    {
        if (i < 0 || i >= static_cast<int>(snapshot_.size())) {
            if (error) *error = usbCode(UsbError::NotFound);
            return nullptr;
        }
        std::lock_guard g(bus_.m);
        int idx = snapshot_[static_cast<size_t>(i)];
        if (!bus_.devs[static_cast<size_t>(idx)].present) {
            if (error) *error = usbCode(UsbError::NoDevice);
            return nullptr;
        }
        if (error) *error = 0;
        ++bus_.opened;
        return std::make_unique<SimDevice>(bus_, *this, idx, bus_.plugGeneration);
    }
    // Sleeps to the nearest due time and looks again until a transfer has ended or timeoutMs has
    // passed; returns after one batch of callbacks.
    int handleEvents(int timeoutMs) override
    {
        auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            std::vector<Pending> done;
            Clock::time_point next = until;
            {
                std::lock_guard g(bus_.m);
                std::lock_guard q(m_);
                auto now = Clock::now();
                // The device is gone: everything queued ends at once.
                bool gone = !bus_.devs[1].present;
                for (auto it = queue_.begin(); it != queue_.end();) {
                    // A cancelled transfer keeps its Cancelled status. The others end now, and
                    // with data false they take no block.
                    if (gone && !it->cancelled) it->status = UsbTransferStatus::NoDevice, it->due = now, it->data = false;
                    if (it->due <= now) {
                        done.push_back(*it);
                        it = queue_.erase(it);
                    } else {
                        next = std::min(next, it->due);
                        // Transfers complete in order: a later one never overtakes.
                        if (it->data) break;
                        ++it;
                    }
                }
                for (Pending& p : done) {
                    // The samples are made at completion and under bus_.m, because fillBlock
                    // advances the phases, the noise generator and the block count on the bus.
                    if (p.data && p.status == UsbTransferStatus::Completed) {
                        bus_.fillBlock(p.t->buffer, p.bytes);
                        p.t->actualLength = p.bytes;
                    } else {
                        p.t->actualLength = 0;
                    }
                    p.t->status = p.status;
                }
            }
            // Both locks are released by now, so a callback can submit its transfer again;
            // submitTransfer takes both.
            for (Pending& p : done)
                if (p.t->callback) p.t->callback(p.t);
            if (!done.empty() || Clock::now() >= until) return 0;
            std::this_thread::sleep_until(std::min(next, until));
        }
    }

    // Called by the device, holding bus_.m.
    void enqueue(UsbTransfer* t)
    {
        std::lock_guard q(m_);
        auto now = Clock::now();
        Pending p{t, now, UsbTransferStatus::Completed};
        SimUsbFaults& f = bus_.faults;
        // The outcome is chosen in this order: timeout, stall, data. A transfer submitted while
        // the stream is off times out as well, but uses up no timeout fault.
        if (!bus_.stream || f.timeouts > 0) {
            if (bus_.stream && f.timeouts > 0) --f.timeouts;
            p.status = UsbTransferStatus::TimedOut;
            p.due = now + std::chrono::milliseconds(t->timeoutMs);
        } else if (f.stalls > 0) {
            --f.stalls;
            p.status = UsbTransferStatus::Stall;
        } else {
            // The next block of the stream, when its samples are due; a host that fell
            // far behind finds the device's FIFO overrun (samples lost).
            auto period = blockPeriod();
            // Block n is complete n + 1 periods after the start, so the first is due after one
            // period.
            auto due = bus_.streamStart + period * (bus_.nextBlock + 1);
            if (now - due > period * 8) {
                // The division rounds down to the block now being sampled. With nextBlock 10, due
                // at 11 periods, and now at 20.5, the lag of 9.5 exceeds 8: nextBlock becomes 20,
                // due at 21.
                bus_.nextBlock = (now - bus_.streamStart) / period;
                due = bus_.streamStart + period * (bus_.nextBlock + 1);
            }
            ++bus_.nextBlock;
            // handleEvents stops at the first data transfer not yet due, so the due times must not
            // fall along the queue.
            for (const Pending& q2 : queue_)
                if (q2.data) due = std::max(due, q2.due);
            p.due = due;
            p.data = true;
            p.bytes = t->length;
            if (f.shorts > 0) {
                --f.shorts;
                // Held between 0 and the transfer's length, so fillBlock stays within it.
                p.bytes = std::min(t->length, std::max(0, f.shortBytes));
            }
        }
        queue_.push_back(p);
    }
    // Marks the transfer but leaves it queued: handleEvents still makes its callback, with the
    // status Cancelled, and no block of the stream is spent on it.
    void cancel(UsbTransfer* t)
    {
        std::lock_guard q(m_);
        for (Pending& p : queue_)
            if (p.t == t) {
                p.cancelled = true;
                p.data = false;
                p.status = UsbTransferStatus::Cancelled;
                p.due = Clock::now();
            }
    }
    bool queued(UsbTransfer* t)
    {
        std::lock_guard q(m_);
        return std::any_of(queue_.begin(), queue_.end(), [t](const Pending& p) { return p.t == t; });
    }

private:
    SimUsbBus& bus_;
    bool inited_ = false;
    std::vector<int> snapshot_;
    std::mutex m_;  // guards queue_
    std::deque<Pending> queue_;
};

// Takes back the counts of open and claimInterface, also when the handle is closed without a
// release.
SimDevice::~SimDevice()
{
    std::lock_guard g(bus_.m);
    --bus_.opened;
    if (claimed_) --bus_.claimed;
}

bool SimDevice::alive() const { return bus_.devs[static_cast<size_t>(index_)].present && gen_ == bus_.plugGeneration; }

int SimDevice::claimInterface(int)
{
    std::lock_guard g(bus_.m);
    if (!alive()) return usbCode(UsbError::NoDevice);
    // Counted once per handle, however often it claims, since a release takes away just one.
    if (!claimed_) ++bus_.claimed;
    claimed_ = true;
    return 0;
}

int SimDevice::releaseInterface(int)
{
    std::lock_guard g(bus_.m);
    // Done even when the device is gone, so that the count stays right; the return value tells of
    // the unplug.
    if (claimed_) --bus_.claimed;
    claimed_ = false;
    return alive() ? 0 : usbCode(UsbError::NoDevice);
}

int SimDevice::controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                               uint16_t length, unsigned timeoutMs)
{
    std::unique_lock g(bus_.m);
    if (!alive()) return usbCode(UsbError::NoDevice);
    if (bus_.faults.controlTimeout) {
        // Unlocked for the sleep, or the other threads would be kept off the bus meanwhile. A
        // timeoutMs of 0 sleeps 1000 ms here.
        g.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs ? timeoutMs : 1000));
        return usbCode(UsbError::Timeout);
    }
    if (requestType != 0xC0 || index_ != 1) return usbCode(UsbError::Pipe);
    // Copies at most length bytes and returns their number: a 32-byte answer to a request for 16
    // gives 16.
    auto put = [&](const void* src, int n) {
        int k = std::min<int>(n, length);
        if (data && k > 0) std::memcpy(data, src, static_cast<size_t>(k));
        return k;
    };
    if (request == 0xFF) {
        const uint8_t v[2] = {1, 3};
        return put(v, 2);
    }
    if (request == 0xA2 && index == 0x151) {
        if (value == 0x404C) {
            const uint8_t v[2] = {2, 1};
            return put(v, 2);
        }
        if (value == 0x4000) {
            char s[32] = {};
            std::snprintf(s, sizeof s, "OXA-SIM-000417");
            return put(s, 32);
        }
        if (value == 0x4028 || value == 0x402C || value == 0x4030) {
            // The addresses lie 4 apart: 0x402C gives (0x402C - 0x4028) / 4 = 1, the second value
            // of setOffsets.
            float f = bus_.offsets[(value - 0x4028) / 4];
            if (bus_.faults.nanOffsets) f = std::nanf("");
            return put(&f, 4);
        }
        return usbCode(UsbError::Pipe);
    }
    if (request == 0xE1) {
        uint8_t r = 0;
        if (index == 0xE900) {
            bool on = value == 1;
            // Starting a running stream leaves its clock alone; a start after a stop counts blocks
            // from 0 again. A value other than 1 stops the stream.
            if (on && !bus_.stream) {
                bus_.streamStart = Clock::now();
                bus_.nextBlock = 0;
            }
            bus_.stream = on;
            r = on ? 0xE9 : 0x00;
        } else if (index == 0xE800) {
            r = 0xE8;
        } else {
            return usbCode(UsbError::Pipe);
        }
        return put(&r, 1);
    }
    return usbCode(UsbError::Pipe);
}

int SimDevice::submitTransfer(UsbTransfer* t)
{
    std::lock_guard g(bus_.m);
    if (!alive()) return usbCode(UsbError::NoDevice);
    if (!claimed_ || t->endpoint != 0x86 || !t->buffer || t->length <= 0) return usbCode(UsbError::InvalidParam);
    // A transfer has one buffer and one status, so it can be queued just once at a time. It has
    // left the queue when its callback runs and may be submitted again there.
    if (host_.queued(t)) return usbCode(UsbError::Busy);
    host_.enqueue(t);
    return 0;
}

int SimDevice::cancelTransfer(UsbTransfer* t)
{
    if (!host_.queued(t)) return usbCode(UsbError::NotFound);
    host_.cancel(t);
    return 0;
}

}  // namespace

// The order matters: other methods reach the transceiver as devs[1] and the codec as devs[2], so a
// further device belongs at the end.
SimUsbBus::SimUsbBus()
{
    devs.push_back({0x1d6b, 0x0002, 1, 1, "Linux Foundation 2.0 root hub", true});
    devs.push_back({kZrvVendorId, kOxaProductId, 1, 4, "ZRV OXA transceiver", true});
    devs.push_back({kCodecVendorId, kCodecProductId, 1, 5, "C-Media Electronics, Inc. USB Audio Device", true});
    tones.push_back({12000.0, -30.0});
}

SimUsbBus::~SimUsbBus() = default;

std::unique_ptr<UsbHost> SimUsbBus::newHost() { return std::make_unique<SimHost>(*this); }

std::string SimUsbBus::lsusb() const
{
    std::lock_guard g(m);
    std::string out;
    for (const Dev& d : devs) {
        if (!d.present) continue;
        char line[160];
        std::snprintf(line, sizeof line, "Bus %03u Device %03u: ID %04x:%04x %s\n", d.bus, d.address, d.vid, d.pid,
                      d.name.c_str());
        out += line;
    }
    return out;
}

void SimUsbBus::setTransceiverPresent(bool present)
{
    std::lock_guard g(m);
    if (devs[1].present == present) return;
    devs[1].present = present;
    if (!present) {
        stream = false;
        // Handles opened before this stay dead even when the device is back; the controller has to
        // open it anew and start the stream again.
        ++plugGeneration;
    } else {
        devs[1].address = static_cast<uint8_t>(devs[1].address + 1);  // re-enumerated
    }
}

bool SimUsbBus::transceiverPresent() const
{
    std::lock_guard g(m);
    return devs[1].present;
}

void SimUsbBus::setCodecPresent(bool present)
{
    std::lock_guard g(m);
    devs[2].present = present;
}

void SimUsbBus::setProductId(uint16_t pid)
{
    std::lock_guard g(m);
    devs[1].pid = pid;
}

void SimUsbBus::setTones(const std::vector<SimUsbTone>& t)
{
    std::lock_guard g(m);
    tones = t;
}

void SimUsbBus::setNoiseDbfs(double dbfs)
{
    std::lock_guard g(m);
    noiseDbfs = dbfs;
}

void SimUsbBus::setFaults(const SimUsbFaults& f)
{
    std::lock_guard g(m);
    faults = f;
}

void SimUsbBus::setOffsets(float global, float lp, float att)
{
    std::lock_guard g(m);
    offsets[0] = global;
    offsets[1] = lp;
    offsets[2] = att;
}

bool SimUsbBus::streaming() const
{
    std::lock_guard g(m);
    return stream;
}

// Counts the blocks filled, short ones included; timeouts, stalls and cancelled transfers add
// nothing.
int64_t SimUsbBus::blocksSent() const
{
    std::lock_guard g(m);
    return sent;
}

int SimUsbBus::openCount() const
{
    std::lock_guard g(m);
    return opened;
}

int SimUsbBus::claimedCount() const
{
    std::lock_guard g(m);
    return claimed;
}

void SimUsbBus::fillBlock(uint8_t* out, int bytes)
{
    int words = bytes / 4;
    std::normal_distribution<double> noise(0.0, 1.0);
    double full = 2147483647.0;
    double sigma = full * std::pow(10.0, noiseDbfs / 20.0) / std::sqrt(2.0);
    for (int i = 0; i + 1 < words; i += 2) {
        double iv = sigma * noise(rng), qv = sigma * noise(rng);
        for (size_t k = 0; k < tones.size() && k < 8; ++k) {
            double a = full * std::pow(10.0, tones[k].dbfs / 20.0);
            iv += a * std::cos(phase[k]);
            qv += a * std::sin(phase[k]);
            // The phase is kept between blocks, so a tone runs on over the border without a jump.
            // One wrap per sample is enough while the offset is smaller than the sample rate.
            phase[k] += 2 * kPi * tones[k].offsetHz / kSampleRate;
            if (phase[k] > kPi) phase[k] -= 2 * kPi;
            if (phase[k] < -kPi) phase[k] += 2 * kPi;
        }
        // Tones and noise can add up beyond full scale, and converting a double outside the
        // int32_t range is undefined, so the clamp comes before the cast.
        int32_t s[2] = {static_cast<int32_t>(std::clamp(iv, -full, full)), static_cast<int32_t>(std::clamp(qv, -full, full))};
        for (int h = 0; h < 2; ++h) {
            uint32_t u = static_cast<uint32_t>(s[h]);
            uint8_t* p = out + 4 * (i + h);
            p[0] = static_cast<uint8_t>(u);
            p[1] = static_cast<uint8_t>(u >> 8);
            p[2] = static_cast<uint8_t>(u >> 16);
            p[3] = static_cast<uint8_t>(u >> 24);
        }
    }
    ++sent;
}
