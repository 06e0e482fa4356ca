// pagegen: draws the panel's nine page images (splash, status pages, meter faces,
// spectrum frame) as 800 x 480 RGBA PNG files into a directory. Runs as a build step.
//   pagegen OUTDIR [FONTDIR]
#include "display/Png.h"
#include "display/UTF8.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Page size in pixels, shared by the canvas buffer, the clipping test in blend and the stride
// handed to the PNG writer, so all of them follow a change here. The page layouts below use
// literal coordinates that assume 800 x 480.
constexpr int W = 800;
constexpr int H = 480;
constexpr double kPi = 3.14159265358979323846;

// Channels run from 0 to 255 but are held as doubles, so gradients can be interpolated without
// rounding until blend writes the bytes.
struct Rgb {
    double r, g, b;
};

// Colours of the panel.
const Rgb kPanelTop{34, 37, 43}, kPanelBottom{18, 20, 24}, kBar{12, 13, 16}, kAccent{250, 150, 0};
const Rgb kFaceTop{252, 248, 236}, kFaceBottom{236, 228, 206}, kInk{22, 22, 24}, kInkSoft{95, 92, 86};
const Rgb kRed{200, 30, 24}, kGreen{40, 150, 60};

// RGBA pixel buffer, row by row from the top, four bytes per pixel. Every drawing method ends in
// blend, which does the clipping and the mixing, so shapes may run past the page edges. Later
// calls paint over earlier ones, which makes the order of calls in the page functions matter.
class Canvas {
public:
    // Setting every byte to 255 makes the page opaque; the fill then blackens only the colour
    // channels. Nothing afterwards writes the fourth byte, so it remains 255 in the saved image.
    Canvas() : px_(W * H * 4, 255) { fill(0, 0, W, H, {0, 0, 0}); }

