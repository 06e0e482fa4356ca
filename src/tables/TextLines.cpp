// Whole-file reading and number conversion for the table readers.
// Entered from whichever thread loads a table; no shared state.
#include "tables/TextLines.h"

#include "core/Log.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tables {

bool readWholeFile(const std::string& path, std::string& out, std::size_t maxBytes)
{
    out.clear();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        if (out.size() + n > maxBytes) {
            out.append(buf, maxBytes - out.size());
            logError("%s is larger than %zu bytes; the rest is ignored", path.c_str(), maxBytes);
            break;
        }
        out.append(buf, n);
    }
    std::fclose(f);
    return true;
}

bool isBlank(std::string_view line)
{
    for (char c : line)
        if (c != ' ' && c != '\t') return false;
    return true;
}

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

bool Scanner::cnum(int64_t& v)
{
    v = 0;
    if (!ok_) return false;
    const char* begin = text_.c_str() + pos_;
    const char* p = begin;
    while (isSpace(*p)) ++p;
    // A sign makes no sense for a frequency; refuse it rather than wrap it around.
    if (*p == '-' || *p == '+' || !(*p >= '0' && *p <= '9')) {
        ok_ = false;
        return false;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long x = std::strtoull(p, &end, 0);
    if (end == p || errno == ERANGE || x > static_cast<unsigned long long>(INT32_MAX)) {
        ok_ = false;
        return false;
    }
    pos_ += static_cast<std::size_t>(end - begin);
    v = static_cast<int64_t>(x);
    return true;
}

bool Scanner::dec(int64_t& v)
{
    v = 0;
    if (!ok_) return false;
    const char* begin = text_.c_str() + pos_;
    char* end = nullptr;
    errno = 0;
    long long x = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) {
        ok_ = false;
        return false;
    }
    pos_ += static_cast<std::size_t>(end - begin);
    v = x;
    return true;
}

bool Scanner::inum(int64_t& v)
{
    v = 0;
    if (!ok_) return false;
    const char* begin = text_.c_str() + pos_;
    char* end = nullptr;
    errno = 0;
    long long x = std::strtoll(begin, &end, 0);
    if (end == begin || errno == ERANGE) {
        ok_ = false;
        return false;
    }
    pos_ += static_cast<std::size_t>(end - begin);
    v = x;
    return true;
}

bool Scanner::flt(float& v)
{
    v = 0;
    if (!ok_) return false;
    const char* begin = text_.c_str() + pos_;
    char* end = nullptr;
    float x = std::strtof(begin, &end);
    if (end == begin || !std::isfinite(x)) {
        ok_ = false;
        return false;
    }
    pos_ += static_cast<std::size_t>(end - begin);
    v = x;
    return true;
}

}  // namespace tables
