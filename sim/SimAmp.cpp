// The simulated amplifier microcontroller: answers every frame of the controller on
// a pseudo-terminal with the wire timing of 115200 baud, keeps the relay state and
// models the plant. Its own thread; setters from tests and tarvik-sim.
#include "sim/SimAmp.h"
#include "sim/SimPty.h"
#include "sim/SimOptions.h"
#include "sim/SimStation.h"

#include "amp/Linear.h"
#include "tuner/TuneWord.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

// Microseconds on the monotonic clock, so a change of the wall clock can't disturb frame timing or
// relay moves. sleepUntilUs takes deadlines on this same clock; a time from another clock must not
// be mixed in.
int64_t nowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Sleeps to an absolute deadline, so a signal that interrupts the sleep doesn't lengthen it: the
// loop waits again for the same moment. A deadline already past returns at once.
void sleepUntilUs(int64_t us)
{
    timespec ts;
    ts.tv_sec = us / 1000000;
    ts.tv_nsec = (us % 1000000) * 1000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

constexpr double kPi = 3.14159265358979323846;
// Detector constants and offsets the controller uses by default.
constexpr double kKFwd = 5.1565789e-6, kKRefl = 3.3262754e-6, kKIn = 5.5078103e-6;
// Detector offsets in counts. detectorCount gives counts above the offset, and statusText adds the
// offset back before it compares with the TS thresholds.
constexpr double kOffFwd = 140, kOffRefl = 100, kOffIn = 150;
// Share of the forward power that shows up in the reflected reading even with a perfect match: 100
// W forward reads as 0.7 W reflected.
constexpr double kDirectivity = 0.007;
constexpr double kSupplyV = 48.0;
constexpr double kEfficiency = 0.55;
constexpr double kIdleDissipationW = 4.0;
constexpr double kHeatCapJPerK = 800.0;

// Gives exactly 2 * n upper-case digits whatever the length of s: a longer text is cut, a shorter
// one is filled with zero bytes. "A" with n = 3 becomes "410000".
std::string hexBytes(const std::string& s, std::size_t n)
{
    std::string out;
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        unsigned v = i < s.size() ? static_cast<unsigned char>(s[i]) : 0u;
        std::snprintf(b, sizeof b, "%02X", v);
        out += b;
    }
    return out;
}

