// The settings registry: every setting's default, its range (a line beyond it refused
// with a log line, both ends kept by the file), corrupt lines and files, the values
// that follow from the settings, and the menu's value rows stepping within the
// registry's ranges.
#include "core/Log.h"
#include "core/Setup.h"
#include "core/Works.h"
#include "remote/AudioCapture.h"
#include "remote/Codec.h"
#include "ui/FrontPanel.h"
#include "ui/Menu.h"

#include "../support/World.h"

#include <gtest/gtest.h>

#include <cmath>
#include <dirent.h>
#include <map>
#include <opus/opus.h>
#include <random>
#include <vector>

namespace {

std::map<std::string, std::string> linesByKey(const std::string& text)
{
    std::map<std::string, std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        std::size_t colon = line.find(": ");
        if (colon != std::string::npos) out[line.substr(0, colon)] = line.substr(colon + 2);
        pos = end + 1;
    }
    return out;
}

std::string fixture(const char* name) { return readFile(std::string(TARVIK_FIXTURES) + "/setup/" + name); }

// The settings added since that release, at the file's end with their defaults.
constexpr const char* kAddedSinceEarlierRelease = "TlsPort: 6667\nTcpPlain: 1\n";

// The first-start file: an earlier release's, with the passphrase it was given taken out
// (a first start writes none; the start-up routine makes one afterwards), and the
// settings added since.
std::string firstStartFile()
{
    std::string text = fixture("previous-defaults.txt");
    std::size_t eol = text.find('\n');
    if (text.rfind("Passphrase: ", 0) != 0 || eol == std::string::npos) return {};
    return "Passphrase: " + text.substr(eol) + kAddedSinceEarlierRelease;
}

// The first-start file an earlier release wrote is the table of every default: the
// registry gives each setting that default, names the settings in the file's order,
// and a record whose settings all hold other values gets every one back.
TEST(SettingsRegistry, EveryKeyHasTheFirstStartDefault)
{
    World world;
    Works* w = world.w;
    std::string first = firstStartFile();
    ASSERT_FALSE(first.empty());
    std::map<std::string, std::string> expected = linesByKey(first);
    ASSERT_EQ(settingCount(), 78);
    ASSERT_EQ(expected.size(), 78u);
    std::string order;
    for (int i = 0; i < settingCount(); ++i) {
        std::string name = settingName(i);
        SCOPED_TRACE(name);
        std::string def;
        ASSERT_TRUE(settingDefault(name, def));
        EXPECT_EQ(def, expected[name]);
        order += name + ": " + def + "\n";
    }
    EXPECT_EQ(order, first);
    EXPECT_EQ(formatSetupText(w), first);

    // Every numeric setting moved to another value in its range, every text to another
    // text: the defaults bring each one back.
    for (int i = 0; i < settingCount(); ++i) {
        std::string name = settingName(i);
        double lo, hi, v;
        if (settingRange(name, lo, hi) && settingValue(w, name, v)) setSettingValue(w, name, v == hi ? lo : hi);
    }
    parseSetupText(w, "Pitch: 1\nQuality: 2\nAudioIn: x\nInChannels: 1\nAudioOut: y\nServer: z\nCatPort: a\n"
                      "SerPort: b\nLinPort: c\nCatSerialPort: d\nPassphrase: Aother12\n");
    std::map<std::string, std::string> moved = linesByKey(formatSetupText(w));
    for (const auto& [k, v] : expected) EXPECT_NE(moved[k], v) << k << " was not moved by the test";
    applySettingDefaults(w);
    EXPECT_EQ(formatSetupText(w), first);
}

