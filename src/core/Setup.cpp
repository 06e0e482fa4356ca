// setup.txt: the settings registry, reading, writing and the settings summary; and the
// read-only storage convention every writer of /opt/set goes through.
// Entered from start-up, the front-panel thread, the remote threads and the keyboard.
#include "core/Setup.h"

#include "core/Log.h"
#include "core/Works.h"
#include "platform/Paths.h"
#include "platform/Platform.h"
#include "platform/Shell.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kSetupPath = "/opt/set/setup.txt";
constexpr std::size_t kMaxLine = 99;  // characters read per line
constexpr double kScaledMax = 1e6;    // largest magnitude of a scaled number in the file


// The settings registry: one row per setup.txt line, in the file's order. Each row holds
// the key, the default (as its line holds it), the range of its value, the field the
// value lives in, and the reader and writer of its line. The defaults, the parser, the
// writer, the range checks of the file and of the menu all come from these rows.
struct Row {
    Row(const char* k, const char* d, double l = 0, double h = 0) : key(k), def(d), lo(l), hi(h) {}
    const char* key;  // includes ": "
    const char* def;  // the default, as the line holds it
    double lo, hi;    // the value's range, in the units of its field (texts: none)
    bool numeric = false;
    bool keptOnReset = false;  // the factory reset leaves it (it only starts at zero)
    std::function<bool(Works*, std::string_view)> read;  // false: the line was refused
    std::function<std::string(Works*)> write;
    std::function<double(Works*)> get;      // numeric rows: the value
    std::function<void(Works*, double)> set;  // numeric rows: the value, saturated to the field
};

std::string fmtInt(long v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%ld", v);
    return b;
}

int keyLen(const char* key) { return static_cast<int>(std::strlen(key) - 2); }

// "%d"-like: the leading decimal number (trailing characters ignored); false, with v
// unchanged, when there is none. Read as long long, so that a 32-bit device and a
// 64-bit PC read the same value; a number beyond it is refused, never wrapped.
bool scanLong(std::string_view value, long long& v, const char* key)
{
    std::string s(value);
    char* end = nullptr;
    errno = 0;
    long long x = std::strtoll(s.c_str(), &end, 10);
    if (end == s.c_str()) return false;
    if (errno == ERANGE) {
        logError("setup.txt: %.*s number out of range, line ignored", keyLen(key), key);
        return false;
    }
    v = x;
    return true;
}

// scanLong, with a log line when the value holds no number.
bool readLong(std::string_view value, long long& v, const char* key)
{
    std::string s(value);
    char* end = nullptr;
    (void)std::strtoll(s.c_str(), &end, 10);
    if (end == s.c_str()) {
        logError("setup.txt: %.*s has no number, line ignored", keyLen(key), key);
        return false;
    }
    return scanLong(value, v, key);
}

// A value outside the setting's range is refused with a log line; the value in force stays.
bool inRange(double v, double lo, double hi, const char* key)
{
    if (v >= lo && v <= hi) return true;
    logError("setup.txt: %.*s %g is not %g..%g, line ignored", keyLen(key), key, v, lo, hi);
    return false;
}

bool inRange(long long v, double lo, double hi, const char* key)
{
    if (static_cast<double>(v) >= lo && static_cast<double>(v) <= hi) return true;
    logError("setup.txt: %.*s %lld is not %.0f..%.0f, line ignored", keyLen(key), key, v, lo, hi);
    return false;
}

template <std::size_t N>
bool setText(SharedText<N>& field, std::string_view value, const char* key, bool secret = false)
{
    // A control character (a carriage return above all) would be written back into a
    // line that reads as something else.
    for (char c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            logError("setup.txt: value of %.*s holds a control character, line ignored", keyLen(key), key);
            return false;
        }
    }
    if (!field.set(value)) {
        if (secret)
            logError("setup.txt: value of %.*s too long, cut to %zu characters", keyLen(key), key, N - 1);
        else
            logError("setup.txt: value of %.*s too long (%zu), cut to %zu characters", keyLen(key), key,
                     value.size(), N - 1);
    }
    return true;
}

// The one character of a setting, accepted only within lo..hi; anything else (a
// control character, a letter) would be written back as something that reads otherwise.
bool oneChar(std::string_view value, const char* key, char& c, char lo, char hi)
{
    if (value.empty()) {
        logError("setup.txt: %.*s has no value, line ignored", keyLen(key), key);
        return false;
    }
    if (value[0] < lo || value[0] > hi) {
        logError("setup.txt: %.*s value 0x%02x is not '%c'..'%c', line ignored", keyLen(key), key,
                 static_cast<unsigned char>(value[0]), lo, hi);
        return false;
    }
    c = value[0];
    return true;
}

