// Drawing primitives over the framebuffer record: single pixels in the record's
// encoding, horizontal and general lines, rectangle outlines. Entered from every
// drawing thread; nothing is shown until the caller runs fbRealize.
#pragma once
#include <cstdint>

struct FbRecord;
struct Works;

// Writes one pixel into the chosen buffer (2- and 4-byte pixels only). Pixels outside
// the visible area are skipped.
void fbPutPixel(FbRecord* fb, int x, int y, uint8_t red, uint8_t green, uint8_t blue, int toBackground);

// Pixels (x, y) for x from x0 up to x1 - 1.
void DrawHorizontalLine(int x0, int y, int x1, uint8_t red, uint8_t green, uint8_t blue, FbRecord* fb,
                        int toBackground);
// Straight line (Bresenham) with both ends included; equal end points draw nothing.
void DrawLine(int x0, int y0, int x1, int y1, uint8_t red, uint8_t green, uint8_t blue, FbRecord* fb,
              int toBackground);
// Rectangle outline in the work buffer of works->display.fb.
void DrawRect(Works* works, int x0, int y0, int x1, int y1, uint8_t red, uint8_t green, uint8_t blue);
