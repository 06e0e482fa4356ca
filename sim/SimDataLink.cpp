// The simulated data link (see SimDataLink.h).
#include "sim/SimDataLink.h"

#include "sim/SimStation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

namespace {
// One nibble as a character from '0' to '?': 9 gives '9', 10 gives ':' and 15 gives '?'.
char digit(unsigned v) { return static_cast<char>(0x30 | (v & 0x0F)); }
}  // namespace

// Lowest nibble first, unlike the numbers inside the payload: 31 (0x1F) gives "?100" and 1024
// (0x400) gives "0040". Bits above the sixteenth are lost.
std::string SimDataLink::lengthChars(int L)
{
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>('0' + ((L >> (4 * i)) & 0x0F));
    return s;
}

// The header is six bytes: the type as a raw byte, the subtype character and four length
// characters that count the payload alone.
std::string SimDataLink::message(int type, char subType, const std::string& payload)
{
    std::string m;
    m += static_cast<char>(type);
    m += subType;
    m += lengthChars(static_cast<int>(payload.size()));
    return m + payload;
}

// Packs the fields into a fixed 31 bytes. Most fields are masked to their width, so an oversized
// value loses its high bits instead of spilling into its neighbours.
std::string SimDataLink::parameterPayload(const DataLinkParams& p)
{
    std::string b(31, '\0');
    b[0] = static_cast<char>((p.vfoBActive ? 0x20 : 0) | (p.freqIsVfoB ? 0x10 : 0) | (p.freqOther ? 1 : 0));
    // Eight hex digits, highest first: 14200000 is 0x00D8ACC0 and goes out as "00=8:<<0".
    for (int i = 0; i < 8; ++i) b[1 + i] = digit(p.freqHz >> (4 * (7 - i)));
    b[9] = static_cast<char>(0x80 | (p.tx ? 0x40 : 0) | (p.split ? 0x20 : 0) | (p.mode & 0x0F));
    b[10] = static_cast<char>(0x40 | ((p.volumeSelect & 3) << 4) | (p.audioGate ? 1 : 0));
    b[11] = static_cast<char>(0x40 | (p.squelch & 0x0F));
    // filterMid fills bits 3 to 6, above the filterFromLow flag in bit 2: a filterMid of 5 without
    // the flag gives 0xA8.
    b[12] = static_cast<char>(0x80 | ((p.filterMid & 0x0F) << 3) | (p.filterFromLow ? 4 : 0));
    b[13] = static_cast<char>(0x40 | (p.filterLow & 0x0F));
    b[14] = static_cast<char>(0x30 | (p.nr & 0x0F));
    b[15] = static_cast<char>(0x30 | (p.nb & 0x0F));
    b[16] = static_cast<char>(0x60);
    b[17] = static_cast<char>(0x60);
    b[18] = static_cast<char>(0x30);
    b[19] = static_cast<char>(0x60);
    b[20] = static_cast<char>(0x40 | ((p.att & 1) << 4) | ((p.lp & 1) << 3) | ((p.an & 3) << 1) | 1);
    // The level must lie in -211..44 to fit the byte; the default -80 becomes 131.
    b[21] = static_cast<char>(p.level + 211);
    b[22] = static_cast<char>(p.volume & 0x7F);
    for (int i = 0; i < 3; ++i) b[23 + i] = digit(static_cast<unsigned>(p.offsetMode) >> (4 * (2 - i)));
    unsigned off = static_cast<unsigned>(p.offsetHz) & 0xFFFFF;
    for (int i = 0; i < 5; ++i) b[26 + i] = digit(off >> (4 * (4 - i)));
    return b;
}

// Noise around -110 dB with a parabolic peak on top, 6 dB down three bins from its centre. The
// same seed gives the same line.
std::string SimDataLink::spectrumPayload(double peakBin, double peakDb, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 1.5);
    std::string b(1024, '\0');
    for (int i = 0; i < 1024; ++i) {
        double db = -110 + noise(rng);
        double d = (i - peakBin) / 3.0;
        db = std::max(db, peakDb - d * d * 6);
        // Stored as dB plus 192, so a -60 dB peak is 132 and the noise floor lies near 82; the
        // clamp keeps the sum within a byte.
        b[i] = static_cast<char>(std::lround(std::clamp(db + 192, 0.0, 255.0)));
    }
    return b;
}

// The index in the table is the number. Names must match exactly, and an unknown one counts as USB
// (1). SimCat uses it for its MD reply as well.
int SimDataLink::modeNumber(const std::string& name)
{
    static const char* const kNames[] = {"LSB", "USB", "AM", "FM", "CW", "DIG", "CWR", "PKT"};
    for (int i = 0; i < 8; ++i)
        if (name == kNames[i]) return i;
    return 1;
}

SimDataLink::SimDataLink(SimDataLinkConfig cfg) : cfg_(std::move(cfg)) {}
SimDataLink::~SimDataLink() { stop(); }

