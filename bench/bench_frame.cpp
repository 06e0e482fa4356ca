// tarvik-bench frame: CPU time of one typical supervisor frame on the simulated
// 800 x 480 x 32 screen, against the two full-frame copies alone (the floor).
#include "Bench.h"

#include "core/Setup.h"
#include "core/Works.h"
#include "display/Fb.h"
#include "display/Graph.h"
#include "display/Png.h"
#include "display/TTF.h"
#include "sim/SimSandbox.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// Counts only the time this thread spends on a CPU, so sleeping, being preempted and the work of
// other threads do not enter the figures.
double threadCpuUs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// The fields go to putString in this order: the slot, the position, then the text. In the table a
// string is split after \xb0 because C is also a hex digit: written together, the escape would
// swallow it.
struct Label {
    int slot, x, y;
    const char* text;
};

// The texts of a main-screen frame: soft keys, status boxes, meters, top line.
const Label kLabels[] = {
    {0, 20, 445, "  MEM"},      {1, 25, 472, "BANK0"},        {0, 143, 445, " IN-ATT"},    {1, 153, 472, "  0dB"},
    {0, 276, 445, "   ANT"},    {1, 286, 472, "     1"},      {0, 409, 445, "  TUNE"},     {1, 419, 472, " "},
    {0, 542, 445, "   SET"},    {1, 552, 472, " "},           {0, 675, 445, "   VIEW "},   {1, 695, 472, "    1"},
    {8, 10, 298, "Generic"},    {8, 125, 298, "  Coax:RTX"},  {8, 275, 298, "Band:20m"},   {8, 415, 298, "Att 0dB"},
    {8, 535, 298, "Ant 1"},     {8, 615, 298, "Atu: On"},     {8, 725, 298, "Local"},
    {8, 10, 327, "PA1:35.2\xc2\xb0" "C   P2:33.9\xc2\xb0" "C    CPU:47.1\xc2\xb0" "C"},
    {8, 415, 327, "PA Voltage: 13.8V       Current: 04.1A"},
    {8, 155, 160, "FORWARD"},   {8, 180, 180, "35.5W"},       {8, 535, 160, "REFLECTED"},  {8, 565, 180, "00.4W"},
    {6, 25, 17, "Tarvik station"},                            {6, 620, 17, "192.168.1.10 18/12 15:20:55"},
    {8, 5, 350, "Press Tune Key to abort"},                   {11, 700, 395, "14.200"},
    {8, 100, 400, "Error! port"}, {6, 35, 43, "dBm"},         {6, 35, 60, "0"},            {6, 35, 77, "-10"},
    {6, 35, 94, "-20"},         {6, 60, 243, "-80"},          {6, 103, 243, "-70"},        {8, 390, 200, "TX"},
    {11, 500, 395, "SWR 1.05"}, {1, 300, 395, "ATU: tuned L12 C40"}, {0, 200, 395, "ANT 1"},
    {11, 560, 250, "freq 14200000 L12,C40,CL"},
};

// Maps v from 0..steps to an angle from 0.24 pi left of vertical to 0.24 pi right of it. Half
// scale points straight up: v = 30 of 60 gives a = 0, and from (210, 260) the tip lands at (210,
// 75), which is 200 up less the 15 of the second term.
void needle(FbRecord* fb, int x0, int y0, double v, double steps, uint8_t r)
{
    double a = (0.24 - v * 0.48 / steps) * M_PI;
    int x1 = static_cast<int>(x0 - 200 * std::sin(a) + 15 * std::cos(a + M_PI / 2));
    int y1 = static_cast<int>(y0 - 200 * std::cos(a) + 15 * std::sin(a + M_PI / 2));
    // The three lines start one pixel apart and share the tip, so the needle narrows towards its
    // end.
    for (int d = -1; d <= 1; ++d) DrawLine(x0 + d, y0, x1, y1, r, 0, 0, fb, 0);
}

