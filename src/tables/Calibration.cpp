// Calibration, fan-curve and offset files. Tables are built at start-up (before the
// link and supervisor threads read them).
#include "tables/Calibration.h"

#include "amp/AmpControl.h"
#include "core/Log.h"
#include "core/Setup.h"
#include "platform/Paths.h"
#include "platform/Platform.h"
#include "tables/TextLines.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr const char* kOffsetPath = "/opt/set/config_offset.txt";
constexpr const char* kConfigPath = "/opt/set/config.txt";
constexpr std::size_t kOffsetLineMax = 99;
constexpr std::size_t kConfigLineMax = 255;
constexpr std::size_t kFanLineMax = 255;

// Temperature in degrees and fan percentage, used when neither the mode's own file nor mode 0's
// table provides a curve.
constexpr FanRow kDefaultFan[] = {{45.0f, 70}, {50.0f, 80}, {55.0f, 100}};

// Reads "%i" after a key; keeps the value when there is no number.
void readOffset(std::string_view line, std::size_t keyLen, int32_t& value, const char* label,
                int lineNo)
{
    tables::Scanner sc(line.substr(keyLen));
    int64_t v;
    if (!sc.inum(v) || v < INT32_MIN || v > INT32_MAX) {
        logError("config_offset.txt line %d: %s has no valid number, value kept", lineNo, label);
        return;
    }
    value = static_cast<int32_t>(v);
}

// A kept integer field: a value beyond 32 bits reads as 0 instead of wrapping.
int32_t toInt32(int64_t v) { return v < INT32_MIN || v > INT32_MAX ? 0 : static_cast<int32_t>(v); }

}  // namespace

// The three values are both input and output: a key that is absent or has no valid number leaves
// its value as the caller set it. A key must stand at the very start of the line, and when it is
// repeated the last valid number wins.
void ParseConfigOffset(std::string_view text, int32_t& offsetIn, int32_t& offsetFwd,
                       int32_t& offsetRefl)
{
    // Ties each key to the variable it fills and the format used to echo it. The echo text is
    // passed as a format string, so it must contain exactly one integer conversion.
    struct Key {
        const char* key;  // the blank after the colon is optional
        int32_t* value;
        const char* echo;
    };
    const Key keys[] = {
        {"KostPWRIN:", &offsetIn, "************ KostPWRIN: %i\n"},
        {"KostFORW:", &offsetFwd, "************ KostFORW: %i\n"},
        {"KostREFL:", &offsetRefl, "************ KostREFL: %i\n"},
    };
    tables::forEachLine(text, kOffsetLineMax, [&](std::string_view line, int lineNo) {
        for (const Key& k : keys) {
            std::string_view key(k.key);
            if (line.substr(0, key.size()) != key) continue;
            readOffset(line, key.size(), *k.value, k.key, lineNo);
            // Prints the value now in force, which is the old one when readOffset rejected the
            // line.
            errOut(k.echo, *k.value);
            break;
        }
        return true;
    });
}

// The key words must stay the same as those in ParseConfigOffset. Three lines with the longest
// 32-bit numbers need under 70 characters, so the buffer has room to spare.
std::string FormatConfigOffset(Works* w)
{
    char text[128];
    std::snprintf(text, sizeof text, "KostPWRIN: %i\nKostFORW: %i\nKostREFL: %i\n", w->amp.offsetIn.load(),
                  w->amp.offsetFwd.load(), w->amp.offsetRefl.load());
    return text;
}

int writeConfigOffset(Works* w) { return StoreSetFile(w, kOffsetPath, FormatConfigOffset(w)); }

void SetDefaultOffsets(Works* w)
{
    // The order is input, forward, reflected, as in LoadConfigOffsetFile below.
    SetPowerOffsets(w, 150, 140, 100);
}

void LoadConfigOffsetFile(Works* w)
{
    std::string text;
    if (!tables::readWholeFile(w->platform->paths->map(kOffsetPath), text)) {
        logInfo("%s not found: default offsets written", kOffsetPath);
        // The defaults must be set before the file is written, because the text is formatted from
        // the offsets in force. The next start then finds a file to read.
        SetDefaultOffsets(w);
        writeConfigOffset(w);
        return;
    }
    // Starting from the current offsets is what lets a file with only some of the keys change just
    // those; all three are then applied in one call.
    int32_t in = w->amp.offsetIn, fwd = w->amp.offsetFwd, refl = w->amp.offsetRefl;
    ParseConfigOffset(text, in, fwd, refl);
    SetPowerOffsets(w, in, fwd, refl);
}

