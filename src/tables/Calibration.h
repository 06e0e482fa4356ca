// Calibration, fan-curve and offset files: config_offset.txt (detector offsets),
// config.txt (detector constants and protection thresholds per range) and the three
// fan curves ventola.txt, ventolaSSB.txt, ventolaDIG.txt. Built at start-up before the
// link and the supervisor read them.
#pragma once
#include "core/Works.h"

#include <string>
#include <string_view>
#include <vector>

// Reads the three offset keys from the text; an absent or malformed key keeps its value.
void ParseConfigOffset(std::string_view text, int32_t& offsetIn, int32_t& offsetFwd,
                       int32_t& offsetRefl);
// The text writeConfigOffset writes.
std::string FormatConfigOffset(Works* works);
// The detector offsets used when no offsets file exists: input 150, forward 140, reflected 100.
void SetDefaultOffsets(Works* works);
// Reads /opt/set/config_offset.txt; when missing, the defaults and the file.
void LoadConfigOffsetFile(Works* works);
// Writes the offsets file. 0 or -1.
int writeConfigOffset(Works* works);

// Parses config.txt: one row per non-comment line, with the constants worked out from
// the offsets. A row whose offset plus reading is 0 is refused. Returns the rows.
std::vector<CalRow> ParseConfigText(std::string_view text, int32_t offsetIn, int32_t offsetFwd,
                                    int32_t offsetRefl);
// Builds the calibration table from /opt/set/config.txt (no rows when missing).
void ReadConfigFile(Works* works);

// The fan-curve file of a mode 0..2.
const char* FanFileName(int mode);
// Parses a fan file: one row per non-comment, non-blank line (temperature, percentage).
std::vector<FanRow> ParseFanText(std::string_view text);
// Builds the fan curve of a mode; a missing or empty file gives the fallback curve.
void ReadVentolaFile(Works* works, int mode);

