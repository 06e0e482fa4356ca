// Helpers shared by the table readers: whole-file reading, line splitting with a
// length limit, and sscanf-like number conversion that never reads past a line.
// Entered from whichever thread loads a table; no shared state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tables {

// Reads a whole file (at most maxBytes; the rest is ignored with a log line).
// False when it cannot be opened.
constexpr std::size_t kMaxFileBytes = 16u << 20;
bool readWholeFile(const std::string& path, std::string& out, std::size_t maxBytes = kMaxFileBytes);

// Splits text into lines: each line ends at a line feed; a trailing line feed and then
// a trailing carriage return are removed; a NUL byte ends the line's text (as in a C
// string); a line longer than maxLen is cut to maxLen and the rest of it is skipped.
// fn(line, lineNumber) is called for each line, numbered from 1; returning false stops.
template <class F>
void forEachLine(std::string_view text, std::size_t maxLen, F fn)
{
    std::size_t pos = 0;
    int number = 0;
    while (pos < text.size()) {
        std::size_t lf = text.find('\n', pos);
        std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        std::string_view line = text.substr(pos, end - pos);
        pos = lf == std::string_view::npos ? text.size() : lf + 1;
        if (std::size_t nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
        if (line.size() > maxLen) line = line.substr(0, maxLen);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!fn(line, ++number)) return;
    }
}

// True when the line holds nothing but blanks and tabs.
bool isBlank(std::string_view line);

// Reads numbers from one line in order, each conversion going on where the previous
// one stopped. After the first failure every later read fails too and yields 0, so a
// malformed field reads as 0 and never shifts the fields after it.
class Scanner {
public:
    explicit Scanner(std::string_view line) : text_(line) {}
    // Unsigned C number (0x prefix hexadecimal, leading 0 octal) up to INT32_MAX.
    bool cnum(int64_t& v);
    // Decimal integer within the range of int64.
    bool dec(int64_t& v);
    // C number in signed notation ("%i").
    bool inum(int64_t& v);
    // Finite float.
    bool flt(float& v);
    bool ok() const { return ok_; }
    // What is left of the line after the last conversion.
    std::string_view rest() const { return text_.substr(pos_); }

private:
    bool fail();
    // Skips white space and an optional sign; true when there was a sign.
    bool skipSpaceAndSign(bool& negative);
    bool integer(int64_t& v, bool cPrefix, bool allowSign);

    std::string_view text_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace tables