    void blend(int x, int y, Rgb c, double a)
    {
        // Clips to the page before any index is computed; the casts in the address below rely on x
        // and y not being negative.
        if (x < 0 || y < 0 || x >= W || y >= H || a <= 0) return;
        a = std::min(a, 1.0);
        uint8_t* p = &px_[(static_cast<std::size_t>(y) * W + x) * 4];
        // Ordinary source-over mixing, rounded to nearest. For example, 100 under a colour of 200
        // at coverage 0.25 becomes 125.
        p[0] = static_cast<uint8_t>(std::lround(p[0] * (1 - a) + c.r * a));
        p[1] = static_cast<uint8_t>(std::lround(p[1] * (1 - a) + c.g * a));
        p[2] = static_cast<uint8_t>(std::lround(p[2] * (1 - a) + c.b * a));
    }
    void fill(int x0, int y0, int x1, int y1, Rgb c)
    {
        // x1 and y1 are exclusive, so fill(0, 420, W, H, ...) covers rows 420 to 479.
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) blend(x, y, c, 1);
    }
    // Vertical gradient from top colour at y0 to bottom colour at y1.
    void gradient(int x0, int y0, int x1, int y1, Rgb top, Rgb bottom)
    {
        for (int y = y0; y < y1; ++y) {
            // Dividing by the height less one lets the last row reach the bottom colour exactly:
            // for rows 0 to 26, t is 0 at row 0 and 26/26 at row 26. A band of one row would
            // divide by zero, so it takes the top colour.
            double t = y1 - y0 > 1 ? double(y - y0) / (y1 - y0 - 1) : 0;
            Rgb c{top.r + (bottom.r - top.r) * t, top.g + (bottom.g - top.g) * t, top.b + (bottom.b - top.b) * t};
            for (int x = x0; x < x1; ++x) blend(x, y, c, 1);
        }
    }
    // Rounded rectangle (anti-aliased edge), filled with a vertical gradient.
    void roundRect(double x0, double y0, double x1, double y1, double r, Rgb top, Rgb bottom, double alpha = 1)
    {
        // One extra pixel on each side leaves room for the soft edge. Those rows lie outside
        // y0..y1, which is why t is clamped.
        for (int y = int(y0) - 1; y <= int(y1) + 1; ++y) {
            double t = std::clamp((y - y0) / std::max(1.0, y1 - y0), 0.0, 1.0);
            Rgb c{top.r + (bottom.r - top.r) * t, top.g + (bottom.g - top.g) * t, top.b + (bottom.b - top.b) * t};
            for (int x = int(x0) - 1; x <= int(x1) + 1; ++x) {
                double px = x + 0.5, py = y + 0.5;
                // qx and qy measure how far the pixel centre lies outside an inner rectangle
                // shrunk by r on each side; both are 0 within it. Their length less r is then the
                // signed distance to the rounded edge, negative inside.
                double qx = std::max(std::abs(px - (x0 + x1) / 2) - ((x1 - x0) / 2 - r), 0.0);
                double qy = std::max(std::abs(py - (y0 + y1) / 2) - ((y1 - y0) / 2 - r), 0.0);
                double d = std::sqrt(qx * qx + qy * qy) - r;
                // Coverage falls from 1 to 0 across one pixel centred on the edge. Deep inside, d
                // is -r, so r must be at least 0.5 for the interior to be solid.
                blend(x, y, c, std::clamp(0.5 - d, 0.0, 1.0) * alpha);
            }
        }
    }
    // Outline of a rounded rectangle, width w.
    void roundRectStroke(double x0, double y0, double x1, double y1, double r, double w, Rgb c, double alpha = 1)
    {
        for (int y = int(y0) - 2; y <= int(y1) + 2; ++y)
            for (int x = int(x0) - 2; x <= int(x1) + 2; ++x) {
                double px = x + 0.5, py = y + 0.5;
                double qx = std::max(std::abs(px - (x0 + x1) / 2) - ((x1 - x0) / 2 - r), 0.0);
                double qy = std::max(std::abs(py - (y0 + y1) / 2) - ((y1 - y0) / 2 - r), 0.0);
                // Same distance as in roundRect, but its absolute value, so coverage peaks on the
                // edge and fades to both sides. In the middle d equals r, so the interior stays
                // untouched only while r is at least w / 2 + 0.5.
                double d = std::abs(std::sqrt(qx * qx + qy * qy) - r);
                blend(x, y, c, std::clamp(w / 2 + 0.5 - d, 0.0, 1.0) * alpha);
            }
    }
    // Anti-aliased straight stroke of width w with round ends.
    void line(double ax, double ay, double bx, double by, double w, Rgb c, double alpha = 1)
    {
        // The stroke reaches w / 2 + 0.5 from its axis, and padding the box by w covers that for
        // widths of 1 and more.
        int x0 = int(std::floor(std::min(ax, bx) - w)), x1 = int(std::ceil(std::max(ax, bx) + w));
        int y0 = int(std::floor(std::min(ay, by) - w)), y1 = int(std::ceil(std::max(ay, by) + w));
        double dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                double px = x + 0.5, py = y + 0.5;
                // Projects the pixel centre onto the segment. Clamping t to its ends is what
                // rounds them off, and a segment of zero length becomes a dot instead of a
                // division by zero.
                double t = len2 > 0 ? std::clamp(((px - ax) * dx + (py - ay) * dy) / len2, 0.0, 1.0) : 0;
                double ex = ax + t * dx - px, ey = ay + t * dy - py;
                double d = std::sqrt(ex * ex + ey * ey);
                // Pixel centres lie at .5, so a horizontal 1 px line at y 27.5 fills row 27 fully
                // and no other, while at y 27 it would spread at half strength over rows 26 and
                // 27. The .5 coordinates in the page functions come from this.
                blend(x, y, c, std::clamp(w / 2 + 0.5 - d, 0.0, 1.0) * alpha);
            }
    }
    void disc(double cx, double cy, double r, Rgb c, double alpha = 1)
    {
        for (int y = int(cy - r) - 1; y <= int(cy + r) + 1; ++y)
            for (int x = int(cx - r) - 1; x <= int(cx + r) + 1; ++x) {
                double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy) - r;
                blend(x, y, c, std::clamp(0.5 - d, 0.0, 1.0) * alpha);
            }
    }
    const uint8_t* data() const { return px_.data(); }

private:
    std::vector<uint8_t> px_;
};

