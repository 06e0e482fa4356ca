// TrueType text through FreeType: 20 font slots loaded at start-up (the record's font
// table, works->display.fonts), text drawn with anti-aliasing into the work or
// background buffer, and text widths. Text calls on one table are serialised by its
// lock; entered from every drawing thread.
#pragma once
#include <cstdint>

struct FbRecord;
struct Works;

constexpr int kFontSlots = 20;

// Loads face 0 of the file (a file-system path) into the slot at the pixel size.
void TTFLoad(Works* works, const char* fileName, int pixelSize, int slot);
// Loads the start-up font table; the device paths go through the platform's Paths.
void TTFLoadStartup(Works* works);
// True when the slot holds a usable face.
bool TTFSlotLoaded(Works* works, int slot);

// Draws text (UTF-8) with the pen starting at x on the baseline y. direction, rotate and
// mode 0 select left-to-right horizontal text, the only form used. Returns the pen's
// end x in whole pixels (x when nothing was drawn).
int putString(Works* works, int slot, int x, int y, const char* text, uint8_t red, uint8_t green,
              uint8_t blue, FbRecord* fb, int direction, int rotate, int mode, int toBackground);
// The width in whole pixels that putString advances over the text.
int getStringSpace(Works* works, int slot, const char* text);

// The glyph cache keeps rendered glyphs so that a text drawn again costs no FreeType
// work; switching it off (for checking that both paths draw the same pixels) also
// empties it.
void TTFSetGlyphCache(Works* works, bool on);
