// The power and SWR meters of the main screen: scales, needle geometry, the held
// peaks with their decay, and the value texts. Runs on the timer thread.
#include "core/Works.h"
#include "display/Fb.h"
#include "display/Graph.h"
#include "display/TTF.h"
#include "supervisor/Supervisor.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr double kPi = 3.14159265358979323846;

// SWR -> scale position: the meter's SWR scale is not linear.
struct SwrPoint {
    float swr;
    float pos;
};
// Rows must stay in strictly rising swr order: CalcolaSWR takes the first larger row and divides
// by the difference of two neighbours. Ratios from 10 to 100 share only the last ten positions.
constexpr SwrPoint CONV_SWR[12] = {{1.0f, 0},  {1.5f, 11}, {2.0f, 20}, {3.0f, 30},  {4.0f, 36},  {5.0f, 40},
                                   {6.0f, 43}, {7.0f, 45}, {8.0f, 47}, {9.0f, 48}, {10.0f, 50}, {100.0f, 60}};

// The result is a divisor in NeedleAngle, so a step count of zero or below must not get through.
int stepsOr60(int steps) { return steps > 0 ? steps : 60; }

// The averaging weight; a weight that would divide by zero or flip the sign is the default.
float averagingWeight(Works* w)
{
    // With 2, the callers compute (2 * old + new) / 3; with 0 the new reading replaces the old one
    // at once. Since f is not negative here, their divisor f + 1 is at least 1.
    int f = w->supervisor.fattoremedia;
    return f >= 0 ? static_cast<float>(f) : 2.0f;
}

void drawNeedle(FbRecord* fb, int x0, int y0, float angle, uint8_t r, uint8_t g, uint8_t b)
{
    int x1 = 0, y1 = 0;
    NeedleTip(x0, y0, angle, &x1, &y1);
    // Three lines start one pixel apart and meet at the same tip, which gives a needle that tapers
    // from its pivot.
    for (int dx = -1; dx <= 1; ++dx) DrawLine(x0 + dx, y0, x1, y1, r, g, b, fb, 0);
}

float clampTo(float v, float hi)
{
    if (!(v > 0)) return 0;  // also a value that is no number
    return v > hi ? hi : v;
}

// Lowers a peak only while its hold runs; once the hold is used up, averaging in CalcolaPwrPeak or
// CalcolaPwrPeak2 takes over. PeakDecrementTime counts calls, not milliseconds: with 3, three
// calls raise count and the fourth subtracts PeakDecrement.
void peakStep(Works* w, At<double>& hold, At<float>& value, At<int32_t>& count, double elapsedMs)
{
    if (hold.load() <= 0) return;
    hold = hold.load() - elapsedMs;
    if (count.load() < w->supervisor.PeakDecrementTime.load()) {
        ++count;
    } else {
        float v = value.load() - static_cast<float>(w->supervisor.PeakDecrement.load());
        value = v < 0 ? 0.0f : v;
        count = 0;
    }
}

}  // namespace

// Interpolates linearly between the two rows around swr: 2.5 lies halfway between 2 (20) and 3
// (30), so it gives 25.
float CalcolaSWR(float swr)
{
    // The negated test also catches a value that is no number, which would fail every comparison
    // below.
    if (!(swr >= CONV_SWR[0].swr)) return 0;
    if (swr >= CONV_SWR[11].swr) return CONV_SWR[11].pos;
    for (int i = 1; i < 12; ++i) {
        if (CONV_SWR[i].swr > swr) {
            const SwrPoint& a = CONV_SWR[i - 1];
            const SwrPoint& b = CONV_SWR[i];
            return a.pos + (b.pos - a.pos) * (swr - a.swr) / (b.swr - a.swr);
        }
    }
    return CONV_SWR[11].pos;
}

// A higher reading is taken at once and restarts the hold. A lower one is ignored until the hold
// has run out, then pulls the peak down by averaging: from 90 with readings of 30 and weight 2,
// the peak goes to 70, then to about 56.7.
void CalcolaPwrPeak(Works* w, float x)
{
    SupervisorState& s = w->supervisor;
    if (x > s.peakValue) {
        s.peakValue = x;
        // Serves as milliseconds: PeakCountDown subtracts the elapsed milliseconds from it.
        s.peakHold = s.TimerPeakSec.load();
    } else if (s.peakHold <= 0) {
        float f = averagingWeight(w);
        s.peakValue = (f * s.peakValue + x) / (f + 1);
    }
}

// Same rule as CalcolaPwrPeak, but x is in the units of the second meter's scale, so in the SWR
// view it is a scale position and not a ratio.
void CalcolaPwrPeak2(Works* w, float x)
{
    SupervisorState& s = w->supervisor;
    if (x > s.peak2Value) {
        s.peak2Value = x;
        s.peak2Hold = s.TimerPeakSec.load();
    } else if (s.peak2Hold <= 0) {
        float f = averagingWeight(w);
        s.peak2Value = (f * s.peak2Value + x) / (f + 1);
    }
}

// 1 W gives 30 dBm and 100 W gives 50. Zero watts gives minus infinity and a negative power no
// number; PowerText turns both into dashes.
double ConvertW_to_dBm(double watts) { return 10.0 * std::log10(watts * 1000.0); }

// Angle in radians from the vertical, positive to the left: v = 0 gives 0.24 pi (43.2 degrees),
// half scale 0, full scale -0.24 pi. Nothing is clamped here, so callers must limit v.
float NeedleAngle(float v, int steps)
{
    return static_cast<float>((0.24 - v * 0.48 / stepsOr60(steps)) * kPi);
}

