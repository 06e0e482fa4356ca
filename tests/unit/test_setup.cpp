// setup.txt: the default file, read/write round trips, the factory-reset rule,
// bad input, and the read-only storage convention.
#include "core/Setup.h"
#include "remote/Passphrase.h"

#include "../support/World.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

class SetupFile : public ::testing::Test {
protected:
    World world;
    Works* w = world.w;
    std::string path = world.file("/opt/set/setup.txt");
};

const char* const kKeys[78] = {
    "Passphrase", "EnableKeyb", "EnableSpi", "EnableTouch", "DelayedTouch", "EnableGPIO",
    "EnableRead", "EnableWrite", "EnableCAT", "EnableLinear", "EnableTime", "WebSocket", "Pitch",
    "Quality", "AudioIn", "InChannels", "AudioCompress", "AudioOut", "Server", "TcpPort", "CatPort",
    "SerPort", "LinPort", "NumAntenna", "EnablePwrPeak", "TempMode", "FreqSensIn", "FreqPeriodTime",
    "Attenuator", "AttenuatorTune", "SWRescAutoTune", "ViewTimeStr", "ViewTemp", "MaxTemperature",
    "MaxTemperature2", "AutoTuneMaxCicli", "PowerUnits", "SaveScreenIdx", "AutoTuneMode",
    "EnableFFT", "Divide", "MaxTempAllowed", "MaxTempAllowed2", "PSpar1", "PSpar2", "Isteresi1",
    "Isteresi2", "PSpar3", "PSpar4", "OffsetPlot", "RefLevelPlot", "RefPosPlot", "PointDivPlot",
    "CatSerialPort", "TUNEenabled", "NumBanco", "GMpar1", "GMpar2", "Peak_media", "Peak_ValDec",
    "Peak_TimeDec", "Peak_Time", "MAXbank", "BTN_longpress_Time", "EnableDebug", "Enable1600",
    "EnableLOGTemp", "AudioBuffers", "AutoTuneTipo", "CPUTempVentola", "CPUPercVentola",
    "ChunkTime", "BufferingTime", "FANmode", "ViewType", "ViewTX", "TlsPort", "TcpPlain"};

