// The remote status record: fixed positions, over-wide values, the error byte.
#include "supervisor/StatusBuffer.h"

#include "remote/RemoteClient.h"
#include "core/Errors.h"

#include "../support/World.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

class StatusRecord : public ::testing::Test {
protected:
    World world;
    Works* w = world.w;
    char out[64];

    void SetUp() override
    {
        InitErrorDesc(w);
        w->core.errorsMasked = 0;
        w->core.version.set("01.025");
        w->amp.fwVersion.set("02.10");
        addBand("160m", 1800000, 2000000);
        addBand("6", 50000000, 54000000);
        std::memset(out, '#', sizeof out);
    }
    void addBand(const char* name, int32_t start, int32_t stop)
    {
        BandRow& r = w->tables.bandTable[w->tables.bandCount.load()];
        r.name.set(name);
        r.start = start;
        r.stop = stop;
        w->tables.bandCount = w->tables.bandCount.load() + 1;
    }
    std::string field(int pos, int len) const { return std::string(out + pos, static_cast<size_t>(len)); }
};

}  // namespace

// The band name of the row holding the frequency, cut or padded to four characters.
TEST_F(StatusRecord, BandName)
{
    struct Case {
        const char* legend;
        int32_t freqHz;
        const char* band;
    } cases[] = {
        {"outside every band", 14070000, "----"},
        {"160m at 1.9 MHz", 1900000, "160m"},
        {"6 padded with blanks", 50100000, "6   "},
        {"the stop frequency is inside", 2000000, "160m"},
    };
    for (const Case& k : cases) {
        w->supervisor.freqHz = k.freqHz;
        CreaBufferDiStato(w, out);
        EXPECT_EQ(field(0, 4), k.band) << k.legend;
    }
}

// Every position of a typical record.
TEST_F(StatusRecord, WholeRecord)
{
    w->supervisor.freqHz = 1900000;
    w->tables.ModeWorkIdx = 2;
    w->amp.Attenuator = 1;
    w->amp.selAntenna = 2;
    w->amp.ampBypass = 0;
    w->tuner.atuBypass = 1;
    w->amp.measures.update([&](AmpMeasures& m) {
        m.swr = 1.5f;
        m.pwrFwd = 100.0f;
        m.pwrIn = 2.25f;
        m.tempBoard = 41.0f;
        m.tempHeatsink = 38.5f;
        m.currentRaw = 4096;
    });
    w->tables.NumBanco = 3;
    w->amp.powerClass = '1';
    w->ui.panelReply[3] = 200;  // 50.04 V on the 120 W amplifier's scale
    int vlen = CreaBufferDiStato(w, out);
    EXPECT_EQ(vlen, 12);
    EXPECT_EQ(std::string(out, 58), "160m2120B0001.50100.00002.2541.050.014.103001.025 02.10  ;");
    EXPECT_EQ(out[58], 0);
}

// A value wider than its field keeps only its leading characters.
TEST_F(StatusRecord, OverWideValuesAreOverwritten)
{
    w->amp.measures.update([&](AmpMeasures& m) {
        m.swr = 1234.5f;    // "1234.50" runs into the forward power
        m.pwrFwd = 7.0f;
        m.tempBoard = 123.4f;  // "123.4" runs into the voltage
    });
    w->tuner.TUNEenabled = 0x80;
    CreaBufferDiStato(w, out);
    EXPECT_EQ(field(10, 6), "1234.5");
    EXPECT_EQ(field(16, 6), "007.00");
    EXPECT_EQ(field(28, 4), "123.");
    EXPECT_EQ(out[8], 'N');
    EXPECT_EQ(out[57], ';');
}

// Positions 32..35: the amplifier's supply from the panel controller's ADC byte, on the
// scale of the amplifier's class, as the front panel converts it.
TEST_F(StatusRecord, SupplyVoltage)
{
    struct Case {
        char powerClass;
        uint8_t adc;
        const char* volts;
    } cases[] = {
        {'1', 200, "50.0"}, {'1', 57, "14.3"}, {'0', 200, "17.0"}, {'0', 138, "11.7"}, {'0', 0, " 0.0"},
        {'1', 255, "63.8"},
    };
    for (const Case& k : cases) {
        w->amp.powerClass = k.powerClass;
        w->ui.panelReply[3] = k.adc;
        CreaBufferDiStato(w, out);
        EXPECT_EQ(field(32, 4), k.volts) << k.powerClass << " " << int(k.adc);
        EXPECT_EQ(field(36, 4), "00.0") << "the current keeps its field";
    }
}

// Position 42: '0' without errors, else the newest code plus one.
TEST_F(StatusRecord, ErrorByte)
{
    CreaBufferDiStato(w, out);
    EXPECT_EQ(out[42], '0');
    AddErrore(w, ErrorCode::AmpLink);
    AddErrore(w, ErrorCode::Protection);
    CreaBufferDiStato(w, out);
    EXPECT_EQ(out[42], ErrorNumber(ErrorCode::Protection) + 1);
}

// The client's decoding names each field.
TEST_F(StatusRecord, DecodedByTheClient)
{
    w->supervisor.freqHz = 1900000;
    w->amp.measures.update([&](AmpMeasures& m) { m.swr = 1.5f; });
    AddErrore(w, ErrorCode::AmpLink);
    CreaBufferDiStato(w, out);
    std::string line = DecodeStatusRecord(reinterpret_cast<const uint8_t*>(out), 58);
    EXPECT_EQ(line,
              "band=160m mode=0 att=0 antenna=1 bypass=1 tuner=T tuning=0 swr=001.50 fwd=000.00 "
              "in=000.00 temp=00.0 volt=0.0 current=00.0 bank=00 error=4 version=01.025 fw=02.10");
}
