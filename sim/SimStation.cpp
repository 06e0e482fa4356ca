// The station model shared by the simulated peers (see SimStation.h).
#include "sim/SimStation.h"

namespace {
// Holds one transceiver state that several threads read and change under a mutex. Each setter
// changes the state and raises the version under the same lock, so a peer can compare version()
// with the last value it saw. Getters return copies; values that must belong together come from
// one snapshot(), as another thread may write between two calls.
constexpr const char* kModes[] = {"LSB", "USB", "CW", "CWR", "AM", "FM", "DIG", "PKT"};
}

const char* const SimStation::kModeNames = "LSB USB CW CWR AM FM DIG PKT DATA";

// Matching is exact: "DATA" gives "DIG", while "usb" gives the empty string.
std::string SimStation::canonicalMode(const std::string& name)
{
    if (name == "DATA") return "DIG";
    for (const char* m : kModes)
        if (name == m) return name;
    return "";
}

bool SimStation::knownMode(const std::string& name) { return !canonicalMode(name).empty(); }

void SimStation::setFreq(double hz)
{
    std::lock_guard<std::mutex> g(m_);
    (st_.vfoB ? st_.freqBHz : st_.freqHz) = hz;
    // Counts calls, not differences: setting the same frequency again also raises the version.
    bump();
}
void SimStation::setFreqA(double hz)
{
    std::lock_guard<std::mutex> g(m_);
    st_.freqHz = hz;
    bump();
}
void SimStation::setFreqB(double hz)
{
    std::lock_guard<std::mutex> g(m_);
    st_.freqBHz = hz;
    bump();
}
void SimStation::selectVfoB(bool b)
{
    std::lock_guard<std::mutex> g(m_);
    st_.vfoB = b;
    bump();
}
void SimStation::setMode(const std::string& name)
{
    std::string known = canonicalMode(name);
    std::lock_guard<std::mutex> g(m_);
    // An unknown name is stored as given, so callers that want only station modes must check
    // knownMode first.
    st_.mode = known.empty() ? name : known;
    bump();
}
void SimStation::setKeyed(bool k)
{
    std::lock_guard<std::mutex> g(m_);
    st_.keyed = k;
    // Cleared on keying and unkeying alike, so a tune carrier never outlasts its transmission.
    st_.tuneCarrier = false;
    bump();
}
void SimStation::keyTuneCarrier()
{
    std::lock_guard<std::mutex> g(m_);
    st_.keyed = true;
    st_.tuneCarrier = true;
    bump();
}
void SimStation::setDrive(double w)
{
    std::lock_guard<std::mutex> g(m_);
    st_.driveW = w;
    bump();
}
void SimStation::setAudioGate(bool open)
{
    std::lock_guard<std::mutex> g(m_);
    st_.audioGate = open;
    bump();
}

SimStationState SimStation::snapshot() const
{
    std::lock_guard<std::mutex> g(m_);
    return st_;
}
double SimStation::freqHz() const
{
    std::lock_guard<std::mutex> g(m_);
    return st_.vfoB ? st_.freqBHz : st_.freqHz;
}
bool SimStation::keyed() const
{
    std::lock_guard<std::mutex> g(m_);
    return st_.keyed;
}
double SimStation::driveW() const
{
    std::lock_guard<std::mutex> g(m_);
    return st_.driveW;
}
std::string SimStation::mode() const
{
    std::lock_guard<std::mutex> g(m_);
    return st_.mode;
}
uint64_t SimStation::version() const
{
    std::lock_guard<std::mutex> g(m_);
    return version_;
}