void NeedleTip(int x0, int y0, float angle, int* x1, int* y1)
{
    // The 15-pixel terms use a quarter-turn shift, so the tip follows an ellipse: 215 * sin(a)
    // sideways and 185 * cos(a) upwards. An upright needle ends 185 pixels above its pivot.
    double a = angle;
    *x1 = static_cast<int>(x0 - 200 * std::sin(a) + 15 * std::cos(a + kPi / 2));
    *y1 = static_cast<int>(y0 - 200 * std::cos(a) + 15 * std::sin(a + kPi / 2));
}

void PowerText(Works* w, float watts, char* out, int len)
{
    if (w->ui.PowerUnits.load() == 0) {
        std::snprintf(out, static_cast<std::size_t>(len), "%02.01fW", static_cast<double>(watts));
        return;
    }
    double dbm = ConvertW_to_dBm(watts);
    // Power below 1 mW, minus infinity and no number all fail this test and show dashes.
    if (!(dbm >= 0))
        std::snprintf(out, static_cast<std::size_t>(len), "---dBm");
    else
        std::snprintf(out, static_cast<std::size_t>(len), "%02.01fdBm", dbm);
}

void DrawMeters(Works* w)
{
    SupervisorState& s = w->supervisor;
    AmpState& a = w->amp;
    // One copy per frame: both needles and the texts show the same reply.
    const AmpMeasures m = a.measures.read();
    FbRecord* fb = w->display.fb;
    bool peaks = a.EnablePwrPeak.load() == 1;

    // Forward meter.
    float fwdLimit = a.powerClass.load() == '1' ? 120.0f : 60.0f;
    float fwd = clampTo(m.pwrFwd, fwdLimit);
    int fwdSteps = s.number_ofStep_meter_FWD;
    s.fwdNeedleAngle = NeedleAngle(fwd, fwdSteps);
    if (peaks) {
        // The first frame with peaks enabled stores the reading without starting a hold.
        if (!s.peakSeeded) {
            s.peakValue = m.pwrPeak;
            s.peakSeeded = 1;
        } else {
            CalcolaPwrPeak(w, m.pwrPeak);
        }
    }
    drawNeedle(fb, kFwdPivotX, kFwdPivotY, s.fwdNeedleAngle, 255, 0, 0);
    if (peaks) {
        // Only the drawn position is clamped; peakValue keeps the full reading.
        s.peakNeedleAngle = NeedleAngle(clampTo(s.peakValue, fwdLimit), fwdSteps);
        drawNeedle(fb, kFwdPivotX, kFwdPivotY, s.peakNeedleAngle, 0, 0, 0);
    }

    // Second meter, by view.
    int view = s.ViewType;
    if (view >= 1 && view <= 3) {
        float value = 0;
        float shown = 0;  // what the value text shows
        int steps = 60;
        const char* label = "";
        int labelX = 0, textX = 0;
        char text[32];
        if (view == 1) {
            // The clamp is for the needle alone. The text below gets the raw reading, so 75 W
            // reads 75.0W with the needle at 60.
            value = clampTo(m.pwrRefl, 60);
            steps = s.number_ofStep_meter_REFL;
            label = "REFLECTED";
            labelX = 535;
            textX = 565;
            PowerText(w, m.pwrRefl, text, sizeof text);
        } else if (view == 2) {
            shown = clampTo(m.swr, 100);
            value = CalcolaSWR(shown);
            steps = s.number_ofStep_meter_SWR;
            label = "SWR";
            labelX = 570;
            textX = 580;
            // Below 1 there is no measurement (receiving): a dash, not a ratio of 0.
            if (shown >= 1)
                std::snprintf(text, sizeof text, "%02.01f", static_cast<double>(shown));
            else
                std::snprintf(text, sizeof text, "--");
        } else {
            value = clampTo(m.pwrIn, 60);
            steps = s.number_ofStep_meter_PW;
            label = "PWR IN";
            labelX = 560;
            textX = 570;
            PowerText(w, m.pwrIn, text, sizeof text);
        }
        if (peaks) {
            if (!s.peak2Seeded) {
                s.peak2Value = value;
                s.peak2Seeded = 1;
            } else {
                CalcolaPwrPeak2(w, value);
            }
            // Limited to this scale's own end, whichever view chose the steps.
            s.peak2NeedleAngle = NeedleAngle(clampTo(s.peak2Value, static_cast<float>(stepsOr60(steps))), steps);
        }
        s.meter2NeedleAngle = NeedleAngle(value, steps);
        drawNeedle(fb, kMeter2PivotX, kMeter2PivotY, s.meter2NeedleAngle, 255, 0, 0);
        if (peaks) drawNeedle(fb, kMeter2PivotX, kMeter2PivotY, s.peak2NeedleAngle, 0, 0, 0);
        putString(w, 8, labelX, 160, label, 0, 0, 0, fb, 0, 0, 0, 0);
        putString(w, 8, textX, 180, text, 0, 0, 0, fb, 0, 0, 0, 0);
    }

    DrawFreq(w);
    char fwdText[32];
    PowerText(w, m.pwrFwd, fwdText, sizeof fwdText);
    putString(w, 8, 155, 160, "FORWARD", 0, 0, 0, fb, 0, 0, 0, 0);
    putString(w, 8, 180, 180, fwdText, 0, 0, 0, fb, 0, 0, 0, 0);
}

// TimerCountDown calls this after the tick has drawn, so a lowered peak shows in the next frame.
void PeakCountDown(Works* w, double elapsedMs)
{
    SupervisorState& s = w->supervisor;
    peakStep(w, s.peakHold, s.peakValue, s.peakDecayCount, elapsedMs);
    peakStep(w, s.peak2Hold, s.peak2Value, s.peak2DecayCount, elapsedMs);
}
