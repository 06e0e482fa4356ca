// The tuner network's model for the model-based search: SWR of a setting, probe
// settings, the load fit and the best setting per mode. Pure arithmetic, no state.
#include "tuner/ModelTune.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace modeltune {

namespace {

constexpr double kZ0 = 50.0;
constexpr int kStepMax = 511;

double omegaOf(double freqHz) { return 2.0 * M_PI * std::max(freqHz, 1.0); }

int clampStep(double steps) { return static_cast<int>(std::clamp(std::lround(steps), 0L, static_cast<long>(kStepMax))); }

// Steps of L for a series reactance, at least one.
int lFor(double reactanceOhm, double omega) { return std::max(1, clampStep(reactanceOhm / (omega * kIndStepH))); }
// Steps of C for a shunt susceptance, at least one.
int cFor(double susceptanceS, double omega) { return std::max(1, clampStep(susceptanceS / (omega * kCapStepF))); }

double logSwr(double swr) { return std::log(std::clamp(swr, 1.0, kSwrMax)); }

double fitCost(const std::vector<Setting>& probes, const std::vector<double>& logMeasured, double freqHz,
               std::complex<double> z)
{
    double cost = 0;
    for (std::size_t i = 0; i < probes.size(); ++i) {
        double d = logSwr(swrOf(probes[i], freqHz, z)) - logMeasured[i];
        cost += d * d;
    }
    return cost;
}

// The closed form of the L-network for a load in one mode, when one exists with
// non-negative L and C.
bool closedForm(int mode, double omega, std::complex<double> z, Setting& out)
{
    if (mode == 2) {
        // Shunt C across the load brings its parallel resistance to 50 ohm seen through
        // the series L: Y = G + jB must reach G + jb with b = sqrt(G/50 - G^2).
        std::complex<double> y = 1.0 / z;
        double g = y.real();
        double d = g / kZ0 - g * g;
        if (g <= 0 || d < 0) return false;
        double b = std::sqrt(d);
        double bc = b - y.imag();
        if (bc < 0) return false;
        double xl = kZ0 * b / g;
        out = {2, clampStep(xl / (omega * kIndStepH)), clampStep(bc / (omega * kCapStepF))};
        return true;
    }
    // Series L brings the load to R + jX' with R/(R^2 + X'^2) = 1/50; the shunt C on the
    // amplifier side cancels the rest.
    double r = z.real();
    double d = kZ0 * r - r * r;
    if (r <= 0 || d < 0) return false;
    double xp = std::sqrt(d);
    double xl = xp - z.imag();
    if (xl < 0) return false;
    double bc = xp / (r * r + xp * xp);
    out = {1, clampStep(xl / (omega * kIndStepH)), clampStep(bc / (omega * kCapStepF))};
    return true;
}

// The best of a window of settings around a centre, every `stride` steps.
Setting scanWindow(int mode, double freqHz, std::complex<double> z, Setting centre, int half, int stride,
                   double& best)
{
    Setting bestS = centre;
    for (int l = centre.l - half; l <= centre.l + half; l += stride) {
        if (l < 0 || l > kStepMax) continue;
        for (int c = centre.c - half; c <= centre.c + half; c += stride) {
            if (c < 0 || c > kStepMax) continue;
            Setting s{mode, l, c};
            double v = swrOf(s, freqHz, z);
            if (v < best) {
                best = v;
                bestS = s;
            }
        }
    }
    return bestS;
}

}  // namespace

std::complex<double> inputImpedance(const Setting& s, double freqHz, std::complex<double> zLoad)
{
    const std::complex<double> j(0, 1);
    double omega = omegaOf(freqHz);
    std::complex<double> yc = j * omega * (s.c * kCapStepF);
    std::complex<double> zl = j * omega * (s.l * kIndStepH);
    if (s.mode == 1) return 1.0 / (yc + 1.0 / (zl + zLoad));
    if (s.mode == 2) return zl + 1.0 / (yc + 1.0 / zLoad);
    return zLoad;
}

double swrOf(const Setting& s, double freqHz, std::complex<double> zLoad)
{
    std::complex<double> zin = inputImpedance(s, freqHz, zLoad);
    double g = std::abs((zin - kZ0) / (zin + kZ0));
    if (!(g < 1.0)) return kSwrMax;
    return std::min(kSwrMax, (1 + g) / (1 - g));
}

std::vector<Setting> probeSettings(double freqHz)
{
    double omega = omegaOf(freqHz);
    // The first probe is the bare load with the tuner still in circuit (mode 2, no L, no
    // C): a search that ends on it leaves the tuner in circuit, like the specified one.
    return {
        {2, 0, 0},
        {2, lFor(50, omega), 0},
        {2, lFor(250, omega), 0},
        {2, 0, cFor(1.0 / 50, omega)},
        {2, 0, cFor(1.0 / 250, omega)},
        {1, lFor(60, omega), cFor(1.0 / 60, omega)},
    };
}

