// Whole-file reading and number conversion for the table readers.
// Entered from whichever thread loads a table; no shared state.
#include "tables/TextLines.h"

#include "core/Log.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tables {

bool readWholeFile(const std::string& path, std::string& out, std::size_t maxBytes)
{
    // Cleared before the open, so a false return leaves out empty rather than with old content.
    out.clear();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        // Only the part that still fits is taken. With a limit of 100000 the first block brings
        // 65536 bytes and a full second one is cut to 34464. A file of exactly the limit passes
        // without the log line.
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

// An empty line counts as blank; a carriage return does not.
bool isBlank(std::string_view line)
{
    for (char c : line)
        if (c != ' ' && c != '\t') return false;
    return true;
}

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

// Returns false so that callers can fail in one statement. Nothing sets ok_ back to true, which
// makes the first failure final for this Scanner.
bool Scanner::fail()
{
    ok_ = false;
    return false;
}

bool Scanner::skipSpaceAndSign(bool& negative)
{
    negative = false;
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
        negative = text_[pos_] == '-';
        ++pos_;
        return true;
    }
    return false;
}

// Conversions work on the view itself (no copy), the way strtol and strtof read.
bool Scanner::integer(int64_t& v, bool cPrefix, bool allowSign)
{
    v = 0;
    if (!ok_) return false;
    // A failed conversion goes back to here, before the white space and sign, so rest() still
    // shows the whole refused field.
    std::size_t save = pos_;
    bool negative = false;
    // A sign makes no sense for a frequency; refuse it rather than wrap it around.
    if (skipSpaceAndSign(negative) && !allowSign) {
        pos_ = save;
        return fail();
    }
    int base = 10;
    // "0x1F" reads as 31 and "010" as 8. "0x" without a hexadecimal digit behind it is taken as
    // octal: it gives 0 and stops at the x.
    if (cPrefix && pos_ < text_.size() && text_[pos_] == '0') {
        if (pos_ + 2 < text_.size() && (text_[pos_ + 1] == 'x' || text_[pos_ + 1] == 'X') &&
            std::isxdigit(static_cast<unsigned char>(text_[pos_ + 2]))) {
            base = 16;
            pos_ += 2;
        } else {
            base = 8;
        }
    }
    const char* b = text_.data() + pos_;
    const char* e = text_.data() + text_.size();
    uint64_t x = 0;
    auto [p, ec] = std::from_chars(b, e, x, base);
    // Limiting the magnitude to INT64_MAX keeps the negation below from overflowing; the price is
    // that the lowest int64 value is refused.
    if (ec != std::errc() || p == b || x > static_cast<uint64_t>(INT64_MAX)) {
        pos_ = save;
        return fail();
    }
    pos_ += static_cast<std::size_t>(p - b);
    v = negative ? -static_cast<int64_t>(x) : static_cast<int64_t>(x);
    return true;
}

bool Scanner::cnum(int64_t& v)
{
    if (!integer(v, true, false)) return false;
    // Unlike a failure inside integer, this one leaves the position behind the number.
    if (v > INT32_MAX) {
        v = 0;
        return fail();
    }
    return true;
}

bool Scanner::dec(int64_t& v) { return integer(v, false, true); }

bool Scanner::inum(int64_t& v) { return integer(v, true, true); }

bool Scanner::flt(float& v)
{
    v = 0;
    if (!ok_) return false;
    std::size_t save = pos_;
    bool negative = false;
    // The sign is taken here because from_chars does not accept a leading plus. Its presence needs
    // no check, since both signs are allowed.
    skipSpaceAndSign(negative);
    const char* b = text_.data() + pos_;
    const char* e = text_.data() + text_.size();
    float x = 0;
    auto [p, ec] = std::from_chars(b, e, x, std::chars_format::general);
    // from_chars also understands "inf" and "nan", so the finite test is what refuses them.
    if (ec != std::errc() || p == b || !std::isfinite(x)) {
        pos_ = save;
        return fail();
    }
    pos_ += static_cast<std::size_t>(p - b);
    v = negative ? -x : x;
    return true;
}

}  // namespace tables
