// The simulated FT-817: five-byte commands in, replies at the radio's wire time out.
#include "sim/SimFt817.h"
#include "sim/SimPty.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Plays the radio's side of the CAT link: a worker thread collects bytes from the pty master into
// five-byte commands, acts on them and writes the replies back after a delay that imitates
// processing and wire time. The carrier, mode and keying live in a station object; the two VFO
// slots mirror it, and the current slot is refreshed from the station before a command is carried
// out. One mutex covers the VFOs, EEPROM, faults, trace and descriptors, and it is released during
// the reply delays. start() opens the pty before the thread runs, and stop() joins the thread
// before closing it.
int64_t nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// 38400 baud, 11 bits a byte (start, 8 data, 2 stop).
constexpr int kByteUs = 11 * 1000000 / 38400;
constexpr int kProcessingUs = 2000;
constexpr uint16_t kVfoAddr = 0x55;  // EEPROM: bit 0 set while VFO B is in use

struct ModeRow {
    const char* name;
    uint8_t code;
};
constexpr ModeRow kModes[] = {{"LSB", 0x00}, {"USB", 0x01}, {"CW", 0x02},  {"CWR", 0x03}, {"AM", 0x04},
                              {"WFM", 0x06}, {"FM", 0x08},  {"DIG", 0x0A}, {"PKT", 0x0C}};

// Expects both nibbles to be 0 to 9; the caller checks that first. 0x42 gives 42.
int bcdPair(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

}  // namespace

