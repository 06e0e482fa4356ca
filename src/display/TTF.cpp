// The font table (one per record, works->display.fonts), FreeType loading and rendering,
// the glyph cache and the alpha blend into the framebuffer. Every entry point takes the
// table's textLock: a face's glyph slot is shared.
#include "display/TTF.h"

#include "core/Log.h"
#include "core/Works.h"
#include "display/Fb.h"
#include "display/UTF8.h"
#include "platform/Paths.h"
#include "platform/Platform.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

// One rendered glyph as FreeType left it in the face's glyph slot.
struct Glyph {
    bool ok = false;  // false: the glyph could not be loaded (skipped, pen unmoved)
    int rows = 0;
    int pitch = 0;
    FT_Pos height = 0;    // 26.6
    FT_Pos bearingY = 0;  // 26.6
    FT_Vector advance{};  // 26.6
    std::vector<uint8_t> bits;
};

struct Font {
    FT_Face face = nullptr;
    FT_GlyphSlot slot = nullptr;
    int fontSize = 0;
    bool warned = false;  // "not loaded" logged once
    // Glyphs drawn at a whole-pixel pen position, by code point below 256...
    std::unique_ptr<Glyph> latin[256];
    // ...and every other (code point, sub-pixel phase) combination.
    std::unordered_map<uint64_t, Glyph> other;

    void clearCache()
    {
        for (auto& g : latin) g.reset();
        other.clear();
    }
};

// colour x a / 255 for every coverage a, for one colour.
struct ColourRamp {
    uint32_t rgb = 0xFFFFFFFF;  // packed colour this ramp is for (never a real colour)
    uint8_t b[256], g[256], r[256];
};

}  // namespace

struct FontTable {
    Mutex textLock;  // guards everything below and every face's glyph slot
    ColourRamp ramps[8] GUARDED_BY(textLock);  // the colours drawn lately
    unsigned nextRamp GUARDED_BY(textLock) = 0;
    FT_Library library = nullptr;
    Font fonts[kFontSlots] GUARDED_BY(textLock);
    bool cacheOn GUARDED_BY(textLock) = true;
    bool warned4Bytes = false;

    FontTable() = default;
    FontTable(const FontTable&) = delete;
    FontTable& operator=(const FontTable&) = delete;
    ~FontTable()
    {
        for (Font& f : fonts)
            if (f.face) FT_Done_Face(f.face);
        if (library) FT_Done_FreeType(library);
    }
};

