// The whole controller (tarvik-sim) polling an FT-817 brought by the test through
// --peer ft817=PATH: started at start-up, following the radio's tuning, joined at
// shutdown.
#include "../support/SimRun.h"
#include "../support/World.h"
#include "sim/SimFt817.h"
#include "sim/SimSandbox.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Ft817Sim, OutsideRadioIsPolledFromStartUpToShutdown)
{
    std::string root = makeTempDir("tarvik-sys");
    SimFt817Config cfg;
    cfg.linkPath = root + "/outside-ft817";
    cfg.tracePath = root + "/outside-ft817-trace.txt";
    cfg.freqHz = 7074000;
    SimFt817 rig(cfg);
    ASSERT_TRUE(rig.start());
    // The bank's interface is the FT-817: start-up switches its link on.
    makeDirs(root + "/opt/set");
    writeFile(root + "/opt/set/antenna.txt", "!817\n20m 14000000 14350000 1 1 0 0 0.0\n");
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--root", root, "--seconds", "19", "--peer", "ft817=" + cfg.linkPath},
                          root + "/stderr.txt"));
    // Start-up takes its loading countdown and the remote decision before step 19.
    for (int i = 0; i < 200 && rig.freqReads() == 0; ++i) ::usleep(100000);
    ASSERT_GT(rig.freqReads(), 0);
    int64_t before = rig.freqReads();
    rig.station().setCarrierHz(14074000);
    ::sleep(1);
    // One request about every 20 ms plus the reply's time.
    EXPECT_GT(rig.freqReads() - before, 20);
    EXPECT_EQ(sim.wait(90), 0);
    int64_t atEnd = rig.freqReads();
    ::usleep(300000);
    EXPECT_EQ(rig.freqReads(), atEnd);  // nobody polls after the end
    rig.stop();
    std::string log = readFile(root + "/log/syslog.txt");
    EXPECT_NE(log.find("Init CATSerial Port /dev/ZANT817"), std::string::npos);
    EXPECT_NE(log.find("OK works->catSerFD="), std::string::npos);
    EXPECT_NE(log.find("Corvane joined CatSerial end"), std::string::npos);
    std::string err = readFile(root + "/stderr.txt");
    EXPECT_EQ(err.find("CAT FT817 freq not decoded"), std::string::npos);
    removeTree(root);
}

}  // namespace