// A number as a value of a field of type T: one the field cannot hold saturates at the
// field's own limits (converting it would be undefined).
template <class T>
T asField(double v)
{
    if constexpr (std::is_integral_v<T>) {
        if (!(v == v)) return T{};
        if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
        if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    }
    return static_cast<T>(v);
}

Setup& S(Works* w) { return w->core.setup; }

using SChar = std::atomic<char> Setup::*;

// A field of works named by its path in the record, as a function of the record.
#define WF(path) [](Works* w) -> auto& { return w->path; }
template <class F>
using FieldType = typename std::remove_reference_t<std::invoke_result_t<F, Works*>>::value_type;

// The number view of a row whose value lives in the field wf.
template <class F>
void numberView(Row& r, F wf)
{
    using T = FieldType<F>;
    r.numeric = true;
    r.get = [wf](Works* w) { return static_cast<double>(wf(w).load()); };
    r.set = [wf](Works* w, double v) { wf(w) = asField<T>(v); };
}

// A flag ('0' or '1') kept as its character in Setup.
Row flag(const char* key, const char* def, SChar f)
{
    Row r{key, def, 0, 1};
    r.read = [key, f](Works* w, std::string_view v) {
        char c;
        if (!oneChar(v, key, c, '0', '1')) return false;
        S(w).*f = c;
        return true;
    };
    r.write = [f](Works* w) { return std::string(1, (S(w).*f).load()); };
    r.numeric = true;
    r.get = [f](Works* w) { return static_cast<double>((S(w).*f).load() - '0'); };
    r.set = [f](Works* w, double v) { S(w).*f = v >= 0.5 ? '1' : '0'; };
    return r;
}

template <std::size_t N>
Row text(const char* key, const char* def, SharedText<N> Setup::*f)
{
    Row r{key, def};
    r.read = [key, f](Works* w, std::string_view v) { return setText(S(w).*f, v, key); };
    r.write = [f](Works* w) { return (S(w).*f).get(); };
    return r;
}

// A one-digit setting (0..maxDigit) whose value lives in works.
template <class F>
Row digit(const char* key, const char* def, F wf, int maxDigit, bool keptOnReset = false)
{
    using T = FieldType<F>;
    Row r{key, def, 0, static_cast<double>(maxDigit)};
    r.keptOnReset = keptOnReset;
    r.read = [key, wf, maxDigit](Works* w, std::string_view v) {
        char c;
        if (!oneChar(v, key, c, '0', static_cast<char>('0' + maxDigit))) return false;
        wf(w) = static_cast<T>(c - '0');
        return true;
    };
    r.write = [wf](Works* w) { return std::string(1, static_cast<char>(wf(w).load() + '0')); };
    numberView(r, wf);
    return r;
}

// A number setting ("%d") whose value lives in works, within lo..hi (by default the
// values its field can hold).
template <class F>
Row number(const char* key, const char* def, F wf, double lo = std::numeric_limits<FieldType<F>>::min(),
           double hi = std::numeric_limits<FieldType<F>>::max(), bool keptOnReset = false)
{
    Row r{key, def, lo, hi};
    r.keptOnReset = keptOnReset;
    r.read = [key, wf, lo, hi](Works* w, std::string_view v) {
        long long x;
        if (!readLong(v, x, key) || !inRange(x, lo, hi, key)) return false;
        wf(w) = static_cast<FieldType<F>>(x);
        return true;
    };
    r.write = [wf](Works* w) { return fmtInt(static_cast<long>(wf(w).load())); };
    numberView(r, wf);
    return r;
}

// Integer in the file, value / factor in memory; written as the rounded value x factor.
// Rounding (not truncation) keeps e.g. 1.15 from being written back as 114. The value
// is limited in floating point first, so that no conversion can overflow.
long scaled(double value, int factor)
{
    double x = value * factor;
    if (!(x > -kScaledMax)) x = -kScaledMax;
    if (x > kScaledMax) x = kScaledMax;
    return std::lround(x);
}

// A scaled number within lo..hi (in memory units; by default what a single-precision
// value reads back as written, +-1e6 in the file).
template <class F>
Row scaledNumber(const char* key, const char* def, F wf, int factor, double lo = -kScaledMax,
                 double hi = kScaledMax, bool keptOnReset = false)
{
    using T = FieldType<F>;
    if (lo == -kScaledMax) lo = -kScaledMax / factor;
    if (hi == kScaledMax) hi = kScaledMax / factor;
    Row r{key, def, lo, hi};
    r.keptOnReset = keptOnReset;
    // The range in the file's integers, so that the ends are exact.
    long long flo = std::llround(lo * factor), fhi = std::llround(hi * factor);
    r.read = [key, wf, factor, flo, fhi](Works* w, std::string_view v) {
        long long x;
        if (!readLong(v, x, key)) return false;
        if (x < flo || x > fhi) {
            logError("setup.txt: %.*s %lld is not %lld..%lld, line ignored", keyLen(key), key, x, flo, fhi);
            return false;
        }
        wf(w) = static_cast<T>(static_cast<double>(x) / factor);
        return true;
    };
    r.write = [wf, factor](Works* w) { return fmtInt(scaled(static_cast<double>(wf(w).load()), factor)); };
    numberView(r, wf);
    return r;
}

