// Device info file and temperature log.
#include "amp/InfoLog.h"

#include "amp/Linear.h"
#include "core/Errors.h"

#include "../support/Codes.h"
#include "../support/World.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

class InfoLog : public ::testing::Test {
protected:
    World world;
    Works* w = world.w;
    std::string logPath() { return world.file("/opt/set/LOGtemp.txt"); }
};

// The last two lines name the region and power class; unknown codes (255) give empty values.
TEST_F(InfoLog, InfoFileLines)
{
    w->core.version.set("01.025");
    w->amp.fwVersion.set("2.07");
    w->amp.hwVersion.set("B1");
    w->amp.serialText.set("TK120-0042");
    w->amp.serialText2.set("ACME Radio");
    struct Case {
        const char* legend;
        uint8_t region, power;
        const char* tail;
    } cases[] = {
        {"USA, 60 W", '1', '0', "TYPE: USA\nMAXPOWER: 60W\n"},
        {"EU, 120 W", '0', '1', "TYPE: EU\nMAXPOWER: 120W\n"},
        {"not yet reported", 255, 255, "TYPE: \nMAXPOWER: \n"},
        {"unknown codes", '7', 'x', "TYPE: \nMAXPOWER: \n"},
    };
    for (const Case& c : cases) {
        w->amp.regionCode = c.region;
        w->amp.powerClass = c.power;
        ASSERT_EQ(WrInfoFile(w), 0);
        EXPECT_EQ(readFile(world.file("/opt/set/info.txt")),
                  std::string("SW ver. 01.025\nFW ver. 2.07\nHW ver. B1\nSerial Number: TK120-0042 \nCompany: ACME Radio\n") +
                      c.tail)
            << c.legend;
    }
    EXPECT_FALSE(world.shell().isReadWrite("/opt/set"));
}

// Deleting the log, then the first record comes after the comment line; a protection
// record carries its suffix; records append in order.
TEST_F(InfoLog, TemperatureLog)
{
    writeFile(logPath(), ";TX,Temp1,Temp2,FDD,SWR\nold record\n");
    ASSERT_EQ(LogTempFunction(w, -1), 0);
    struct stat st;
    EXPECT_NE(::stat(logPath().c_str(), &st), 0);

    w->ui.dateTimeText.set("12/03/2024 10:15:02");
    w->amp.statusB = 0x01;
    w->amp.measures.update([&](AmpMeasures& m) {
        m.tempBoard = 41.25f;
        m.tempHeatsink = 38.0f;
        m.pwrFwd = 95.5f;
        m.swr = 1.23f;
    });
    w->amp.powerClass = '0';
    w->ui.panelReply[3] = 200;  // 200 * 3.3 * 118 / 255 / 18 = 16.97 V
    w->amp.measures.update([&](AmpMeasures& m) { m.currentRaw = 2048; });    // 7.025 A
    ASSERT_EQ(LogTempFunction(w, 0), 0);
    w->amp.statusB = 0;
    ASSERT_EQ(LogTempFunction(w, 1), 0);
    EXPECT_EQ(readFile(logPath()),
              ";TX,Temp1,Temp2,FDD,SWR\n"
              "12/03/2024 10:15:02 , 1,41.2,38.0,95.5W,1.23,17.0V,07.0A\n"
              "12/03/2024 10:15:02 , 0,41.2,38.0,95.5W,1.23,17.0V,07.0A -> protezione attiva\n");
    EXPECT_EQ(LogTempFunction(w, 5), -1);
}

// Records are appended to the file in place (same file, no rewrite through a new
// one), so a record costs the same however long the log has grown; a record cut short
// by a power cut is closed before the next one starts.
TEST_F(InfoLog, RecordsAreAppendedInPlace)
{
    w->ui.dateTimeText.set("01/01/2025 00:00:00");
    ASSERT_EQ(LogTempFunction(w, 0), 0);
    struct stat before;
    ASSERT_EQ(::stat(logPath().c_str(), &before), 0);
    std::string first = readFile(logPath());
    ASSERT_EQ(first.rfind(";TX,Temp1,Temp2,FDD,SWR\n", 0), 0u);

    ASSERT_EQ(LogTempFunction(w, 0), 0);
    struct stat after;
    ASSERT_EQ(::stat(logPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    std::string record = first.substr(std::string(";TX,Temp1,Temp2,FDD,SWR\n").size());
    EXPECT_EQ(readFile(logPath()), first + record);
    EXPECT_FALSE(world.shell().isReadWrite("/opt/set"));

    writeFile(logPath(), first + "01/01/2025 00:0");  // a record cut by a power cut
    ASSERT_EQ(LogTempFunction(w, 0), 0);
    EXPECT_EQ(readFile(logPath()), first + "01/01/2025 00:0\n" + record);

    writeFile(logPath(), "");  // an empty log gets its comment line
    ASSERT_EQ(LogTempFunction(w, 0), 0);
    EXPECT_EQ(readFile(logPath()), first);
}

// On a temperature alarm the amplifier's protection commands are queued before the
// record is written, so a slow card never delays them.
TEST_F(InfoLog, ProtectionIsQueuedBeforeTheRecord)
{
    InitErrorDesc(w);
    w->core.errorsMasked = 0;
    w->amp.EnableLOGTemp = 1;
    static Works* seenWorks;
    static std::vector<AmpCmd>* seenCmds;
    std::vector<AmpCmd> queuedAtWrite;
    seenWorks = w;
    seenCmds = &queuedAtWrite;
    w->core.storeBeforeRenameHook = [](const std::string&) {
        *seenCmds = DrainCmdQueue(seenWorks);
        return true;
    };
    GestTemperatureFunction(w, ErrorCode::BoardTempAlarm, ErrorCode::BoardTempCooled,
                            ErrorCode::BoardTempWarning, 75.0f, 70.0f);
    w->core.storeBeforeRenameHook = nullptr;
    EXPECT_EQ(queuedAtWrite,
              (std::vector<AmpCmd>{AmpCmd::ProtectionOn, AmpCmd::FullAttenuator, AmpCmd::LeaveBypass}));
    EXPECT_NE(readFile(logPath()).find(" -> protezione attiva\n"), std::string::npos);
}

// A refused remount writes nothing.
TEST_F(InfoLog, FailedRemountWritesNothing)
{
    world.shell().failCommandsContaining("defaults,rw /opt/set");
    EXPECT_EQ(LogTempFunction(w, 0), -1);
    EXPECT_EQ(WrInfoFile(w), -1);
    struct stat st;
    EXPECT_NE(::stat(logPath().c_str(), &st), 0);
}

}  // namespace
