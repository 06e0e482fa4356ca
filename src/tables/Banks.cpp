// Bank and antenna tables and the device name. Entered from start-up and the key
// thread (bank change, table page, save screens); the supervisor reads the rows.
#include "tables/Banks.h"

#include "amp/AmpControl.h"
#include "amp/CmdQueue.h"

#include "core/Log.h"
#include "core/Setup.h"
#include "platform/Paths.h"
#include "platform/Platform.h"
#include "tables/TextLines.h"
#include "tables/AtuFiles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr std::size_t kNameLineMax = 99;
constexpr std::size_t kBankLineMax = 511;
// Limit for the stored name only; parseBandRow still steps over the whole word.
constexpr std::size_t kBandNameMax = 7;

struct DefaultBand {
    const char* name;
    int32_t start;
    int32_t stop;
};

// Default names and ranges that InitTabAntenna copies by row number. Both ends belong to the band
// where SaveToBank looks a frequency up.
constexpr DefaultBand kDefaultBands[kBandRows] = {
    {"160m", 1800000, 2000000},   {"80m", 3500000, 4000000},   {"60m", 5330500, 5450000},
    {"40m", 7000000, 7300000},    {"30m", 10100000, 10150000}, {"20m", 14000000, 14350000},
    {"17m", 18068000, 18168000},  {"15m", 21000000, 21450000}, {"12m", 24890000, 24990000},
    {"10m", 28000000, 29700000},  {"6m", 50000000, 54000000},
};

bool isWordEnd(char c) { return c == ' ' || c == '\t'; }

// One band row: name (cut to 7, the rest of the word skipped), then the numbers.
void parseBandRow(std::string_view line, int lineNo, BandRow& row)
{
    std::size_t nameEnd = 0;
    while (nameEnd < line.size() && !isWordEnd(line[nameEnd])) ++nameEnd;
    if (nameEnd > kBandNameMax)
        logError("antenna table line %d: band name longer than %zu characters, cut", lineNo,
                 kBandNameMax);
    row.name.set(line.substr(0, std::min(nameEnd, kBandNameMax)));

    // Scanning resumes after the full word, not after the cut name, so an overlong name such as
    // "160meters" is stored as "160mete" and its tail is not taken for the start frequency. A name
    // cannot contain a blank.
    tables::Scanner sc(line.substr(nameEnd));
    int64_t start, stop, amp, ant, off, att;
    float power;
    // These reads follow the column order FormatTabConfig writes: start, stop, amplifier, antenna,
    // tuner off, attenuator, power. The scanner is asked for errors once, after the last of them.
    sc.cnum(start);
    sc.cnum(stop);
    sc.dec(amp);
    sc.dec(ant);
    sc.dec(off);
    sc.dec(att);
    sc.flt(power);
    if (!sc.ok()) logError("antenna table line %d: malformed or missing number, read as 0", lineNo);
    // Antenna and attenuator index tables of their own: a value beyond them is refused.
    if (ant < 0 || ant > 3) {
        logError("antenna table line %d: antenna %lld is not 0..3, read as 0", lineNo,
                 static_cast<long long>(ant));
        ant = 0;
    }
    if (att < 0 || att > 3) {
        logError("antenna table line %d: attenuator step %lld is not 0..3, read as 0", lineNo,
                 static_cast<long long>(att));
        att = 0;
    }
    // The two flags are bytes: a number that would wrap into 0 or 1 is read as 0.
    for (int64_t* b : {&amp, &off}) {
        if (*b < 0 || *b > 255) {
            logError("antenna table line %d: %lld is not a byte, read as 0", lineNo,
                     static_cast<long long>(*b));
            *b = 0;
        }
    }
    // A start or stop that was read as 0 is not refused here; LoadTabConfig finds it afterwards
    // and resets the names and ranges of the whole table.
    row.start = static_cast<int32_t>(start);
    row.stop = static_cast<int32_t>(stop);
    row.ampEnable = static_cast<uint8_t>(amp);
    row.antenna = static_cast<uint8_t>(ant);
    row.tunerOff = static_cast<uint8_t>(off);
    row.attStep = static_cast<uint8_t>(att);
    row.powerValue = power;
}

}  // namespace

// Because a wrong number quietly becomes bank 0, a caller that must not touch bank 0 by mistake
// has to check the range first, as DeleteFileConf does.
int BankFileSuffix(int bank) { return bank >= 1 && bank <= 19 ? bank : 0; }

std::string BankTableFile(int bank)
{
    int b = BankFileSuffix(bank);
    if (b == 0) return "/opt/set/antenna.txt";
    return "/opt/set/antenna_b" + std::to_string(b) + ".txt";
}

std::string ParseNameText(std::string_view text)
{
    std::string name;
    tables::forEachLine(text, kNameLineMax, [&](std::string_view line, int) {
        name.assign(line);
        return true;
    });
    return name;
}

