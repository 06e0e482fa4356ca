// Screen checks for the system tests: a saved screen (PNG) compared, in a region, with
// a page and a text drawn here by the same fonts and drawing code.
#pragma once
#include "display/Fb.h"
#include "display/Png.h"
#include "display/TTF.h"

#include "World.h"

#include <algorithm>
#include <ctime>
#include <png.h>
#include <string>
#include <sys/stat.h>
#include <vector>

// A PNG as RGB triples (800 x 480); empty when missing or of another size.
inline std::vector<uint8_t> readScreenRgb(const std::string& path)
{
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return {};
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    if (img.width != 800 || img.height != 480 || !png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) {
        png_image_free(&img);
        return {};
    }
    return px;
}

// Pixels of the rectangle [x0, x1) x [y0, y1) that differ between two RGB screens.
inline int screenDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int x0, int y0, int x1, int y1)
{
    if (a.size() != 800u * 480 * 3 || b.size() != a.size()) return -1;
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            std::size_t i = (static_cast<std::size_t>(y) * 800 + x) * 3;
            n += a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2];
        }
    return n;
}

// Draws page with text at (x, baseline y) here and counts the pixels of the text's
// band (x - 2 .. end + 2, y - 15 .. y + 2) that differ from the saved screen: 0 when the
// screen shows exactly that text there; -1 when the text cannot be drawn or the
// screen was not read.
// `world` needs TTFLoadStartup; x < 0 right-aligns the text to end at -x.
inline int textDiff(World& world, const std::vector<uint8_t>& screen, const char* page, int slot, int x, int y,
                    const std::string& text, uint8_t r = 255, uint8_t g = 255, uint8_t b = 255)
{
    Works* w = world.w;
    FbRecord* fb = fbCreateMemory(800, 480, 32);
    FbRecord* old = w->display.fb;
    w->display.fb = fb;
    // A page that cannot be loaded leaves the background black: the band then differs.
    std::fill(fb->background, fb->background + fb->size, 0);
    w->display.imageName.set(page);
    getPng(w, 1);
    fbSetBack(fb);
    int width = getStringSpace(w, slot, text.c_str());
    if (x < 0) x = -x - width;
    putString(w, slot, x, y, text.c_str(), r, g, b, fb, 0, 0, 0, 0);
    std::vector<uint8_t> mine(800 * 480 * 3);
    for (int i = 0; i < 800 * 480; ++i) {
        mine[i * 3] = fb->work[i * 4 + 2];
        mine[i * 3 + 1] = fb->work[i * 4 + 1];
        mine[i * 3 + 2] = fb->work[i * 4];
    }
    w->display.fb = old;
    fbRelease(fb);
    if (width <= 0) return -1;
    return screenDiff(screen, mine, x - 2, y - 15, std::min(800, x + width + 2), y + 3);
}

// The local date-time texts ("%Y-%m-%d %H:%M:%S") of the seconds from `from` to `to`.
inline std::vector<std::string> dateTexts(std::time_t from, std::time_t to)
{
    std::vector<std::string> out;
    for (std::time_t t = from; t <= to; ++t) {
        struct tm lt;
        ::localtime_r(&t, &lt);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
        out.push_back(buf);
    }
    return out;
}

// The modification time of a file (0 when missing).
inline std::time_t fileTime(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}