// A factory reset puts every setting back to its default, except those the registry
// keeps on a reset (they only start at zero with the record), which keep their values.
TEST(SettingsRegistry, FactoryResetRestoresEveryDefaultButTheKeptOnes)
{
    World world;
    Works* w = world.w;
    const std::map<std::string, std::string> defaults = linesByKey(formatSetupText(w));
    for (int i = 0; i < settingCount(); ++i) {
        std::string name = settingName(i);
        double lo, hi, v;
        if (settingRange(name, lo, hi) && settingValue(w, name, v)) setSettingValue(w, name, v == hi ? lo : hi);
    }
    parseSetupText(w, "Pitch: 1\nServer: z\n");
    const std::map<std::string, std::string> moved = linesByKey(formatSetupText(w));
    factoryResetSetup(w, "Anew1234");
    std::map<std::string, std::string> now = linesByKey(formatSetupText(w));
    EXPECT_EQ(now["Passphrase"], "Anew1234");
    int kept = 0;
    for (int i = 0; i < settingCount(); ++i) {
        std::string name = settingName(i);
        if (name == "Passphrase") continue;
        SCOPED_TRACE(name);
        if (settingKeptOnFactoryReset(name)) {
            ++kept;
            EXPECT_EQ(now[name], moved.at(name));
        } else {
            EXPECT_EQ(now[name], defaults.at(name));
        }
    }
    EXPECT_EQ(kept, 13);
    EXPECT_EQ(readFile(world.file("/opt/set/setup.txt")), formatSetupText(w));
}

// A line past either end of its setting's range is refused with a log line naming it,
// and the value in force (the default here) stays; the ends themselves are taken.
TEST(SettingsRegistry, OutOfRangeLinesAreRefusedWithALogLine)
{
    struct Case {
        const char* line;
        bool taken;
    } cases[] = {
        {"MAXbank: 1", false},          {"MAXbank: 2", true},          {"MAXbank: 20", true},
        {"MAXbank: 21", false},         {"BTN_longpress_Time: 2", false}, {"BTN_longpress_Time: 3", true},
        {"BTN_longpress_Time: 50", true}, {"BTN_longpress_Time: 51", false}, {"Peak_Time: -1", false},
        {"Peak_Time: 5000", true},      {"Peak_Time: 5001", false},    {"RefLevelPlot: -301", false},
        {"RefLevelPlot: -300", true},   {"RefLevelPlot: 101", false},  {"RefPosPlot: 11", false},
        {"PointDivPlot: 0", false},     {"PointDivPlot: 21", false},   {"OffsetPlot: -2000", true},
        {"OffsetPlot: 2001", false},    {"SWRescAutoTune: 1000", true}, {"SWRescAutoTune: 1001", false},
        {"SWRescAutoTune: -1", false},  {"FreqPeriodTime: 9", false},  {"FreqPeriodTime: 10000", true},
        {"FreqPeriodTime: 10001", false}, {"TcpPort: 0", false},        {"TcpPort: 65535", true},
        {"TcpPort: 65536", false},      {"NumAntenna: 4", false},      {"NumAntenna: 0", false},
        {"ViewTX: 6", false},           {"FANmode: 3", false},         {"ChunkTime: 0.5", false},
        {"ChunkTime: 1000.000000", true},      {"BufferingTime: 60001", false}, {"AutoTuneMaxCicli: 5", false},
    };
    World world;
    Works* w = world.w;
    const std::map<std::string, std::string> defaults = linesByKey(formatSetupText(w));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string line = c.line;
        std::string key = line.substr(0, line.find(':'));
        applySettingDefaults(w);
        logCaptureStart();
        parseSetupText(w, line + "\n");
        bool logged = false;
        for (const std::string& l : logCaptured())
            logged = logged || (l.find(key) != std::string::npos && l.find("line ignored") != std::string::npos);
        logCaptureStop();
        EXPECT_EQ(logged, !c.taken);
        std::map<std::string, std::string> now = linesByKey(formatSetupText(w));
        EXPECT_EQ(key + ": " + now[key], c.taken ? line : key + ": " + defaults.at(key));
    }
}

// Both ends of every numeric setting's range are written and read back unchanged.
TEST(SettingsRegistry, RangeEndsOfEverySettingSurviveTheFile)
{
    World world;
    Works* w = world.w;
    for (int i = 0; i < settingCount(); ++i) {
        std::string name = settingName(i);
        double lo, hi;
        if (!settingRange(name, lo, hi)) continue;
        for (double end : {lo, hi}) {
            SCOPED_TRACE(::testing::Message() << name << " " << end);
            ASSERT_TRUE(setSettingValue(w, name, end));
            std::string text = formatSetupText(w);
            setSettingValue(w, name, end == lo ? hi : lo);
            logCaptureStart();
            parseSetupText(w, text);
            EXPECT_FALSE(logCapturedContains("line ignored"));
            logCaptureStop();
            double v = 0;
            ASSERT_TRUE(settingValue(w, name, v));
            EXPECT_NEAR(v, end, std::fabs(end) * 1e-6 + 1e-9);
            EXPECT_EQ(formatSetupText(w), text);
        }
    }
}

