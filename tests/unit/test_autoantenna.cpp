// Band handling on a frequency change: antenna, tuner, power value, amplifier and
// attenuator of the band row; and the threshold choice.
#include "amp/CmdQueue.h"
#include "amp/Linear.h"
#include "tables/Banks.h"
#include "tuner/AutoAntenna.h"
#include "tuner/TuneMem.h"

#include "../support/Codes.h"
#include "../support/CalRows.h"
#include "../support/World.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

class BandHandling : public ::testing::Test {
protected:
    World world;
    Works* w = world.w;
    void SetUp() override
    {
        // The default band table (20m is row 5, counting from 0), every band operating
        // on antenna 1 with the tuner in circuit.
        InitTabAntenna(w, 1);
        for (int i = 0; i < w->tables.bandCount; ++i) {
            BandRow& b = w->tables.bandTable[i];
            b.ampEnable = 1;
            b.antenna = 1;
            b.tunerOff = 0;
            b.attStep = 0;
            b.powerValue = 0;
        }
        w->amp.ampBypass = 0;
        w->supervisor.freqHz = 14100000;
    }
    std::vector<AmpCmd> queued() { return DrainCmdQueue(w); }
    BandRow& row20m() { return w->tables.bandTable[5]; }
};

// Antenna byte 2 selects antenna index 1 and queues SelectAntenna; byte 0 keeps the antenna.
TEST_F(BandHandling, AntennaByte)
{
    row20m().antenna = 2;
    GestioneAntennaAutomatica(w);
    EXPECT_EQ(w->tuner.segmentIndex, 5);
    EXPECT_EQ(w->amp.selAntenna, 1);
    std::vector<AmpCmd> q = queued();
    EXPECT_EQ(q.front(), AmpCmd::SelectAntenna);

    row20m().antenna = 0;
    w->amp.selAntenna = 0;
    GestioneAntennaAutomatica(w);
    EXPECT_EQ(w->amp.selAntenna, 0);
    q = queued();
    EXPECT_EQ(std::count(q.begin(), q.end(), AmpCmd::SelectAntenna), 0);
}

// A band row's antenna shows as "Auto 2" on the main screen's antenna key: the tuner
// reaches the label through the start-up wiring.
TEST_F(BandHandling, AntennaChangeShownOnTheMainScreen)
{
    w->ui.screenNum = Screen::Main;
    row20m().antenna = 2;
    GestioneAntennaAutomatica(w);
    EXPECT_EQ(w->ui.Novamenu[static_cast<int>(Screen::Main)].key[2].line2.get(), "Auto 2");
}

// Power values: 2.55 gives 2500; 0.05 gives 0 and leaves the value unchanged.
TEST_F(BandHandling, PowerValueInHundredsOfMilliwatts)
{
    struct {
        const char* legend;
        float value;
        int expect;
        bool flagged;
    } rows[] = {{"2.55 W", 2.55f, 2500, true}, {"0.05 W", 0.05f, 2500, false}, {"5.0 W", 5.0f, 5000, true}};
    for (auto& r : rows) {
        w->tuner.powerReqFlags = 0;
        row20m().powerValue = r.value;
        GestioneAntennaAutomatica(w);
        EXPECT_EQ(w->tuner.powerReqValue, r.expect) << r.legend;
        EXPECT_EQ((w->tuner.powerReqFlags & 1) != 0, r.flagged) << r.legend;
        queued();
    }
}

// Amplifier enable against bypass, with the band's attenuator step applied.
TEST_F(BandHandling, AmplifierEnableAndBypass)
{
    row20m().ampEnable = 0;
    GestioneAntennaAutomatica(w);
    std::vector<AmpCmd> q = queued();
    EXPECT_EQ(std::count(q.begin(), q.end(), AmpCmd::EnterBypass), 1);

    row20m().ampEnable = 1;
    row20m().attStep = 2;
    w->amp.ampBypass = 1;
    GestioneAntennaAutomatica(w);
    q = queued();
    EXPECT_EQ(std::count(q.begin(), q.end(), AmpCmd::LeaveBypass), 1);
    EXPECT_EQ(std::count(q.begin(), q.end(), AmpCmd::Attenuator), 1);
    EXPECT_EQ(w->amp.Attenuator, 2);
    EXPECT_EQ(w->amp.attState, 2);
}

// Between two bands nothing is applied and the segment is 100; a tuner-off band sends
// TunerBypassCleared.
TEST_F(BandHandling, BetweenBandsAndTunerOff)
{
    w->supervisor.freqHz = 8000000;
    GestioneAntennaAutomatica(w);
    EXPECT_EQ(w->tuner.segmentIndex, 100);
    EXPECT_TRUE(queued().empty());

    w->supervisor.freqHz = 14100000;
    row20m().tunerOff = 1;
    GestioneAntennaAutomatica(w);
    std::vector<AmpCmd> q = queued();
    EXPECT_EQ(std::count(q.begin(), q.end(), AmpCmd::TunerBypassCleared), 1);
    EXPECT_EQ(std::count(q.begin(), q.end(), AmpCmd::DefaultTune), 0);
    EXPECT_EQ(std::count(q.begin(), q.end(), AmpCmd::RecallTune), 0);
}