namespace {

// The record's table, created on its first use.
FontTable& fontTable(Works* works)
{
    DisplayState& d = works->display;
    std::call_once(d.fontsOnce, [&d] { d.fonts = FontTableOwner(new FontTable, [](FontTable* t) { delete t; }); });
    return *d.fonts;
}

void render(Font& f, uint32_t cp, FT_Pos penX, FT_Pos penY, Glyph& g)
{
    FT_Matrix identity{0x10000, 0, 0, 0x10000};
    FT_Vector pen{penX, penY};
    FT_Set_Transform(f.face, &identity, &pen);
    g = Glyph{};
    if (FT_Load_Char(f.face, cp, FT_LOAD_RENDER) != 0) return;
    FT_GlyphSlot s = f.slot;
    g.ok = true;
    g.rows = static_cast<int>(s->bitmap.rows);
    g.pitch = s->bitmap.pitch;
    g.height = s->metrics.height;
    g.bearingY = s->metrics.horiBearingY;
    g.advance = s->advance;
    if (g.pitch > 0 && g.rows > 0 && s->bitmap.buffer) {
        g.bits.assign(s->bitmap.buffer, s->bitmap.buffer + static_cast<std::size_t>(g.pitch) * g.rows);
    } else {
        g.rows = 0;
        g.pitch = 0;
    }
}

// The glyph of cp for a pen at (penX, penY), from the cache or freshly rendered.
const Glyph& glyphAt(FontTable& t, Font& f, uint32_t cp, FT_Pos penX, FT_Pos penY, Glyph& scratch)
    REQUIRES(t.textLock)
{
    if (!t.cacheOn) {
        render(f, cp, penX, penY, scratch);
        return scratch;
    }
    // The bitmap depends only on the pen's fraction of a pixel: a whole-pixel move of
    // the outline shifts it without changing a coverage value.
    unsigned fx = static_cast<unsigned>(penX & 63);
    unsigned fy = static_cast<unsigned>(penY & 63);
    if (cp < 256 && fx == 0 && fy == 0) {
        std::unique_ptr<Glyph>& g = f.latin[cp];
        if (!g) {
            g = std::make_unique<Glyph>();
            render(f, cp, penX, penY, *g);
        }
        return *g;
    }
    uint64_t key = (static_cast<uint64_t>(cp) << 12) | (fx << 6) | fy;
    auto it = f.other.find(key);
    if (it != f.other.end()) return it->second;
    // Texts from tables and peers may bring many rare characters: keep the cache bounded.
    if (f.other.size() >= 4096) f.other.clear();
    Glyph& g = f.other[key];
    render(f, cp, penX, penY, g);
    return g;
}

// The font of a slot, or null (logged once per slot) when it cannot draw.
Font* usable(FontTable& t, int slot) REQUIRES(t.textLock)
{
    if (slot < 0 || slot >= kFontSlots) {
        logError("font slot %d does not exist: text not drawn", slot);
        return nullptr;
    }
    Font& f = t.fonts[slot];
    if (!f.face) {
        if (!f.warned) logError("font slot %d is not loaded: text not drawn", slot);
        f.warned = true;
        return nullptr;
    }
    return &f;
}

const ColourRamp& rampFor(FontTable& t, unsigned red, unsigned green, unsigned blue) REQUIRES(t.textLock)
{
    uint32_t rgb = (red << 16) | (green << 8) | blue;
    for (const ColourRamp& r : t.ramps)
        if (r.rgb == rgb) return r;
    ColourRamp& r = t.ramps[t.nextRamp++ % 8];
    r.rgb = rgb;
    for (unsigned a = 0; a < 256; ++a) {
        r.b[a] = static_cast<uint8_t>(blue * a / 255);
        r.g[a] = static_cast<uint8_t>(green * a / 255);
        r.r[a] = static_cast<uint8_t>(red * a / 255);
    }
    return r;
}

void blit(FbRecord* fb, uint8_t* buf, const Glyph& g, FT_Pos penX, FT_Pos penY, const ColourRamp& ramp,
          unsigned red, unsigned green, unsigned blue)
{
    // The bitmap's last row lies on yb; its left edge at the pen.
    long yb = static_cast<long>((penY + g.height - g.bearingY) / 64);
    long xl = static_cast<long>(penX / 64);
    const long width = fb->width;
    for (int r = 0; r < g.rows; ++r) {
        long y = yb - (g.rows - 1 - r);
        if (y < 0 || y >= fb->height) continue;
        const uint8_t* src = g.bits.data() + static_cast<std::size_t>(r) * g.pitch;
        // Columns off the visible line are dropped, not wrapped into the next line.
        long c0 = xl < 0 ? -xl : 0;
        long c1 = width - xl < g.pitch ? width - xl : g.pitch;
        uint8_t* row = buf + y * fb->lineLength;
        for (long c = c0; c < c1; ++c) {
            unsigned a = src[c];
            uint8_t* p = row + (xl + c) * 4;
            if (a == 0) {  // the blend leaves the colour bytes as they are
                p[3] = 0;
                continue;
            }
            if (a == 255) {
                p[0] = static_cast<uint8_t>(blue);
                p[1] = static_cast<uint8_t>(green);
                p[2] = static_cast<uint8_t>(red);
                p[3] = 0;
                continue;
            }
            // old x (255 - a) / 255 + colour x a / 255, each term truncated.
            unsigned na = 255 - a;
            p[0] = static_cast<uint8_t>(p[0] * na / 255 + ramp.b[a]);
            p[1] = static_cast<uint8_t>(p[1] * na / 255 + ramp.g[a]);
            p[2] = static_cast<uint8_t>(p[2] * na / 255 + ramp.r[a]);
            p[3] = 0;
        }
    }
}

// Walks the pen over the text's glyphs from (penX, penY) in 26.6 units, handing each
// glyph and its pen position to draw; returns the pen's x after the text. One walk for
// drawing and measuring, so a text's width is always the advance putString makes.
template <class Draw>
FT_Pos walkText(FontTable& t, Font& f, const char* text, FT_Pos penX, FT_Pos penY, Draw draw) REQUIRES(t.textLock)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t len = std::strlen(text);
    std::size_t pos = 0;
    int valid = 0;
    uint32_t cp = 0;
    Glyph scratch;
    while (utf8_get_next_char(bytes, len, &pos, &valid, &cp) == 1) {
        const Glyph& gl = glyphAt(t, f, cp, penX, penY, scratch);
        if (!gl.ok) continue;
        draw(gl, penX, penY);
        penX += gl.advance.x;
        penY += gl.advance.y;
    }
    return penX;
}

}  // namespace