std::complex<double> fitLoad(const std::vector<Setting>& probes, const std::vector<double>& swr, double freqHz)
{
    std::vector<double> logMeasured;
    for (double v : swr) logMeasured.push_back(logSwr(v));
    // Coarse grid: resistance log-spaced 2..3000 ohm, reactance over +-3000 ohm with
    // fine spacing near zero (sinh spacing). The valley of a high-SWR load is narrow, so
    // the best few grid points are each refined by shrinking windows.
    const double logR0 = std::log(2.0), logR1 = std::log(3000.0);
    const double ax0 = std::asinh(-3000.0 / 20.0), ax1 = std::asinh(3000.0 / 20.0);
    const int nR = 48, nX = 96;
    struct Point {
        double cost, lr, ax;
    };
    std::vector<Point> grid;
    grid.reserve(nR * nX);
    for (int i = 0; i < nR; ++i) {
        double lr = logR0 + (logR1 - logR0) * i / (nR - 1);
        for (int k = 0; k < nX; ++k) {
            double ax = ax0 + (ax1 - ax0) * k / (nX - 1);
            grid.push_back({fitCost(probes, logMeasured, freqHz, {std::exp(lr), 20.0 * std::sinh(ax)}), lr, ax});
        }
    }
    const int starts = 6;
    std::partial_sort(grid.begin(), grid.begin() + starts, grid.end(),
                      [](const Point& a, const Point& b) { return a.cost < b.cost; });
    Point best = grid[0];
    for (int s = 0; s < starts; ++s) {
        Point p = grid[static_cast<std::size_t>(s)];
        double spanR = (logR1 - logR0) / (nR - 1), spanX = (ax1 - ax0) / (nX - 1);
        for (int round = 0; round < 6; ++round) {
            Point centre = p;
            for (int i = -4; i <= 4; ++i) {
                for (int k = -4; k <= 4; ++k) {
                    double lr = centre.lr + spanR * i / 4.0, ax = centre.ax + spanX * k / 4.0;
                    double c = fitCost(probes, logMeasured, freqHz, {std::exp(lr), 20.0 * std::sinh(ax)});
                    if (c < p.cost) p = {c, lr, ax};
                }
            }
            spanR /= 3;
            spanX /= 3;
        }
        if (p.cost < best.cost) best = p;
    }
    return {std::exp(best.lr), 20.0 * std::sinh(best.ax)};
}

Setting bestSetting(int mode, double freqHz, std::complex<double> zLoad)
{
    double omega = omegaOf(freqHz);
    double best = std::numeric_limits<double>::infinity();
    Setting result{mode, 0, 0};
    auto consider = [&](int l, int c) {
        Setting s{mode, l, c};
        double v = swrOf(s, freqHz, zLoad);
        if (v < best) {
            best = v;
            result = s;
        }
    };
    Setting exact;
    if (closedForm(mode, omega, zLoad, exact)) {
        // Rounding one element to its step spoils the match when the load's conductance
        // (or resistance) is small: the other element is chosen again for each of the
        // neighbouring steps of the first.
        for (int d = -3; d <= 3; ++d) {
            for (int x = 0; x <= kStepMax; ++x) {
                if (exact.c + d >= 0 && exact.c + d <= kStepMax) consider(x, exact.c + d);
                if (exact.l + d >= 0 && exact.l + d <= kStepMax) consider(exact.l + d, x);
            }
        }
    }
    // A coarse scan every 8 steps also covers loads without a closed-form solution in
    // this mode (the best the network reaches there); its best few points are refined.
    struct Point {
        double swr;
        int l, c;
    };
    std::vector<Point> coarse;
    for (int l = 0; l <= kStepMax; l += 8)
        for (int c = 0; c <= kStepMax; c += 8) coarse.push_back({swrOf({mode, l, c}, freqHz, zLoad), l, c});
    std::partial_sort(coarse.begin(), coarse.begin() + 8, coarse.end(),
                      [](const Point& a, const Point& b) { return a.swr < b.swr; });
    for (int k = 0; k < 8; ++k) {
        double local = std::numeric_limits<double>::infinity();
        Setting mid = scanWindow(mode, freqHz, zLoad, {mode, coarse[k].l, coarse[k].c}, 8, 2, local);
        Setting fine = scanWindow(mode, freqHz, zLoad, mid, 2, 1, local);
        consider(fine.l, fine.c);
    }
    return result;
}

std::complex<double> loadMatchedBy(const Setting& s, double freqHz)
{
    double omega = omegaOf(freqHz);
    std::complex<double> jwL(0, omega * s.l * kIndStepH), jwC(0, omega * s.c * kCapStepF);
    std::complex<double> z0(kZ0, 0);
    if (s.mode == 2) return 1.0 / (1.0 / (z0 - jwL) - jwC);
    if (s.mode == 1) return 1.0 / (1.0 / z0 - jwC) - jwL;
    return z0;
}

}  // namespace modeltune
