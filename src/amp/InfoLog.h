// Device info file (/opt/set/info.txt) and temperature log (/opt/set/LOGtemp.txt).
// Entered from the link thread (identification read, protection trips, start of
// logging) and the supervisor (periodic records); calls are serialised.
#pragma once
#include "core/Works.h"

#include <string>

// The seven lines of info.txt.
std::string FormatInfoText(Works* works);
// Rewrites /opt/set/info.txt. 0 or -1.
int WrInfoFile(Works* works);

// The comment line that heads a new temperature log.
extern const char* const kTempLogHeader;
// One record of the temperature log; protection marks a record written for a trip.
std::string FormatTempRecord(Works* works, bool protection);
// kind -1 deletes the log, 0 appends a record, 1 appends a protection record.
// 0, or -1 when nothing could be written.
int LogTempFunction(Works* works, int kind);