// Corrupt lines: each refused with a log line, the value in force kept; lines that are
// no setting's are named by number only (one could be a mangled passphrase line).
TEST(SettingsRegistry, CorruptLinesAreLoggedAndLeaveTheValue)
{
    struct Case {
        const char* line;
        const char* key;
        const char* log;
    } cases[] = {
        {"MAXbank: abc", "MAXbank", "MAXbank has no number, line ignored"},
        {"MAXbank: ", "MAXbank", "MAXbank has no number, line ignored"},
        {"Peak_ValDec: x10", "Peak_ValDec", "Peak_ValDec has no number, line ignored"},
        {"ChunkTime: fast", "ChunkTime", "ChunkTime has no number, line ignored"},
        {"TcpPort: port", "TcpPort", "TcpPort has no number, line ignored"},
        {"EnableRead: yes", "EnableRead", "line ignored"},
        {"ViewType: ", "ViewType", "ViewType has no value, line ignored"},
        {"Server: 10.0.0.1\x7f", "Server", "holds a control character, line ignored"},
        {"Passphrase:Asecret9", "Passphrase", "line 1 is no setting, ignored"},
    };
    World world;
    Works* w = world.w;
    const std::string defaults = formatSetupText(w);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        applySettingDefaults(w);
        logCaptureStart();
        parseSetupText(w, std::string(c.line) + "\n");
        EXPECT_TRUE(logCapturedContains(c.log));
        for (const std::string& l : logCaptured()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
        logCaptureStop();
        EXPECT_EQ(formatSetupText(w), defaults);
    }
    // Many foreign lines: the first few by number, then their count.
    std::string many;
    for (int i = 0; i < 10; ++i) many += "junk line\n";
    logCaptureStart();
    parseSetupText(w, many);
    EXPECT_TRUE(logCapturedContains("line 3 is no setting, ignored"));
    EXPECT_FALSE(logCapturedContains("line 4 is no setting"));
    EXPECT_TRUE(logCapturedContains("7 more lines that are no setting ignored"));
    logCaptureStop();
}

std::vector<std::string> badCopies(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name).rfind("setup.txt.bad-", 0) == 0) out.push_back(dir + "/" + e->d_name);
        ::closedir(d);
    }
    return out;
}

// A settings file of random bytes is kept as setup.txt.bad-<time>, byte for byte, the
// log says so and that the defaults are used, and setup.txt is rewritten from them. A
// readable file, however damaged, is never copied aside.
TEST(SettingsRegistry, UnreadableFileIsKeptAsideAndLogged)
{
    World world;
    Works* w = world.w;
    std::string path = world.file("/opt/set/setup.txt");
    std::string dir = path.substr(0, path.rfind('/'));
    std::mt19937 rng(26);
    std::string junk(3000, '\0');
    for (char& c : junk) c = static_cast<char>(rng());
    writeFile(path, junk);
    w->tables.MAXbank = 9;  // not the default: the read sets it back
    logCaptureStart();
    readSetup(w);
    EXPECT_TRUE(logCapturedContains("setup.txt holds no setting (3000 bytes): kept as /opt/set/setup.txt.bad-"));
    EXPECT_TRUE(logCapturedContains("defaults used and written"));
    logCaptureStop();
    std::vector<std::string> kept = badCopies(dir);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readFile(kept[0]), junk);
    EXPECT_EQ(w->tables.MAXbank, 3);
    EXPECT_EQ(readFile(path), firstStartFile());

    // A file with one good line among the damage is read, not copied aside.
    writeFile(path, junk.substr(0, 200) + "\nMAXbank: 7\n" + junk.substr(200, 200));
    readSetup(w);
    EXPECT_EQ(w->tables.MAXbank, 7);
    EXPECT_EQ(badCopies(dir).size(), 1u);
}