// The recall asks for the stored tune when the segment holds one, else the default tune.
TEST_F(BandHandling, RecallStoredOrDefault)
{
    GestioneLoadTuneVal(w, 1);
    EXPECT_EQ(queued(), (std::vector<AmpCmd>{AmpCmd::DefaultTune}));
    TuneMemEntry e{1, 1, 30, 40};
    InsertTuneEntryToMem(w, 0, 0, e);
    w->supervisor.freqHz = 14150000;  // same segment, another index
    GestioneLoadTuneVal(w, 1);
    EXPECT_EQ(queued(), (std::vector<AmpCmd>{AmpCmd::RecallTune}));
    w->amp.selAntenna = 1;  // nothing stored for antenna 2
    GestioneLoadTuneVal(w, 1);
    EXPECT_EQ(queued(), (std::vector<AmpCmd>{AmpCmd::DefaultTune}));
}

// During a search the stored-tune recall does nothing.
TEST_F(BandHandling, NoRecallDuringASearch)
{
    w->tuner.tuneState = 1;
    GestioneLoadTuneVal(w, 1);
    EXPECT_TRUE(queued().empty());
}

// An antenna byte beyond the three outputs is not applied.
TEST_F(BandHandling, AntennaByteOutOfRangeIgnored)
{
    row20m().antenna = 7;
    GestioneAntennaAutomatica(w);
    EXPECT_EQ(w->amp.selAntenna, 0);
}

class Thresholds : public BandHandling {
protected:
    std::vector<CalRow>& rows = w->tables.calTable;
    void useRows(std::initializer_list<uint32_t> starts)
    {
        rows.clear();
        for (uint32_t st : starts) {
            rows.push_back(typicalCalRow(st));
        }
    }
    int countThresholds()
    {
        std::vector<AmpCmd> q = queued();
        return static_cast<int>(std::count(q.begin(), q.end(), AmpCmd::Thresholds));
    }
};

// The worked example: 25 W input, 10 A, 50 W reflected, 600 W forward.
TEST_F(Thresholds, WorkedExampleAndRowChoice)
{
    useRows({1800000, 30000000, 54000000});
    w->supervisor.freqHz = 14070000;
    SearchCambioSoglie_TS(w);
    EXPECT_EQ(w->amp.tsPar.read(), (ThresholdSet{670, 1077, 670, 2915}));
    EXPECT_EQ(w->tuner.tsRowSent, 0);
    EXPECT_EQ(countThresholds(), 1);
    char frame[32];
    char letters[2];
    int n = FormatLinearCmd(w, AmpCmd::Thresholds, frame, sizeof frame, letters);
    EXPECT_EQ(std::string(frame, static_cast<std::size_t>(n)), "TS0670107706702915;");

    w->supervisor.freqHz = 14200000;  // same row: not sent again
    SearchCambioSoglie_TS(w);
    EXPECT_EQ(countThresholds(), 0);
    w->supervisor.freqHz = 30000000;  // row 1
    SearchCambioSoglie_TS(w);
    EXPECT_EQ(w->tuner.tsRowSent, 1);
    EXPECT_EQ(countThresholds(), 1);
    for (int32_t f : {54000000, 60000000, 1000000}) {  // outside every row: nothing changes
        w->supervisor.freqHz = f;
        SearchCambioSoglie_TS(w);
        EXPECT_EQ(countThresholds(), 0) << f;
        EXPECT_EQ(w->tuner.tsRowSent, 1) << f;
    }
    w->tuner.tsRowSent = -1;  // as the end of a search leaves it
    w->supervisor.freqHz = 30500000;
    SearchCambioSoglie_TS(w);
    EXPECT_EQ(countThresholds(), 1);
}

// A value of 4096 or more goes out as 4095.
TEST_F(Thresholds, LimitedTo4095)
{
    useRows({1800000, 30000000});
    rows[0].thrFwd = 10000;  // sqrt(10000 / K) is far beyond the scale
    rows[0].thrCurrent = 20;
    w->supervisor.freqHz = 7000000;
    SearchCambioSoglie_TS(w);
    EXPECT_EQ(w->amp.tsPar.read().pwrFwd, 4095);
    EXPECT_EQ(w->amp.tsPar.read().current, 4095);
}

// Without calibration rows the built-in thresholds are sent once only.
TEST_F(Thresholds, BuiltInThresholdsSentOnce)
{
    w->tables.calTable.clear();
    w->amp.tsPar.publish({1, 1, 1, 1});
    SearchCambioSoglie_TS(w);
    EXPECT_EQ(w->amp.tsPar.read(), kDefaultThresholds);
    EXPECT_EQ(countThresholds(), 1);
    SearchCambioSoglie_TS(w);
    EXPECT_EQ(countThresholds(), 0);
}

}  // namespace
