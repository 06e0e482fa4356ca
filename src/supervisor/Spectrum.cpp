// The spectrum plot of views 4 and 5 (grid, level and offset scales, the trace of the
// data link's levels) and the operating-frequency text shared with the meter views.
// Runs on the timer thread; the levels are copied under serMut, then drawn.
#include "core/Log.h"
#include "core/Works.h"
#include "display/Fb.h"
#include "display/Graph.h"
#include "display/TTF.h"
#include "supervisor/Supervisor.h"

#include <cstdio>
#include <mutex>

namespace {

// The geometry the divisions give (pixels per column and row, the grid's edges).
void computeGeometry(SupervisorState& s)
{
    // Both must be nonzero, as they divide below; CheckSupervisorSettings restores their defaults
    // at the start of each tick. Integer division drops the remainder: with InitGrid's values a
    // column is 690 / 16 = 43 pixels, so the right edge is 758, not 760, and the bottom edge is
    // 230.
    int divX = s.divX, divY = s.divY;
    s.r_x = (s.SchermoWidth - s.borderLeft - s.borderRight) / divX;
    s.r_y = (s.SchermoHeight - s.borderTop - s.borderBottom) / divY;
    s.bound_left = s.borderLeft.load();
    s.bound_right = s.r_x * divX + s.bound_left;
    s.b_top = s.borderTop.load();
    s.b_bottom = s.r_y * divY + s.b_top;
}

}  // namespace

// Sets the default layout. DrawFreq needs the resulting edges in the meter views too, where
// DrawGrid does not run to compute them.
void InitGrid(Works* w)
{
    SupervisorState& s = w->supervisor;
    s.SchermoWidth = 800;
    s.SchermoHeight = 280;
    s.borderLeft = 70;
    s.borderRight = 40;
    s.borderTop = 60;
    s.borderBottom = 50;
    s.divX = 16;
    s.divY = 10;
    s.xRangeStart = 0;
    s.xRangeEnd = kSpectrumLevels;
    // Must come last, since it reads the sizes, borders and divisions set above.
    computeGeometry(s);
}

void CalculatePoint(Works* w, float bottom, float top, float c, float d, float* x, float* y)
{
    SupervisorState& s = w->supervisor;
    float span = top - bottom;
    float fy = span != 0 ? s.b_bottom - (d - bottom) / span * (s.b_bottom - s.borderTop)
                         : static_cast<float>(s.b_bottom.load());
    // Levels off the scale are drawn along the plot's edge instead of over the texts around it.
    // Only y is limited; x relies on c being within the range.
    if (fy < s.borderTop) fy = static_cast<float>(s.borderTop.load());
    if (fy > s.b_bottom) fy = static_cast<float>(s.b_bottom.load());
    float range = static_cast<float>(s.xRangeEnd - s.xRangeStart);
    float fx = range != 0 ? s.bound_left + (c - s.xRangeStart) / range * (s.bound_right - s.borderLeft)
                          : static_cast<float>(s.bound_left.load());
    *x = fx;
    *y = fy;
}