void TTFLoad(Works* works, const char* fileName, int pixelSize, int slot)
{
    FontTable& t = fontTable(works);
    MutexLock g(t.textLock);
    logInfo("Iinitializing FreeType");
    if (!t.library && FT_Init_FreeType(&t.library) != 0) {
        t.library = nullptr;
        logError("Error initializing FreeType");
        return;
    }
    if (slot < 0 || slot >= kFontSlots) {
        logError("font slot %d does not exist: %s not loaded", slot, fileName);
        return;
    }
    Font& f = t.fonts[slot];
    if (f.face) {  // loaded again: the old face and its glyphs go
        FT_Done_Face(f.face);
        f.face = nullptr;
        f.slot = nullptr;
        f.clearCache();
    }
    logInfo("Loading face: filename=%s", fileName);
    FT_Face face = nullptr;
    FT_Error err = FT_New_Face(t.library, fileName, 0, &face);
    if (err == FT_Err_Unknown_File_Format) {
        logError("FreeType: file format not supported");
        return;
    }
    if (err != 0) {
        logError("FreeType: file error");
        return;
    }
    logInfo("Face loaded");
    if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixelSize)) != 0) logError("Error Setting Pixel Size");
    logInfo("Pixel size sat");
    f.face = face;
    f.slot = face->glyph;
    f.fontSize = pixelSize;
    f.warned = false;
}

void TTFLoadStartup(Works* works)
{
    static const struct {
        int slot;
        const char* file;
        int size;
    } kTable[] = {
        {0, "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 24},
        {1, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 22},
        {2, "/opt/fonts/PTS55F_W.ttf", 22},
        {4, "/opt/fonts/PTS75F_W.ttf", 24},
        {5, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 8},
        {6, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 14},
        {7, "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf", 24},
        {8, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 20},
        {9, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 30},
        {10, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 18},
        {11, "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 21},
    };
    for (const auto& e : kTable) {
        std::string path = works->platform->paths->map(e.file);
        TTFLoad(works, path.c_str(), e.size, e.slot);
    }
}

bool TTFSlotLoaded(Works* works, int slot)
{
    FontTable& t = fontTable(works);
    MutexLock g(t.textLock);
    return slot >= 0 && slot < kFontSlots && t.fonts[slot].face;
}

int putString(Works* works, int slot, int x, int y, const char* text, uint8_t red, uint8_t green,
              uint8_t blue, FbRecord* fb, int /*direction*/, int /*rotate*/, int /*mode*/, int toBackground)
{
    if (!fb || !text) return x;
    FontTable& t = fontTable(works);
    MutexLock g(t.textLock);
    Font* f = usable(t, slot);
    if (!f) return x;
    if (fb->bytesPerPixel != 4) {
        if (!t.warned4Bytes) logError("text needs 4 bytes per pixel, the screen has %d", fb->bytesPerPixel);
        t.warned4Bytes = true;
        return x;
    }
    uint8_t* buf = toBackground ? fb->background : fb->work;
    const ColourRamp& ramp = rampFor(t, red, green, blue);
    FT_Pos penX = walkText(t, *f, text, static_cast<FT_Pos>(x) * 64, static_cast<FT_Pos>(y) * 64,
                           [&](const Glyph& gl, FT_Pos px, FT_Pos py) {
                               blit(fb, buf, gl, px, py, ramp, red, green, blue);
                           });
    return static_cast<int>(penX / 64);
}

int getStringSpace(Works* works, int slot, const char* text)
{
    if (!text) return 0;
    FontTable& t = fontTable(works);
    MutexLock g(t.textLock);
    Font* f = usable(t, slot);
    if (!f) return 0;
    FT_Pos penX = walkText(t, *f, text, 0, 0, [](const Glyph&, FT_Pos, FT_Pos) {});
    return static_cast<int>(penX / 64);
}

void TTFSetGlyphCache(Works* works, bool on)
{
    FontTable& t = fontTable(works);
    MutexLock g(t.textLock);
    t.cacheOn = on;
    for (Font& f : t.fonts) f.clearCache();
}
