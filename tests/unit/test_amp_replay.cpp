// Replay of recorded amplifier traces (tests/fixtures/amp/*.log) into the real
// decoder; the state after the last reply is compared with the golden file beside
// the trace. TARVIK_REGOLD=1 rewrites the golden files (say why in the commit).
#include "amp/Linear.h"
#include "tables/Calibration.h"
#include "core/Errors.h"

#include "../support/World.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

// Writes the decoded state as one key=value line per field, so a golden mismatch shows as a text
// difference. Field order, names and decimals are all part of the golden format: changing any of
// them makes every golden file differ.
std::string dump(Works* w)
{
    char b[1024];
    // snprintf cuts the text at 1023 characters plus the terminator, so added fields must still
    // fit the buffer.
    std::snprintf(b, sizeof b,
                  "fwVersion=%s\nserialText=%s\nserialText2=%s\nhwVersion=%s\nregionCode=%c\npowerClass=%c\n"
                  "calMultiplier=%.9f\ngeneralSettings=%s\nerrorsMasked=%d\nmicroResetFlags=%d\n"
                  "statusA=%d\nstatusB=%d\nstatusC=%d\nstatusD=%d\nrawIn=%d\nrawFwd=%d\nrawRefl=%d\n"
                  "pwrIn=%.2f\npwrFwd=%.2f\npwrRefl=%.2f\nswr=%.2f\ncurrentRaw=%.0f\ntempBoard=%.2f\n"
                  "tempHeatsink=%.2f\nfreqMeasured=%d\nselAntenna=%d\nantennaIn=%d\nattReported=%d\n"
                  "ampBypass=%d\nerrors=%d\nlinkErrCount=%d\n",
                  w->amp.fwVersion.get().c_str(), w->amp.serialText.get().c_str(), w->amp.serialText2.get().c_str(),
                  w->amp.hwVersion.get().c_str(), w->amp.regionCode.load(), w->amp.powerClass.load(), w->amp.calMultiplier.load(),
                  w->amp.generalSettings.get().c_str(), w->core.errorsMasked.load(), w->amp.microResetFlags.load(),
                  w->amp.statusA.load(), w->amp.statusB.load(), w->amp.statusC.load(), w->amp.statusD.load(), w->amp.measures.read().rawIn,
                  w->amp.measures.read().rawFwd, w->amp.measures.read().rawRefl, w->amp.measures.read().pwrIn, w->amp.measures.read().pwrFwd, w->amp.measures.read().pwrRefl,
                  w->amp.measures.read().swr, w->amp.measures.read().currentRaw, w->amp.measures.read().tempBoard, w->amp.measures.read().tempHeatsink,
                  w->amp.freqMeasured.load(), w->amp.selAntenna.load(), w->amp.antennaIn.load(), w->amp.attReported.load(),
                  w->amp.ampBypass.load(), w->core.errorCount.load(), w->amp.linkErrCount.load());
    return b;
}

// Must return void, because the ASSERT macros leave it with a plain return; a failed one ends this
// replay before the golden file is written or compared.
void replay(const std::string& name)
{
    std::string dir = std::string(TARVIK_FIXTURES) + "/amp/";
    std::string trace = readFile(dir + name + ".log");
    ASSERT_FALSE(trace.empty()) << name;
    World world;
    Works* w = world.w;
    InitErrorDesc(w);
    SetDefaultOffsets(w);
    std::istringstream in(trace);
    std::string line;
    int replies = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        long long us;
        // Starts at 0 so that a line whose timestamp does not parse fails the direction test
        // below. Inside the loop this name hides the fixture path.
        char dir = 0;
        std::string frame;
        ls >> us >> dir >> frame;
        // Only '<' lines are decoded. Three characters are the least that hold two check digits
        // and one byte of payload.
        if (dir != '<' || frame.size() < 3) continue;
        // the frame passes the link's check before it reaches the decoder
        char crc[3];
        // The check covers what follows the two digits: 8 characters of a 10-character frame. The
        // digits are compared as text, so the trace must have them in upper case.
        std::snprintf(crc, sizeof crc, "%02X", Sys_Crc8Calculation(frame.data() + 2, frame.size() - 2));
        ASSERT_EQ(frame.substr(0, 2), std::string(crc, 2)) << line;
        DecodeCatCmd(w, frame.c_str() + 2, static_cast<int>(frame.size()));
        ++replies;
    }
    // Without this, a trace with no '<' lines would compare, or regold, a state no reply had
    // touched.
    ASSERT_GT(replies, 0);
    std::string got = dump(w);
    std::string goldenPath = dir + name + ".golden";
    // Only the variable's presence counts, so TARVIK_REGOLD=0 rewrites too. The comparison then
    // reads back the text just written.
    if (std::getenv("TARVIK_REGOLD")) writeFile(goldenPath, got);
    EXPECT_EQ(got, readFile(goldenPath)) << name;
}

// The start-up replies of a keyed 60 W amplifier fill identity, powers and status.
TEST(AmpReplay, StartupKeyed) { replay("startup-keyed"); }

}  // namespace