// "%f"-like: the leading floating-point number; false when there is none.
bool scanFloat(std::string_view value, float& v)
{
    std::string s(value);
    char* end = nullptr;
    float x = std::strtof(s.c_str(), &end);
    if (end == s.c_str()) return false;
    v = x;
    return true;
}

std::string fmtFloat(float v)
{
    char b[64];
    std::snprintf(b, sizeof b, "%f", static_cast<double>(v));
    return b;
}

// A time in milliseconds ("%f"), kept in Setup, within lo..hi.
Row millis(const char* key, const char* def, std::atomic<float> Setup::*f, double lo, double hi)
{
    Row r{key, def, lo, hi};
    r.read = [key, f, lo, hi](Works* w, std::string_view v) {
        float x;
        if (!scanFloat(v, x)) {
            logError("setup.txt: %.*s has no number, line ignored", keyLen(key), key);
            return false;
        }
        if (!inRange(x, lo, hi, key)) return false;
        S(w).*f = x;
        return true;
    };
    r.write = [f](Works* w) { return fmtFloat((S(w).*f).load()); };
    r.numeric = true;
    r.get = [f](Works* w) { return static_cast<double>((S(w).*f).load()); };
    r.set = [f](Works* w, double v) { S(w).*f = static_cast<float>(v); };
    return r;
}

// Chunks in the buffering time, limited in floating point before it becomes an int.
int32_t depthOf(float bufferingMs, float chunkMs)
{
    double d = chunkMs > 0.0f ? static_cast<double>(bufferingMs) / chunkMs : 0.0;
    if (!(d >= 0.0)) d = 0.0;
    if (d > 1e6) d = 1e6;
    return static_cast<int32_t>(d);
}

