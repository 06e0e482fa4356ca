// The model of the tuner's own L-network that the model-based search uses: the SWR a
// setting gives in front of a load, the probe settings it measures first, the load
// fitted to those readings, and the setting each network mode needs for that load.
// Pure functions: called on the link thread by the search, and by the tests.
#pragma once
#include <complex>
#include <cstdint>
#include <vector>

namespace modeltune {

// One setting of the network: mode 1 ("CL": shunt C on the amplifier side, series L
// towards the antenna), mode 2 ("LC": series L on the amplifier side, shunt C across the
// antenna), mode 3 bypass; l and c in relay steps 0..511.
struct Setting {
    int mode = 3;
    int l = 0;
    int c = 0;
};

constexpr int kProbes = 6;
constexpr double kCapStepF = 10e-12;   // one C step
constexpr double kIndStepH = 0.05e-6;  // one L step
constexpr double kSwrMax = 100.0;      // the controller's SWR is limited to 100

// The impedance the amplifier sees through the network at freqHz.
std::complex<double> inputImpedance(const Setting& s, double freqHz, std::complex<double> zLoad);
// The SWR (limited to kSwrMax) of a setting in front of a load.
double swrOf(const Setting& s, double freqHz, std::complex<double> zLoad);

// The probe settings for a frequency: the bare load, two series inductances, two shunt
// capacitances and one of each, sized by their reactance at that frequency so that the
// readings pin down the load on every band.
std::vector<Setting> probeSettings(double freqHz);

// The load whose predicted SWR at the probes best matches the readings (least squares
// on the logarithms, over a coarse-to-fine grid of resistance and reactance).
std::complex<double> fitLoad(const std::vector<Setting>& probes, const std::vector<double>& swr,
                             double freqHz);

// The setting of one mode (1 or 2) with the lowest predicted SWR for the load: the
// L-network's closed form where it has a solution in that mode, then the best of its
// quantised neighbours; a coarse-to-fine scan of the model where it has none.
Setting bestSetting(int mode, double freqHz, std::complex<double> zLoad);

// The load a setting matches exactly at freqHz (the network undone from 50 ohm): what a
// setting stored at one frequency says about the load, to carry it to another.
std::complex<double> loadMatchedBy(const Setting& s, double freqHz);

}  // namespace modeltune