void LoadNameTARVIK(Works* w)
{
    std::string text;
    std::string name;
    if (tables::readWholeFile(w->platform->paths->map("/opt/set/name.txt"), text))
        name = ParseNameText(text);
    w->tables.deviceName.set(name);
    errOut("************ NOME: %s\n", name.c_str());
}

// Interface lines and band rows may be mixed; the last known interface line wins and an unknown
// one keeps the earlier choice. rows must have room for kBandRows entries.
int ParseTabConfig(std::string_view text, BandRow* rows, int32_t& count)
{
    int iface = kIfaceOxa;
    count = 0;
    tables::forEachLine(text, kBankLineMax, [&](std::string_view line, int lineNo) {
        if (line.empty() || line[0] == ';') return true;
        if (line[0] == '!') {
            // Only the three characters after the mark are compared, so text behind them does not
            // matter. A line holding just the mark gives an empty code and is logged as unknown.
            std::string_view code = line.substr(1, 3);
            if (code == "Oxa")
                iface = kIfaceOxa;
            else if (code == "817")
                iface = kIfaceFt817;
            else if (code == "Gen")
                iface = kIfaceGeneric;
            else
                logError("antenna table line %d: unknown interface line ignored", lineNo);
            return true;
        }
        // A blank line carries no band; read as a row it would reset every range.
        if (tables::isBlank(line)) return true;
        parseBandRow(line, lineNo, rows[count]);
        ++count;
        // Ends the parse at the eleventh row, which keeps the write index inside the table.
        // Anything after that row is not read, an interface line included, so FormatTabConfig puts
        // that line first.
        return count < kBandRows;
    });
    return iface;
}

void InitTabAntenna(Works* w, int full)
{
    for (int i = 0; i < kBandRows; ++i) {
        BandRow& r = w->tables.bandTable[i];
        r.name.set(kDefaultBands[i].name);
        r.start = kDefaultBands[i].start;
        r.stop = kDefaultBands[i].stop;
        // The per-band settings are reset only for 0; with any other value they stay with their
        // row number, even though the row's name and range may now be different.
        if (full == 0) {
            r.ampEnable = 0;
            r.antenna = 1;
            r.tunerOff = 1;
            r.attStep = 0;
            r.powerValue = 0.0f;
        }
    }
    w->tables.bandCount = kBandRows;
}

// The table is filled in place, then checked. The reapplyBandRow hook is called on both paths, and
// only once rows and bandCount are final.
int LoadTabConfig(Works* w, int bank)
{
    // Rows the new file does not fill would otherwise keep the amplifier enabled from the previous
    // bank. It matters when a zero frequency triggers the reset below: with a five-row file
    // bandCount becomes 11, and rows 6 to 11 come into use with the amplifier off.
    for (BandRow& r : w->tables.bandTable) r.ampEnable = 0;
    std::string path = BankTableFile(bank);
    std::string text;
    if (!tables::readWholeFile(w->platform->paths->map(path), text)) {
        logInfo("%s not found: default band table", path.c_str());
        InitTabAntenna(w, 0);
        callHook(w->tables.tablesHooks.reapplyBandRow, w);
        return kIfaceOxa;
    }
    int32_t count = 0;
    int iface = ParseTabConfig(text, w->tables.bandTable, count);
    w->tables.bandCount = count;
    for (int i = 0; i < count; ++i) {
        // One such row is enough to reset the names and ranges of all rows, so the loop stops
        // after the first.
        if (w->tables.bandTable[i].start == 0 || w->tables.bandTable[i].stop == 0) {
            InitTabAntenna(w, 1);
            errOut("Error Reinit antenna\n");
            logError("%s: row %d has a zero frequency; band names and ranges reset", path.c_str(),
                     i + 1);
            break;
        }
    }
    callHook(w->tables.tablesHooks.reapplyBandRow, w);
    return iface;
}

// A row comes out as, for example, "20m 14000000 14350000 1 1 0 2 1.5": amplifier on, antenna 1,
// tuner in use, attenuator step 2, power 1.5. Any mode other than the Oxa and 817 codes is written
// as "!Gen".
std::string FormatTabConfig(Works* w)
{
    std::string out;
    int mode = w->radio.ModeWorkIdx;
    out += mode == kIfaceOxa ? "!Oxa\n" : mode == kIfaceFt817 ? "!817\n" : "!Gen\n";
    // bandCount is limited before it is used as a loop bound, so a wrong count cannot run past the
    // table.
    int count = std::clamp<int>(w->tables.bandCount, 0, kBandRows);
    for (int i = 0; i < count; ++i) {
        const BandRow& r = w->tables.bandTable[i];
        char line[128];
        std::snprintf(line, sizeof line, "%s %ld %ld %i %i %i %i %2.1f\n", r.name.get().c_str(),
                      static_cast<long>(r.start.load()), static_cast<long>(r.stop.load()),
                      r.ampEnable.load(), r.antenna.load(), r.tunerOff.load(), r.attStep.load(),
                      static_cast<double>(r.powerValue.load()));
        out += line;
    }
    return out;
}