const std::vector<Row>& keyTable()
{
    // Built once on first use (thread-safe static initialisation), never written afterwards.
    static const std::vector<Row> rows = [] {
        std::vector<Row> t;
        {
            Row r{"Passphrase: ", ""};
            r.read = [](Works* w, std::string_view v) {
                return setText(w->remote.Passphrase, v, "Passphrase: ", true);
            };
            r.write = [](Works* w) { return w->remote.Passphrase.get(); };
            t.push_back(r);
        }
        t.push_back(flag("EnableKeyb: ", "1", &Setup::EnableKeyb));
        t.push_back(flag("EnableSpi: ", "0", &Setup::EnableSpi));
        t.push_back(flag("EnableTouch: ", "0", &Setup::EnableTouch));
        t.push_back(flag("DelayedTouch: ", "0", &Setup::DelayedTouch));
        t.push_back(flag("EnableGPIO: ", "1", &Setup::EnableGPIO));
        t.push_back(flag("EnableRead: ", "0", &Setup::EnableRead));
        t.push_back(flag("EnableWrite: ", "0", &Setup::EnableWrite));
        t.push_back(flag("EnableCAT: ", "0", &Setup::EnableCAT));
        t.push_back(flag("EnableLinear: ", "1", &Setup::EnableLinear));
        t.push_back(flag("EnableTime: ", "1", &Setup::EnableTime));
        t.push_back(flag("WebSocket: ", "1", &Setup::WebSocket));
        t.push_back(text("Pitch: ", "2500", &Setup::Pitch));
        t.push_back(text("Quality: ", "100", &Setup::Quality));
        t.push_back(text("AudioIn: ", "hw:1", &Setup::AudioIn));
        t.push_back(text("InChannels: ", "2", &Setup::InChannels));
        t.push_back(number("AudioCompress: ", "30000", WF(audio.AudioCompress)));
        t.push_back(text("AudioOut: ", "hw:1", &Setup::AudioOut));
        t.push_back(text("Server: ", "127.0.0.1", &Setup::Server));
        {
            // The port is kept in 16 bits; anything that is no TCP port is refused.
            Row r = number("TcpPort: ", "6666", WF(remote.TcpPort), 1, 65535);
            r.read = [](Works* w, std::string_view v) {
                long long x;
                if (!readLong(v, x, "TcpPort: ") || !inRange(x, 1, 65535, "TcpPort: "))
                    return false;
                w->remote.TcpPort = static_cast<int16_t>(static_cast<uint16_t>(x));
                return true;
            };
            r.write = [](Works* w) { return fmtInt(static_cast<uint16_t>(w->remote.TcpPort.load())); };
            r.get = [](Works* w) { return static_cast<double>(static_cast<uint16_t>(w->remote.TcpPort.load())); };
            r.set = [](Works* w, double v) {
                w->remote.TcpPort = static_cast<int16_t>(static_cast<uint16_t>(asField<uint16_t>(v)));
            };
            t.push_back(r);
        }
        t.push_back(text("CatPort: ", "/dev/ZANTCAT", &Setup::CatPort));
        t.push_back(text("SerPort: ", "/dev/ZANTSER", &Setup::SerPort));
        t.push_back(text("LinPort: ", "/dev/ttyAMA0", &Setup::LinPort));
        {
            // The antenna (1..3 in the file, 0..2 in works) indexes tables of three.
            Row r{"NumAntenna: ", "1", 1, 3};
            r.read = [](Works* w, std::string_view v) {
                char c;
                if (!oneChar(v, "NumAntenna: ", c, '1', '3')) return false;
                w->amp.selAntenna = c - '1';
                return true;
            };
            r.write = [](Works* w) { return std::string(1, static_cast<char>(w->amp.selAntenna.load() + '1')); };
            r.numeric = true;
            r.get = [](Works* w) { return static_cast<double>(w->amp.selAntenna.load() + 1); };
            r.set = [](Works* w, double v) { w->amp.selAntenna = asField<int32_t>(v) - 1; };
            t.push_back(r);
        }
        t.push_back(digit("EnablePwrPeak: ", "0", WF(amp.EnablePwrPeak), 1));
        t.push_back(digit("TempMode: ", "0", WF(amp.TempMode), 1, true));
        t.push_back(digit("FreqSensIn: ", "0", WF(amp.FreqSensIn), 9, true));
        t.push_back(number("FreqPeriodTime: ", "10", WF(amp.FreqPeriodTime), 10, 10000));
        t.push_back(digit("Attenuator: ", "0", WF(amp.Attenuator), 3, true));
        t.push_back(digit("AttenuatorTune: ", "0", WF(amp.AttenuatorTune), 3, true));
        t.push_back(scaledNumber("SWRescAutoTune: ", "0", WF(tuner.SWRescAutoTune), 100, 0.0, 10.0, true));
        t.push_back(digit("ViewTimeStr: ", "0", WF(ui.ViewTimeStr), 9));
        t.push_back(digit("ViewTemp: ", "0", WF(ui.ViewTemp), 9));
        t.push_back(scaledNumber("MaxTemperature: ", "700", WF(amp.MaxTemperature), 10));
        t.push_back(scaledNumber("MaxTemperature2: ", "800", WF(amp.MaxTemperature2), 10));
        t.push_back(digit("AutoTuneMaxCicli: ", "0", WF(tuner.AutoTuneMaxCicli), 4, true));
        t.push_back(digit("PowerUnits: ", "0", WF(ui.PowerUnits), 1, true));
        t.push_back(digit("SaveScreenIdx: ", "0", WF(ui.SaveScreenIdx), 5, true));
        t.push_back(digit("AutoTuneMode: ", "0", WF(tuner.AutoTuneMode), 1, true));
        t.push_back(flag("EnableFFT: ", "0", &Setup::EnableFFT));
        {
            // Read as atoi reads it: the leading number, 0 when there is none; one beyond
            // an int is refused, not wrapped.
            Row r = number("Divide: ", "4", WF(remote.Divide));
            r.read = [](Works* w, std::string_view v) {
                long long x = 0;
                if (!scanLong(v, x, "Divide: ")) x = 0;
                if (!inRange(x, INT32_MIN, INT32_MAX, "Divide: ")) return false;
                w->remote.Divide = static_cast<int32_t>(x);
                return true;
            };
            t.push_back(r);
        }
        t.push_back(number("MaxTempAllowed: ", "75", WF(amp.MaxTempAllowed)));
        t.push_back(number("MaxTempAllowed2: ", "85", WF(amp.MaxTempAllowed2)));
        t.push_back(number("PSpar1: ", "1", WF(amp.PSpar1)));
        t.push_back(number("PSpar2: ", "1000", WF(amp.PSpar2)));
        t.push_back(digit("Isteresi1: ", "3", WF(amp.Isteresi1), 9));
        t.push_back(digit("Isteresi2: ", "1", WF(amp.Isteresi2), 9));
        using PS3 = FieldType<decltype(WF(amp.PSpar3))>;
        using PS4 = FieldType<decltype(WF(amp.PSpar4))>;
        t.push_back(number("PSpar3: ", "0", WF(amp.PSpar3), std::numeric_limits<PS3>::min(),
                           std::numeric_limits<PS3>::max(), true));
        t.push_back(number("PSpar4: ", "0", WF(amp.PSpar4), std::numeric_limits<PS4>::min(),
                           std::numeric_limits<PS4>::max(), true));
        t.push_back(scaledNumber("OffsetPlot: ", "0", WF(supervisor.OffsetPlot), 10, -200.0, 200.0, true));
        t.push_back(number("RefLevelPlot: ", "0", WF(supervisor.RefLevelPlot), -300, 100));
        t.push_back(number("RefPosPlot: ", "10", WF(supervisor.RefPosPlot), 0, 10));
        t.push_back(number("PointDivPlot: ", "10", WF(supervisor.PointDivPlot), 1, 20));
        t.push_back(text("CatSerialPort: ", "/dev/ZANT817", &Setup::CatSerialPort));
        using TE = FieldType<decltype(WF(tuner.TUNEenabled))>;
        t.push_back(number("TUNEenabled: ", "0", WF(tuner.TUNEenabled), std::numeric_limits<TE>::min(),
                           std::numeric_limits<TE>::max(), true));
        t.push_back(number("NumBanco: ", "0", WF(tables.NumBanco)));
        t.push_back(number("GMpar1: ", "2", WF(amp.GMpar1)));
        t.push_back(number("GMpar2: ", "100", WF(amp.GMpar2)));
        t.push_back(number("Peak_media: ", "2", WF(supervisor.fattoremedia)));
        t.push_back(scaledNumber("Peak_ValDec: ", "10", WF(supervisor.PeakDecrement), 10));
        t.push_back(number("Peak_TimeDec: ", "1", WF(supervisor.PeakDecrementTime)));
        t.push_back(number("Peak_Time: ", "3000", WF(supervisor.TimerPeakSec), 0, 5000));
        t.push_back(number("MAXbank: ", "3", WF(tables.MAXbank), 2, 20));
        t.push_back(scaledNumber("BTN_longpress_Time: ", "5", WF(ui.TIME_LONG_PRESS), 10, 0.3, 5.0));
        {
            Row r = digit("EnableDebug: ", "0", WF(core.EnableDebug), 1);
            // 2 marks a debug mode entered at start-up; it is not kept across restarts.
            r.write = [](Works* w) {
                int d = w->core.EnableDebug.load();
                return std::string(1, d == 2 ? '0' : static_cast<char>(d + '0'));
            };
            t.push_back(r);
        }
        t.push_back(flag("Enable1600: ", "1", &Setup::Enable1600));
        t.push_back(digit("EnableLOGTemp: ", "0", WF(amp.EnableLOGTemp), 1));
        t.push_back(number("AudioBuffers: ", "20", WF(audio.AudioBuffers)));
        t.push_back(flag("AutoTuneTipo: ", "0", &Setup::AutoTuneTipo));
        t.push_back(number("CPUTempVentola: ", "80", WF(amp.CPUTempVentola)));
        t.push_back(number("CPUPercVentola: ", "70", WF(amp.CPUPercVentola)));
        // Under 1 ms a chunk holds no whole frame and the depth (buffering time / chunk
        // time) outgrows every buffer; above 1 s it is no audio chunk.
        t.push_back(millis("ChunkTime: ", "10.000000", &Setup::ChunkTime, 1.0, 1000.0));
        t.push_back(millis("BufferingTime: ", "100.000000", &Setup::BufferingTime, 0.0, 60000.0));
        t.push_back(digit("FANmode: ", "0", WF(amp.FANmode), 2));
        t.push_back(digit("ViewType: ", "1", WF(supervisor.ViewType), 5));
        t.push_back(digit("ViewTX: ", "0", WF(supervisor.ViewTX), 5));
        // The TLS listener's port (0: none) and whether the plain port listens beside it.
        t.push_back(number("TlsPort: ", "6667", WF(remote.TlsPort), 0, 65535));
        t.push_back(flag("TcpPlain: ", "1", &Setup::TcpPlain));
        return t;
    }();
    return rows;
}