// Fills the pairs from the last byte backwards and drops the final Hz digit. 14200000 Hz becomes
// 1420000 and is stored as 01 42 00 00. A negative value or one of 1 GHz and above returns false
// and leaves out untouched.
bool EncodeFt817Freq(int64_t hz, uint8_t out[4])
{
    if (hz < 0) return false;
    int64_t v = hz / 10;
    if (v > 99999999) return false;
    for (int i = 3; i >= 0; --i) {
        int lo = static_cast<int>(v % 10);
        v /= 10;
        int hi = static_cast<int>(v % 10);
        v /= 10;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

uint8_t Ft817ModeByte(const std::string& name)
{
    for (const ModeRow& r : kModes)
        if (name == r.name) return r.code;
    return 0xFF;
}

// Bit 7 is masked off before the lookup, so 0x82 yields "CW" just as 0x02 does.
std::string Ft817ModeName(uint8_t b)
{
    for (const ModeRow& r : kModes)
        if ((b & 0x7F) == r.code) return r.name;
    return "";
}

SimFt817::SimFt817(SimFt817Config cfg) : cfg_(std::move(cfg)), own_(cfg_.freqHz, cfg_.mode)
{
    // The adapter on the shared model is built only when no explicit station was given. The order
    // of precedence is station, then shared, then the built-in own_.
    if (!cfg_.station && cfg_.shared) onShared_ = std::make_unique<SimRigOnStation>(*cfg_.shared);
    station_ = &own_;
    if (onShared_) station_ = onShared_.get();
    if (cfg_.station) station_ = cfg_.station;
    vfoHz_[0] = station_->carrierHz();
    vfoHz_[1] = 7.05e6;
    uint8_t m = Ft817ModeByte(station_->mode());
    // A station mode without a byte in the table starts the VFO as USB.
    vfoMode_[0] = m == 0xFF ? 0x01 : m;
    vfoMode_[1] = 0x01;
}

SimFt817::~SimFt817() { stop(); }

bool SimFt817::start()
{
    // A second call while the thread runs changes nothing and reports success.
    if (thread_.joinable()) return true;
    int m = -1, s = -1;
    std::string name;
    if (!OpenRawPty(m, s, name, B38400, true, false)) return false;
    {
        std::lock_guard g(m_);
        master_ = m;
        slave_ = s;
        slaveName_ = name;
        if (!cfg_.tracePath.empty()) trace_ = std::fopen(cfg_.tracePath.c_str(), "w");
    }
    PointLink(cfg_.linkPath, name);
    // Must be cleared before the thread is created, or run() would leave its loop at once after an
    // earlier stop().
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void SimFt817::stop()
{
    stop_ = true;
    // Join before taking m_: the worker locks m_ itself, so joining with it held could deadlock.
    // Joining first also ensures that the worker no longer uses the descriptors closed below.
    if (thread_.joinable()) thread_.join();
    std::lock_guard g(m_);
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    slave_ = master_ = -1;
    if (!cfg_.linkPath.empty()) ::unlink(cfg_.linkPath.c_str());
    if (trace_) std::fclose(trace_);
    trace_ = nullptr;
}

std::string SimFt817::slavePath() const
{
    std::lock_guard g(m_);
    return slaveName_;
}

void SimFt817::setFaults(const SimFt817Faults& f)
{
    std::lock_guard g(m_);
    faults_ = f;
}

bool SimFt817::vfoB() const
{
    std::lock_guard g(m_);
    return cur_ == 1;
}

// The caller holds m_, which keeps lines whole and trace_ open. Flushing after each line keeps the
// file current while the simulator runs.
void SimFt817::trace(char dir, const uint8_t* b, int n)
{
    if (!trace_) return;
    std::fprintf(trace_, "%lld %c", static_cast<long long>(nowUs()), dir);
    for (int i = 0; i < n; ++i) std::fprintf(trace_, " %02X", b[i]);
    std::fprintf(trace_, "\n");
    std::fflush(trace_);
}

// Call without m_ held, since it locks the non-recursive mutex itself. The delay grows with the
// length: one byte takes 2000 + 286 = 2286 us, five bytes take 2000 + 5 * 286 = 3430 us.
void SimFt817::reply(const uint8_t* b, int n)
{
    // The radio's processing and the bytes' wire time before the last one arrives.
    ::usleep(static_cast<useconds_t>(kProcessingUs + n * kByteUs));
    int fd;
    {
        std::lock_guard g(m_);
        fd = master_;
        trace('<', b, n);
    }
    int done = 0;
    // A write may take only part of the reply, so the loop continues from done; errors other than
    // EINTR and EAGAIN drop the rest.
    while (done < n) {
        ssize_t w = ::write(fd, b + done, static_cast<size_t>(n - done));
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;
        }
        done += static_cast<int>(w);
    }
}

// Works out the reply under the lock, then sends it after the block has released m_, because
// reply() locks again. The fifth byte is the opcode and the first four are its parameters.
void SimFt817::handle(const uint8_t c[5])
{
    ++requests_;
    uint8_t out[5] = {};
    int n = 0;
    bool late = false;
    {
        std::lock_guard g(m_);
        trace('>', c, 5);
        // A silent radio still counts and traces the command, but neither acts on it nor answers.
        if (faults_.silent) return;
        // The current VFO is the station's carrier.
        vfoHz_[cur_] = station_->carrierHz();
        uint8_t sm = Ft817ModeByte(station_->mode());
        if (sm != 0xFF) vfoMode_[cur_] = sm;
        // Updates the VFO slot and the station together. A change made only in the slot would be
        // overwritten by the station's values at the next command.
        auto setCurrent = [this](double hz, uint8_t mode) {
            vfoHz_[cur_] = hz;
            vfoMode_[cur_] = mode;
            station_->setCarrierHz(hz);
            station_->setMode(Ft817ModeName(mode));
        };
        switch (c[4]) {
        case 0x03:
            ++freqReads_;
            // Adding 0.5 rounds to the nearest Hz before the encoder cuts to 10 Hz units. If the
            // value does not fit, out keeps its zeros.
            EncodeFt817Freq(static_cast<int64_t>(vfoHz_[cur_] + 0.5), out);
            out[4] = vfoMode_[cur_];
            if (faults_.badBcd > 0) {
                --faults_.badBcd;
                // Puts a non-decimal low digit into the second byte, for example 0x42 becomes
                // 0x4A.
                out[1] = static_cast<uint8_t>((out[1] & 0xF0) | 0x0A);
            }
            if (faults_.lateBytes > 0) {
                --faults_.lateBytes;
                late = true;
            }
            n = 5;
            break;
        case 0x01: {
            bool ok = true;
            // All eight nibbles must be decimal digits. Otherwise the frequency stays as it is,
            // though the one-byte acknowledgement is still sent.
            for (int i = 0; i < 4; ++i) ok = ok && (c[i] & 0x0F) <= 9 && (c[i] >> 4) <= 9;
            if (ok) {
                // The pairs count 10 Hz units: 01 42 00 00 gives (1 * 1000000 + 42 * 10000) * 10 =
                // 14200000 Hz.
                double hz = (bcdPair(c[0]) * 1000000.0 + bcdPair(c[1]) * 10000.0 + bcdPair(c[2]) * 100.0 + bcdPair(c[3])) * 10.0;
                setCurrent(hz, vfoMode_[cur_]);
            }
            n = 1;
            break;
        }
        case 0x07:
            // An unknown mode byte is acknowledged without changing the mode.
            if (!Ft817ModeName(c[0]).empty()) setCurrent(vfoHz_[cur_], c[0]);
            n = 1;
            break;
        case 0x81:
            // The outgoing VFO was saved from the station above, so the swap can load the other
            // slot into the station without losing it. The EEPROM bit is kept in step with cur_.
            cur_ ^= 1;
            eeprom_[kVfoAddr] = static_cast<uint8_t>((eeprom_[kVfoAddr] & ~1) | cur_);
            station_->setCarrierHz(vfoHz_[cur_]);
            station_->setMode(Ft817ModeName(vfoMode_[cur_]));
            n = 1;
            break;
        case 0x08:
        case 0x88:
            station_->setKeyed(c[4] == 0x08);
            n = 1;
            break;
        case 0xE7:
            out[0] = station_->keyed() ? 0x00 : 0x09;  // S9, squelch open
            n = 1;
            break;
        case 0xF7:
            out[0] = station_->keyed() ? 0x05 : 0xFF;  // bit 7 clear while keyed
            n = 1;
            break;
        case 0xBB: {
            // The address is big-endian and wraps at the EEPROM size, 0x2000. The second byte
            // wraps too: a read at 0x1FFF returns bytes 0x1FFF and 0x0000.
            unsigned a = (static_cast<unsigned>(c[0]) << 8 | c[1]) % sizeof eeprom_;
            out[0] = eeprom_[a];
            out[1] = eeprom_[(a + 1) % sizeof eeprom_];
            n = 2;
            break;
        }
        case 0xBC: {
            unsigned a = (static_cast<unsigned>(c[0]) << 8 | c[1]) % sizeof eeprom_;
            eeprom_[a] = c[2];
            n = 1;
            break;
        }
        case 0xBD:
            out[0] = station_->keyed() ? 0x31 : 0x00;  // power / SWR
            out[1] = 0x00;                              // ALC / modulation
            n = 2;
            break;
        case 0x00: case 0x80: case 0x02: case 0x82: case 0x05: case 0x85: case 0xF5:
        case 0x09: case 0xF9: case 0x0A: case 0x0B: case 0x0C: case 0x0F: case 0x8F: case 0xA7:
            n = 1;  // acknowledged set commands
            break;
        default:
            n = 0;  // the radio ignores what it does not know
            break;
        }
    }
    if (n > 0) reply(out, n);
    if (late) {
        ::usleep(5000);
        const uint8_t stray = 0x01;
        reply(&stray, 1);
    }
}

void SimFt817::run()
{
    uint8_t cmd[5];
    int got = 0;
    int64_t lastByteUs = 0;
    while (!stop_) {
        int fd;
        {
            std::lock_guard g(m_);
            fd = master_;
        }
        pollfd p{fd, POLLIN, 0};
        // The 50 ms limit lets the loop notice stop_ while the line is idle.
        int r = ::poll(&p, 1, 50);
        if (r <= 0 || !(p.revents & POLLIN)) {
            // A command not completed within 100 ms is dropped, as the radio resynchronises.
            if (got > 0 && nowUs() - lastByteUs > 100000) got = 0;
            // On a hang-up poll() returns immediately, so this pause prevents a busy loop.
            if (r > 0 && (p.revents & (POLLHUP | POLLERR))) ::usleep(10000);
            continue;
        }
        uint8_t b[64];
        ssize_t n = ::read(fd, b, sizeof b);
        if (n <= 0) {
            ::usleep(10000);
            continue;
        }
        // Checked again here because new bytes can arrive before an idle pass has dropped the old
        // fragment; without it they would complete a stale command.
        if (got > 0 && nowUs() - lastByteUs > 100000) got = 0;
        lastByteUs = nowUs();
        // One read may hold several commands or part of one. Leftover bytes stay in cmd, with got
        // as their count, until the next read.
        for (ssize_t i = 0; i < n; ++i) {
            cmd[got++] = b[i];
            if (got == 5) {
                handle(cmd);
                got = 0;
            }
        }
    }
}

namespace {
std::atomic<bool>* gPeerStop = nullptr;
// Only stores the flag; closing the pty and removing the link are left to the main function's
// normal path.
void onSignal(int) { if (gPeerStop) gPeerStop->store(true); }
}  // namespace

int SimFt817PeerMain(int argc, char** argv, std::atomic<bool>* stop)
{
    SimFt817Config cfg;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the following argument by advancing i. An option at the very end gets an empty
        // value, and unrecognised arguments are skipped.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--link") cfg.linkPath = value();
        else if (a == "--trace") cfg.tracePath = value();
        else if (a == "--freq") cfg.freqHz = std::atof(value().c_str());
        else if (a == "--mode") cfg.mode = value();
    }
    if (cfg.linkPath.empty()) {
        std::fprintf(stderr, "ft817: --link PATH is needed\n");
        return 2;
    }
    std::atomic<bool> own{false};
    // Signal handlers are installed only when the caller supplies no stop flag, so an embedding
    // program keeps its own.
    if (!stop) {
        stop = &own;
        gPeerStop = &own;
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
    }
    SimFt817 rig(cfg);
    if (!rig.start()) {
        std::fprintf(stderr, "ft817: no pseudo-terminal\n");
        return 1;
    }
    while (!stop->load()) ::usleep(50000);
    rig.stop();
    return 0;
}