// A text too short for the range is refused here, so callers may index the checked range
// afterwards without a length test of their own.
bool allDigits(const std::string& s, std::size_t from, std::size_t n)
{
    if (s.size() < from + n) return false;
    for (std::size_t i = from; i < from + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Expects a range that allDigits has accepted; atoi reports no error and would turn other text
// into 0 or a partial number.
int num(const std::string& s, std::size_t from, std::size_t n) { return std::atoi(s.substr(from, n).c_str()); }

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// Relay timing draws from a generator of its own, so relay moves don't shift the sequence of fault
// draws taken from rng_. Both come from the one seed, which makes a run repeatable for the same
// sequence of calls.
SimAmp::SimAmp(SimAmpConfig cfg)
    : cfg_(std::move(cfg)), rng_(cfg_.seed), plantErrors_(SimPlantErrors::seeded(cfg_.plantTolerance, cfg_.seed)),
      relayRng_(cfg_.seed ^ 0x7e1a7u)
{
    st_.heatsinkC = st_.boardC = cfg_.ambientC;
    st_.calMultiplier = cfg_.multiplier;
}

// The thread has to be joined before the members go: destroying a joinable std::thread ends the
// process.
SimAmp::~SimAmp() { stop(); }

bool SimAmp::openPty()
{
    int m = -1, s = -1;
    std::string name;
    if (!OpenRawPty(m, s, name, B115200, false, false)) return false;
    std::string link;
    {
        std::lock_guard<std::mutex> g(m_);
        // The slave end is kept open here as well, so the pseudo-terminal survives the controller
        // closing its side and opening it again.
        master_ = m;
        slave_ = s;
        slaveName_ = name;
        link = cfg_.linkPath;
    }
    PointLink(link, name);
    return true;
}

// Takes m_ itself, so it must be called without the lock. The descriptors become -1, which makes a
// second call skip the closes.
void SimAmp::closePty()
{
    std::lock_guard<std::mutex> g(m_);
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    slave_ = master_ = -1;
    if (!cfg_.linkPath.empty()) ::unlink(cfg_.linkPath.c_str());
}

// Calling it again while the thread exists changes nothing and returns true. The terminal is
// opened before the thread starts, so slavePath() is valid as soon as this returns true.
bool SimAmp::start()
{
    if (thread_.joinable()) return true;
    if (!cfg_.tracePath.empty()) trace_ = std::fopen(cfg_.tracePath.c_str(), "w");
    if (!openPty()) return false;
    stop_ = false;
    lastThermalUs_ = nowUs();
    {
        std::lock_guard<std::mutex> g(m_);
        startUs_ = lastThermalUs_;
        // applyDueEvents walks the list with one index and stops at the first event not yet due,
        // so it needs time order. The stable sort keeps events of the same millisecond in the
        // order they were given.
        std::stable_sort(cfg_.events.begin(), cfg_.events.end(),
                         [](const SimAmpEvent& a, const SimAmpEvent& b) { return a.atMs < b.atMs; });
        nextEvent_ = 0;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

// The thread is joined before the terminal and the trace file are closed, because it uses master_
// without the lock while it polls, reads and writes.
void SimAmp::stop()
{
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    closePty();
    if (trace_) {
        std::fclose(trace_);
        trace_ = nullptr;
    }
}

std::string SimAmp::slavePath() const
{
    std::lock_guard<std::mutex> g(m_);
    return slaveName_;
}

// Just leaves a request; run() closes and reopens the terminal on its own thread, so the
// descriptor isn't closed under its poll or read. Zero means "no request" there, hence the minimum
// of 1 ms.
void SimAmp::hangUp(int downMs) { hangUpMs_ = std::max(1, downMs); }

void SimAmp::restart()
{
    std::lock_guard<std::mutex> g(m_);
    // Must come before st_ is replaced: contacts already due are weighed with the bypass and
    // attenuator that were in force when they moved.
    relaysCommand(0, nowUs());  // the relay drivers start released
    // A restart of the microcontroller doesn't cool the metal, so both temperatures are carried
    // across the reset of the state.
    double hs = st_.heatsinkC, bd = st_.boardC;
    st_ = SimAmpState{};
    st_.heatsinkC = hs;
    st_.boardC = bd;
    st_.calMultiplier = cfg_.multiplier;
}

// With a station model the transceiver's state lives there (every peer reports it);
// the amplifier's own copy follows it at the next frame.
void SimAmp::setKeyed(bool k)
{
    std::lock_guard<std::mutex> g(m_);
    relaysAdvance(nowUs());  // a contact that moved before the change moved under the old drive
    if (cfg_.station) cfg_.station->setKeyed(k);
    cfg_.keyed = k;
}
void SimAmp::setDrive(double w)
{
    std::lock_guard<std::mutex> g(m_);
    relaysAdvance(nowUs());
    if (cfg_.station) cfg_.station->setDrive(w);
    cfg_.driveW = w;
}
void SimAmp::setFreq(double hz)
{
    // No relaysAdvance here, unlike setKeyed and setDrive: the forward power that decides a hot
    // switch doesn't depend on the frequency.
    std::lock_guard<std::mutex> g(m_);
    if (cfg_.station) cfg_.station->setFreq(hz);
    cfg_.freqHz = hz;
}
void SimAmp::setLoad(bool fixed, std::complex<double> ohm)
{
    std::lock_guard<std::mutex> g(m_);
    cfg_.fixedLoad = fixed;
    cfg_.loadOhm = ohm;
}
void SimAmp::setFaults(const SimAmpFaults& f)
{
    std::lock_guard<std::mutex> g(m_);
    cfg_.faults = f;
}
void SimAmp::setProcessingUs(int us)
{
    std::lock_guard<std::mutex> g(m_);
    cfg_.processingUs = us;
}
int SimAmp::processingUs() const
{
    std::lock_guard<std::mutex> g(m_);
    return cfg_.processingUs;
}
void SimAmp::setTemperatures(double boardC, double heatsinkC)
{
    // Sets a starting point and not a fixed value: updateThermal goes on from here and pulls both
    // temperatures back to what the dissipation supports.
    std::lock_guard<std::mutex> g(m_);
    st_.boardC = boardC;
    st_.heatsinkC = heatsinkC;
}
void SimAmp::injectStatus(uint8_t protBits, bool err1)
{
    std::lock_guard<std::mutex> g(m_);
    // The protection bits are added to those already set, while err1 is replaced. A CPFFFF frame
    // clears both.
    st_.protBits = static_cast<uint8_t>(st_.protBits | protBits);
    st_.err1 = err1;
}

void SimAmp::setLenient(bool lenient)
{
    std::lock_guard<std::mutex> g(m_);
    cfg_.lenient = lenient;
}

// The caller holds m_, as for the other ...Locked methods. Bit 7 is masked off because statusText
// builds that bit from restartBit.
void SimAmp::raiseStatusCLocked(uint8_t bits)
{
    st_.protBits = static_cast<uint8_t>(st_.protBits | (bits & 0x7F));
    char t[32];
    std::snprintf(t, sizeof t, "raise statusC %02X", bits & 0x7F);
    note(nowUs(), t);
}

void SimAmp::setOwnAttenuatorLocked(int step)
{
    // attStep indexes the four-entry attenuation tables, so it has to stay within 0..3.
    st_.attStep = std::clamp(step, 0, 3);
    note(nowUs(), "raise att " + std::to_string(st_.attStep));
}

void SimAmp::setStatusB2Locked(bool on)
{
    st_.statusB2 = on;
    note(nowUs(), std::string("raise statusB2 ") + (on ? "on" : "off"));
}

void SimAmp::raiseStatusC(uint8_t bits)
{
    std::lock_guard<std::mutex> g(m_);
    raiseStatusCLocked(bits);
}

void SimAmp::setOwnAttenuator(int step)
{
    std::lock_guard<std::mutex> g(m_);
    setOwnAttenuatorLocked(step);
}

// Both changes are made under one lock, so no status reply can show the protection bits with the
// old attenuator step.
void SimAmp::tripProtection(uint8_t bits, int attStep)
{
    std::lock_guard<std::mutex> g(m_);
    raiseStatusCLocked(bits);
    setOwnAttenuatorLocked(attStep);
}

void SimAmp::setStatusB2(bool on)
{
    std::lock_guard<std::mutex> g(m_);
    setStatusB2Locked(on);
}

std::vector<std::string> SimAmp::notes() const
{
    std::lock_guard<std::mutex> g(m_);
    return notes_;
}

void SimAmp::applyDueEvents(int64_t now)
{
    std::lock_guard<std::mutex> g(m_);
    while (nextEvent_ < cfg_.events.size() && now - startUs_ >= int64_t{cfg_.events[nextEvent_].atMs} * 1000) {
        const SimAmpEvent& e = cfg_.events[nextEvent_++];
        switch (e.kind) {
        case SimAmpEvent::Kind::StatusC: raiseStatusCLocked(static_cast<uint8_t>(e.value)); break;
        case SimAmpEvent::Kind::Attenuator: setOwnAttenuatorLocked(e.value); break;
        case SimAmpEvent::Kind::StatusB2: setStatusB2Locked(e.value != 0); break;
        }
    }
}

SimRelayCounts SimAmp::relayCounts() const
{
    std::lock_guard<std::mutex> g(m_);
    // Contacts are counted when someone looks, not by a timer; without this step a contact that
    // moved since the last frame would be missing from the counts.
    const_cast<SimAmp*>(this)->relaysAdvance(nowUs());
    return relayCounts_;
}

bool SimAmp::relaysSettled() const
{
    std::lock_guard<std::mutex> g(m_);
    int64_t now = nowUs();
    for (const Contact& k : contacts_)
        if (now < k.restUs) return false;
    return true;
}

uint32_t SimAmp::contactWord() const
{
    std::lock_guard<std::mutex> g(m_);
    return const_cast<SimAmp*>(this)->relaysWord(nowUs());
}

// --- relays

void SimAmp::relaysCommand(uint32_t word, int64_t now)
{
    // Settles the moves already due before their targets are overwritten below. After that each
    // changed bit gets a new move: with 3 ms to operate, no spread and 1 ms of bounce, a command
    // at 0 moves the contact at 3 ms and lets it rest at 4 ms.
    relaysAdvance(now);
    std::uniform_real_distribution<double> spread(-cfg_.relaySpreadMs, cfg_.relaySpreadMs);
    for (int b = 0; b < 32; ++b) {
        Contact& k = contacts_[b];
        bool v = (word >> b) & 1u;
        // A repeated command for the same position leaves a move under way alone and doesn't
        // restart its timing.
        if (v == k.to) continue;
        // A coil released before its armature moved leaves the contact where it was.
        bool rest = now < k.moveUs ? k.from : k.to;
        k.to = v;
        // The contact already stands where it is wanted, so the pending move is cancelled and
        // marked as counted. With 3 ms to operate, a command taken back after 1 ms adds no
        // operation; taken back after 3.5 ms it is a second full move.
        if (rest == v) {
            k.from = v;
            k.moveUs = k.restUs = 0;
            k.counted = true;
            continue;
        }
        k.from = rest;
        // The spread is drawn anew for each move, so relays of one command move at different times
        // and the network passes through states in between. The lower bound of 0 covers a spread
        // larger than the operate time.
        double operateMs = std::max(0.0, cfg_.relayOperateMs + (cfg_.relaySpreadMs > 0 ? spread(relayRng_) : 0.0));
        k.moveUs = now + static_cast<int64_t>(operateMs * 1000);
        k.restUs = k.moveUs + static_cast<int64_t>(std::max(0.0, cfg_.relayBounceMs) * 1000);
        k.counted = false;
    }
    // With an operate time of 0 the contact has moved already, so it is counted now and under the
    // present power.
    relaysAdvance(now);
}

// Counts the contacts whose move time has passed, each move once. The power used is the present
// one, not that at the moment of the move, so callers that change the keying, drive, bypass or
// attenuator must advance the relays first.
void SimAmp::relaysAdvance(int64_t now)
{
    int hot = 0;
    double p = -1;
    for (Contact& k : contacts_) {
        if (k.counted || now < k.moveUs) continue;
        k.counted = true;
        ++relayCounts_.operations;
        // Computed at the first contact that needs it and shared by the others; -1 means not yet
        // known, as a power can't be negative.
        if (p < 0) p = forwardPowerW();
        if (p > cfg_.hotSwitchW) {
            ++hot;
            relayCounts_.hotMaxW = std::max(relayCounts_.hotMaxW, p);
        }
    }
    if (hot > 0) {
        relayCounts_.hot += hot;
        char t[64];
        std::snprintf(t, sizeof t, "hot switch %d relays at %.1f W", hot, p);
        note(now, t);
    }
}

// Gives the relay word as the contacts stand: the old position before the move, a random one
// during the bounce, the new one after it. Two calls within the same bounce can differ, and they
// draw from relayRng_.
uint32_t SimAmp::relaysWord(int64_t now)
{
    relaysAdvance(now);
    uint32_t word = 0;
    std::bernoulli_distribution bounce(0.5);
    for (int b = 0; b < 32; ++b) {
        const Contact& k = contacts_[b];
        bool v = now < k.moveUs ? k.from : now < k.restUs ? bounce(relayRng_) : k.to;
        if (v) word |= 1u << b;
    }
    return word;
}

// Power towards the tuner, which decides what counts as a hot switch. In bypass the drive passes
// unchanged. Otherwise gain and attenuation apply up to the limit of the class: 5 W of drive in
// class '1' gives 120 W at step 0 and about 75.7 W at step 1 (2 dB).
double SimAmp::forwardPowerW() const
{
    if (!cfg_.keyed) return 0;
    if (st_.ampBypass) return cfg_.driveW;
    double gain = cfg_.powerClass == '1' ? 24 : 12;
    double limit = cfg_.powerClass == '1' ? 120 : 60;
    static const double kAttDb[4] = {0, 2, 3, 5};
    return std::min(limit, cfg_.driveW * gain * std::pow(10.0, -kAttDb[st_.attStep] / 10));
}

SimAmpState SimAmp::state() const
{
    std::lock_guard<std::mutex> g(m_);
    return st_;
}
std::vector<SimAmpFrame> SimAmp::frames() const
{
    std::lock_guard<std::mutex> g(m_);
    return frames_;
}
std::size_t SimAmp::frameCount() const
{
    std::lock_guard<std::mutex> g(m_);
    return frames_.size();
}

// --- plant

std::complex<double> SimAmp::antennaImpedance(int output, double hz)
{
    using C = std::complex<double>;
    // The lower bound keeps the divisions by f below finite for a frequency of 0.
    double f = std::max(hz, 1e5);
    switch (output) {
    case 2: {
        // End-fed half wave for 40 m: a parallel resonance, high impedance.
        double f0 = 7.1e6, Rp = 2500, Q = 8;
        // At 7.1 MHz the reactive part vanishes and 2500 ohm remain, plus the 1 ohm in series
        // added below.
        C y(1.0 / Rp, (Q / Rp) * (f / f0 - f0 / f));
        return 1.0 / y + C(1.0, 0);
    }
    case 3: {
        // A 25 ohm load (slightly inductive) at the end of 15 m of 50 ohm coax.
        double z0 = 50, len = 15, vf = 0.66;
        // The inductive part grows with frequency: 1 ohm for each MHz, so 25 + j14 at 14 MHz.
        C zl(25, f / 1e6);
        double bl = 2 * kPi * f * len / (vf * 299792458.0);
        C j(0, 1);
        // Lossless line formula: bl is the electrical length in radians, with the wave slowed down
        // by the velocity factor.
        double t = std::tan(bl);
        return z0 * (zl + j * z0 * t) / (z0 + j * zl * t);
    }
    default: {
        // Dipole resonant in the 20 m band: a series resonance.
        double f0 = 14.15e6;
        // At resonance this gives 47 ohm and no reactance; below it x turns negative (capacitive),
        // above it positive.
        double r = 45 * std::pow(f / f0, 1.5) + 2;
        double x = 400 * (f / f0 - f0 / f);
        return C(r, x);
    }
    }
}

// The ideal network, without part errors. Capacitance comes in steps of 10 pF and inductance in
// steps of 0.05 uH. CL puts the capacitor across the input with the coil towards the antenna; LC
// puts the coil at the input with the capacitor across the antenna.
std::complex<double> SimAmp::tunerInput(uint32_t word, double hz, std::complex<double> zant)
{
    using C = std::complex<double>;
    double w = 2 * kPi * hz;
    double cF = DecodeCapacitaFromTuneval(word) * 10e-12;
    double lH = DecodeInduttanzaFromTuneval(word) * 0.05e-6;
    C jwC(0, w * cF), jwL(0, w * lH);
    switch (word & kModeBits) {
    case kModeBitCL: return 1.0 / (jwC + 1.0 / (jwL + zant));
    case kModeBitLC: return jwL + 1.0 / (jwC + 1.0 / zant);
    default: return zant;  // bypass, or no single mode bit
    }
}

// One fixed set of part errors per seed, so a plant can be reproduced. A tolerance of 0 or less
// returns the default errors and leaves out the stray capacitance and wiring set below. The coil
// factors follow the capacitor factors in one sequence, so swapping the loops would change the
// plant of every seed.
SimPlantErrors SimPlantErrors::seeded(double tolerance, unsigned seed)
{
    SimPlantErrors e;
    if (tolerance <= 0) return e;
    std::mt19937 rng(seed ^ 0x5eedu);
    std::uniform_real_distribution<double> u(-tolerance, tolerance);
    for (double& f : e.cFactor) f = 1 + u(rng);
    for (double& f : e.lFactor) f = 1 + u(rng);
    e.strayF = 8e-12;      // relay and board capacitance on the antenna side
    e.wiringH = 0.04e-6;   // the lead to the antenna socket
    return e;
}

std::complex<double> SimAmp::tunerInputWithErrors(uint32_t word, double hz, std::complex<double> zant,
                                                  const SimPlantErrors& e)
{
    using C = std::complex<double>;
    double w = 2 * kPi * hz;
    int c = DecodeCapacitaFromTuneval(word), l = DecodeInduttanzaFromTuneval(word);
    double cF = 0, lH = 0;
    // Each bit is a part of its own with its own error, so the value can't be scaled as a whole. A
    // capacitor value of 5 adds 10 pF * cFactor[0] and 40 pF * cFactor[2].
    for (int b = 0; b < 9; ++b) {
        if (c & (1 << b)) cF += 10e-12 * (1 << b) * e.cFactor[b];
        if (l & (1 << b)) lH += 0.05e-6 * (1 << b) * e.lFactor[b];
    }
    // The antenna as the network sees it: the lead in series first, then the stray capacitance
    // across both. It applies in bypass too.
    C z = 1.0 / (C(0, w * e.strayF) + 1.0 / (zant + C(0, w * e.wiringH)));
    C jwC(0, w * cF), jwL(0, w * lH);
    switch (word & kModeBits) {
    case kModeBitCL: return 1.0 / (jwC + 1.0 / (jwL + z));
    case kModeBitLC: return jwL + 1.0 / (jwC + 1.0 / z);
    default: return z;
    }
}

// Inverts the detector curve: square law P = K * (c + a)^2 for larger powers, a straight line
// below. The two meet at P = 4 * K * a^2, where both give c = a. For the forward detector that is
// about 0.40 W and 140 counts; 100 W gives 4264. The clamp keeps the result within the four digits
// of a status field.
int SimAmp::detectorCount(double P, double a, double K)
{
    if (P <= 0) return 0;
    double c = (P >= 4 * K * a * a) ? std::sqrt(P / K) - a : P / (4 * K * a);
    long v = std::lround(c);
    return static_cast<int>(std::clamp(v, 0L, 9999L));
}

// Inverse of a temperature reading: looks up the resistance in K_T_R, pairs of temperature and
// resistance expected in 5 degree steps from -40, and turns it into the count of a divider with a
// fixed 10. A table resistance of 10 gives 2047.5, rounded to 2048.
int SimAmp::ntcCount(double celsius)
{
    double t = std::clamp(celsius, -40.0, 125.0);
    int i = std::min(33, static_cast<int>((t + 40) / 5));
    // At exactly 125 degrees the index would be the last row, which has no next row to interpolate
    // towards; the interval before it gives the same end point.
    if (i == 33) i = 32;
    double T0 = K_T_R[2 * i], R0 = K_T_R[2 * i + 1], R1 = K_T_R[2 * i + 3];
    double R = R0 + (R1 - R0) * (t - T0) / 5.0;
    return static_cast<int>(std::lround(4095.0 * R / (R + 10.0)));
}

// Runs from statusText, so the temperatures move when a status frame is answered.
void SimAmp::updateThermal(int64_t now)
{
    double dt = (now - lastThermalUs_) / 1e6;
    lastThermalUs_ = now;
    if (dt <= 0) return;
    // A long pause between status frames counts as 5 s at most. This keeps the simple step below
    // small against the thermal time constant (800 J/K * 0.2 K/W = 160 s with the fan at full).
    dt = std::min(dt, 5.0);
    double pf = 0;
    if (cfg_.keyed && !st_.ampBypass) {
        double gain = cfg_.powerClass == '1' ? 24 : 12;
        double limit = cfg_.powerClass == '1' ? 120 : 60;
        static const double kAttDb[4] = {0, 2, 3, 5};
        pf = std::min(limit, cfg_.driveW * gain * std::pow(10.0, -kAttDb[st_.attStep] / 10));
    }
    // Loss is the supply power minus the power sent out: 120 W at 55 % makes about 98 W, plus 4 W
    // idle. Without the fan that settles near 61 K above ambient, with the fan at 100 % near 20 K.
    double pd = kIdleDissipationW + (pf > 0 ? pf / kEfficiency - pf : 0);
    double rth = 0.6 / (1 + 2.0 * st_.fanPercent / 100.0);  // K/W, better with the fan
    double dT = (pd - (st_.heatsinkC - cfg_.ambientC) / rth) / kHeatCapJPerK * dt;
    st_.heatsinkC += dT;
    // The board follows the heat sink halfway, with a lag.
    double boardTarget = cfg_.ambientC + 0.5 * (st_.heatsinkC - cfg_.ambientC);
    st_.boardC += (boardTarget - st_.boardC) * std::min(1.0, dt / 60.0);
}

// Called with m_ held, from answer(). It isn't a plain read: it advances the thermal model and the
// relays, and may latch protection bits.
std::string SimAmp::statusText()
{
    updateThermal(nowUs());
    double pin = 0, pf = 0, pr = 0, idc = 0;
    if (cfg_.keyed) {
        pin = cfg_.driveW;
        if (st_.ampBypass) {
            pf = pin;
        } else {
            double gain = cfg_.powerClass == '1' ? 24 : 12;
            double limit = cfg_.powerClass == '1' ? 120 : 60;
            static const double kAttDb[4] = {0, 2, 3, 5};
            pf = std::min(limit, pin * gain * std::pow(10.0, -kAttDb[st_.attStep] / 10));
            idc = pf / kEfficiency / kSupplyV;
        }
        std::complex<double> zant =
            cfg_.fixedLoad ? cfg_.loadOhm : antennaImpedance(st_.antenna, cfg_.freqHz);
        // The network the contacts make now: while relays move or bounce, the one in between.
        std::complex<double> zin = plantInput(relaysWord(nowUs()), cfg_.freqHz, zant);
        // Reflection coefficient against 50 ohm. std::norm is the squared magnitude and thus a
        // power ratio already: 25 ohm gives g = -1/3, so 90 W forward sends 10 W back.
        std::complex<double> g = (zin - 50.0) / (zin + 50.0);
        pr = pf * std::norm(g);
    }
    int cin = detectorCount(pin, kOffIn, kKIn);
    int cf = detectorCount(pf, kOffFwd, kKFwd);
    int cr = detectorCount(pr + kDirectivity * pf, kOffRefl, kKRefl);
    // Supply current on a scale of 14.05 A for 4096 counts: 120 W out draws about 4.55 A, which
    // reads 1325.
    int cur = static_cast<int>(std::clamp(std::lround(idc / 14.05 * 4096), 0L, 4095L));
    // Without a carrier no limit is tested. A bit once set stays when the reading falls again,
    // until a CPFFFF frame or a restart clears it. The thresholds include the detector offset,
    // hence the sum on the left.
    if (cfg_.keyed) {
        if (kOffIn + cin > st_.ts[0]) st_.protBits |= 0x08;
        if (kOffFwd + cf > st_.ts[1]) st_.protBits |= 0x04;
        if (kOffRefl + cr > st_.ts[2]) st_.protBits |= 0x02;
        if (cur > st_.ts[3]) st_.protBits |= 0x01;
    }
    // Spreads the attenuator step over two bits: step 1 sets 4, step 2 sets 8 and step 3 sets
    // both, so step 3 with an input antenna selected sends 'D'.
    int a = (st_.antennaIn != 0 ? 1 : 0);
    if (st_.attStep == 1 || st_.attStep == 3) a |= 4;
    if (st_.attStep >= 2) a |= 8;
    int b = (cfg_.keyed ? 1 : 0) | (st_.err1 ? 2 : 0) | (st_.statusB2 ? 4 : 0) | (st_.ampBypass ? 8 : 0);
    uint8_t c = static_cast<uint8_t>(st_.protBits | (st_.restartBit ? 0x80 : 0));
    int peak = cf > 0 ? static_cast<int>(std::lround(std::sqrt(pf / kKFwd))) : 0;
    char buf[64];
    // Status C goes out with its low half first: 0x84 is sent as "48".
    std::snprintf(buf, sizeof buf, "ST%X%X%04d%04d%04d%04d%04d%04d%X%X%X0%04d;", a, b, cin, cf, cr, cur,
                  ntcCount(st_.boardC), ntcCount(st_.heatsinkC), c & 15, c >> 4, 0, std::min(peak, 9999));
    return buf;
}

// Takes a frame without its CRC and returns the reply, also without one; the caller holds m_. A
// setting that is accepted is echoed unchanged, while a query returns its data. Anything else goes
// through refuse(), which also records the reason. Length and characters are checked before a
// field is read or the state changes.
std::string SimAmp::answer(const std::string& t)
{
    auto reject = [this, &t] { return refuse(t, "frame not understood"); };
    if (t.size() < 3 || t.back() != ';') return reject();
    std::string cmd = t.substr(0, 2);
    std::size_t n = t.size();
    if (cmd == "ST" && n == 3) return statusText();
    if (cmd == "VS" && t == "VSM;") return "VSM" + cfg_.fwVersion.substr(0, 7) + ";";
    if (cmd == "SA" && n == 4 && t[2] >= '1' && t[2] <= '3') {
        st_.antenna = t[2] - '0';
        return t;
    }
    if (cmd == "FM" && n == 3) {
        char b[32];
        std::snprintf(b, sizeof b, "FM0%011lu;", static_cast<unsigned long>(cfg_.freqHz));
        return b;
    }
    // Acknowledged without being stored: the simulated frequency comes from the station or from
    // setFreq.
    if (cmd == "FA" && n == 14 && allDigits(t, 2, 11)) return t;
    if (cmd == "MT" && t == "MT;") {
        char b[32];
        std::snprintf(b, sizeof b, "MT1%08X;", st_.tuneWord);
        return b;
    }
    if (cmd == "MT" && n == 12 && t[2] == '1') {
        std::string hex = t.substr(3, 8);
        if (!cfg_.lenient) {
            // exactly eight upper-case hex digits, and at most one network mode
            for (char c : hex)
                if (!isUpperHex(c)) return refuse(t, "MT1 word is not eight upper-case hex digits");
            uint32_t v = static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
            uint32_t modes = v & kModeBits;
            // v & (v - 1) clears the lowest set bit, so something is left just when two or more
            // mode bits are set. No mode bit at all is accepted.
            if (modes & (modes - 1)) return refuse(t, "MT1 word with two mode bits");
            st_.tuneWord = v;
            relaysCommand(v, nowUs());
            return t;
        }
        char* end = nullptr;
        unsigned long v = std::strtoul(hex.c_str(), &end, 16);
        if (end && *end == 0) {
            st_.tuneWord = static_cast<uint32_t>(v);
            relaysCommand(st_.tuneWord, nowUs());
            return t;
        }
        return reject();
    }
    if (cmd == "FS" && n == 8 && allDigits(t, 2, 5)) {
        st_.freqSensIn = t[2] - '0';
        st_.freqPeriod = num(t, 3, 4);
        return t;
    }
    if (t == "CPFFFF;") {
        st_.protBits = 0;
        st_.err1 = false;
        return t;
    }
    if (cmd == "AT" && n == 5 && (t[2] == '0' || t[2] == '1') && (t[3] == '0' || t[3] == '1')) {
        // The first digit has the weight 2: AT10 is step 2, AT11 is step 3.
        st_.attStep = (t[2] - '0') * 2 + (t[3] - '0');
        return t;
    }
    if (t == "MP0;" || t == "MP1;") {
        st_.protectionMode = t[2] == '1';
        return t;
    }
    if (t == "AB0;" || t == "AB1;") {
        st_.ampBypass = t[2] == '1';
        return t;
    }
    if (cmd == "AN" && n == 4 && t[2] >= '0' && t[2] <= '9') {
        st_.antennaIn = t[2] - '0';
        return t;
    }
    if ((cmd == "TS" || cmd == "PS") && n == 19 && allDigits(t, 2, 16)) {
        int* dst = cmd == "TS" ? st_.ts : st_.ps;
        // Four fields of four digits follow the two letters, so they start at 2, 6, 10 and 14.
        for (int i = 0; i < 4; ++i) dst[i] = num(t, 2 + 4 * i, 4);
        return t;
    }
    if (cmd == "FN" && n == 7 && (t[2] == '1' || t[2] == '2') && allDigits(t, 3, 3)) {
        st_.fanPort = t[2] - '0';
        st_.fanPercent = std::min(100, num(t, 3, 3));
        return t;
    }
    if (cmd == "SF" && n == 10) {
        if (!cfg_.lenient && (t.compare(0, 7, "SF30000") != 0 || !isLowerHex(t[7]) || !isLowerHex(t[8])))
            return refuse(t, "SF frame is not SF30000 with two lower-case hex digits");
        st_.filterCode = static_cast<int>(std::strtol(t.substr(7, 2).c_str(), nullptr, 16));
        return t;
    }
    if (t == "MR0;") {
        st_.restartBit = false;
        return t;
    }
    if (t == "MR1;") {
        // the firmware loader takes over: it answers no frame until a restart
        if (!cfg_.lenient) st_.bootLoader = true;
        return t;
    }
    if (cmd == "GM" && n == 11 && allDigits(t, 2, 8)) {
        st_.gm[0] = num(t, 2, 4);
        st_.gm[1] = num(t, 6, 4);
        return t;
    }
    if (t == "GS;") return "GS" + st_.generalSettings + ";";
    if (cmd == "GS" && n == 13) {
        st_.generalSettings = t.substr(2, 10);
        return t;
    }
    if (cmd == "ER" && n == 7 && t.compare(2, 3, "000") == 0) {
        std::string head = t.substr(0, 6);
        switch (t[5]) {
        case '0': return head + hexBytes(cfg_.serialText, 32) + ";";
        case '1': return head + hexBytes(cfg_.company, 32) + ";";
        case '2': {
            std::string b;
            b.push_back(cfg_.region);
            b.push_back(cfg_.powerClass);
            // Padded with blanks and cut to six characters, so that the version with the two code
            // characters fills the eight bytes sent.
            b += (cfg_.hwVersion + "      ").substr(0, 6);
            return head + hexBytes(b, 8) + ";";
        }
        case '3': {
            char m[32];
            // A multiplier below 10 prints as one digit, a point and nine decimals: the 11
            // characters sent below.
            std::snprintf(m, sizeof m, "%01.09f", cfg_.multiplier);
            return head + hexBytes(m, 11) + ";";
        }
        default: return reject();
        }
    }
    if (cmd == "CM" && n == 14) {
        if (!cfg_.lenient && !(allDigits(t, 2, 1) && t[3] == '.' && allDigits(t, 4, 9)))
            return refuse(t, "CM value is not one digit, a point and nine decimals");
        st_.calMultiplier = std::atof(t.substr(2, 11).c_str());
        return t;
    }
    return reject();
}

// Builds the refusal reply, for example "MT?;", and leaves the reason in refusal_, from which
// handleFrame writes a note.
std::string SimAmp::refuse(const std::string& t, const std::string& why)
{
    refusal_ = why;
    return t.substr(0, std::min<std::size_t>(2, t.size())) + "?;";
}

// At 10000 notes the older half is dropped, so a position in the list from notes() doesn't stay
// valid over a long run. The trace file keeps them all. The caller holds m_.
void SimAmp::note(int64_t us, const std::string& text)
{
    if (notes_.size() >= 10000) notes_.erase(notes_.begin(), notes_.begin() + 5000);
    notes_.push_back(text);
    if (trace_) {
        std::fprintf(trace_, "%lld %s\n", static_cast<long long>(us), text.c_str());
        std::fflush(trace_);
    }
}

void SimAmp::trace(int64_t us, bool in, const std::string& frame)
{
    // A long run keeps the recent frames only.
    if (frames_.size() >= 200000) frames_.erase(frames_.begin(), frames_.begin() + 100000);
    frames_.push_back({us, in, frame});
    if (trace_) {
        std::fprintf(trace_, "%lld %c %s\n", static_cast<long long>(us), in ? '>' : '<', frame.c_str());
        std::fflush(trace_);
    }
}

// Runs without m_, since it sleeps for most of the frame's duration and would otherwise hold up
// the setters.
void SimAmp::writePaced(const std::string& bytes, int64_t startUs)
{
    // Characters leave at the line rate; written in small groups as they complete.
    constexpr std::size_t kGroup = 8;
    for (std::size_t i = 0; i < bytes.size(); i += kGroup) {
        std::size_t n = std::min(kGroup, bytes.size() - i);
        // Deadlines count from startUs and not from the previous group, so a late wake-up doesn't
        // add to the delay of the groups after it. A 39-character status reply leaves as four
        // groups of 8 and one of 7.
        sleepUntilUs(startUs + static_cast<int64_t>((i + n) * kCharUs));
        std::size_t done = 0;
        while (done < n) {
            ssize_t r = ::write(master_, bytes.data() + i + done, n - done);
            if (r > 0) {
                done += static_cast<std::size_t>(r);
            } else if (r < 0 && errno == EINTR) {
                continue;
            } else {
                // Any other error gives up the rest of this frame; the thread goes on with the
                // next request.
                return;
            }
        }
    }
}

// Replaces the local copy with the station's frequency (of the VFO in use), keying and drive. It
// must come after relaysAdvance, which needs the old drive for moves already due. Without a
// station the values from the setters stand.
void SimAmp::followStation()
{
    if (!cfg_.station) return;
    SimStationState s = cfg_.station->snapshot();
    cfg_.freqHz = s.vfoB ? s.freqBHz : s.freqHz;
    cfg_.keyed = s.keyed;
    cfg_.driveW = s.driveW;
}

void SimAmp::handleFrame(const std::string& frame, int64_t firstUs)
{
    std::string out;
    int64_t replyStart = 0;
    {
        std::lock_guard<std::mutex> g(m_);
        relaysAdvance(nowUs());  // the moves due by now were made under the drive before this frame
        followStation();
        // The characters of a request are read in a burst, so its end on the wire is computed from
        // its length at the line rate; the reply time counts from there.
        int64_t requestEnd = firstUs + static_cast<int64_t>(frame.size() * kCharUs);
        trace(firstUs, true, frame);
        std::string text = frame.size() > 2 ? frame.substr(2) : frame;
        if (st_.bootLoader) {
            note(firstUs, "! firmware loader: frame not answered " + frame);
            return;
        }
        std::string reply;
        bool crcOk = false;
        refusal_.clear();
        if (frame.size() >= 3) {
            char d[3];
            std::snprintf(d, sizeof d, "%02x", Sys_Crc8Calculation(text.data(), text.size()));
            // The controller's CRC digits must be lower case, while replies carry upper-case ones.
            // A right value in the wrong case gets a reason of its own and passes only in lenient
            // mode.
            auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
            bool sameValue = lower(frame[0]) == d[0] && lower(frame[1]) == d[1];
            bool exact = frame[0] == d[0] && frame[1] == d[1];
            crcOk = sameValue && (exact || cfg_.lenient);
            if (sameValue && !crcOk) refusal_ = "CRC digits not in lower case";
            else if (!sameValue) refusal_ = "CRC mismatch";
        }
        // Any command takes effect here, before the faults are drawn. A reply that is dropped or
        // replaced by a rejection below therefore belongs to a command that was carried out, as
        // with a loss on the return path.
        reply = crcOk ? answer(text) : text.substr(0, std::min<std::size_t>(2, text.size())) + "?;";
        if (!refusal_.empty()) note(requestEnd, "! " + refusal_ + ": " + frame);
        std::uniform_real_distribution<double> u(0, 1);
        const SimAmpFaults& f = cfg_.faults;
        // The test for a rate above 0 comes first, so a fault that is switched off uses no random
        // number and leaves the sequence of the others as it was.
        if (f.drop > 0 && u(rng_) < f.drop) return;
        if (!f.dropOnly.empty() && text.compare(0, 2, f.dropOnly) == 0) return;
        if (f.reject > 0 && u(rng_) < f.reject) reply = text.substr(0, 2) + "?;";
        char d[3];
        std::snprintf(d, sizeof d, "%02X", Sys_Crc8Calculation(reply.data(), reply.size()));
        // Replaces the second digit with one that surely differs: '0' becomes '1', anything else
        // becomes '0'.
        if (f.badCrc > 0 && u(rng_) < f.badCrc) d[1] = d[1] == '0' ? '1' : '0';
        if (f.lowerCrc > 0 && u(rng_) < f.lowerCrc) {
            d[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(d[0])));
            d[1] = static_cast<char>(std::tolower(static_cast<unsigned char>(d[1])));
        }
        out = std::string(d, 2) + reply;
        if (f.garbage > 0 && u(rng_) < f.garbage) {
            static const char kNoise[] = "0123456789ABCDEF#*~xZ";
            std::string junk;
            int k = 1 + static_cast<int>(u(rng_) * 6);
            // One to six characters, none of them the ';' that ends a frame, so the noise runs
            // into the start of the reply. The remainder keeps the index in range should the draw
            // round up to 1.
            for (int i = 0; i < k; ++i) junk.push_back(kNoise[static_cast<int>(u(rng_) * 21) % 21]);
            out = junk + out;
        }
        replyStart = requestEnd + cfg_.processingUs;
        // Records the planned start of the reply; the characters go out after the lock is
        // released.
        trace(replyStart, false, out);
    }
    writePaced(out, replyStart);
}

// The thread's loop: due events, then a requested hang-up, then the input, which is gathered up to
// ';' and handed to handleFrame. Replies are written before more input is read, so frames are
// answered one at a time and in order.
void SimAmp::run()
{
    std::string rx;
    int64_t firstUs = 0;
    char buf[256];
    while (!stop_) {
        applyDueEvents(nowUs());
        // The exchange takes the request and clears it in one step, so one arriving during the
        // hang-up is kept for the next pass.
        if (int down = hangUpMs_.exchange(0); down > 0) {
            closePty();
            // Half a frame from before the hang-up must not be joined to the first bytes after it.
            rx.clear();
            // Slept in slices of 10 ms so that stop() needn't wait out a long hang-up.
            for (int left = down; left > 0 && !stop_; left -= 10) ::usleep(10000);
            if (!openPty()) return;
            continue;
        }
        pollfd p{master_, POLLIN, 0};
        // The 10 ms limit bounds how long a stop, a hang-up or a due event waits while the line is
        // quiet.
        int pr = ::poll(&p, 1, 10);
        if (pr <= 0 || !(p.revents & POLLIN)) continue;
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) {
            ::usleep(1000);
            continue;
        }
        int64_t t = nowUs();
        for (ssize_t i = 0; i < n; ++i) {
            // All frames found in one read share its time as their first character.
            if (rx.empty()) firstUs = t;
            rx.push_back(buf[i]);
            if (buf[i] == ';') {
                handleFrame(rx, firstUs);
                rx.clear();
            } else if (rx.size() > 200) {
                rx.clear();  // line noise without an end
            }
        }
    }
}

// --- command-line options shared by tarvik-sim and tarvik-sim-peer

const char* const kSimAmpOptionsUsage =
    "  [--power-class 60|120]     amplifier model (default 120)\n"
    "  [--region EU|USA]          amplifier variant (default EU)\n"
    "  [--freq HZ] [--drive W] [--tx] [--load R,X] [--mode NAME]\n"
    "                             transceiver carrier, drive, keyed from the start, fixed load, mode\n"
    "  [--amp-drop P] [--amp-bad-crc P] [--amp-lower-crc P] [--amp-garbage P] [--amp-reject P]\n"
    "                             fault rates of the amplifier's replies (0..1)\n"
    "  [--amp-seed N]\n"
    "  [--amp-relay-ms MS] [--amp-relay-spread-ms MS] [--amp-relay-bounce-ms MS]\n"
    "                             tuner relays: operate time (default 3), its seeded spread (+-1),\n"
    "                             contact bounce (1); readings meanwhile see the network in between\n"
    "  [--amp-hot-switch-w W]     a relay moving above this forward power is a hot switch (default 5)\n"
    "  [--amp-lenient]            accept loose frames the real microcontroller refuses\n"
    "  [--amp-raise S:prot=HEX|att=N|b2=0|1]...\n"
    "                             S seconds after start the amplifier raises status-C bits,\n"
    "                             changes its attenuator step, or sets status-B bit 2\n";

namespace {

// The whole text must be one finite number: empty text, trailing characters, "inf" and "nan" are
// refused. out is written even when the result is false.
bool parseNumber(const char* s, double& out)
{
    char* end = nullptr;
    out = std::strtod(s, &end);
    return end != s && *end == 0 && std::isfinite(out);
}

bool parseRate(const char* s, double& out) { return parseNumber(s, out) && out >= 0 && out <= 1; }

// Reads the form S:name=value. "2.5:prot=0C" gives 2500 ms, StatusC and the value 12, since prot
// is read as hexadecimal and the others as decimal. The limit of 1e6 s keeps the milliseconds
// within an int, and 7F leaves out bit 7, which raiseStatusCLocked would mask off.
bool parseRaise(const std::string& v, SimAmpEvent& e)
{
    std::size_t colon = v.find(':'), eq = v.find('=');
    if (colon == std::string::npos || eq == std::string::npos || eq < colon) return false;
    double sec = 0;
    if (!parseNumber(v.substr(0, colon).c_str(), sec) || sec < 0 || sec > 1e6) return false;
    e.atMs = static_cast<int>(sec * 1000);
    std::string what = v.substr(colon + 1, eq - colon - 1), arg = v.substr(eq + 1);
    if (arg.empty()) return false;
    char* end = nullptr;
    long n = std::strtol(arg.c_str(), &end, what == "prot" ? 16 : 10);
    if (*end != 0) return false;
    if (what == "prot" && n >= 1 && n <= 0x7F) {
        e.kind = SimAmpEvent::Kind::StatusC;
    } else if (what == "att" && n >= 0 && n <= 3) {
        e.kind = SimAmpEvent::Kind::Attenuator;
    } else if (what == "b2" && (n == 0 || n == 1)) {
        e.kind = SimAmpEvent::Kind::StatusB2;
    } else {
        return false;
    }
    e.value = static_cast<int>(n);
    return true;
}

}  // namespace

// Returns 1 when the option was taken, 0 when it isn't one of these and may belong to another
// parser, and -1 with the reason in err. value() is called once, and just for options that need an
// argument. After -1 the field in question may already hold the refused value, so cfg shouldn't be
// used.
int ParseSimAmpOption(const std::string& a, const std::function<const char*()>& value, SimAmpConfig& cfg,
                      std::string& err)
{
    auto rate = [&](double& field) {
        std::string v = value();
        if (parseRate(v.c_str(), field)) return 1;
        err = a + " wants a rate 0..1, not '" + v + "'";
        return -1;
    };
    if (a == "--power-class") {
        std::string v = value();
        if (v == "60" || v == "0") {
            cfg.powerClass = '0';
        } else if (v == "120" || v == "1") {
            cfg.powerClass = '1';
        } else {
            err = "--power-class is 60 or 120";
            return -1;
        }
        return 1;
    }
    if (a == "--region") {
        std::string v = value();
        if (v == "EU" || v == "0") {
            cfg.region = '0';
        } else if (v == "USA" || v == "1") {
            cfg.region = '1';
        } else {
            err = "--region is EU or USA";
            return -1;
        }
        return 1;
    }
    if (a == "--freq") {
        std::string v = value();
        if (simopt::numberIn(v, simopt::kFreqMinHz, simopt::kFreqMaxHz, cfg.freqHz)) return 1;
        err = "--freq wants a frequency in Hz, 100000..1000000000, not '" + v + "'";
        return -1;
    }
    if (a == "--drive") {
        std::string v = value();
        if (simopt::numberIn(v, 0, simopt::kDriveMaxW, cfg.driveW)) return 1;
        err = "--drive wants a power in W, 0..200, not '" + v + "'";
        return -1;
    }
    if (a == "--tx") {
        cfg.keyed = true;
        return 1;
    }
    if (a == "--mode") {
        std::string v = value();
        // An unknown name comes back empty, which is what the next line tests; cfg.mode is
        // overwritten in that case too.
        cfg.mode = SimStation::canonicalMode(v);
        if (!cfg.mode.empty()) return 1;
        err = "--mode wants one of " + std::string(SimStation::kModeNames) + ", not '" + v + "'";
        return -1;
    }
    if (a == "--load") {
        std::string v = value();
        double r = 50, x = 0;
        if (!simopt::load(v, r, x)) {
            err = "--load wants R,X in ohms with R above 0 (e.g. 50,0), not '" + v + "'";
            return -1;
        }
        cfg.fixedLoad = true;
        cfg.loadOhm = {r, x};
        return 1;
    }
    if (a == "--amp-drop") return rate(cfg.faults.drop);
    if (a == "--amp-bad-crc") return rate(cfg.faults.badCrc);
    if (a == "--amp-lower-crc") return rate(cfg.faults.lowerCrc);
    if (a == "--amp-garbage") return rate(cfg.faults.garbage);
    if (a == "--amp-reject") return rate(cfg.faults.reject);
    if (a == "--amp-seed") {
        std::string v = value();
        long long n = 0;
        if (!simopt::integerIn(v, 0LL, 4294967295LL, n)) {
            err = "--amp-seed wants a whole number 0..4294967295, not '" + v + "'";
            return -1;
        }
        // The range accepted above is that of 32 bits, so the conversion to unsigned loses
        // nothing.
        cfg.seed = static_cast<unsigned>(n);
        return 1;
    }
    auto millis = [&](double& field, double max) {
        if (parseNumber(value(), field) && field >= 0 && field <= max) return 1;
        err = a + " is a time in ms 0.." + std::to_string(static_cast<int>(max));
        return -1;
    };
    if (a == "--amp-relay-ms") return millis(cfg.relayOperateMs, 1000);
    if (a == "--amp-relay-spread-ms") return millis(cfg.relaySpreadMs, 1000);
    if (a == "--amp-relay-bounce-ms") return millis(cfg.relayBounceMs, 1000);
    if (a == "--amp-hot-switch-w") {
        if (parseNumber(value(), cfg.hotSwitchW) && cfg.hotSwitchW >= 0) return 1;
        err = "--amp-hot-switch-w is a power in W";
        return -1;
    }
    if (a == "--amp-lenient") {
        cfg.lenient = true;
        return 1;
    }
    if (a == "--amp-raise") {
        SimAmpEvent e;
        std::string v = value();
        if (!parseRaise(v, e)) {
            err = "--amp-raise S:prot=HEX (1..7F), S:att=N (0..3) or S:b2=0|1, not " + v;
            return -1;
        }
        // The option may be repeated and in any order of time, as start() sorts the events.
        cfg.events.push_back(e);
        return 1;
    }
    return 0;
}