const Row* findRow(std::string_view name)
{
    for (const Row& r : keyTable())
        if (name.size() + 2 == std::strlen(r.key) && std::string_view(r.key).substr(0, name.size()) == name)
            return &r;
    return nullptr;
}

// Which lines one read took, by row.
using Taken = std::vector<bool>;

// False when the line is no setting's.
bool applyLine(Works* w, std::string_view line, Taken& taken)
{
    const auto& rows = keyTable();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        std::size_t kl = std::strlen(r.key);
        if (line.size() >= kl && line.compare(0, kl, r.key) == 0) {
            if (r.read(w, line.substr(kl))) taken[i] = true;
            return true;
        }
    }
    return false;
}

bool tookKey(const Taken& taken, const char* key)
{
    const auto& rows = keyTable();
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (std::strcmp(rows[i].key, key) == 0) return taken[i];
    return false;
}

// The run-time values that follow from the settings, from the values in force after a
// read (a default or a line), in one step.
void deriveSettings(Works* w, const Taken& taken)
{
    float chunk = S(w).ChunkTime.load();
    int32_t frame = static_cast<int32_t>(chunk * 240 / 5);
    w->audio.playFrame = frame;
    w->audio.captureFrame = frame;
    w->audio.playDepth = depthOf(S(w).BufferingTime.load(), chunk);
    // The capture is encoded at the rate the settings give (0: raw PCM).
    w->audio.captureBitrate = w->audio.AudioCompress.load();
    // The 1600 line, later in the file, switches the spectrum on whatever EnableFFT says.
    if (tookKey(taken, "Enable1600: "))
        S(w).spectrumOn = '1';
    else if (tookKey(taken, "EnableFFT: "))
        S(w).spectrumOn = S(w).EnableFFT.load();
}

