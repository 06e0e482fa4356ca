// Two controllers in one process: each record runs its own amplifier link thread
// against its own simulated amplifier at the same time, and ends with its own decoded
// identity and its own trace. Nothing of the link may live outside the record.
#include "app/ThreadTable.h"
#include "amp/Linear.h"
#include "core/Threads.h"
#include "sim/SimAmp.h"
#include "tables/Calibration.h"
#include "core/Errors.h"

#include "../support/World.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

namespace {

// One controller: a record with its sandbox, its simulated amplifier on its own
// pseudo-terminal, and its link thread started the way start-up starts it.
struct Controller {
    World world;
    Works* w = world.w;
    std::unique_ptr<SimAmp> amp;

    explicit Controller(SimAmpConfig cfg)
    {
        cfg.linkPath = world.file("/dev/ttyAMA0");
        cfg.tracePath = world.dir + "/amp-trace.txt";
        amp = std::make_unique<SimAmp>(cfg);
        EXPECT_TRUE(amp->start());
        SetDefaultOffsets(w);
        InitErrorDesc(w);
        InitMicroCmd(w);
    }
    ~Controller()
    {
        w->core.running = 0;
        JoinThread(w->amp.thrLin);
        amp->stop();
    }
    // The frames the controller sent, without their CRC digits, read back from the trace file.
    std::vector<std::string> sent() const
    {
        std::vector<std::string> out;
        std::istringstream in(readFile(world.dir + "/amp-trace.txt"));
        std::string us, dir, frame;
        while (in >> us >> dir >> frame)
            if (dir == ">") out.push_back(frame.substr(2));
        return out;
    }
};

struct Expect {
    const char* legend;
    SimAmpConfig cfg;
    uint8_t powerClass;
    uint8_t region;
    int meterStepsFwd;
    const char* multiplierCmd;  // the multiplier read from the amplifier, written back
};

SimAmpConfig config(char powerClass, char region, double multiplier, const char* serial, const char* hw,
                    double freqHz, unsigned seed)
{
    SimAmpConfig c;
    c.powerClass = powerClass;
    c.region = region;
    c.multiplier = multiplier;
    c.serialText = serial;
    c.hwVersion = hw;
    c.freqHz = freqHz;
    c.seed = seed;
    return c;
}

// Both links run at once; each record decodes only its own amplifier, and each
// amplifier hears only its own controller.
TEST(TwoControllers, EachLinkDecodesItsOwnAmplifier)
{
    const Expect expect[2] = {
        {"60 W USA amplifier on 7.1 MHz", config('0', '1', 1.02, "TARVIK SN 0000060", "HW1.20", 7.1e6, 1),
         '0', '1', 60, "CM1.020000000;"},
        {"120 W EU amplifier on 21.2 MHz", config('1', '0', 0.97, "TARVIK SN 0000120", "HW2.00", 21.2e6, 2),
         '1', '0', 120, "CM0.970000000;"},
    };
    Controller a(expect[0].cfg), b(expect[1].cfg);
    Controller* both[2] = {&a, &b};
    ASSERT_EQ(StartTableThread(a.w, ThreadId::AmpLink), 0);
    ASSERT_EQ(StartTableThread(b.w, ThreadId::AmpLink), 0);
    ASSERT_TRUE(a.w->amp.thrLin.created && b.w->amp.thrLin.created);

    // The frequency query goes out once the start-up queue is empty: its answer ends the sequence.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto done = [&] {
        return a.w->amp.freqMeasured == 7100000 && b.w->amp.freqMeasured == 21200000;
    };
    while (!done() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(done()) << a.w->amp.freqMeasured << " " << b.w->amp.freqMeasured;

    for (int i = 0; i < 2; ++i) {
        Works* w = both[i]->w;
        const Expect& e = expect[i];
        EXPECT_EQ(w->amp.powerClass.load(), e.powerClass) << e.legend;
        EXPECT_EQ(w->amp.regionCode.load(), e.region) << e.legend;
        EXPECT_EQ(w->amp.serialText.get(), e.cfg.serialText) << e.legend;
        EXPECT_EQ(w->amp.hwVersion.get(), e.cfg.hwVersion) << e.legend;
        EXPECT_NEAR(w->amp.calMultiplier.load(), e.cfg.multiplier, 1e-9) << e.legend;
        EXPECT_EQ(w->supervisor.number_ofStep_meter_FWD.load(), e.meterStepsFwd) << e.legend;
        EXPECT_EQ(w->core.errorsMasked.load(), 0) << e.legend;
        EXPECT_EQ(w->amp.linkErrCount.load(), 0) << e.legend;

        // Each trace holds the whole start-up sequence of its own controller, with the
        // multiplier of its own amplifier written back, and nothing of the other's.
        std::vector<std::string> s = both[i]->sent();
        ASSERT_GE(s.size(), 2u) << e.legend;
        EXPECT_EQ(s[0], "ST;") << e.legend;
        EXPECT_EQ(s[1], "VSM;") << e.legend;
        EXPECT_EQ(std::count(s.begin(), s.end(), e.multiplierCmd), 1) << e.legend;
        EXPECT_EQ(std::count(s.begin(), s.end(), expect[1 - i].multiplierCmd), 0) << e.legend;
        EXPECT_NE(std::find(s.begin(), s.end(), "FM;"), s.end()) << e.legend;
    }
}

}  // namespace