// Loads each font file once and owns the handles until destruction. Callers borrow the FT_Face and
// share its state, including the current pixel size, so they must set the size before loading
// glyphs.
class Fonts {
public:
    explicit Fonts(const std::string& dir) : dir_(dir) { FT_Init_FreeType(&lib_); }
    ~Fonts()
    {
        // Faces go first, because FT_Done_FreeType also destroys the faces that still belong to
        // the library.
        for (auto& f : faces_) FT_Done_Face(f.second);
        FT_Done_FreeType(lib_);
    }
    FT_Face face(const std::string& file)
    {
        for (auto& f : faces_)
            if (f.first == file) return f.second;
        FT_Face face = nullptr;
        // A failed load is not cached, so each later request tries again and prints again. main
        // asks for all three fonts before drawing, so a missing one ends the run there.
        if (FT_New_Face(lib_, (dir_ + "/" + file).c_str(), 0, &face) != 0) {
            std::fprintf(stderr, "pagegen: font %s/%s missing\n", dir_.c_str(), file.c_str());
            return nullptr;
        }
        faces_.push_back({file, face});
        return face;
    }

private:
    std::string dir_;
    FT_Library lib_ = nullptr;
    std::vector<std::pair<std::string, FT_Face>> faces_;
};

const char* const kSans = "DejaVuSans.ttf";
const char* const kBold = "DejaVuSans-Bold.ttf";
const char* const kCond = "DejaVuSansCondensed-Bold.ttf";

enum Align { Left, Centre, Right };

std::vector<uint32_t> codePoints(const std::string& s)
{
    std::vector<uint32_t> out;
    std::size_t pos = 0;
    int valid = 0;
    uint32_t cp = 0;
    // Decoding stops at the first result other than 1, at the end of the string or earlier;
    // whatever follows that point is not drawn.
    while (utf8_get_next_char(reinterpret_cast<const unsigned char*>(s.data()), s.size(), &pos, &valid, &cp) == 1)
        out.push_back(cp);
    return out;
}

// Text with its pen on the baseline; `spacing` extra pixels between letters.
double textWidth(Fonts& fonts, const char* file, int size, const std::string& s, double spacing = 0)
{
    FT_Face f = fonts.face(file);
    if (!f) return 0;
    FT_Set_Pixel_Sizes(f, 0, size);
    double w = 0;
    for (uint32_t ch : codePoints(s)) {
        // Advances are in 1/64 pixel. A glyph that fails to load adds neither width nor spacing,
        // matching the skip in text.
        if (FT_Load_Char(f, ch, FT_LOAD_DEFAULT) == 0) w += f->glyph->advance.x / 64.0 + spacing;
    }
    // The loop adds spacing after every letter, so the last one is taken off: three letters with
    // spacing 2 gain 4 pixels, not 6. This keeps centred text truly centred.
    return s.empty() ? 0 : w - spacing;
}

// Measures the string with textWidth, moves x according to the alignment, then renders glyph by
// glyph, using each glyph's grey bitmap as coverage for blend. A missing face draws nothing.
void text(Canvas& cv, Fonts& fonts, const char* file, int size, double x, double y, const std::string& s, Rgb c,
          Align align = Left, double spacing = 0, double alpha = 1)
{
    FT_Face f = fonts.face(file);
    if (!f) return;
    double w = textWidth(fonts, file, size, s, spacing);
    if (align == Centre) x -= w / 2;
    if (align == Right) x -= w;
    FT_Set_Pixel_Sizes(f, 0, size);
    double pen = std::round(x);
    for (uint32_t ch : codePoints(s)) {
        if (FT_Load_Char(f, ch, FT_LOAD_RENDER) != 0) continue;
        FT_GlyphSlot g = f->glyph;
        // The pen keeps its fraction from glyph to glyph and is cut to whole pixels only here, so
        // rounding errors don't build up along the string. bitmap_top counts upward from the
        // baseline, hence the subtraction for y.
        int ox = int(pen) + g->bitmap_left;
        int oy = int(std::round(y)) - g->bitmap_top;
        for (unsigned r = 0; r < g->bitmap.rows; ++r)
            for (unsigned col = 0; col < g->bitmap.width; ++col)
                cv.blend(ox + int(col), oy + int(r), c, g->bitmap.buffer[r * g->bitmap.pitch + col] / 255.0 * alpha);
        pen += g->advance.x / 64.0 + spacing;
    }
}