void parseLines(Works* w, std::string_view text, Taken& taken)
{
    // Lines that are no setting's are named by number only (one could be a mangled
    // passphrase line); past the first few, only their count.
    constexpr int kNamedUnknown = 3;
    int lineNo = 0, unknown = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        ++lineNo;
        // A line is at most 99 characters; the rest of a longer line is read as the next line.
        std::size_t end = pos;
        while (end < text.size() && end - pos < kMaxLine && text[end] != '\n') ++end;
        if (end < text.size() && text[end] == '\n' && end - pos < kMaxLine + 1) ++end;
        std::string_view line = text.substr(pos, end - pos);
        pos = end;
        // The text ends at a NUL byte, as a C string does.
        if (auto nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (applyLine(w, line, taken) || line.empty()) continue;
        if (++unknown <= kNamedUnknown) logError("setup.txt: line %d is no setting, ignored", lineNo);
    }
    if (unknown > kNamedUnknown)
        logError("setup.txt: %d more lines that are no setting ignored", unknown - kNamedUnknown);
}

// Every setting at its default (those kept on a factory reset too, unless keepResetKept).
void applyDefaults(Works* w, bool keepResetKept, Taken& taken)
{
    const auto& rows = keyTable();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (keepResetKept && rows[i].keptOnReset) continue;
        if (rows[i].read(w, rows[i].def)) taken[i] = true;
    }
}

}  // namespace

int settingCount() { return static_cast<int>(keyTable().size()); }

std::string settingName(int i)
{
    if (i < 0 || i >= settingCount()) return {};
    const char* k = keyTable()[static_cast<std::size_t>(i)].key;
    return std::string(k, std::strlen(k) - 2);
}

bool settingDefault(std::string_view name, std::string& def)
{
    const Row* r = findRow(name);
    if (!r) return false;
    def = r->def;
    return true;
}

bool settingRange(std::string_view name, double& lo, double& hi)
{
    const Row* r = findRow(name);
    if (!r || !r->numeric) return false;
    lo = r->lo;
    hi = r->hi;
    return true;
}

bool settingKeptOnFactoryReset(std::string_view name)
{
    const Row* r = findRow(name);
    return r && r->keptOnReset;
}

bool settingValue(Works* w, std::string_view name, double& v)
{
    const Row* r = findRow(name);
    if (!r || !r->numeric) return false;
    v = r->get(w);
    return true;
}

bool setSettingValue(Works* w, std::string_view name, double v)
{
    const Row* r = findRow(name);
    if (!r || !r->numeric) return false;
    r->set(w, v);
    return true;
}

bool clampSetting(Works* w, std::string_view name)
{
    const Row* r = findRow(name);
    if (!r || !r->numeric) return false;
    double v = r->get(w);
    if (v < r->lo) {
        r->set(w, r->lo);
        return true;
    }
    if (v > r->hi) {
        r->set(w, r->hi);
        return true;
    }
    return false;
}

void applySettingDefaults(Works* w)
{
    Taken taken(keyTable().size());
    applyDefaults(w, false, taken);
    deriveSettings(w, taken);
}

void parseSetupText(Works* w, std::string_view text)
{
    Taken taken(keyTable().size());
    parseLines(w, text, taken);
    deriveSettings(w, taken);
}

std::string formatSetupText(Works* w)
{
    std::string out;
    out.reserve(2048);
    for (const Row& r : keyTable()) {
        out += r.key;
        out += r.write(w);
        out += '\n';
    }
    return out;
}

void initSetup(Works* w) { InitGlobalVar(w); }