int SaveTabConfig(Works* w, int bank)
{
    return StoreSetFile(w, BankTableFile(bank), FormatTabConfig(w));
}

void LoadAllBankTable(Works* w, int bank)
{
    // LoadTabConfig calls the reapplyBandRow hook before it returns, so at that moment ModeWorkIdx
    // and the tune memory still belong to the previous bank. The applyInterface hook comes last
    // because it depends on the new ModeWorkIdx.
    w->radio.ModeWorkIdx = LoadTabConfig(w, bank);
    for (int ant = 0; ant < kAntennas; ++ant) LoadTabAtu(w, bank, ant);
    // The bank's interface decides which transceiver link runs.
    callHook(w->tables.tablesHooks.applyInterface, w);
}

void SaveToBank(Works* w, int bank, int antennaIdx)
{
    // The frequency is read once, so every row is compared with the same value even if it changes
    // meanwhile.
    int32_t f = w->radio.freqHz;
    int count = std::clamp<int>(w->tables.bandCount, 0, kBandRows);
    for (int i = 0; i < count; ++i) {
        BandRow& r = w->tables.bandTable[i];
        if (r.start <= f && f <= r.stop) {
            if (antennaIdx >= 0 && antennaIdx < kAntennas)
                r.antenna = static_cast<uint8_t>(antennaIdx + 1);
            else
                logError("SaveToBank: antenna index %d is not 0..2, antenna kept", antennaIdx);
            r.tunerOff = w->tuner.atuBypass.load();
            r.attStep = w->amp.Attenuator.load();
            // An attState of 0 to 3 is stored as amplifier on, anything above as off.
            r.ampEnable = w->amp.attState <= 3 ? 1 : 0;
            break;
        }
    }
    // The file is written even when no row holds the frequency; it then saves the table as it
    // stands.
    SaveTabConfig(w, bank);
}

void SaveToBankDebug(Works* w, int bank, int attenuator)
{
    int count = std::clamp<int>(w->tables.bandCount, 0, kBandRows);
    for (int i = 0; i < count; ++i) {
        BandRow& r = w->tables.bandTable[i];
        r.antenna = 1;
        r.tunerOff = 1;
        // A negative step is treated like one above 3: attenuator 0 and the amplifier off.
        if (attenuator > 3 || attenuator < 0) {
            r.attStep = 0;
            r.ampEnable = 0;
        } else {
            r.attStep = static_cast<uint8_t>(attenuator);
            r.ampEnable = 1;
        }
    }
    SaveTabConfig(w, bank);
    // The amplifier follows the reset table at once: no attenuator, antenna 1, tuner bypassed.
    RequestAttenuator(w, 0);
    // The request counts antennas from 0, so 0 here is the antenna 1 just written to the rows.
    RequestAntenna(w, 0);
    IncPNTIn_CMDLinear(AmpCmd::TunerBypass, w);
    errOut("---------------OK SAVE BANK DEBUG!!!\n");
}

// Changes only the table in memory; SaveTabConfig has to be called to keep the edit. The row is
// checked against the table size, not against bandCount.
void StepBandRowCell(Works* w, int row, int column, bool down)
{
    if (row < 0 || row >= kBandRows) return;
    BandRow& r = w->tables.bandTable[row];
    int d = down ? -1 : 1;
    switch (column) {
    case 0: {
        // Rounding to tenths after each step keeps the error of 0.1f from adding up over many key
        // presses, and matches the single decimal written to the file.
        float v = std::round((r.powerValue + 0.1f * d) * 10.0f) / 10.0f;
        r.powerValue = std::clamp(v, 0.0f, 5.0f);
        break;
    }
    case 1: {
        // Stepping down from 0 gives 255 in a byte, which the test turns back into 0. The step
        // therefore stops at 0 going down, but wraps from 3 to 0 going up.
        uint8_t v = static_cast<uint8_t>(r.attStep + d);
        r.attStep = v > 3 ? 0 : v;
        break;
    }
    case 2: r.ampEnable = r.ampEnable ? 0 : 1; break;
    case 3: {
        // Cycles through 1 to 3 in both directions: down from 1 gives 0 and becomes 3, up from 3
        // gives 4 and becomes 1. A 0 read from a file also ends up in this range after one step.
        int v = r.antenna + d;
        if (v <= 0) v = 3;
        if (v > 3) v = 1;
        r.antenna = static_cast<uint8_t>(v);
        break;
    }
    case 4: r.tunerOff = r.tunerOff ? 0 : 1; break;
    default: break;
    }
}
