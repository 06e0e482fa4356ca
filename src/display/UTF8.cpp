// The well-formed UTF-8 sequences (RFC 3629); anything else is taken as one invalid
// character of 1, 2 or 3 bytes. Pure function, entered from every drawing thread.
#include "display/UTF8.h"

namespace {
bool isCont(unsigned char b) { return (b & 0xC0) == 0x80; }
}  // namespace

int utf8_get_next_char(const unsigned char* text, std::size_t length, std::size_t* position, int* valid,
                       uint32_t* codePoint)
{
    std::size_t p = *position;
    *valid = 0;
    *codePoint = 0;
    if (p >= length) return -1;
    unsigned char b = text[p];
    std::size_t left = length - p;  // bytes available from p on
    auto invalid = [&](std::size_t taken) {
        *position = p + taken;
        return 1;
    };
    if (b <= 0x7F) {
        *valid = 1;
        *codePoint = b;
        *position = p + 1;
        return 1;
    }
    if (b < 0xC2 || b > 0xF4) return invalid(1);
    if (b <= 0xDF) {
        if (left < 2 || !isCont(text[p + 1])) return invalid(1);
        *codePoint = (static_cast<uint32_t>(b & 0x1F) << 6) | (text[p + 1] & 0x3F);
        *valid = 1;
        *position = p + 2;
        return 1;
    }
    // Allowed range of the second byte: narrower after E0, ED, F0 and F4.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    if (left < 2 || text[p + 1] < lo || text[p + 1] > hi) return invalid(1);
    if (left < 3 || !isCont(text[p + 2])) return invalid(2);
    if (b <= 0xEF) {
        *codePoint = (static_cast<uint32_t>(b & 0x0F) << 12) | (static_cast<uint32_t>(text[p + 1] & 0x3F) << 6) |
                     (text[p + 2] & 0x3F);
        *valid = 1;
        *position = p + 3;
        return 1;
    }
    if (left < 4 || !isCont(text[p + 3])) return invalid(3);
    *codePoint = (static_cast<uint32_t>(b & 0x07) << 18) | (static_cast<uint32_t>(text[p + 1] & 0x3F) << 12) |
                 (static_cast<uint32_t>(text[p + 2] & 0x3F) << 6) | (text[p + 3] & 0x3F);
    *valid = 1;
    *position = p + 4;
    return 1;
}