bool SimDataLink::start()
{
    if (thread_.joinable()) return true;
    if (!cfg_.station) return false;
    if (!cfg_.tracePath.empty()) trace_ = std::fopen(cfg_.tracePath.c_str(), "w");
    if (!pty_.open(cfg_.linkPath)) return false;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

// The thread is joined before the pseudo-terminal closes because run() reads and writes it without
// a lock.
void SimDataLink::stop()
{
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    pty_.close();
    std::lock_guard<std::mutex> g(m_);
    if (trace_) std::fclose(trace_);
    trace_ = nullptr;
}

std::string SimDataLink::slavePath() const { return pty_.slaveName(); }
// Requests are still read and obeyed while silent; queued fault bytes stay in pending_ until
// silence ends.
void SimDataLink::setSilent(bool s) { silent_ = s; }
void SimDataLink::hangUp(int downMs) { hangUpMs_ = downMs; }

// Twelve bytes are the header and six of the 31 payload bytes it announces, so a reader that
// trusts the length takes the start of the next message as payload.
void SimDataLink::sendTruncated()
{
    std::string m = message(1, '1', parameterPayload({}));
    std::lock_guard<std::mutex> g(m_);
    pending_ += m.substr(0, 12);
}
void SimDataLink::sendBadLength()
{
    std::lock_guard<std::mutex> g(m_);
    // '@' comes right after '?', the highest length character. The literals are split because
    // "\x01" followed directly by "1" would be read as one hex escape.
    pending_ += std::string("\x01" "1" "1@00", 6);
}
void SimDataLink::sendUnknownType()
{
    std::lock_guard<std::mutex> g(m_);
    // The framing is valid, with length "4000" for four bytes; only the type is unusual.
    pending_ += message(5, '1', "abcd");
}
void SimDataLink::sendRaw(const std::string& bytes)
{
    std::lock_guard<std::mutex> g(m_);
    pending_ += bytes;
}

std::vector<std::string> SimDataLink::requests() const
{
    std::lock_guard<std::mutex> g(m_);
    return requests_;
}

void SimDataLink::trace(const std::string& line)
{
    std::lock_guard<std::mutex> g(m_);
    if (!trace_) return;
    std::fprintf(trace_, "%lld %s\n", static_cast<long long>(SimPty::nowUs()), line.c_str());
    std::fflush(trace_);
}

// Call without m_, which trace() locks. Requests wait while this sleeps, as it runs on the link's
// thread.
void SimDataLink::send(const std::string& bytes, const char* what)
{
    int64_t t0 = SimPty::nowUs();
    pty_.write(bytes);
    trace(std::string("< ") + what);
    // Spend the wire time, so lines arrive at the real rate.
    int64_t left = t0 + SimPty::wireUs(bytes.size()) - SimPty::nowUs();
    // Time already spent in the write counts towards the wire time, so only the remainder is
    // slept.
    if (left > 0) std::this_thread::sleep_for(std::chrono::microseconds(left));
}

void SimDataLink::sendParameters()
{
    // One snapshot feeds both messages, so the pair for VFO A and VFO B describes the same moment.
    SimStationState s = cfg_.station->snapshot();
    DataLinkParams p;
    p.vfoBActive = s.vfoB;
    p.tx = s.keyed;
    p.mode = modeNumber(s.mode);
    p.audioGate = s.audioGate;
    char what[96];
    for (int vfo = 0; vfo < 2; ++vfo) {
        p.freqIsVfoB = vfo == 1;
        p.freqHz = static_cast<uint32_t>(std::lround(vfo ? s.freqBHz : s.freqHz));
        std::snprintf(what, sizeof what, "PA vfo=%c freq=%u mode=%d tx=%d", vfo ? 'B' : 'A', p.freqHz, p.mode,
                      p.tx ? 1 : 0);
        send(message(1, '1', parameterPayload(p)), what);
    }
}

// Each request is recorded and traced, known or not; those not matched below have no other effect.
void SimDataLink::handleRequest(const std::string& t)
{
    {
        std::lock_guard<std::mutex> g(m_);
        requests_.push_back(t);
    }
    trace("> " + t);
    SimStation& st = *cfg_.station;
    if (t == "RX;") {
        st.setKeyed(false);
    } else if (t == "TX2;") {
        st.keyTuneCarrier();
    } else if (t.rfind("TQ", 0) == 0 && t.size() == 7) {
        // Four digits in thousandths: "TQ0500;" sets a drive of 0.5.
        st.setDrive(std::atoi(t.c_str() + 2) / 1000.0);
    }
}

// Each pass handles a hang-up, then incoming requests, then output: fault bytes, parameters and
// spectrum, in that order. All sending happens on this thread, so messages never interleave.
void SimDataLink::run()
{
    using namespace std::chrono;
    // A value the version is not expected to have, so the first pass that may send reports the
    // parameters at once.
    uint64_t seen = ~0ull;
    int64_t lastParams = 0, lastSpectrum = 0;
    unsigned line = 0;
    std::string rx;
    while (!stop_) {
        if (int down = hangUpMs_.exchange(0); down > 0) {
            trace("! hang-up");
            pty_.close();
            std::this_thread::sleep_for(milliseconds(down));
            pty_.open(cfg_.linkPath);
            trace("! back");
        }
        rx += pty_.read(10);
        for (std::size_t k; (k = rx.find(';')) != std::string::npos;) {
            handleRequest(rx.substr(0, k + 1));
            rx.erase(0, k + 1);
        }
        if (rx.size() > 200) rx.clear();
        // Skipping before seen is updated means a change made during silence is still reported
        // afterwards.
        if (silent_) continue;
        std::string raw;
        {
            std::lock_guard<std::mutex> g(m_);
            raw.swap(pending_);
        }
        if (!raw.empty()) send(raw, "fault bytes");
        int64_t now = SimPty::nowUs();
        uint64_t v = cfg_.station->version();
        // A report on change also restarts the period, so the next periodic one comes a full
        // paramPeriodMs later.
        if (v != seen || (cfg_.paramPeriodMs > 0 && now - lastParams >= cfg_.paramPeriodMs * 1000LL)) {
            seen = v;
            lastParams = now;
            sendParameters();
        }
        if (cfg_.spectrumPeriodMs > 0 && now - lastSpectrum >= cfg_.spectrumPeriodMs * 1000LL) {
            lastSpectrum = now;
            // The running line number is the seed: the noise differs from line to line but repeats
            // from run to run. The peak stays at bin 512, the middle of the 1024.
            send(message(0, '0', spectrumPayload(512, -60, ++line)), "SP 1024");
        }
    }
}