void DrawGrid(Works* w)
{
    SupervisorState& s = w->supervisor;
    if (s.overlayFlags != 0) return;
    FbRecord* fb = w->display.fb;
    // Recomputed each time so that changed divisions or borders take effect in this frame.
    computeGeometry(s);
    const uint8_t gr = 120, gg = 120, gb = 120;
    const uint8_t tr = 180, tg = 180, tb = 180;
    int divX = s.divX, divY = s.divY, pointDiv = s.PointDivPlot;
    int left = s.bound_left, right = s.bound_right, top = s.b_top, bottomY = s.b_bottom;
    int rx = s.r_x, ry = s.r_y;
    // RefLevelPlot sits RefPosPlot divisions above the bottom line: -80 at position 2 with 10 per
    // division gives a scale from -100 up to 0.
    int levelBottom = s.RefLevelPlot - s.RefPosPlot * pointDiv;
    int levelTop = levelBottom + pointDiv * divY;
    char text[24];

    putString(w, 8, left - 35, top - ry, "dBm", tr, tg, tb, fb, 0, 0, 0, 0);
    for (int i = 0; i <= divY; ++i) {
        int y = top + i * ry;
        DrawHorizontalLine(left, y, right, gr, gg, gb, fb, 0);
        std::snprintf(text, sizeof text, "%d", levelTop - i * pointDiv);
        putString(w, 6, left - 35, y, text, tr, tg, tb, fb, 0, 0, 0, 0);
    }
    // spectrumSpan is in Hz, so dividing by 2000 gives half the span in kHz. Columns are labelled
    // 10 kHz apart: a span of 160000 with 16 columns runs from -80 to +80.
    int halfSpanKHz = s.spectrumSpan / 2000;
    // The offsets below are in kHz from the centre: the unit in the corner under the levels.
    putString(w, 6, left - 40, bottomY + 13, "kHz", tr, tg, tb, fb, 0, 0, 0, 0);
    for (int i = 0; i <= divX; ++i) {
        int x = left + i * rx;
        DrawLine(x, top, x, bottomY, gr, gg, gb, fb, 0);
        int o = 10 * i - halfSpanKHz;
        // The plus sign is added by hand; the negative branch gets its sign from the number
        // itself.
        if (o > 0) {
            std::snprintf(text, sizeof text, "+%d", o);
            putString(w, 6, x - 10, bottomY + 13, text, tr, tg, tb, fb, 0, 0, 0, 0);
        } else if (o < 0) {
            std::snprintf(text, sizeof text, "%d", o);
            putString(w, 6, x - 10, bottomY + 13, text, tr, tg, tb, fb, 0, 0, 0, 0);
        } else {
            putString(w, 6, x, bottomY + 13, "0", tr, tg, tb, fb, 0, 0, 0, 0);
        }
    }

    // The data link needs serMut for every line it receives: copy, then draw.
    float levels[kSpectrumLevels];
    {
        MutexLock g(w->radio.serMut);
        for (int i = 0; i < kSpectrumLevels; ++i) levels[i] = s.spectrum.levels[i];
    }
    float offset = static_cast<float>(s.OffsetPlot.load());
    int first = divX == 16 ? 0 : 213;  // view 5 shows the middle half of the line
    // Each segment joins level i to level i + 1, so the last start is two below the range's end.
    int last = s.xRangeEnd - 2;
    // With the shift of view 5 the index would run past the copied levels; this makes the last
    // segment end exactly on the final one.
    if (first + last + 1 >= kSpectrumLevels) last = kSpectrumLevels - 2 - first;
    float bottomF = static_cast<float>(levelBottom), topF = static_cast<float>(levelTop);
    for (int i = 0; i <= last; ++i) {
        float x0, y0, x1, y1;
        // OffsetPlot moves the trace only; the scale's labels stay as they are.
        CalculatePoint(w, bottomF, topF, static_cast<float>(i), levels[i + first] + offset, &x0, &y0);
        CalculatePoint(w, bottomF, topF, static_cast<float>(i + 1), levels[i + first + 1] + offset, &x1, &y1);
        DrawLine(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1), static_cast<int>(y1), 255, 255,
                 255, fb, 0);
    }
    DrawFreq(w);
}

// Gives 999Hz, 7.100kHz or 14.074MHz, rounded to three decimals above 999 Hz. Zero or a negative
// value gives an empty text, which DrawFreq takes as nothing to draw. len must be at least 1 for
// the terminator.
void FreqText(int32_t hz, char* out, int len)
{
    std::size_t n = static_cast<std::size_t>(len);
    double f = hz;
    if (hz <= 0)
        out[0] = 0;
    else if (hz < 1000)
        std::snprintf(out, n, "%.00fHz", f);
    else if (hz <= 999999)
        std::snprintf(out, n, "%.03fkHz", f / 1000);
    else
        std::snprintf(out, n, "%.03fMHz", f / 1000000);
}

void DrawFreq(Works* w)
{
    SupervisorState& s = w->supervisor;
    char text[32];
    // Shows the radio's frequency, not the supervisor's freqHz that FollowFrequency sets for the
    // amplifier's band.
    FreqText(w->radio.freqHz, text, sizeof text);
    if (!text[0]) return;
    // The text starts a fixed 75 pixels left of the plot's middle, whatever its width: 339 with
    // the default layout.
    int x = (s.bound_right - s.bound_left) / 2 + s.bound_left - 75;
    int y = s.b_top - s.r_y / 2;
    bool spectrumView = s.ViewType > 3;
    putString(w, 4, x, y, text, spectrumView ? 250 : 0, spectrumView ? 150 : 0, 0, w->display.fb, 0, 0, 0, 0);
}
