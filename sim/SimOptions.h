// Whole-value parsing and the ranges of the station's settings, shared by the programs'
// options, the scenario script and the virtual panel, so that each accepts the same values.
#pragma once
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace simopt {

// The station's ranges.
constexpr double kFreqMinHz = 1e5, kFreqMaxHz = 1e9;
constexpr double kDriveMaxW = 200;
constexpr double kTempMinC = -40, kTempMaxC = 150;
constexpr double kLoadMaxOhm = 100000;  // |R| and |X| of a fixed antenna load
constexpr double kDbfsMin = -200;       // USB stream levels, dBFS up to 0

// A finite number written whole ("12", "1e6", "-3.5"; not "", "12abc", "nan").
inline bool number(const std::string& s, double& out)
{
    if (s.empty() || s.size() > 64) return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || *end != 0 || errno == ERANGE || !std::isfinite(v)) return false;
    out = v;
    return true;
}

inline bool numberIn(const std::string& s, double lo, double hi, double& out)
{
    double v = 0;
    if (!number(s, v) || v < lo || v > hi) return false;
    out = v;
    return true;
}

// A whole decimal integer in lo..hi.
inline bool integerIn(const std::string& s, long lo, long hi, long& out)
{
    if (s.empty() || s.size() > 20) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (end == s.c_str() || *end != 0 || errno == ERANGE || v < lo || v > hi) return false;
    out = v;
    return true;
}

// The same for a range beyond long on a 32-bit build (a 32-bit seed).
inline bool integerIn(const std::string& s, long long lo, long long hi, long long& out)
{
    if (s.empty() || s.size() > 20) return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (end == s.c_str() || *end != 0 || errno == ERANGE || v < lo || v > hi) return false;
    out = v;
    return true;
}

// "A,B": two whole numbers.
inline bool pair(const std::string& s, double& a, double& b)
{
    std::size_t comma = s.find(',');
    if (comma == std::string::npos) return false;
    return number(s.substr(0, comma), a) && number(s.substr(comma + 1), b);
}

// A fixed antenna load "R,X" in ohms, R above 0.
inline bool load(const std::string& s, double& r, double& x)
{
    double rr = 0, xx = 0;
    if (!pair(s, rr, xx) || !(rr > 0) || rr > kLoadMaxOhm || std::fabs(xx) > kLoadMaxOhm) return false;
    r = rr;
    x = xx;
    return true;
}

}  // namespace simopt
