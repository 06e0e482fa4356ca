// UTF-8 decoder of the text renderer: any bytes are decoded without reading past the
// end, every character taken moves on, valid characters are Unicode scalar values, and
// each valid character encoded again gives the bytes it was decoded from.
#include "FuzzSupport.h"

#include "display/UTF8.h"

#include <string>

namespace {

std::string encode(uint32_t cp)
{
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly size bytes, so that AddressSanitizer sees any read past the end.
    std::vector<unsigned char> bytes(data, data + size);
    std::size_t pos = 0;
    while (true) {
        std::size_t before = pos;
        int valid = 0;
        uint32_t cp = 0;
        if (utf8_get_next_char(bytes.data(), bytes.size(), &pos, &valid, &cp) < 0) break;
        fuzz::check(pos > before && pos <= bytes.size(), "decoder did not move on within the text");
        if (!valid) continue;
        fuzz::check(cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF), "valid character is no scalar value");
        std::string again = encode(cp);
        std::string_view from(reinterpret_cast<const char*>(bytes.data()) + before, pos - before);
        fuzz::check(again == from, "character encoded again differs", from, again);
    }
    fuzz::check(pos == bytes.size() || size == 0, "decoder stopped before the end");
    return 0;
}
