// Decoding of UTF-8 text, one character at a time, accepting only well-formed
// sequences. Pure function; entered from every drawing thread.
#pragma once
#include <cstddef>
#include <cstdint>

// Decodes the character at *position (never reading at or past length) and moves
// *position past it. Returns 1 while a character (valid or not) was taken, -1 at the
// end of the text. An invalid sequence gives *valid 0 and *codePoint 0.
int utf8_get_next_char(const unsigned char* text, std::size_t length, std::size_t* position, int* valid,
                       uint32_t* codePoint);