// A file that enables remote audio but has no AudioCompress line: the capture is encoded
// at the default 30 kbit/s, as the settings say (before, the bitrate was set only by the
// line, so the capture went out as raw PCM).
TEST(SettingsRegistry, CaptureEncodesAtTheDefaultBitrateWithoutItsLine)
{
    World world;
    Works* w = world.w;
    w->audio.captureBitrate = 0;  // a record that never read the line
    writeFile(world.file("/opt/set/setup.txt"), "EnableRead: 1\nEnableWrite: 1\nChunkTime: 20.000000\n");
    readSetup(w);
    EXPECT_EQ(w->audio.AudioCompress.load(), 30000);
    OpenOpusCodecs(w);
    const int frame = w->audio.captureFrame.load();
    ASSERT_EQ(frame, 960);
    ASSERT_TRUE(CaptureFrameUsable(w, frame, w->audio.captureBitrate.load() != 0));
    std::vector<int16_t> pcm(2 * static_cast<std::size_t>(frame));
    for (int i = 0; i < frame; ++i)
        pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 700.0 * i / 48000));
    std::vector<uint8_t> out(kCaptureBufBytes);
    int n = BuildAudioPayload(w, pcm.data(), frame, out.data(), static_cast<int>(out.size()));
    ASSERT_GT(n, 0);
    // An Opus packet at 30 kbit/s for 20 ms is about 75 bytes; raw PCM would be 3840.
    EXPECT_LT(n, 400);
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<int16_t> back(2 * static_cast<std::size_t>(frame));
    EXPECT_EQ(opus_decode(dec, out.data(), n, back.data(), frame, 0), frame);
    opus_decoder_destroy(dec);
    CloseOpusCodecs(w);
}

// The start-up read changes settings only: the run-time state the start-up set before
// it (the fans at 100 % until the curve applies) is not reset by it.
TEST(SettingsRegistry, ReadingKeepsRunTimeState)
{
    World world;
    Works* w = world.w;
    w->amp.fanApplied = 100;
    w->ui.screenNum = Screen::MenuValue;
    writeFile(world.file("/opt/set/setup.txt"), fixture("previous-edited.txt"));
    readSetup(w);
    EXPECT_EQ(w->amp.fanApplied, 100);
    EXPECT_EQ(w->ui.screenNum, Screen::MenuValue);
    EXPECT_EQ(w->remote.TcpPort, 7000);
}

// The menu's value rows with a numeric step stop at the ends of their setting's range in
// the registry, whatever the number of key presses.
TEST(SettingsRegistry, MenuStepsStopAtTheRegistryRange)
{
    World world;
    Works* w = world.w;
    InitMenuNova(w);
    w->ui.screenNum = Screen::MenuValue;
    struct Row {
        int row;
        int up, down;  // the keys that raise and lower the value
    } rows[] = {
        {kRowMaxBank, kOpPlus, kOpMinus},   {kRowLongPress, kOpPlus, kOpMinus},
        {kRowPeakRelease, kOpPlus, kOpMinus}, {kRowTuneTimeout, kOpMinus, kOpPlus},
        {kRowViewTx, kOpPlus, kOpMinus},    {kRowRefLev, kOpPlus, kOpMinus},
        {kRowRefPos, kOpPlus, kOpMinus},    {kRowOffset, kOpPlus, kOpMinus},
        {kRowFreqPeriod, kOpPlus, kOpMinus},
    };
    for (const Row& r : rows) {
        const char* name = menuPar[r.row].setting;
        ASSERT_NE(name, nullptr) << r.row;
        SCOPED_TRACE(name);
        double lo, hi, v;
        ASSERT_TRUE(settingRange(name, lo, hi));
        w->ui.menuSel = r.row;
        ASSERT_TRUE(setSettingValue(w, name, hi));
        for (int i = 0; i < 3; ++i) ModifyParameter(w, r.up);
        ASSERT_TRUE(settingValue(w, name, v));
        EXPECT_NEAR(v, hi, 1e-6);
        ModifyParameter(w, r.down);
        ASSERT_TRUE(settingValue(w, name, v));
        EXPECT_LT(v, hi);
        ASSERT_TRUE(setSettingValue(w, name, lo));
        for (int i = 0; i < 3; ++i) ModifyParameter(w, r.down);
        ASSERT_TRUE(settingValue(w, name, v));
        EXPECT_NEAR(v, lo, 1e-6);
    }
}

}  // namespace