// --- the analogue meters ---------------------------------------------------------

// Needle geometry of the meter drawing: value v on an n-step scale gives the angle a;
// the needle tip lies 215 px across and 185 px up from the pivot, scaled by sin/cos a.
struct Meter {
    double px, py;  // pivot
    // Position 0 gives 0.24 pi (43.2 degrees, to the left), the middle gives 0 (straight up) and
    // pos == steps gives -0.24 pi, so the swing is 86.4 degrees whatever the scale.
    double angle(double pos, double steps) const { return (0.24 - pos * 0.48 / steps) * kPi; }
    // The point a fraction t of the way from the pivot to the needle tip.
    void at(double a, double t, double& x, double& y) const
    {
        // Both offsets are negated: a positive angle lies left of the pivot, and y grows downward.
        // For pivot (210, 260) and t 1, position 0 lands near (63, 125) and mid-scale at (210,
        // 75). As 215 and 185 differ, the path is an ellipse, and t above 1 simply reaches past
        // the tip.
        x = px + t * (-215.0 * std::sin(a));
        y = py + t * (-185.0 * std::cos(a));
    }
};

// These are the t fractions for Meter::at. Ticks start on kArcT and run outward, so the tick ends
// must be larger than it, and kLabelT must clear the longest tick.
constexpr double kArcT = 0.925;    // the scale line
constexpr double kMajorT = 1.0;    // outer end of a major tick (the needle tip)
constexpr double kMediumT = 0.975;
constexpr double kMinorT = 0.958;
constexpr double kLabelT = 1.085;

// Approximates the curve by short straight strokes whose round ends close the joints. Positions
// are in scale units, with steps as the full scale.
void scaleArc(Canvas& cv, const Meter& m, double pos0, double pos1, double steps, double t, double w, Rgb c)
{
    double x0, y0;
    m.at(m.angle(pos0, steps), t, x0, y0);
    // A full sweep gets 160 pieces and shorter arcs get a proportional share: 0 to 11 of 60 gives
    // 29. The minimum of 2 keeps very short arcs from vanishing.
    int n = std::max(2, int(std::abs(pos1 - pos0) / steps * 160));
    for (int i = 1; i <= n; ++i) {
        double x1, y1;
        m.at(m.angle(pos0 + (pos1 - pos0) * i / n, steps), t, x1, y1);
        cv.line(x0, y0, x1, y1, w, c);
        x0 = x1;
        y0 = y1;
    }
}

void tick(Canvas& cv, const Meter& m, double pos, double steps, double outerT, double w, Rgb c)
{
    double a = m.angle(pos, steps), x0, y0, x1, y1;
    m.at(a, kArcT, x0, y0);
    m.at(a, outerT, x1, y1);
    cv.line(x0, y0, x1, y1, w, c);
}

void tickLabel(Canvas& cv, Fonts& fonts, const Meter& m, double pos, double steps, const std::string& s, Rgb c,
               int size = 15)
{
    double x, y;
    m.at(m.angle(pos, steps), kLabelT, x, y);
    // The text is centred sideways on the point, and the baseline is lowered by 0.36 of the size
    // (5.4 px at 15) so that the digits sit about centred in height too.
    text(cv, fonts, kCond, size, x, y + size * 0.36, s, c, Centre);
}

void hub(Canvas& cv, const Meter& m)
{
    // Three discs from large to small, each painted over the last; the small light one is shifted
    // up and left as a highlight.
    cv.disc(m.px, m.py, 10, {60, 60, 64});
    cv.disc(m.px, m.py, 7.5, {28, 28, 30});
    cv.disc(m.px - 2, m.py - 2, 2.5, {120, 120, 124}, 0.8);
}