// Turns each calibration line into constants k = power / (offset + reading)², so that k times the
// square of a later offset reading gives the power back. The offsets are built into the constants,
// so a table made with old offsets has to be parsed again after they change.
std::vector<CalRow> ParseConfigText(std::string_view text, int32_t offsetIn, int32_t offsetFwd,
                                    int32_t offsetRefl)
{
    // A first pass only counts the lines, for the log and for the reserve. The table can end up
    // shorter, as the second pass refuses some rows.
    int lines = 0;
    tables::forEachLine(text, kConfigLineMax, [&](std::string_view line, int) {
        if (line.empty() || line[0] != ';') ++lines;
        return true;
    });
    errOut("N row Config File %d \n", lines);

    std::vector<CalRow> rows;
    rows.reserve(static_cast<std::size_t>(lines));
    tables::forEachLine(text, kConfigLineMax, [&](std::string_view line, int lineNo) {
        if (!line.empty() && line[0] == ';') return true;
        tables::Scanner sc(line);
        CalRow r{};
        int64_t start, stop;
        // The order of the reads is the column order of the file: the range, then power and
        // reading for forward, reflected and input, then directivity, the four thresholds and the
        // spare numbers.
        sc.cnum(start);
        sc.cnum(stop);
        float pFwd, rdFwd, pRefl, rdRefl, pIn, rdIn;
        sc.flt(pFwd);
        sc.flt(rdFwd);
        sc.flt(pRefl);
        sc.flt(rdRefl);
        sc.flt(pIn);
        sc.flt(rdIn);
        sc.flt(r.directivity);
        sc.flt(r.thrPwrIn);
        sc.flt(r.thrCurrent);
        sc.flt(r.thrRefl);
        sc.flt(r.thrFwd);
        int64_t v;
        // The spare columns are read and kept like the others, so a missing one also makes the
        // line count as malformed.
        for (int32_t& s : r.spare) {
            sc.dec(v);
            s = toInt32(v);
        }
        sc.dec(v);
        r.spareLast = toInt32(v);
        if (!sc.ok()) logError("config.txt line %d: malformed or missing number, read as 0", lineNo);
        r.start = static_cast<uint32_t>(start);
        r.stop = static_cast<uint32_t>(stop);
        // The offset is added to the raw reading before squaring. With offset 140, reading 860 and
        // 500 W the sum is 1000 and the constant 500 / 1000000 = 0.0005.
        const float dFwd = static_cast<float>(offsetFwd) + rdFwd;
        const float dRefl = static_cast<float>(offsetRefl) + rdRefl;
        const float dIn = static_cast<float>(offsetIn) + rdIn;
        // A zero sum would make the constant infinite and every reading of the range absurd.
        if (dFwd == 0.0f || dRefl == 0.0f || dIn == 0.0f) {
            logError("config.txt line %d: offset plus reading is 0, row refused", lineNo);
            return true;
        }
        r.kFwd = pFwd / (dFwd * dFwd);
        r.kRefl = pRefl / (dRefl * dRefl);
        r.kIn = pIn / (dIn * dIn);
        errOut("->%u,%u,%02.07f,%02.07f,%02.07f,%02.07f (%02.02f,%02.02f) Soglie: PWIN %02.01f, "
               "Corrente: %02.01f, REFL: %02.01f, FWD: %02.01f\n",
               r.start, r.stop, static_cast<double>(r.kFwd), static_cast<double>(r.kRefl),
               static_cast<double>(r.kIn), static_cast<double>(r.directivity), static_cast<double>(pIn),
               static_cast<double>(rdIn), static_cast<double>(r.thrPwrIn),
               static_cast<double>(r.thrCurrent), static_cast<double>(r.thrRefl),
               static_cast<double>(r.thrFwd));
        rows.push_back(r);
        return true;
    });
    return rows;
}

