// Conversions the status reply feeds: detector counts to watts, NTC counts to °C,
// the temperature protection and the fan rules. Linear thread only.
#include "amp/Linear.h"

#include "core/Log.h"
#include "amp/InfoLog.h"
#include "core/Errors.h"

#include <algorithm>

// Temperatures are at even indexes, resistances at odd ones. The resistance must fall from row to
// row, because CalcolaTemp stops at the first one below the measured value.
const float K_T_R[68] = {
    -40, 347.808f, -35, 248.591f, -30, 179.973f, -25, 131.832f, -20, 97.679f, -15, 73.119f, -10, 55.301f,
    -5,  42.257f,  0,   32.582f,  5,   25.324f,  10,  19.847f,  15,  15.679f, 20,  12.478f, 25,  10.000f,
    30,  8.068f,   35,  6.552f,   40,  5.353f,   45,  4.399f,   50,  3.635f,  55,  3.020f,  60,  2.521f,
    65,  2.115f,   70,  1.783f,   75,  1.510f,   80,  1.284f,   85,  1.096f,  90,  0.939f,  95,  0.808f,
    100, 0.698f,   105, 0.605f,   110, 0.527f,   115, 0.460f,   120, 0.403f,  125, 0.354f,
};

const FanRow kDefaultFanCurve[3] = {{45.0f, 70}, {50.0f, 80}, {55.0f, 100}};

namespace {
// Indexed by kind: forward, reflected, input, directivity. decodeStatus adds the last one times
// the forward power to the reflected power, so 50 W forward takes off 0.35 W.
constexpr float kBuiltinK[4] = {5.1565789e-6f, 3.3262754e-6f, 5.5078103e-6f, -0.007f};
}  // namespace

// The two formulas meet at b = a, where both give 4 * K * a * a, so the result has no jump there;
// a count of 0 gives 0 W.
float CalcolaWatt(uint32_t a, uint32_t b, float K)
{
    if (b >= a) {
        float s = static_cast<float>(a + b);
        return K * (s * s);
    }
    return 4.0f * K * static_cast<float>(a) * static_cast<float>(b);
}

float SearchKRows(const CalRow* rows, int n, uint32_t freqHz, uint32_t kind)
{
    if (n <= 0) return kind < 4 ? kBuiltinK[kind] : 1.0f;
    float k = 1.0f;
    // Each range includes its start and excludes the next row's start; the last row only closes
    // the range before it. With starts 3500000 and 7000000, 5000000 uses the first row, while
    // 7000000 keeps k at 1.
    for (int i = 0; i + 1 < n; ++i) {
        if (rows[i].start <= freqHz && freqHz < rows[i + 1].start) {
            switch (kind) {
            case 0: k = rows[i].kFwd; break;
            case 1: k = rows[i].kRefl; break;
            case 2: k = rows[i].kIn; break;
            case 3: k = rows[i].directivity; break;
            default: k = 1.0f; break;
            }
        }
    }
    return k;
}

float SearchK(Works* w, uint32_t kind)
{
    const std::vector<CalRow>& rows = w->tables.calTable;  // read only
    return SearchKRows(rows.data(), static_cast<int>(rows.size()), static_cast<uint32_t>(w->radio.freqHz.load()), kind);
}

float CalcolaTemp(uint16_t count)
{
    // The thermistor is measured against 10 kΩ: half of 4095 means 10 kΩ and so 25 °C. A count of
    // 4095 gives infinity, which matches the first row and ends as -10; a count of 0 matches no
    // row and stays at 101.
    float R = static_cast<float>(static_cast<double>(count) * 10.0 / (4095.0 - static_cast<double>(count)));
    float t = 101.0f;
    for (int i = 0; i < 34; ++i) {
        float Ri = K_T_R[2 * i + 1];
        if (Ri < R) {
            if (i == 0) {
                t = -40.0f;
            } else {
                float Tp = K_T_R[2 * i - 2], Rp = K_T_R[2 * i - 1], Ti = K_T_R[2 * i];
                // Linear between neighbouring rows: R = 9 lies between 10.000 at 25 °C and 8.068
                // at 30 °C, giving 25 + 5 * 1 / 1.932, about 27.6 °C.
                t = Tp + (Ti - Tp) * (R - Rp) / (Ri - Rp);
            }
            break;
        }
    }
    if (t < -10.0f) t = -10.0f;
    if (t > 100.0f) t = 101.0f;
    return t;
}

void AttivaDisattivaProtezione(Works* w, int on)
{
    if (on != 1) return;
    IncPNTIn_CMDLinear(AmpCmd::ProtectionOn, w);
    IncPNTIn_CMDLinear(AmpCmd::FullAttenuator, w);
    errOut("PROTEZIONE ON -------------\n");
}

void GestTemperatureFunction(Works* w, ErrorCode A, ErrorCode E, ErrorCode W, float t, float S)
{
    ReplyEffects fx;
    GestTemperatureFunction(w, A, E, W, t, S, fx);
    if (fx.tempLogProtection) LogTempFunction(w, 1);
}