namespace {

// The caller holds setupWriteMutex.
int writeSetupLocked(Works* w)
{
    std::string content = formatSetupText(w);
    return StoreSetFile(w, kSetupPath, content, 0600);
}

// A file that holds no setting line at all (random bytes, a file of another kind):
// what it holds is kept next to it before the defaults are written over it.
bool unreadable(std::string_view content, const Taken& taken)
{
    if (content.empty()) return false;
    return std::none_of(taken.begin(), taken.end(), [](bool b) { return b; });
}

// Keeps the unreadable file as setup.txt.bad-<time> (UTC, to the second); its device
// path, or "" when it could not be kept.
std::string keepUnreadable(Works* w, std::string_view content)
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    std::string dev = std::string(kSetupPath) + ".bad-" + stamp;
    if (StoreSetFile(w, dev, content, 0600) != 0) return {};
    return dev;
}

}  // namespace

void readSetup(Works* w)
{
    // Defaults and parse are one step for every other thread: a save in between would
    // write the defaults over the file.
    MutexLock g(w->core.setupWriteMutex);
    Taken taken(keyTable().size());
    applyDefaults(w, false, taken);
    std::string path = w->platform->paths->map(kSetupPath);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        deriveSettings(w, taken);
        errOut("Init Setup! ");
        writeSetupLocked(w);
        logError("can't open /opt/set/setup.txt");
        return;
    }
    std::string content;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
    std::fclose(f);
    Taken lines(keyTable().size());
    parseLines(w, content, lines);
    // The spectrum's start state follows this file's lines; with neither line, the defaults'.
    bool spectrumLines = tookKey(lines, "Enable1600: ") || tookKey(lines, "EnableFFT: ");
    deriveSettings(w, spectrumLines ? lines : taken);
    VerifyTemperature(w);
    if (unreadable(content, lines)) {
        std::string kept = keepUnreadable(w, content);
        if (kept.empty())
            logErrorBoth("setup.txt holds no setting (%zu bytes) and could not be kept aside: defaults used",
                         content.size());
        else
            logErrorBoth("setup.txt holds no setting (%zu bytes): kept as %s, defaults used and written",
                         content.size(), kept.c_str());
        writeSetupLocked(w);
        return;
    }
    for (const Row& r : keyTable()) {
        if (std::strcmp(r.key, "Passphrase: ") == 0) {
            logInfo("Passphrase: --");
            continue;
        }
        logInfo("%s-%s-", r.key, r.write(w).c_str());
    }
}

int writeSetup(Works* w)
{
    MutexLock g(w->core.setupWriteMutex);
    return writeSetupLocked(w);
}

void factoryResetSetup(Works* w, const char* passphrase)
{
    MutexLock g(w->core.setupWriteMutex);
    // Every setting back to its default, as the first start sets them, except those that
    // only start at zero with the record (TempMode, Attenuator, SWRescAutoTune,
    // OffsetPlot, TUNEenabled with its no-tuner bit, ...): they keep their values, as on
    // the first start. Only settings change: the live state of w (remote session, error
    // recovery, the amplifier's reports, the tuner word) stays.
    Taken taken(keyTable().size());
    applyDefaults(w, true, taken);
    w->remote.Passphrase.set(passphrase ? passphrase : "");
    deriveSettings(w, taken);
    writeSetupLocked(w);
}

// ---------------------------------------------------------------- storage convention

namespace {

int syncDirectory(const std::string& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -1;
    int rc = ::fsync(fd);
    ::close(fd);
    return rc;
}

bool writeAll(int fd, std::string_view content)
{
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int ReplaceFileAtomically(Works* w, const std::string& path, std::string_view content, unsigned mode)
{
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string tmpl = path + ".tmp.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back(0);
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        logError("can't open %s for writing error %d", path.c_str(), errno);
        return -1;
    }
    std::string tmp(name.data());
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    auto hook = w->core.storeBeforeRenameHook;
    if (ok && hook && !hook(tmp)) ok = false;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        logError("can't write %s error %d", path.c_str(), errno);
        ::unlink(tmp.c_str());
        return -1;
    }
    syncDirectory(dir);
    return 0;
}