// A power scale of 0..fullW watts over the needle's whole swing.
void powerScale(Canvas& cv, Fonts& fonts, const Meter& m, int fullW)
{
    // At 60 W the steps are 10, 5 and 1; at 120 W they are 20, 10 and 2. Both give 61 ticks, so
    // the two faces look equally dense. fullW should be a multiple of major, or the end of the
    // scale gets no number.
    int major = fullW <= 60 ? 10 : 20;
    int medium = major / 2;
    int minor = fullW <= 60 ? 1 : 2;
    double steps = fullW;
    scaleArc(cv, m, 0, steps, steps, kArcT, 1.6, kInk);
    for (int v = 0; v <= fullW; v += minor) {
        // The major test must come first, since every multiple of major is also a multiple of
        // medium.
        if (v % major == 0)
            tick(cv, m, v, steps, kMajorT, 2.2, kInk);
        else if (v % medium == 0)
            tick(cv, m, v, steps, kMediumT, 1.6, kInk);
        else
            tick(cv, m, v, steps, kMinorT, 1.0, kInk);
    }
    for (int v = 0; v <= fullW; v += major) tickLabel(cv, fonts, m, v, steps, std::to_string(v), kInk);
    text(cv, fonts, kBold, 11, m.px, m.py - 52, "WATTS", kInkSoft, Centre, 2);
    hub(cv, m);
}

// The SWR -> scale position table the meter uses, interpolated the same way.
double swrPosition(double swr)
{
    static const double kTable[12][2] = {{1.0, 0},  {1.5, 11}, {2.0, 20}, {3.0, 30}, {4.0, 36},  {5.0, 40},
                                         {6.0, 43}, {7.0, 45}, {8.0, 47}, {9.0, 48}, {10.0, 50}, {100.0, 60}};
    if (swr < 1.0) return 0;
    // Finds the first entry above swr and interpolates from the one before it. An SWR of 2.5 lies
    // between 2.0 and 3.0, giving 20 + 10 * 0.5 = 25; 20 lies between 10 and 100, giving about
    // 51.1. From 100 upward no entry is larger and the end position 60 is returned.
    for (int i = 1; i < 12; ++i)
        if (kTable[i][0] > swr)
            return kTable[i - 1][1] +
                   (kTable[i][1] - kTable[i - 1][1]) * (swr - kTable[i - 1][0]) / (kTable[i][0] - kTable[i - 1][0]);
    return 60;
}

// Coloured bands go down first, then the scale line, minor ticks and finally the labelled major
// ticks, which cover the minor tick also drawn at 1.5.
void swrScale(Canvas& cv, Fonts& fonts, const Meter& m)
{
    const double steps = 60;
    // Matched (green), acceptable, and the red zone from 3:1 upward.
    scaleArc(cv, m, 0, swrPosition(1.5), steps, kArcT - 0.03, 4.5, kGreen);
    // Taking 0.03 off kArcT puts the band about 6 px inside the scale line, clear of the ticks,
    // which point outward.
    scaleArc(cv, m, swrPosition(3.0), 60, steps, kArcT - 0.03, 4.5, kRed);
    scaleArc(cv, m, 0, 60, steps, kArcT, 1.6, kInk);
    // The small margin stops the loop after 1.9 even if repeated adding of 0.1 lands a hair below
    // 2.0.
    for (double s = 1.1; s < 2.0 - 1e-9; s += 0.1) tick(cv, m, swrPosition(s), steps, kMinorT, 1.0, kInk);
    for (double s : {2.25, 2.5, 2.75, 3.5, 4.5, 6.0, 7.0, 8.0, 9.0}) tick(cv, m, swrPosition(s), steps, kMinorT, 1.0, kInk);
    for (double s : {20.0, 50.0}) tick(cv, m, swrPosition(s), steps, kMinorT, 1.0, kInk);
    struct L {
        double swr;
        const char* text;
    };
    for (L l : {L{1.0, "1"}, L{1.5, "1.5"}, L{2.0, "2"}, L{3.0, "3"}, L{4.0, "4"}, L{5.0, "5"}, L{10.0, "10"},
                L{100.0, "\xe2\x88\x9e"}}) {
        Rgb c = l.swr >= 3.0 ? kRed : kInk;
        tick(cv, m, swrPosition(l.swr), steps, kMajorT, 2.2, c);
        if (l.swr >= 100.0) {
            // The infinity sign is not in the condensed face; it comes from the regular one.
            double x, y;
            m.at(m.angle(60, steps), kLabelT, x, y);
            text(cv, fonts, kSans, 18, x, y + 6, l.text, c, Centre);
        } else {
            tickLabel(cv, fonts, m, swrPosition(l.swr), steps, l.text, c);
        }
    }
    hub(cv, m);
}