// With a setpoint of 70 and Isteresi1 of 5, the alarm starts above 70 and ends only below 65. From
// 65 to 70 an active alarm stays and otherwise a warning is raised, so small swings around the
// setpoint do not toggle the protection.
void GestTemperatureFunction(Works* w, ErrorCode A, ErrorCode E, ErrorCode W, float t, float S, ReplyEffects& fx)
{
    if (w->core.errorsMasked & 1) return;
    float L = S - static_cast<float>(w->amp.Isteresi1.load());
    if (t > S) {
        // An alarm already present ends the work here, so the protection commands and the log
        // record are issued once per trip.
        if (ExistError(w, A)) return;
        DeleteErrore(w, W);
        DeleteErrore(w, E);
        AddErrore(w, A);
        AttivaDisattivaProtezione(w, 1);
        // The amplifier is protected first; the log record follows.
        IncPNTIn_CMDLinear(AmpCmd::LeaveBypass, w);
        if (w->amp.EnableLOGTemp == 1) {
            fx.tempLogProtection = true;
            w->amp.logTempActive = 0;  // the next transmission starts a new log
        }
        errOut("!!!!  TEMP ALLARM: %02.02f (%i)\n", t, ErrorNumber(A));
        return;
    }
    if (t < L) {
        if (ExistError(w, A)) {
            DeleteErrore(w, A);
            IncPNTIn_CMDLinear(AmpCmd::EnterBypass, w);
            // E outlasts the alarm; within this function only the next alarm deletes it.
            AddErrore(w, E);
            errOut("!!!! END TEMPERATURE ERROR (%i)\n", ErrorNumber(A));
        }
        if (ExistError(w, W)) {
            DeleteErrore(w, W);
            errOut("!!!! WARNING: Warning Temperatura Rientrato!! (%i)\n", ErrorNumber(A));
        }
        return;
    }
    if (!ExistError(w, A) && !ExistError(w, W)) {
        AddErrore(w, W);
        errOut("!!!! WARNING: Quasi in Temperatura!! (%i)\n", ErrorNumber(A));
    }
}

float SearchTemperatureFromVentola(int32_t percent, const FanRow* rows, int n)
{
    for (int i = 0; i < n; ++i)
        if (rows[i].percent == percent) return rows[i].tempC;
    return 0.0f;
}

void searchPercentVentolaCurve(Works* w, const FanRow* rows, int n)
{
    // An empty curve (a fan file of comments only) drives the fan by the default curve.
    if (n <= 0 || rows == nullptr) {
        rows = kDefaultFanCurve;
        n = 3;
    }
    const AmpMeasures m = w->amp.measures.read();
    float t = std::max(m.tempHeatsink, m.tempBoard);
    // While a Fan command is still queued nothing is decided, the CPU rule included;
    // AfterLinearCmdSent clears the flag.
    if (w->core.initDone == 0 || w->amp.fanSendPending == 1) return;
    // Below the first row its percentage still applies: the default curve gives 70 at 40 °C, 80 at
    // 52 °C and 100 at 60 °C.
    int value = rows[0].percent;
    bool found = false;
    for (int i = 0; i + 1 < n; ++i) {
        if (rows[i].tempC <= t && t < rows[i + 1].tempC) {
            value = rows[i].percent;
            found = true;
            break;
        }
    }
    if (!found && t >= rows[n - 1].tempC) value = rows[n - 1].percent;
    w->amp.fanValue = value;
    int applied = w->amp.fanApplied;
    if (value != applied || w->amp.fanModeChanged) {
        float Tr = SearchTemperatureFromVentola(applied, rows, n);
        // A higher value is taken at once, a lower one only when t is more than Isteresi2 below
        // the start of the applied row. On the default curve with Isteresi2 of 3, 100 is held at
        // 53 °C and drops to 80 below 52 °C. A mode change skips the wait.
        if (value > applied || t < Tr - static_cast<float>(w->amp.Isteresi2.load()) || w->amp.fanModeChanged) {
            IncPNTIn_CMDLinear(AmpCmd::Fan, w);
            w->amp.fanSendPending = 1;
            w->amp.fanApplied = value;
            if (value == 0) w->amp.fanCpuSent = 0;
            errOut("--->1 VENTOLA: %d (%02.02f°C)\n", value, t);
            w->amp.fanModeChanged = 0;
        }
    }
    // The CPU and GPU temperatures drive the fan only while the curve has it at 0.
    if (w->amp.fanApplied != 0) return;
    float c = std::max(w->ui.cpuTemp.load(), w->ui.gpuTemp.load());
    int thr = w->amp.CPUTempVentola;
    int cpuValue = (c >= static_cast<float>(thr)) ? w->amp.CPUPercVentola.load() : 0;
    w->amp.fanCpuValue = cpuValue;
    if (cpuValue == w->amp.fanCpuSent) return;
    // The same hysteresis: with a threshold of 70 and Isteresi2 of 3, the fan starts at 70, is
    // held at 68 and stops below 67.
    if (cpuValue > w->amp.fanCpuSent || c < static_cast<float>(thr - w->amp.Isteresi2)) {
        IncPNTIn_CMDLinear(AmpCmd::CpuFan, w);
        w->amp.fanCpuSent = cpuValue;
        errOut("--->2 VENTOLA CPU: %d (%02.02f°C)\n", cpuValue, c);
    }
}

void searchPercentVentola(Works* w)
{
    int fm = w->amp.FANmode;
    int mode = (fm == 1 || fm == 2) ? fm : 0;
    // An empty curve (a fan file of comments only) uses the mode-0 curve.
    const std::vector<FanRow>& rows = w->tables.fanTable[mode].empty() ? w->tables.fanTable[0] : w->tables.fanTable[mode];
    searchPercentVentolaCurve(w, rows.data(), static_cast<int>(rows.size()));
}