// A missing file is recreated from the defaults: 78 lines in table order, mode 0600.
TEST_F(SetupFile, MissingFileIsWrittenFromDefaults)
{
    readSetup(w);
    std::vector<std::string> l = lines(readFile(path));
    ASSERT_EQ(l.size(), 78u);
    for (int i = 0; i < 78; ++i)
        EXPECT_EQ(l[i].substr(0, l[i].find(':')), kKeys[i]) << "line " << i + 1;
    const std::string expected[] = {"Passphrase: ",        "EnableKeyb: 1",     "LinPort: /dev/ttyAMA0",
                                    "MaxTemperature: 700", "MaxTemperature2: 800",
                                    "BTN_longpress_Time: 5", "ChunkTime: 10.000000",
                                    "BufferingTime: 100.000000", "NumAntenna: 1", "Divide: 4",
                                    "TcpPort: 6666",       "AudioCompress: 30000", "Peak_ValDec: 10",
                                    "ViewType: 1",         "Isteresi1: 3",      "SWRescAutoTune: 0"};
    for (const std::string& e : expected)
        EXPECT_NE(std::find(l.begin(), l.end(), e), l.end()) << e;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Values read from the file come back unchanged when written, scaled ones included.
TEST_F(SetupFile, RoundTrips)
{
    struct {
        const char* legend;
        const char* line;
        std::function<bool(Works*)> check;
    } rows[] = {
        {"tenths, negative", "OffsetPlot: -15", [](Works* w) { return w->supervisor.OffsetPlot == -1.5; }},
        {"hundredths", "SWRescAutoTune: 150", [](Works* w) { return w->tuner.SWRescAutoTune == 1.5f; }},
        {"hundredths not exact in binary", "SWRescAutoTune: 115",
         [](Works* w) { return w->tuner.SWRescAutoTune > 1.14f && w->tuner.SWRescAutoTune < 1.16f; }},
        {"tenths of a degree", "MaxTemperature: 655", [](Works* w) { return w->amp.MaxTemperature == 65.5f; }},
        {"antenna digit", "NumAntenna: 3", [](Works* w) { return w->amp.selAntenna == 2; }},
        {"digit in works", "FANmode: 2", [](Works* w) { return w->amp.FANmode == 2; }},
        {"plain number", "PSpar2: 1234", [](Works* w) { return w->amp.PSpar2 == 1234; }},
        {"long press tenths", "BTN_longpress_Time: 12", [](Works* w) { return w->ui.TIME_LONG_PRESS == 1.2; }},
        {"text", "Server: 10.1.2.3", [](Works* w) { return w->core.setup.Server.get() == "10.1.2.3"; }},
        {"port", "TcpPort: 7000", [](Works* w) { return w->remote.TcpPort == 7000; }},
        {"TLS port", "TlsPort: 7443", [](Works* w) { return w->remote.TlsPort == 7443; }},
        {"TLS off", "TlsPort: 0", [](Works* w) { return w->remote.TlsPort == 0; }},
        {"plain port off", "TcpPlain: 0", [](Works* w) { return w->core.setup.TcpPlain == '0'; }},
    };
    for (auto& r : rows) {
        initSetup(w);
        parseSetupText(w, std::string(r.line) + "\r\n");  // CRLF reads like LF
        EXPECT_TRUE(r.check(w)) << r.legend;
        std::vector<std::string> out = lines(formatSetupText(w));
        EXPECT_NE(std::find(out.begin(), out.end(), r.line), out.end()) << r.legend;
    }
}

// A settings file written by an earlier release is read and written back byte for byte,
// the keys added since at its end
// (the file format is what owners' units hold; the code that reads and writes it moves).
TEST_F(SetupFile, EarlierReleasesFilesRoundTrip)
{
    for (const char* name : {"previous-defaults.txt", "previous-edited.txt", "previous-main-menu.txt"}) {
        std::string text = readFile(std::string(TARVIK_FIXTURES) + "/setup/" + name);
        ASSERT_FALSE(text.empty()) << name;
        writeFile(path, text);
        readSetup(w);
        // The remote TLS settings came later: they follow with their defaults.
        EXPECT_EQ(formatSetupText(w), text + "TlsPort: 6667\nTcpPlain: 1\n") << name;
        EXPECT_EQ(readFile(path), text) << name << ": reading does not rewrite it";
    }
}

// Chunk and buffering times set the audio frame sizes; until read they keep their defaults.
TEST_F(SetupFile, ChunkAndBufferingArithmetic)
{
    // First-run sizes equal what the default ChunkTime 10 and BufferingTime 100 give
    // when read from the file (they were 240 and 0 before).
    EXPECT_EQ(w->audio.playFrame, 480);
    EXPECT_EQ(w->audio.captureFrame, 480);
    EXPECT_EQ(w->audio.playDepth, 10);
    parseSetupText(w, formatSetupText(w));
    EXPECT_EQ(w->audio.playFrame, 480);
    EXPECT_EQ(w->audio.playDepth, 10);
    parseSetupText(w, "ChunkTime: 20.000000\nBufferingTime: 100.000000\n");
    EXPECT_EQ(w->audio.playFrame, 960);
    EXPECT_EQ(w->audio.captureFrame, 960);
    EXPECT_EQ(w->audio.playDepth, 5);
    // A zero chunk would divide by zero: refused, values unchanged.
    parseSetupText(w, "ChunkTime: 0\nBufferingTime: 300\n");
    EXPECT_EQ(w->audio.playFrame, 960);
    EXPECT_EQ(w->audio.playDepth, 15);
}

// A chunk under 1 ms is refused, so the depth (buffering / chunk) stays a small number
// instead of overflowing an int; the numbers are limited before they are converted.
TEST_F(SetupFile, TinyChunkIsRefused)
{
    parseSetupText(w, "ChunkTime: 1e-9\nBufferingTime: 3\n");
    // The refused chunk keeps the default of 10 ms: 480 frames.
    EXPECT_EQ(w->core.setup.ChunkTime.load(), 10.0f);
    EXPECT_EQ(w->audio.playFrame, 480);
    EXPECT_EQ(w->audio.playDepth, 0);
    parseSetupText(w, "ChunkTime: 0.999\nBufferingTime: 60000\n");
    EXPECT_EQ(w->audio.playFrame, 480);
    EXPECT_EQ(w->audio.playDepth, 6000);
    parseSetupText(w, "ChunkTime: 1\nBufferingTime: 60000\n");
    EXPECT_EQ(w->audio.playFrame, 48);
    EXPECT_EQ(w->audio.playDepth, 60000);
}

// A one-character setting takes only the characters it allows, so that what is written
// back reads the same; a number the setting's field cannot hold is refused, not wrapped.
TEST_F(SetupFile, ValuesOutsideTheSettingAreRefused)
{
    struct Case {
        const char* legend;
        const char* line;
        const char* written;  // the line written back afterwards
    } cases[] = {
        {"control character in a digit setting", "ViewTX: \rA", "ViewTX: 0"},
        {"letter in a digit setting", "FANmode: x", "FANmode: 0"},
        {"digit beyond the setting", "Attenuator: 7", "Attenuator: 0"},
        {"screen-saver index beyond its table", "SaveScreenIdx: 6", "SaveScreenIdx: 0"},
        {"digit within the setting", "FANmode: 2", "FANmode: 2"},
        {"view on TX within 0..5", "ViewTX: 5", "ViewTX: 5"},
        {"flag other than 0 or 1", "EnableKeyb: x", "EnableKeyb: 1"},
        {"flag 0", "EnableLinear: 0", "EnableLinear: 0"},
        {"byte setting beyond a byte", "TUNEenabled: 300", "TUNEenabled: 0"},
        {"int setting beyond 32 bits", "MaxTempAllowed: 99999999999", "MaxTempAllowed: 75"},
        {"number beyond long", "PSpar2: 99999999999999999999999", "PSpar2: 1000"},
        {"scaled number beyond its range", "OffsetPlot: 2000000000", "OffsetPlot: 0"},
        {"scaled number within range", "OffsetPlot: -15", "OffsetPlot: -15"},
        {"carriage return inside a text", "Pitch: 12\r34", "Pitch: 2500"},
        {"control character in the passphrase", "Passphrase: Ab\x1c" "1", "Passphrase: "},
        {"text within its field", "Pitch: 1234", "Pitch: 1234"},
    };
    for (const Case& c : cases) {
        initSetup(w);
        logCaptureStart();
        parseSetupText(w, std::string(c.line) + "\n");
        bool refused = std::string(c.line) != c.written;
        EXPECT_EQ(logCapturedContains("line ignored"), refused) << c.legend;
        logCaptureStop();
        std::vector<std::string> out = lines(formatSetupText(w));
        EXPECT_NE(std::find(out.begin(), out.end(), c.written), out.end()) << c.legend;
    }
}

// readSetup resets every setting before it parses the file: a save from another thread
// in between must not write those defaults to disk.
TEST_F(SetupFile, SaveDuringReadKeepsTheFile)
{
    writeFile(path, "Passphrase: Asecret1\nTcpPort: 7777\nMaxTemperature: 500\n");
    readSetup(w);
    std::atomic<bool> reading{true};
    int saves = 0, bad = 0;
    std::thread saver([&] {
        while (reading || saves < 20) {
            writeSetup(w);
            std::string text = readFile(path);
            ++saves;
            if (text.find("Passphrase: Asecret1\n") == std::string::npos ||
                text.find("TcpPort: 7777\n") == std::string::npos ||
                text.find("MaxTemperature: 500\n") == std::string::npos)
                ++bad;
        }
    });
    for (int i = 0; i < 300; ++i) readSetup(w);
    reading = false;
    saver.join();
    EXPECT_EQ(bad, 0) << "of " << saves << " saves";
    EXPECT_EQ(w->remote.Passphrase.get(), "Asecret1");
}

// A factory reset writes the defaults, as one step with the reset.
TEST_F(SetupFile, FactoryResetWritesTheDefaults)
{
    writeFile(path, "Passphrase: Asecret1\nTcpPort: 7777\n");
    readSetup(w);
    factoryResetSetup(w, "");
    std::string text = readFile(path);
    EXPECT_NE(text.find("Passphrase: \n"), std::string::npos);
    EXPECT_NE(text.find("TcpPort: 6666\n"), std::string::npos);
    EXPECT_EQ(w->remote.TcpPort, 6666);
}

// EnableFFT copies into spectrumOn, but the later Enable1600 line sets it to '1' again.
TEST_F(SetupFile, Enable1600ComesLaterAndWins)
{
    w->core.setup.EnableFFT = '0';
    w->core.setup.Enable1600 = '0';
    std::string text = formatSetupText(w);
    initSetup(w);
    w->core.setup.spectrumOn = '0';
    parseSetupText(w, text);
    EXPECT_EQ(w->core.setup.EnableFFT.load(), '0');
    EXPECT_EQ(w->core.setup.spectrumOn.load(), '1');
}

// A factory reset restores the table defaults but keeps the values only start-up zeroes.
TEST_F(SetupFile, FactoryResetKeepsStartUpZeroValues)
{
    w->amp.TempMode = 1;
    w->amp.Attenuator = 2;
    w->tuner.SWRescAutoTune = 1.5f;
    w->amp.PSpar3 = 7;
    w->supervisor.OffsetPlot = -2.0;
    w->tuner.TUNEenabled = 1;
    w->amp.MaxTempAllowed = 60;
    w->amp.GMpar2 = 5;
    w->core.setup.EnableLinear = '0';
    w->amp.selAntenna = 2;
    w->amp.EnablePwrPeak = 1;
    factoryResetSetup(w, "");
    EXPECT_EQ(w->amp.TempMode, 1);
    EXPECT_EQ(w->amp.Attenuator, 2);
    EXPECT_EQ(w->tuner.SWRescAutoTune, 1.5f);
    EXPECT_EQ(w->amp.PSpar3, 7);
    EXPECT_EQ(w->supervisor.OffsetPlot, -2.0);
    EXPECT_EQ(w->tuner.TUNEenabled, 1);
    EXPECT_EQ(w->amp.MaxTempAllowed, 75);
    EXPECT_EQ(w->amp.GMpar2, 100);
    EXPECT_EQ(w->core.setup.EnableLinear.load(), '1');
    EXPECT_EQ(w->amp.selAntenna, 0);
    EXPECT_EQ(w->amp.EnablePwrPeak, 0);
    EXPECT_EQ(w->tables.ModeWorkIdx, -1);
    EXPECT_EQ(w->supervisor.freqHz, 14070000);
}

// Unknown and duplicate keys, malformed numbers, over-long lines and binary garbage.
TEST_F(SetupFile, BadInputIsContained)
{
    std::string text =
        "Unknown: 5\n"
        "PSpar1: 3\nPSpar1: 4\n"         // later line wins
        "PSpar2: abc\n"                  // nothing read: unchanged
        "NumAntenna: 7\n"                // not an antenna: ignored
        "EnableCAT: \n"                  // no character: ignored
        "Pitch: 12345678901234567890\n"  // longer than its field: cut
        "PSpar3: 4294967300\n"           // past 32 bits: refused (the default kept), on every machine
        "PSpar4: -4294967300\n"
        + std::string("Server: ") + std::string(150, 'x') + "\n" +
        std::string("\x00\xff\x01garbage\n", 11) + "Quality: 9\x00" "9\n";
    text.push_back('\0');
    logCaptureStart();
    parseSetupText(w, text);
    EXPECT_EQ(w->amp.PSpar1, 4);
    EXPECT_EQ(w->amp.PSpar2, 1000);
    EXPECT_EQ(w->amp.PSpar3, 0);
    EXPECT_EQ(w->amp.PSpar4, 0);
    EXPECT_TRUE(logCapturedContains("PSpar3 4294967300 is not -2147483648..2147483647, line ignored"));
    EXPECT_EQ(w->amp.selAntenna, 0);
    EXPECT_EQ(w->core.setup.EnableCAT.load(), '0');
    EXPECT_EQ(w->core.setup.Pitch.get(), "123456789");
    EXPECT_EQ(w->core.setup.Server.get(), std::string(15, 'x'));
    EXPECT_EQ(w->core.setup.Quality.get(), "9");
    EXPECT_TRUE(logCapturedContains("Pitch"));
    logCaptureStop();
}

// The summary in the log lists every setting but never the passphrase.
TEST_F(SetupFile, SummaryNeverShowsThePassphrase)
{
    writeFile(path, "Passphrase: Asecret1\nPSpar1: 9\n");
    logCaptureStart();
    readSetup(w);
    EXPECT_EQ(w->remote.Passphrase.get(), "Asecret1");
    EXPECT_TRUE(logCapturedContains("PSpar1: -9-"));
    for (const std::string& l : logCaptured()) EXPECT_EQ(l.find("Asecret1"), std::string::npos) << l;
    logCaptureStop();
}

// EnableDebug 2 (debug mode entered at start-up) is written as '0'.
TEST_F(SetupFile, DebugModeIsNotPersisted)
{
    w->core.EnableDebug = 2;
    std::vector<std::string> l = lines(formatSetupText(w));
    EXPECT_NE(std::find(l.begin(), l.end(), "EnableDebug: 0"), l.end());
}

class Storage : public SetupFile {};

// The write happens between the read-write and the read-only remount.
TEST_F(Storage, RemountsAroundTheWrite)
{
    SimShell& sh = world.shell();
    bool rwDuringWrite = false;
    static SimShell* shellSeen;
    static bool* seen;
    shellSeen = &sh;
    seen = &rwDuringWrite;
    w->core.storeBeforeRenameHook = [](const std::string&) {
        *seen = shellSeen->isReadWrite("/opt/set");
        return true;
    };
    writeSetup(w);
    w->core.storeBeforeRenameHook = nullptr;
    EXPECT_TRUE(rwDuringWrite);
    EXPECT_FALSE(sh.isReadWrite("/opt/set"));
    std::vector<std::string> c = sh.commands();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0], "mount -o remount defaults,rw /opt/set");
    EXPECT_EQ(c[1], "mount -v -n -o remount -r /opt/set");
    EXPECT_NE(readFile(world.dir + "/log/shell.txt").find("mount -o remount defaults,rw /opt/set\n"),
              std::string::npos);
}