namespace {

// Only files directly under /opt/set are ever written by the convention.
bool setFileOk(const std::string& dev)
{
    if (dev.rfind("/opt/set/", 0) != 0 || dev.size() <= 9 || dev.find("..") != std::string::npos ||
        dev.find('/', 9) != std::string::npos) {
        logError("refused to write %s: not a file under /opt/set", dev.c_str());
        return false;
    }
    return true;
}

// Appends to an open file: a record cut short by a power cut gets its line end first,
// so the new record starts on a line of its own.
bool appendRecord(int fd, std::string_view header, std::string_view record)
{
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    std::string out;
    if (st.st_size == 0) {
        out.assign(header);
    } else {
        char last = 0;
        if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') out += '\n';
    }
    out.append(record);
    return writeAll(fd, out) && ::fsync(fd) == 0;
}

// A writer's hold on /opt/set: a partition of its own is remounted read-write for the
// write and read-only after it; a plain directory is written as it is. The caller holds
// storeMutex.
struct SetWriteWindow {
    bool remounted = false;
};

// False (logged with mount's exit status) when the partition stays read-only.
bool openSetForWrite(Works* w, SetWriteWindow& window)
{
    if (!w->platform->paths->isMountPoint("/opt/set")) return true;
    int rc = w->platform->shell->run("mount -o remount defaults,rw /opt/set");
    if (rc != 0) {
        logErrorBoth("can't mount rw /opt/set/ (mount status %d): nothing written", rc);
        return false;
    }
    window.remounted = true;
    return true;
}

void closeSetForWrite(Works* w, const SetWriteWindow& window)
{
    if (!window.remounted) return;
    int rc = w->platform->shell->run("mount -v -n -o remount -r /opt/set");
    if (rc != 0) logError("can't mount ro /opt/set/ (mount status %d)", rc);
}

}  // namespace

void LogSetStorage(Works* w)
{
    if (w->platform->paths->isMountPoint("/opt/set"))
        logInfo("/opt/set is a partition of its own: each write remounts it read-write, then read-only");
    else
        logInfo("/opt/set is a plain directory (no partition of its own): written in place, no remount");
}

int AppendSetFile(Works* w, std::string_view devicePath, std::string_view header,
                  std::string_view record, unsigned mode)
{
    std::string dev(devicePath);
    if (!setFileOk(dev)) return -1;
    MutexLock g(w->core.storeMutex);
    SetWriteWindow window;
    if (!openSetForWrite(w, window)) return -1;
    std::string path = w->platform->paths->map(dev);
    int rc = 0;
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // A new file appears whole or not at all.
        std::string content(header);
        content.append(record);
        rc = ReplaceFileAtomically(w, path, content, mode);
    } else if (fd < 0) {
        logError("can't open %s for appending error %d", dev.c_str(), errno);
        rc = -1;
    } else {
        if (!appendRecord(fd, header, record)) {
            logError("can't append to %s error %d", dev.c_str(), errno);
            rc = -1;
        }
        ::close(fd);
    }
    closeSetForWrite(w, window);
    return rc;
}

int RemoveStaleTempFiles(Works* w)
{
    std::string dir = w->platform->paths->map("/opt/set");
    std::vector<std::string> stale;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string_view name(e->d_name);
            // The temporary files of ReplaceFileAtomically: "<target>.tmp.XXXXXX".
            std::size_t at = name.rfind(".tmp.");
            if (at != std::string_view::npos && at > 0 && name.size() == at + 11) stale.emplace_back(name);
        }
        ::closedir(d);
    }
    if (stale.empty()) return 0;
    MutexLock g(w->core.storeMutex);
    SetWriteWindow window;
    if (!openSetForWrite(w, window)) return -1;
    int removed = 0;
    for (const std::string& name : stale) {
        if (::unlink((dir + "/" + name).c_str()) == 0) {
            logInfo("removed /opt/set/%s, left by an interrupted write", name.c_str());
            ++removed;
        } else {
            logError("can't remove /opt/set/%s error %d", name.c_str(), errno);
        }
    }
    syncDirectory(dir);
    closeSetForWrite(w, window);
    return removed;
}

int StoreSetFile(Works* w, std::string_view devicePath, std::string_view content, unsigned mode)
{
    std::string dev(devicePath);
    if (!setFileOk(dev)) return -1;
    MutexLock g(w->core.storeMutex);
    SetWriteWindow window;
    if (!openSetForWrite(w, window)) return -1;
    int rc = ReplaceFileAtomically(w, w->platform->paths->map(dev), content, mode);
    closeSetForWrite(w, window);
    return rc;
}

int RunOnSetPartition(Works* w, const std::string& command)
{
    MutexLock g(w->core.storeMutex);
    SetWriteWindow window;
    if (!openSetForWrite(w, window)) return -1;
    int rc = w->platform->shell->run(command);
    closeSetForWrite(w, window);
    return rc;
}

void VerifyTemperature(Works* w)
{
    // The allowed maximum is applied last, so it wins over the 20-degree floor.
    float t = w->amp.MaxTemperature;
    if (t < 20.0f) t = 20.0f;
    if (t > static_cast<float>(w->amp.MaxTempAllowed)) t = static_cast<float>(w->amp.MaxTempAllowed);
    w->amp.MaxTemperature = t;
    float t2 = w->amp.MaxTemperature2;
    if (t2 < 20.0f) t2 = 20.0f;
    if (t2 > static_cast<float>(w->amp.MaxTempAllowed2)) t2 = static_cast<float>(w->amp.MaxTempAllowed2);
    w->amp.MaxTemperature2 = t2;
}
