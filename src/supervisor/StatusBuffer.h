// The remote status record: 58 characters at fixed positions, built by the
// supervisor thread for each "ST" frame.
#pragma once

struct Works;

constexpr int kStatusRecordLen = 58;

// Fills out (at least 59 bytes: the record and a terminating zero) from works;
// returns the length of the version text.
int CreaBufferDiStato(Works* works, char* out);
