// Replay of recorded amplifier traces (tests/fixtures/amp/*.log) into the real
// decoder; the state after the last reply is compared with the golden file beside
// the trace. TARVIK_REGOLD=1 rewrites the golden files (say why in the commit).
#include "amp/Linear.h"
#include "tables/Calibration.h"
#include "ui/Errors.h"

#include "../support/World.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

std::string dump(Works* w)
{
    char b[1024];
    std::snprintf(b, sizeof b,
                  "fwVersion=%s\nserialText=%s\nserialText2=%s\nhwVersion=%s\nregionCode=%c\npowerClass=%c\n"
                  "calMultiplier=%.9f\ngeneralSettings=%s\nerrorsMasked=%d\nmicroResetFlags=%d\n"
                  "statusA=%d\nstatusB=%d\nstatusC=%d\nstatusD=%d\nrawIn=%d\nrawFwd=%d\nrawRefl=%d\n"
                  "pwrIn=%.2f\npwrFwd=%.2f\npwrRefl=%.2f\nswr=%.2f\ncurrentRaw=%.0f\ntempBoard=%.2f\n"
                  "tempHeatsink=%.2f\nfreqMeasured=%d\nselAntenna=%d\nantennaIn=%d\nattReported=%d\n"
                  "ampBypass=%d\nerrors=%d\nlinkErrCount=%d\n",
                  w->fwVersion.get().c_str(), w->serialText.get().c_str(), w->serialText2.get().c_str(),
                  w->hwVersion.get().c_str(), w->regionCode.load(), w->powerClass.load(), w->calMultiplier.load(),
                  w->generalSettings.get().c_str(), w->errorsMasked.load(), w->microResetFlags.load(),
                  w->statusA.load(), w->statusB.load(), w->statusC.load(), w->statusD.load(), w->rawIn.load(),
                  w->rawFwd.load(), w->rawRefl.load(), w->pwrIn.load(), w->pwrFwd.load(), w->pwrRefl.load(),
                  w->swr.load(), w->currentRaw.load(), w->tempBoard.load(), w->tempHeatsink.load(),
                  w->freqMeasured.load(), w->selAntenna.load(), w->antennaIn.load(), w->attReported.load(),
                  w->ampBypass.load(), w->errorCount.load(), w->linkErrCount.load());
    return b;
}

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
        char dir = 0;
        std::string frame;
        ls >> us >> dir >> frame;
        if (dir != '<' || frame.size() < 3) continue;
        // the frame passes the link's check before it reaches the decoder
        char crc[3];
        std::snprintf(crc, sizeof crc, "%02X", Sys_Crc8Calculation(frame.data() + 2, frame.size() - 2));
        ASSERT_EQ(frame.substr(0, 2), std::string(crc, 2)) << line;
        DecodeCatCmd(w, frame.c_str() + 2, static_cast<int>(frame.size()));
        ++replies;
    }
    ASSERT_GT(replies, 0);
    std::string got = dump(w);
    std::string goldenPath = dir + name + ".golden";
    if (std::getenv("TARVIK_REGOLD")) writeFile(goldenPath, got);
    EXPECT_EQ(got, readFile(goldenPath)) << name;
}

// The start-up replies of a keyed 60 W amplifier fill identity, powers and status.
TEST(AmpReplay, StartupKeyed) { replay("startup-keyed"); }

}  // namespace