// --- the common frame of every page -----------------------------------------------

void topBar(Canvas& cv)
{
    // The gradient ends at row 26, the accent line takes row 27, and the panels of the pages start
    // at row 28.
    cv.gradient(0, 0, W, 27, {22, 24, 28}, kBar);
    cv.line(0, 27.5, W, 27.5, 1, kAccent, 0.85);
}

void darkPanel(Canvas& cv, int y0, int y1) { cv.gradient(0, y0, W, y1, kPanelTop, kPanelBottom); }

// The bottom 60 rows belong to the soft keys the program draws; they stay plain.
void keyBand(Canvas& cv) { cv.fill(0, 420, W, H, {16, 17, 20}); }

// fwdFullW sets the left scale. The right dial shows SWR or a second power scale fixed at 60 W.
void meterPage(Canvas& cv, Fonts& fonts, int fwdFullW, bool swrRight)
{
    topBar(cv);
    darkPanel(cv, 28, 420);
    // One cream dial window carries both scales; the frequency sits at its top centre.
    cv.roundRect(8, 32, 792, 272, 12, {70, 66, 58}, {40, 38, 34});
    // Inset by 3 px over the darker rectangle, so that one remains visible as a rim.
    cv.roundRect(11, 35, 789, 269, 10, kFaceTop, kFaceBottom);
    cv.roundRectStroke(11, 35, 789, 269, 10, 1, {150, 140, 118}, 0.8);
    // The two pivots lie 190 px either side of the page centre at x 400. They fix where the scales
    // are drawn, so a needle has to turn about the same points to read correctly.
    Meter fwd{210, 260};
    Meter second{590, 260};
    powerScale(cv, fonts, fwd, fwdFullW);
    if (swrRight)
        swrScale(cv, fonts, second);
    else
        powerScale(cv, fonts, second, 60);
    text(cv, fonts, kBold, 12, 400, 258, "TARVIK", kInkSoft, Centre, 4);
    keyBand(cv);
}

void spectrumPage(Canvas& cv, Fonts& fonts)
{
    topBar(cv);
    darkPanel(cv, 28, 420);
    // Plot area of the spectrum grid: x 70..758, y 60..230 (the program draws the grid).
    cv.roundRect(6, 32, 794, 272, 10, {28, 31, 36}, {22, 24, 28});
    // The end coordinates are exclusive, hence 759 and 231 for a plot whose last column is 758 and
    // last row 230.
    cv.fill(70, 60, 759, 231, {6, 8, 10});
    text(cv, fonts, kBold, 11, 758, 50, "SPECTRUM", {130, 134, 140}, Right, 2);
    keyBand(cv);
}

void tableFrame(Canvas& cv, int y0, int y1)
{
    cv.roundRect(24, y0, 776, y1, 10, {36, 39, 45}, {27, 29, 34});
    cv.roundRectStroke(24, y0, 776, y1, 10, 1, {70, 74, 82});
}

void statusPage(Canvas& cv, Fonts& fonts)
{
    topBar(cv);
    darkPanel(cv, 28, 420);
    text(cv, fonts, kBold, 22, 400, 68, "SYSTEM STATUS", kAccent, Centre, 3);
    cv.line(250, 80.5, 550, 80.5, 1, kAccent, 0.5);
    // Rows of the status lines: titles at x 5, texts from x 180, baselines 110..352.
    for (int i = 0; i < 12; ++i) {
        int base = 110 + 22 * i;
        // Each stripe is 22 rows high, the same as the pitch, so they join without gaps: 93 to
        // 114, then 115 to 136, down to row 356. The divider below spans the same rows.
        cv.fill(0, base - 17, W, base + 5, i % 2 ? Rgb{27, 29, 34} : Rgb{33, 36, 42});
    }
    cv.line(172.5, 93, 172.5, 357, 1, {80, 84, 92});
    keyBand(cv);
}