// Drawing has to stay between fbSetBack and fbRealize, the pair that the floor times on its own. i
// only moves two of the needles, so successive frames differ a little while the amount of work
// stays about the same: i = 8 gives the values 31 and 5.
void frame(Works* w, int i)
{
    FbRecord* fb = w->display.fb;
    fbSetBack(fb);
    for (const Label& l : kLabels) putString(w, l.slot, l.x, l.y, l.text, 250, 150, 0, fb, 0, 0, 0, 0);
    needle(fb, 210, 260, 30 + (i % 7), 60, 255);
    needle(fb, 210, 260, 42, 60, 0);
    needle(fb, 590, 260, 3 + (i % 3), 60, 255);
    const int boxes[][2] = {{1, 110}, {115, 260}, {265, 400}, {405, 520}, {525, 600}, {605, 710}, {715, 799}};
    for (auto& b : boxes) DrawRect(w, b[0], 278, b[1], 303, 200, 200, 200);
    DrawRect(w, 1, 307, 400, 332, 100, 100, 100);
    DrawRect(w, 405, 307, 799, 332, 100, 100, 100);
    // 35 rows, 175 to 209, make up the filled box; the rectangle drawn next frames it with a few
    // pixels to spare.
    for (int y = 175; y < 210; ++y) DrawHorizontalLine(375, y, 431, 250, 0, 0, fb, 0);
    DrawRect(w, 370, 170, 435, 214, 255, 255, 255);
    DrawRect(w, 0, 420, 799, 479, 120, 120, 120);
    DrawRect(w, 130, 420, 263, 479, 120, 120, 120);
    fbRealize(fb);
}

int run(const std::vector<std::string>& args)
{
    // At least 50 frames, so the medians rest on a usable number of samples; text that is no
    // number also ends up at 50.
    int frames = args.empty() ? 1500 : std::max(50, std::atoi(args[0].c_str()));
    char tmpl[] = "/tmp/tarvik-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    int rc = 0;
    {
        // The block ends the lifetime of the sandbox and the Works before the directory is deleted
        // below. Works is declared second and so is destroyed first, while the platform it points
        // to still exists.
        SimSandbox sandbox(dir);
        auto works = std::make_unique<Works>();
        Works* w = works.get();
        w->platform = &sandbox.platform();
        initSetup(w);
        w->display.fb = fbInit(sandbox.platform());
        if (!w->display.fb) return 1;
        TTFLoadStartup(w);
        w->display.imageName.set("img1");
        getPng(w, 1);

        int glyphs = 0;
        // Counts bytes, so each two-byte degree sign adds 2; the printed figure is therefore only
        // approximate.
        for (const Label& l : kLabels) glyphs += static_cast<int>(std::string(l.text).size());
        std::printf("frame: %zu strings, about %d glyphs, 6 needle lines, 12 rectangles, one filled box\n",
                    sizeof kLabels / sizeof kLabels[0], glyphs);

        for (int i = 0; i < 30; ++i) frame(w, i);  // warm: glyph cache filled, pages touched
        std::vector<double> frameUs, floorUs;
        for (int i = 0; i < frames; ++i) {
            // t1 ends the frame and starts the floor, so each pass gives one sample of both under
            // nearly the same cache and clock conditions. Measuring them in two separate loops
            // would let a change in CPU speed distort the ratio.
            double t0 = threadCpuUs();
            frame(w, i);
            double t1 = threadCpuUs();
            // The same two calls as in frame() with no drawing in between. A ratio of 1 would mean
            // the drawing costs nothing; 300 us against 200 us gives 1.5, so a third of the frame
            // is drawing.
            fbSetBack(w->display.fb);
            fbRealize(w->display.fb);
            double t2 = threadCpuUs();
            frameUs.push_back(t1 - t0);
            floorUs.push_back(t2 - t1);
        }
        std::sort(frameUs.begin(), frameUs.end());
        std::sort(floorUs.begin(), floorUs.end());
        // Takes the upper middle element, index 750 of 1500; the median keeps a few slow frames
        // from moving the result.
        double f = frameUs[frameUs.size() / 2];
        double c = floorUs[floorUs.size() / 2];
        std::printf("frames measured: %d (median CPU time of the thread)\n", frames);
        std::printf("frame: %.1f us; floor (fbSetBack + fbRealize alone): %.1f us; target ratio <= 2\n", f, c);
        bench::result("frame", f, "us", c);
        // Released while the sandbox that supplied the screen is still alive.
        fbRelease(w->display.fb);
    }
    // mkdtemp replaces only the X characters, with letters and digits, so the single quotes hold
    // the whole path. A failed removal is reported but leaves the exit code at 0.
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    return rc;
}

bench::Register reg("frame", "CPU time of one supervisor frame vs. the two full-frame copies", run);

}  // namespace
