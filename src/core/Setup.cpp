// setup.txt: the key table, reading, writing and the settings summary; and the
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

struct Row {
    const char* key;  // includes ": "
    std::function<void(Works*, std::string_view)> read;
    std::function<std::string(Works*)> write;  // also copies works values into Setup
};

std::string fmtInt(long v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%ld", v);
    return b;
}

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
        logError("setup.txt: %.*s number out of range, line ignored", static_cast<int>(std::strlen(key) - 2),
                 key);
        return false;
    }
    v = x;
    return true;
}

// The number into a field of type T; a value T cannot hold is refused with a log line.
template <class T>
bool scanInt(std::string_view value, T& v, const char* key)
{
    long long x;
    if (!scanLong(value, x, key)) return false;
    if (x < static_cast<long long>(std::numeric_limits<T>::min()) ||
        x > static_cast<long long>(std::numeric_limits<T>::max())) {
        logError("setup.txt: %.*s %lld does not fit the setting, line ignored",
                 static_cast<int>(std::strlen(key) - 2), key, x);
        return false;
    }
    v = static_cast<T>(x);
    return true;
}

template <std::size_t N>
void setText(SharedText<N>& field, std::string_view value, const char* key, bool secret = false)
{
    // A control character (a carriage return above all) would be written back into a
    // line that reads as something else.
    for (char c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            logError("setup.txt: value of %.*s holds a control character, line ignored",
                     static_cast<int>(std::strlen(key) - 2), key);
            return;
        }
    }
    if (!field.set(value)) {
        if (secret)
            logError("setup.txt: value of %.*s too long, cut to %zu characters",
                     static_cast<int>(std::strlen(key) - 2), key, N - 1);
        else
            logError("setup.txt: value of %.*s too long (%zu), cut to %zu characters",
                     static_cast<int>(std::strlen(key) - 2), key, value.size(), N - 1);
    }
}

// The one character of a setting, accepted only within lo..hi; anything else (a
// control character, a letter) would be written back as something that reads otherwise.
bool oneChar(std::string_view value, const char* key, char& c, char lo = 0, char hi = 127)
{
    if (value.empty()) {
        logError("setup.txt: %.*s has no value, line ignored", static_cast<int>(std::strlen(key) - 2),
                 key);
        return false;
    }
    if (value[0] < lo || value[0] > hi) {
        logError("setup.txt: %.*s value 0x%02x is not '%c'..'%c', line ignored",
                 static_cast<int>(std::strlen(key) - 2), key, static_cast<unsigned char>(value[0]), lo, hi);
        return false;
    }
    c = value[0];
    return true;
}

Setup& S(Works* w) { return w->core.setup; }

using SChar = std::atomic<char> Setup::*;

// A field of works named by its path in the record, as a function of the record.
#define WF(path) [](Works* w) -> auto& { return w->path; }
template <class F>
using FieldType = typename std::remove_reference_t<std::invoke_result_t<F, Works*>>::value_type;

Row flag(const char* key, SChar f)
{
    return {key,
            [key, f](Works* w, std::string_view v) {
                char c;
                if (oneChar(v, key, c, '0', '1')) (S(w).*f) = c;
            },
            [f](Works* w) { return std::string(1, (S(w).*f).load()); }};
}

template <std::size_t N>
Row text(const char* key, SharedText<N> Setup::*f)
{
    return {key, [key, f](Works* w, std::string_view v) { setText(S(w).*f, v, key); },
            [f](Works* w) { return (S(w).*f).get(); }};
}

// A character setting whose digit value (0..maxDigit) lives in works.
template <class F>
Row digit(const char* key, SChar f, F wf, int maxDigit)
{
    using T = FieldType<F>;
    return {key,
            [key, f, wf, maxDigit](Works* w, std::string_view v) {
                char c;
                if (!oneChar(v, key, c, '0', static_cast<char>('0' + maxDigit))) return;
                (S(w).*f) = c;
                wf(w) = static_cast<T>(c - '0');
            },
            [f, wf](Works* w) {
                char c = static_cast<char>(wf(w).load() + '0');
                (S(w).*f) = c;
                return std::string(1, c);
            }};
}