// A failed read-write remount writes nothing; the old file stays byte for byte.
TEST_F(Storage, FailedRemountWritesNothing)
{
    writeFile(path, "PSpar1: 3\n");
    world.shell().failCommandsContaining("defaults,rw /opt/set");
    logCaptureStart();
    w->amp.PSpar1 = 9;
    writeSetup(w);
    EXPECT_EQ(readFile(path), "PSpar1: 3\n");
    EXPECT_TRUE(logCapturedContains("can't mount rw /opt/set/ (mount status"));
    logCaptureStop();
}

// The two storage layouts and a remount that fails: what is written, which remounts
// run, what the log says; the passphrase made at a first start is reported as stored
// only when it reached the file.
TEST_F(Storage, PartitionOrPlainDirectoryAndRefusedRemount)
{
    struct Case {
        const char* name;
        bool partition;
        int remountStatus;  // 0: the remount works
        bool written;
        std::size_t remounts;
        const char* logLine;
    } cases[] = {
        {"partition", true, 0, true, 2, "/opt/set is a partition of its own"},
        {"plain directory", false, 0, true, 0, "/opt/set is a plain directory"},
        {"remount refused", true, 32, false, 1, "can't mount rw /opt/set/ (mount status 32): nothing written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World one;
        one.sandbox->paths().setSetPartition(c.partition);
        if (c.remountStatus) one.shell().failCommandsContaining("defaults,rw /opt/set", c.remountStatus);
        std::string file = one.file("/opt/set/setup.txt");
        ::unlink(file.c_str());
        logCaptureStart();
        LogSetStorage(one.w);
        one.w->remote.Passphrase.set("");
        EnsureRemotePassphrase(one.w);
        std::string made = one.w->remote.Passphrase.get();
        EXPECT_EQ(made.size(), kPassphraseLen);
        EXPECT_TRUE(logCapturedContains(c.logLine));
        EXPECT_EQ(logCapturedContains("new remote passphrase stored"), c.written);
        EXPECT_EQ(logCapturedContains("new remote passphrase not stored"), !c.written);
        logCaptureStop();
        EXPECT_EQ(one.shell().commands().size(), c.remounts);
        EXPECT_FALSE(one.shell().isReadWrite("/opt/set"));
        // Read back as the next start reads it.
        EXPECT_EQ(readFile(file).find("Passphrase: " + made) != std::string::npos, c.written);
    }
}

// Without a partition a remount of /opt/set is what the system's mount answers for a
// directory that is no mount point: status 32; the writers never run one there.
TEST_F(Storage, PlainDirectoryIsNeverRemounted)
{
    world.sandbox->paths().setSetPartition(false);
    EXPECT_EQ(world.shell().run("mount -o remount defaults,rw /opt/set"), 32);
    EXPECT_EQ(RunOnSetPartition(w, "rm -f /opt/set/good >/dev/null 2>&1"), 0);
    EXPECT_EQ(AppendSetFile(w, "/opt/set/log.txt", "head\n", "one\n"), 0);
    EXPECT_EQ(readFile(world.file("/opt/set/log.txt")), "head\none\n");
    std::vector<std::string> c = world.shell().commands();
    EXPECT_EQ(std::count_if(c.begin(), c.end(), [](const std::string& s) { return s.find("remount") != std::string::npos; }), 1);
}

// A power cut before the rename leaves the previous file intact and no temporary behind.
TEST_F(Storage, InterruptedWriteKeepsTheOldFile)
{
    writeFile(path, "PSpar1: 3\n");
    w->core.storeBeforeRenameHook = [](const std::string&) { return false; };
    EXPECT_EQ(StoreSetFile(w, "/opt/set/setup.txt", "PSpar1: 9\n", 0600), -1);
    w->core.storeBeforeRenameHook = nullptr;
    EXPECT_EQ(readFile(path), "PSpar1: 3\n");
    EXPECT_FALSE(world.shell().isReadWrite("/opt/set"));
    int files = 0;
    if (FILE* p = popen(("ls -A '" + world.file("/opt/set") + "'").c_str(), "r")) {
        char b[256];
        while (fgets(b, sizeof b, p)) ++files;
        pclose(p);
    }
    EXPECT_EQ(files, 1);
}

// The temporary files that a power cut before the rename leaves are removed at
// start-up, with the partition made writable for it; other files stay.
TEST_F(Storage, StaleTemporaryFilesAreRemoved)
{
    EXPECT_EQ(RemoveStaleTempFiles(w), 0);
    EXPECT_TRUE(world.shell().commands().empty());  // nothing stale: no remount

    const char* stale[] = {"setup.txt.tmp.Ab3xYz", "antenna_b3.txt.tmp.000000"};
    const char* kept[] = {"setup.txt", "notes.tmp.txt", "atu_ant1.txt.tmp.toolong1"};
    for (const char* n : stale) writeFile(world.file(std::string("/opt/set/") + n), "x");
    for (const char* n : kept) writeFile(world.file(std::string("/opt/set/") + n), "x");
    EXPECT_EQ(RemoveStaleTempFiles(w), 2);
    struct stat st;
    for (const char* n : stale) EXPECT_NE(::stat(world.file(std::string("/opt/set/") + n).c_str(), &st), 0) << n;
    for (const char* n : kept) EXPECT_EQ(::stat(world.file(std::string("/opt/set/") + n).c_str(), &st), 0) << n;
    std::vector<std::string> c = world.shell().commands();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0], "mount -o remount defaults,rw /opt/set");
    EXPECT_EQ(c[1], "mount -v -n -o remount -r /opt/set");

    // A refused remount removes nothing.
    writeFile(world.file("/opt/set/setup.txt.tmp.Ab3xYz"), "x");
    world.shell().failCommandsContaining("defaults,rw /opt/set");
    EXPECT_EQ(RemoveStaleTempFiles(w), -1);
    EXPECT_EQ(::stat(world.file("/opt/set/setup.txt.tmp.Ab3xYz").c_str(), &st), 0);
}

// Nothing outside /opt/set is ever written through the convention.
TEST_F(Storage, RefusesPathsOutsideOptSet)
{
    EXPECT_EQ(StoreSetFile(w, "/etc/passwd", "x", 0644), -1);
    EXPECT_EQ(StoreSetFile(w, "/opt/set/../good", "x", 0644), -1);
    EXPECT_TRUE(world.shell().commands().empty());
}

}  // namespace