void statusBPage(Canvas& cv)
{
    topBar(cv);
    darkPanel(cv, 28, 420);
    // Table pages: title at y 50, header at y 100, rows from y 130 every 22 px.
    tableFrame(cv, 76, 364);
    // Starting at x 26 and ending before 775 keeps the header and the stripes off the frame's
    // outline at 24 and 776.
    cv.fill(26, 83, 775, 107, {48, 52, 60});
    for (int i = 0; i < 11; ++i) {
        int base = 130 + 22 * i;
        if (i % 2) cv.fill(26, base - 17, 775, base + 5, {40, 43, 50});
    }
    keyBand(cv);
}

void splashPage(Canvas& cv, Fonts& fonts, const char* model)
{
    cv.gradient(0, 0, W, H, {26, 30, 38}, {6, 7, 10});
    // A faint scale arc above the name.
    Meter m{400, 330};
    // 61 ticks spread over the same swing as a meter, all beyond the needle tip (t above 1). Every
    // tenth is longer and thicker, and those above 50 are drawn at twice the opacity of the rest.
    for (int v = 0; v <= 60; ++v) {
        double a = m.angle(v, 60), x0, y0, x1, y1;
        m.at(a, 1.05, x0, y0);
        m.at(a, v % 10 == 0 ? 1.13 : 1.09, x1, y1);
        cv.line(x0, y0, x1, y1, v % 10 == 0 ? 2.0 : 1.0, {120, 126, 138}, v > 50 ? 0.9 : 0.45);
    }
    text(cv, fonts, kBold, 88, 400, 230, "TARVIK", {240, 240, 244}, Centre, 10);
    cv.line(210, 252.5, 590, 252.5, 2, kAccent);
    text(cv, fonts, kSans, 18, 400, 284, "HF LINEAR AMPLIFIER  \xc2\xb7  AUTOMATIC ANTENNA TUNER", {190, 194, 202},
         Centre, 1);
    text(cv, fonts, kBold, 26, 400, 330, model, kAccent, Centre, 2);
}

// Returns 1 on failure and 0 on success, so that main can add the results up as a count of failed
// pages.
int save(const Canvas& cv, const std::string& dir, const char* name)
{
    std::string path = dir + "/" + name + ".png";
    if (writePngRgba(path, W, H, cv.data(), W * 4) != 0) {
        std::fprintf(stderr, "pagegen: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: pagegen OUTDIR [FONTDIR]\n");
        return 2;
    }
    std::string out = argv[1];
    Fonts fonts(argc > 2 ? argv[2] : "/usr/share/fonts/truetype/dejavu");
    // Loads all three faces up front, so a missing font ends the run before any page is written
    // rather than leaving images without their text.
    if (!fonts.face(kSans) || !fonts.face(kBold) || !fonts.face(kCond)) return 1;
    int bad = 0;
    // Each kind reads only some of the fields: model is for the splash, fwdW and swr are for the
    // meters.
    struct Page {
        const char* name;
        int kind;  // 0 splash, 1 meters, 2 spectrum, 3 status, 4 statusB
        int fwdW;
        bool swr;
        const char* model;
    };
    const Page pages[] = {
        {"start", 0, 0, false, "60 W"},   {"start120", 0, 0, false, "120 W"}, {"status", 3, 0, false, ""},
        {"statusB", 4, 0, false, ""},     {"img1", 1, 60, false, ""},         {"img1b", 1, 120, false, ""},
        {"img3", 1, 60, true, ""},        {"img3b", 1, 120, true, ""},        {"m5a", 2, 0, false, ""},
    };
    for (const Page& p : pages) {
        // A new canvas for each page, so nothing carries over from the one before.
        Canvas cv;
        switch (p.kind) {
        case 0: splashPage(cv, fonts, p.model); break;
        case 1: meterPage(cv, fonts, p.fwdW, p.swr); break;
        case 2: spectrumPage(cv, fonts); break;
        case 3: statusPage(cv, fonts); break;
        default: statusBPage(cv); break;
        }
        // A failed write doesn't stop the loop; the remaining pages are still attempted, and the
        // exit code is 1 if any failed.
        bad += save(cv, out, p.name);
    }
    return bad ? 1 : 0;
}