// A number setting ("%d") whose value lives in works; the text copy in Setup.
template <std::size_t N, class F>
Row number(const char* key, SharedText<N> Setup::*f, F wf)
{
    using T = FieldType<F>;
    return {key,
            [key, wf](Works* w, std::string_view v) {
                T x = wf(w).load();
                if (scanInt(v, x, key)) wf(w) = x;
            },
            [f, wf](Works* w) {
                std::string s = fmtInt(static_cast<long>(wf(w).load()));
                (S(w).*f).set(s);
                return s;
            }};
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

template <std::size_t N, class F>
Row scaledNumber(const char* key, SharedText<N> Setup::*f, F wf, int factor)
{
    using T = FieldType<F>;
    return {key,
            [key, wf, factor](Works* w, std::string_view v) {
                long long x;
                if (!scanLong(v, x, key)) return;
                // Beyond this a single-precision value no longer reads back as written.
                if (x < -static_cast<long long>(kScaledMax) || x > static_cast<long long>(kScaledMax)) {
                    logError("setup.txt: %.*s %lld out of range, line ignored",
                             static_cast<int>(std::strlen(key) - 2), key, x);
                    return;
                }
                wf(w) = static_cast<T>(static_cast<double>(x) / factor);
            },
            [f, wf, factor](Works* w) {
                std::string s = fmtInt(scaled(static_cast<double>(wf(w).load()), factor));
                (S(w).*f).set(s);
                return s;
            }};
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

// Chunks in the buffering time, limited in floating point before it becomes an int.
int32_t depthOf(float bufferingMs, float chunkMs)
{
    double d = chunkMs > 0.0f ? static_cast<double>(bufferingMs) / chunkMs : 0.0;
    if (!(d >= 0.0)) d = 0.0;
    if (d > 1e6) d = 1e6;
    return static_cast<int32_t>(d);
}

std::string fmtFloat(float v)
{
    char b[64];
    std::snprintf(b, sizeof b, "%f", static_cast<double>(v));
    return b;
}

const std::vector<Row>& keyTable()
{
    // Built once on first use (thread-safe static initialisation), never written afterwards.
    static const std::vector<Row> rows = {
        {"Passphrase: ",
         [](Works* w, std::string_view v) { setText(w->remote.Passphrase, v, "Passphrase: ", true); },
         [](Works* w) { return w->remote.Passphrase.get(); }},
        flag("EnableKeyb: ", &Setup::EnableKeyb),
        flag("EnableSpi: ", &Setup::EnableSpi),
        flag("EnableTouch: ", &Setup::EnableTouch),
        flag("DelayedTouch: ", &Setup::DelayedTouch),
        flag("EnableGPIO: ", &Setup::EnableGPIO),
        flag("EnableRead: ", &Setup::EnableRead),
        flag("EnableWrite: ", &Setup::EnableWrite),
        flag("EnableCAT: ", &Setup::EnableCAT),
        flag("EnableLinear: ", &Setup::EnableLinear),
        flag("EnableTime: ", &Setup::EnableTime),
        flag("WebSocket: ", &Setup::WebSocket),
        text("Pitch: ", &Setup::Pitch),
        text("Quality: ", &Setup::Quality),
        text("AudioIn: ", &Setup::AudioIn),
        text("InChannels: ", &Setup::InChannels),
        {"AudioCompress: ",
         [](Works* w, std::string_view v) {
             setText(S(w).AudioCompress, v, "AudioCompress: ");
             int32_t x;
             if (scanInt(v, x, "AudioCompress: ")) {
                 w->audio.AudioCompress = static_cast<int32_t>(x);
                 w->audio.captureBitrate = static_cast<int32_t>(x);
             }
         },
         [](Works* w) {
             std::string s = fmtInt(w->audio.AudioCompress.load());
             S(w).AudioCompress.set(s);
             return s;
         }},
        text("AudioOut: ", &Setup::AudioOut),
        text("Server: ", &Setup::Server),
        {"TcpPort: ",
         [](Works* w, std::string_view v) {
             long long x;
             if (!scanLong(v, x, "TcpPort: ")) return;
             // The port is kept in 16 bits; anything that is no TCP port is refused.
             if (x <= 0 || x > 65535) {
                 logError("setup.txt: TcpPort %lld is not a port number, line ignored", x);
                 return;
             }
             w->remote.TcpPort = static_cast<int16_t>(static_cast<uint16_t>(x));
         },
         [](Works* w) { return fmtInt(static_cast<uint16_t>(w->remote.TcpPort.load())); }},
        text("CatPort: ", &Setup::CatPort),
        text("SerPort: ", &Setup::SerPort),
        text("LinPort: ", &Setup::LinPort),
        {"NumAntenna: ",
         [](Works* w, std::string_view v) {
             char c;
             if (!oneChar(v, "NumAntenna: ", c)) return;
             // The antenna indexes tables of three: anything else would reach past them.
             if (c < '1' || c > '3') {
                 logError("setup.txt: NumAntenna '%c' is not 1..3, line ignored", c);
                 return;
             }
             S(w).NumAntenna = c;
             w->amp.selAntenna = c - '1';
         },
         [](Works* w) {
             char c = static_cast<char>(w->amp.selAntenna.load() + '1');
             S(w).NumAntenna = c;
             return std::string(1, c);
         }},
        digit("EnablePwrPeak: ", &Setup::EnablePwrPeak, WF(amp.EnablePwrPeak), 1),
        digit("TempMode: ", &Setup::TempMode, WF(amp.TempMode), 1),
        digit("FreqSensIn: ", &Setup::FreqSensIn, WF(amp.FreqSensIn), 9),
        number("FreqPeriodTime: ", &Setup::FreqPeriodTime, WF(amp.FreqPeriodTime)),
        digit("Attenuator: ", &Setup::Attenuator, WF(amp.Attenuator), 3),
        digit("AttenuatorTune: ", &Setup::AttenuatorTune, WF(amp.AttenuatorTune), 3),
        scaledNumber("SWRescAutoTune: ", &Setup::SWRescAutoTune, WF(tuner.SWRescAutoTune), 100),
        digit("ViewTimeStr: ", &Setup::ViewTimeStr, WF(ui.ViewTimeStr), 9),
        digit("ViewTemp: ", &Setup::ViewTemp, WF(ui.ViewTemp), 9),
        scaledNumber("MaxTemperature: ", &Setup::MaxTemperature, WF(amp.MaxTemperature), 10),
        scaledNumber("MaxTemperature2: ", &Setup::MaxTemperature2, WF(amp.MaxTemperature2), 10),
        digit("AutoTuneMaxCicli: ", &Setup::AutoTuneMaxCicli, WF(tuner.AutoTuneMaxCicli), 4),
        digit("PowerUnits: ", &Setup::PowerUnits, WF(ui.PowerUnits), 1),
        digit("SaveScreenIdx: ", &Setup::SaveScreenIdx, WF(ui.SaveScreenIdx), 5),
        digit("AutoTuneMode: ", &Setup::AutoTuneMode, WF(tuner.AutoTuneMode), 1),
        {"EnableFFT: ",
         [](Works* w, std::string_view v) {
             char c;
             if (!oneChar(v, "EnableFFT: ", c, '0', '1')) return;
             S(w).EnableFFT = c;
             S(w).spectrumOn = c;
         },
         [](Works* w) { return std::string(1, S(w).EnableFFT.load()); }},
        {"Divide: ",
         [](Works* w, std::string_view v) {
             setText(S(w).Divide, v, "Divide: ");
             // atoi reads the leading number; one beyond an int is refused, not wrapped.
             long long x = 0;
             if (!scanLong(v, x, "Divide: ")) x = 0;
             if (x < INT32_MIN || x > INT32_MAX) {
                 logError("setup.txt: Divide %lld out of range, line ignored", x);
                 return;
             }
             w->remote.Divide = static_cast<int32_t>(x);
         },
         [](Works* w) {
             std::string s = fmtInt(w->remote.Divide.load());
             S(w).Divide.set(s);
             return s;
         }},
        number("MaxTempAllowed: ", &Setup::MaxTempAllowed, WF(amp.MaxTempAllowed)),
        number("MaxTempAllowed2: ", &Setup::MaxTempAllowed2, WF(amp.MaxTempAllowed2)),
        number("PSpar1: ", &Setup::PSpar1, WF(amp.PSpar1)),
        number("PSpar2: ", &Setup::PSpar2, WF(amp.PSpar2)),
        digit("Isteresi1: ", &Setup::Isteresi1, WF(amp.Isteresi1), 9),
        digit("Isteresi2: ", &Setup::Isteresi2, WF(amp.Isteresi2), 9),
        number("PSpar3: ", &Setup::PSpar3, WF(amp.PSpar3)),
        number("PSpar4: ", &Setup::PSpar4, WF(amp.PSpar4)),
        scaledNumber("OffsetPlot: ", &Setup::OffsetPlot, WF(supervisor.OffsetPlot), 10),
        number("RefLevelPlot: ", &Setup::RefLevelPlot, WF(supervisor.RefLevelPlot)),
        number("RefPosPlot: ", &Setup::RefPosPlot, WF(supervisor.RefPosPlot)),
        number("PointDivPlot: ", &Setup::PointDivPlot, WF(supervisor.PointDivPlot)),
        text("CatSerialPort: ", &Setup::CatSerialPort),
        number("TUNEenabled: ", &Setup::TUNEenabled, WF(tuner.TUNEenabled)),
        number("NumBanco: ", &Setup::NumBanco, WF(tables.NumBanco)),
        number("GMpar1: ", &Setup::GMpar1, WF(amp.GMpar1)),
        number("GMpar2: ", &Setup::GMpar2, WF(amp.GMpar2)),
        number("Peak_media: ", &Setup::Peak_media, WF(supervisor.fattoremedia)),
        scaledNumber("Peak_ValDec: ", &Setup::Peak_ValDec, WF(supervisor.PeakDecrement), 10),
        number("Peak_TimeDec: ", &Setup::Peak_TimeDec, WF(supervisor.PeakDecrementTime)),
        number("Peak_Time: ", &Setup::Peak_Time, WF(supervisor.TimerPeakSec)),
        number("MAXbank: ", &Setup::MAXbank, WF(tables.MAXbank)),
        scaledNumber("BTN_longpress_Time: ", &Setup::BTN_longpress_Time, WF(ui.TIME_LONG_PRESS), 10),
        {"EnableDebug: ",
         [](Works* w, std::string_view v) {
             char c;
             if (!oneChar(v, "EnableDebug: ", c, '0', '1')) return;
             S(w).EnableDebug = c;
             w->core.EnableDebug = static_cast<uint8_t>(c - '0');
         },
         [](Works* w) {
             // 2 marks a debug mode entered at start-up; it is not kept across restarts.
             int d = w->core.EnableDebug.load();
             char c = d == 2 ? '0' : static_cast<char>(d + '0');
             S(w).EnableDebug = c;
             return std::string(1, c);
         }},
        {"Enable1600: ",
         [](Works* w, std::string_view v) {
             char c;
             if (!oneChar(v, "Enable1600: ", c, '0', '1')) return;
             S(w).Enable1600 = c;
             S(w).spectrumOn = '1';
         },
         [](Works* w) { return std::string(1, S(w).Enable1600.load()); }},
        digit("EnableLOGTemp: ", &Setup::EnableLOGTemp, WF(amp.EnableLOGTemp), 1),
        number("AudioBuffers: ", &Setup::AudioBuffers, WF(audio.AudioBuffers)),
        flag("AutoTuneTipo: ", &Setup::AutoTuneTipo),
        number("CPUTempVentola: ", &Setup::CPUTempVentola, WF(amp.CPUTempVentola)),
        number("CPUPercVentola: ", &Setup::CPUPercVentola, WF(amp.CPUPercVentola)),
        {"ChunkTime: ",
         [](Works* w, std::string_view v) {
             float f;
             if (!scanFloat(v, f)) return;
             // Under 1 ms a chunk holds no whole frame and the depth (buffering time /
             // chunk time) outgrows every buffer; above 1 s it is no audio chunk.
             if (!(f >= 1.0f && f <= 1000.0f)) {
                 logError("setup.txt: ChunkTime %f out of range, line ignored", static_cast<double>(f));
                 return;
             }
             S(w).ChunkTime = f;
             int frame = static_cast<int>(f * 240 / 5);
             w->audio.playFrame = frame;
             w->audio.captureFrame = frame;
         },
         [](Works* w) { return fmtFloat(S(w).ChunkTime.load()); }},
        {"BufferingTime: ",
         [](Works* w, std::string_view v) {
             float f;
             if (!scanFloat(v, f)) return;
             if (!(f >= 0.0f && f <= 60000.0f)) {
                 logError("setup.txt: BufferingTime %f out of range, line ignored",
                          static_cast<double>(f));
                 return;
             }
             S(w).BufferingTime = f;
             w->audio.playDepth = depthOf(f, S(w).ChunkTime.load());
         },
         [](Works* w) { return fmtFloat(S(w).BufferingTime.load()); }},
        digit("FANmode: ", &Setup::FANmode, WF(amp.FANmode), 2),
        digit("ViewType: ", &Setup::ViewType, WF(supervisor.ViewType), 5),
        digit("ViewTX: ", &Setup::ViewTX, WF(supervisor.ViewTX), 5),
    };
    return rows;
}

void applyLine(Works* w, std::string_view line)
{
    for (const Row& r : keyTable()) {
        std::size_t kl = std::strlen(r.key);
        if (line.size() >= kl && line.compare(0, kl, r.key) == 0) {
            r.read(w, line.substr(kl));
            return;
        }
    }
}

}  // namespace

void parseSetupText(Works* w, std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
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
        applyLine(w, line);
    }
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

void initSetup(Works* w)
{
    InitGlobalVar(w);
    Setup& s = S(w);
    // Every flag starts as '1' (the record was filled with '1'), then the defaults.
    for (std::atomic<char>* f :
         {&s.EnableKeyb, &s.EnableSpi, &s.EnableTouch, &s.DelayedTouch, &s.EnableRead, &s.EnableWrite,
          &s.EnableCAT, &s.dataLinkOn, &s.EnableLinear, &s.EnableTime, &s.EnableGPIO, &s.WebSocket,
          &s.EnableFFT, &s.spectrumOn, &s.Enable1600, &s.NumAntenna, &s.EnablePwrPeak, &s.TempMode,
          &s.FreqSensIn, &s.Attenuator, &s.AttenuatorTune, &s.ViewTimeStr, &s.ViewTemp,
          &s.AutoTuneMaxCicli, &s.PowerUnits, &s.SaveScreenIdx, &s.AutoTuneMode, &s.Isteresi1,
          &s.Isteresi2, &s.ft817LinkOn, &s.EnableDebug, &s.EnableLOGTemp, &s.AutoTuneTipo, &s.FANmode,
          &s.ViewType, &s.ViewTX})
        *f = '1';
    s.EnableKeyb = '1';
    s.EnableSpi = '0';
    s.EnableTouch = '0';
    s.DelayedTouch = '0';
    s.EnableGPIO = '1';
    s.EnableRead = '0';
    s.EnableWrite = '0';
    s.EnableCAT = '0';
    s.EnableLinear = '1';
    s.EnableTime = '1';
    s.WebSocket = '1';
    s.Pitch.set("2500");
    s.Quality.set("100");
    s.AudioIn.set("hw:1");
    s.InChannels.set("2");
    s.AudioCompress.set("30000");
    s.AudioOut.set("hw:1");
    s.Server.set("127.0.0.1");
    s.CatPort.set("/dev/ZANTCAT");
    s.SerPort.set("/dev/ZANTSER");
    s.LinPort.set("/dev/ttyAMA0");
    s.NumAntenna = '1';
    s.EnableFFT = '0';
    s.Enable1600 = '1';
    s.CatSerialPort.set("/dev/ZANT817");
    s.AutoTuneTipo = '0';
    s.ChunkTime = 10.0f;
    s.BufferingTime = 100.0f;
    // The audio sizes follow the two defaults above, as when they are read from the file.
    w->audio.playFrame = w->audio.captureFrame = static_cast<int32_t>(s.ChunkTime.load() * 240 / 5);
    w->audio.playDepth = static_cast<int32_t>(s.BufferingTime.load() / s.ChunkTime.load());
    w->remote.Passphrase.set("");
    w->amp.EnablePwrPeak = 0;
    w->ui.ViewTimeStr = 0;
    w->ui.ViewTemp = 0;
    w->remote.Divide = 4;
}

namespace {

// The caller holds setupWriteMutex.
int writeSetupLocked(Works* w)
{
    std::string content = formatSetupText(w);
    return StoreSetFile(w, kSetupPath, content, 0600);
}

}  // namespace

void readSetup(Works* w)
{
    // Reset and parse are one step for every other thread: a save in between would
    // write the defaults over the file.
    MutexLock g(w->core.setupWriteMutex);
    initSetup(w);
    std::string path = w->platform->paths->map(kSetupPath);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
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
    parseSetupText(w, content);
    VerifyTemperature(w);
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
    // The reset runs initSetup, as the first start does, on a scratch record that holds
    // the current settings: the settings initSetup gives a default go back to it, those
    // that only start at zero with the record (TempMode, Attenuator, SWRescAutoTune,
    // OffsetPlot, TUNEenabled with its no-tuner bit, ...) keep their values, as on the
    // first start. Only settings are copied back, so the live state of w (remote
    // session, error recovery, the amplifier's reports, the tuner word) stays.
    auto scratch = std::make_unique<Works>();
    scratch->platform = w->platform;
    parseSetupText(scratch.get(), formatSetupText(w));
    initSetup(scratch.get());
    scratch->remote.Passphrase.set(passphrase ? passphrase : "");
    parseSetupText(w, formatSetupText(scratch.get()));
    w->remote.Passphrase.set(passphrase ? passphrase : "");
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