void ReadConfigFile(Works* w)
{
    // Cleared before the file is opened, so a file that cannot be read leaves an empty table and
    // not the rows of an earlier read.
    w->tables.calTable.clear();
    std::string text;
    if (!tables::readWholeFile(w->platform->paths->map(kConfigPath), text)) {
        errOut("Config File not FOUND!!");
        logError("can't open %s", kConfigPath);
        return;
    }
    // Uses the offsets in force at this moment, so LoadConfigOffsetFile has to run first.
    w->tables.calTable = ParseConfigText(text, w->amp.offsetIn, w->amp.offsetFwd, w->amp.offsetRefl);
}

// Any mode other than 1 and 2 gets mode 0's file; ReadVentolaFile refuses such modes before it
// asks for a name.
const char* FanFileName(int mode)
{
    switch (mode) {
    case 1:
        return "/opt/set/ventolaSSB.txt";
    case 2:
        return "/opt/set/ventolaDIG.txt";
    default:
        return "/opt/set/ventola.txt";
    }
}

// Rows keep the order of the file; they are neither sorted nor checked for rising temperature.
std::vector<FanRow> ParseFanText(std::string_view text)
{
    std::vector<FanRow> rows;
    tables::forEachLine(text, kFanLineMax, [&](std::string_view line, int lineNo) {
        if (line.empty() || line[0] == ';') return true;
        // A blank line read as a row (0 degrees, 0 %) would end the curve and stop the fans.
        if (tables::isBlank(line)) return true;
        tables::Scanner sc(line);
        float t, p;
        sc.flt(t);
        sc.flt(p);
        if (!sc.ok()) logError("fan curve line %d: malformed or missing number, read as 0", lineNo);
        // Limited while still a float: converting an out-of-range float is undefined.
        if (!(p >= 0.0f && p <= 100.0f)) {
            logError("fan curve line %d: %g %% is not 0..100, limited", lineNo, static_cast<double>(p));
            p = p > 100.0f ? 100.0f : 0.0f;
        }
        // The fraction is dropped, not rounded: 79.9 is stored as 79.
        int32_t percent = static_cast<int32_t>(p);
        rows.push_back({t, percent});
        return true;
    });
    return rows;
}

// Mode 0 should be read before modes 1 and 2, because their fallback copies whatever mode 0's
// table holds at that time. After a valid mode the table has at least one row, from the file, from
// mode 0 or from the built-in curve.
void ReadVentolaFile(Works* w, int mode)
{
    // The mode is used as an index into fanTable, so this check must stay ahead of every access.
    if (mode < 0 || mode > 2) {
        logError("ReadVentolaFile: fan mode %d is not 0..2", mode);
        return;
    }
    const char* path = FanFileName(mode);
    std::string text;
    bool found = tables::readWholeFile(w->platform->paths->map(path), text);
    std::vector<FanRow> rows;
    if (found) rows = ParseFanText(text);
    // A file that exists but yields no rows takes the same fallback as a missing one; only the log
    // differs.
    if (!rows.empty()) {
        errOut("N %i row - Ventola File %i \n", static_cast<int>(rows.size()), mode);
        // The rows are moved out here, so the size is logged before this line and the listing
        // after it reads the table.
        w->tables.fanTable[mode] = std::move(rows);
        for (const FanRow& r : w->tables.fanTable[mode])
            errOut("->t:%.02f: %d \n", static_cast<double>(r.tempC), r.percent);
        return;
    }
    if (found) {
        logError("%s holds no rows: fallback curve used", path);
    } else {
        errOut("Ventola File %i not FOUND!!\n", mode);
        logError("can't open %s", path);
    }
    // Modes 1 and 2 take a copy of mode 0's rows, so that re-reading mode 0 never
    // changes them behind the link's back.
    if (mode == 0 || w->tables.fanTable[0].empty())
        w->tables.fanTable[mode].assign(std::begin(kDefaultFan), std::end(kDefaultFan));
    else
        w->tables.fanTable[mode] = w->tables.fanTable[0];
    for (const FanRow& r : w->tables.fanTable[0])
        errOut("->FAN :%.02f: %d \n", static_cast<double>(r.tempC), r.percent);
}
