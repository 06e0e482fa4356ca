// Pixel encodings (XRGB8888 and RGB565) and the line and rectangle primitives.
// Entered from every drawing thread; writes go straight into the record's buffers.
#include "display/Graph.h"

#include "core/Works.h"
#include "display/Fb.h"

#include <cstdlib>

namespace {

// Clips and encodes one pixel for the other primitives; only the 4-byte path of DrawHorizontalLine
// writes without it. The caller picks the buffer and must pass a non-null record.
inline void plot(FbRecord* fb, uint8_t* buf, int x, int y, uint8_t red, uint8_t green, uint8_t blue)
{
    // A pixel off the visible area is dropped rather than wrapped into the next line.
    if (x < 0 || y < 0 || x >= fb->width || y >= fb->height) return;
    // Computed in 64 bits so that the products cannot overflow int. With 3200-byte lines of 4-byte
    // pixels, (10, 2) lands at 6400 + 40 = 6440.
    int64_t off = static_cast<int64_t>(y) * fb->lineLength + static_cast<int64_t>(x) * fb->bytesPerPixel;
    if (off < 0 || off + fb->bytesPerPixel > fb->size) return;
    uint8_t* p = buf + off;
    if (fb->bytesPerPixel == 4) {
        p[0] = blue;
        p[1] = green;
        p[2] = red;
        p[3] = 0;
    } else if (fb->bytesPerPixel == 2) {
        // Low byte first; the cast drops the top three green bits, which the next byte carries.
        // Red 255, green 128, blue 0 gives bytes 00 and FC, the value FC00.
        p[0] = static_cast<uint8_t>(((green >> 2) << 5) | (blue >> 3));
        p[1] = static_cast<uint8_t>((red & 0xF8) | (green >> 5));
    }
}

}  // namespace

void fbPutPixel(FbRecord* fb, int x, int y, uint8_t red, uint8_t green, uint8_t blue, int toBackground)
{
    plot(fb, toBackground ? fb->background : fb->work, x, y, red, green, blue);
}

void DrawHorizontalLine(int x0, int y, int x1, uint8_t red, uint8_t green, uint8_t blue, FbRecord* fb,
                        int toBackground)
{
    if (!fb || y < 0 || y >= fb->height) return;
    uint8_t* buf = toBackground ? fb->background : fb->work;
    int lo = x0 < 0 ? 0 : x0;
    // x1 is exclusive, so x0 = -5 and x1 = 3 draw pixels 0, 1 and 2. The ends are not swapped: x0
    // >= x1 draws nothing.
    int hi = x1 > fb->width ? fb->width : x1;
    if (fb->bytesPerPixel == 4) {
        // The row check and the clipped x range replace the per-pixel checks of plot here.
        uint8_t* p = buf + static_cast<int64_t>(y) * fb->lineLength;
        for (int x = lo; x < hi; ++x) {
            p[x * 4] = blue;
            p[x * 4 + 1] = green;
            p[x * 4 + 2] = red;
            p[x * 4 + 3] = 0;
        }
        return;
    }
    for (int x = lo; x < hi; ++x) plot(fb, buf, x, y, red, green, blue);
}

void DrawLine(int x0, int y0, int x1, int y1, uint8_t red, uint8_t green, uint8_t blue, FbRecord* fb,
              int toBackground)
{
    // The equal-ends test also protects the loops below: with dx and dy both 0, err would start at
    // 0 and the inner while would subtract 0 forever.
    if (!fb || (x0 == x1 && y0 == y1)) return;
    int dx = std::abs(x1 - x0);
    int dy = std::abs(y1 - y0);
    int sx = x1 > x0 ? 1 : -1;
    int sy = y1 > y0 ? 1 : -1;
    int x = x0;
    int y = y0;
    uint8_t* buf = toBackground ? fb->background : fb->work;
    // Step along the longer axis so that the line has no gaps; here y advances on each pass and x
    // only when err reaches 0.
    if (dx < dy) {
        int err = 2 * dx - dy;
        for (int i = 0; i <= dy; ++i) {
            plot(fb, buf, x, y, red, green, blue);
            while (err >= 0) {
                x += sx;
                err -= 2 * dy;
            }
            y += sy;
            err += 2 * dx;
        }
    } else {
        // From (0, 0) to (4, 1), err starts at -2 and reaches 0 at x = 1, so the pixels are (0,0),
        // (1,0), (2,1), (3,1), (4,1).
        int err = 2 * dy - dx;
        for (int i = 0; i <= dx; ++i) {
            plot(fb, buf, x, y, red, green, blue);
            while (err >= 0) {
                y += sy;
                err -= 2 * dx;
            }
            x += sx;
            err += 2 * dy;
        }
    }
}

void DrawRect(Works* works, int x0, int y0, int x1, int y1, uint8_t red, uint8_t green, uint8_t blue)
{
    FbRecord* fb = works ? works->display.fb : nullptr;
    if (!fb) return;
    // The verticals include both ends, which fills the corner at (x1, y1) that the exclusive end
    // of the horizontals leaves out.
    DrawLine(x0, y0, x0, y1, red, green, blue, fb, 0);
    DrawLine(x1, y0, x1, y1, red, green, blue, fb, 0);
    DrawHorizontalLine(x0, y0, x1, red, green, blue, fb, 0);
    DrawHorizontalLine(x0, y1, x1, red, green, blue, fb, 0);
}
