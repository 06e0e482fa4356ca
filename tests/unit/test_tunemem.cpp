// Tune memory: segment indexes, recall within a segment, the ATU table files.
#include "tuner/TuneMem.h"

#include "../support/World.h"

#include <gtest/gtest.h>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class TuneMem : public ::testing::Test {
protected:
    World world;
    Works* w = world.w;

    void store(int antenna, int index, uint8_t mode, uint16_t l, uint16_t c)
    {
        MutexLock g(w->tuner.tuneMemLock);
        SaveTuneValsuTabRam(w, TuneMemEntry{1, mode, l, c}, index, antenna);
    }
};

// The index of a frequency rounds to the nearest step of its segment.
TEST(TuneMemIndex, ExamplesOfTheSegmentTable)
{
    struct Case {
        const char* legend;
        int32_t freqHz;
        int index;
    } cases[] = {
        {"bottom of the table", 0, 0},
        {"rounds up into the next segment's first index", 1799999, 900},
        {"80 m", 3650000, 1413},
        {"40 m", 7050000, 2110},
        {"20 m", 14200000, 3130},
        {"10 m", 28500000, 4115},
        {"just below 54 MHz", 53999999, 4649},
        {"54 MHz lands in the last segment", 54000000, 4649},
        {"a negative frequency is taken as 0", -5, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(AtuIdxSearch(c.freqHz, nullptr, nullptr, nullptr, nullptr), c.index) << c.legend;

    int32_t start, end, first, last;
    EXPECT_EQ(AtuIdxSearch(7050000, &start, &end, &first, &last), 2110);
    EXPECT_EQ(start, 7000000);
    EXPECT_EQ(end, 7300000);
    EXPECT_EQ(first, 2100);
    EXPECT_EQ(last, 2160);

    EXPECT_EQ(AtuFreqfromIdx(900), 1800000);
    EXPECT_EQ(AtuFreqfromIdx(2110), 7050000);
    EXPECT_EQ(AtuFreqfromIdx(4649), 54000000);
}

// Every index of every segment maps to a frequency that maps back to it.
TEST(TuneMemIndex, RoundTripOverEverySegmentIndex)
{
    for (int i = 0; i < kAtuSegmentsEnd; ++i) {
        int32_t f = AtuFreqfromIdx(i);
        int32_t first, end;
        ASSERT_EQ(AtuIdxSearch(f, nullptr, nullptr, &first, &end), i) << "index " << i << " at " << f;
        ASSERT_LE(first, i);
        ASSERT_LT(i, end);
    }
}

// Above 54 MHz the indexes keep rising; the written frequency goes on with 50 kHz steps.
TEST(TuneMemIndex, AboveTheSegments)
{
    EXPECT_EQ(AtuIdxSearch(54000001, nullptr, nullptr, nullptr, nullptr), 4650);
    EXPECT_GE(AtuIdxSearch(72000000, nullptr, nullptr, nullptr, nullptr), kTuneMemEntries);
    EXPECT_EQ(AtuFreqfromIdx(4650), 54050000);
    EXPECT_EQ(AtuFreqfromIdx(4999), 71500000);
}

// A stored bypass comes back as a CL network with its L and C.
TEST_F(TuneMem, BypassIsRecalledAsModeOne)
{
    w->supervisor.freqHz = 7050000;
    store(1, 2110, 3, 200, 100);
    TuneMemEntry e;
    EXPECT_EQ(LoadTuneEntryFromMEM(w, 1, e), 2110);
    EXPECT_EQ(e.valid, 1);
    EXPECT_EQ(e.mode, 1);
    EXPECT_EQ(e.L, 200);
    EXPECT_EQ(e.C, 100);
}

// Without an entry at the index the nearest one of the same segment is used, never a
// neighbouring segment's; on equal distance the lower index wins.
TEST_F(TuneMem, NearestEntryWithinTheSegment)
{
    w->supervisor.freqHz = 7050000;  // index 2110, segment 2100..2159
    TuneMemEntry e;
    store(0, 2099, 2, 1, 1);  // last index of the segment below
    store(0, 2160, 2, 2, 2);  // first index of the segment above
    EXPECT_EQ(LoadTuneEntryFromMEM(w, 0, e), -1);
    EXPECT_EQ(e.valid, 0);
    EXPECT_EQ(EsisteTuneValInTabRam(w, 2110, 2100, 2160, 0), 1);

    store(0, 2112, 2, 12, 12);
    store(0, 2108, 1, 8, 8);
    store(0, 2159, 1, 59, 59);
    EXPECT_EQ(LoadTuneEntryFromMEM(w, 0, e), 2108);
    EXPECT_EQ(e.L, 8);
    EXPECT_EQ(EsisteTuneValInTabRam(w, 2110, 2100, 2160, 0), 0);
    EXPECT_EQ(SearchBestTune(w, 2158, 2100, 2160, 0), 2159);
    // Another antenna's table is separate.
    EXPECT_EQ(LoadTuneEntryFromMEM(w, 2, e), -1);
}

// Indexes of 5000 and above are neither stored nor recalled.
TEST_F(TuneMem, IndexesPastTheTableAreIgnored)
{
    w->supervisor.freqHz = 72000000;
    EXPECT_EQ(InsertTuneEntryToMem(w, 0, 0, TuneMemEntry{1, 2, 5, 6}), -1);
    for (int i = 0; i < kTuneMemEntries; ++i) ASSERT_EQ(w->tuner.tuneMem[0][i].valid, 0) << i;
    store(0, 5000, 2, 5, 6);  // ignored
    TuneMemEntry e{1, 1, 1, 1};
    LoadTuneValFromTabRam(w, e, 5000, 0);
    EXPECT_EQ(e.valid, 0);
    EXPECT_EQ(e.L, 0);
    EXPECT_EQ(LoadTuneEntryFromMEM(w, 0, e), -1);
}

// The file holds only stored entries, in index order, and reads back to the same table.
TEST_F(TuneMem, FileRoundTrip)
{
    store(0, 3130, 1, 7, 9);
    store(0, 2110, 2, 200, 100);
    store(0, 4700, 3, 1, 2);
    ASSERT_EQ(SaveTabAtu(w, 0, 0), 0);
    EXPECT_EQ(readFile(world.file("/opt/set/atu_ant1.txt")),
              "2110 7050000 1 2 200 100\n"
              "3130 14200000 1 1 7 9\n"
              "4700 56550000 1 3 1 2\n");
    EXPECT_FALSE(world.shell().isReadWrite("/opt/set"));

    {
        MutexLock g(w->tuner.tuneMemLock);
        SaveTuneValsuTabRam(w, TuneMemEntry{}, 2110, 0);
    }
    LoadTabAtu(w, 0, 0);
    EXPECT_EQ(w->tuner.tuneMem[0][2110].mode, 2);
    EXPECT_EQ(w->tuner.tuneMem[0][2110].L, 200);
    EXPECT_EQ(w->tuner.tuneMem[0][2110].C, 100);
    EXPECT_EQ(w->tuner.tuneMem[0][4700].mode, 3);
    int stored = 0;
    for (int i = 0; i < kTuneMemEntries; ++i) stored += w->tuner.tuneMem[0][i].valid;
    EXPECT_EQ(stored, 3);
}

// Loading clears the table first, also when the file is missing.
TEST_F(TuneMem, LoadingAMissingFileEmptiesTheTable)
{
    store(2, 100, 1, 1, 1);
    LoadTabAtu(w, 4, 2);
    EXPECT_EQ(w->tuner.tuneMem[2][100].valid, 0);
}

// Bad lines are refused one by one; refused lines count towards the 5000, comments do not.
TEST(TuneMemFile, ParserRefusesBadLines)
{
    std::string text = "; comment\r\n6000 0 1 1 1 1\n";
    for (int i = 0; i < 4999; ++i) {
        text += std::to_string(i) + " 0 1 2 3 4\r\n";
        if (i % 1000 == 0) text += ";another comment\n";
    }
    text += "4999 0 1 2 3 4\n";  // the 5001st non-comment line: not read
    std::vector<TuneMemEntry> t(kTuneMemEntries);
    EXPECT_EQ(ParseTabAtu(text, t.data()), 1);
    EXPECT_EQ(t[4998].valid, 1);
    EXPECT_EQ(t[4998].C, 4);
    EXPECT_EQ(t[4999].valid, 0);

    using namespace std::string_literals;
    struct Case {
        const char* legend;
        std::string line;
        int refused;
    } cases[] = {
        {"negative index", "-1 0 1 1 1 1\n", 1},
        {"index is not a number", "abc 0 1 1 1 1\n", 1},
        {"fields missing", "12 7050000 1\n", 1},
        {"mode outside 0..3", "12 0 1 9 1 1\n", 1},
        {"L beyond 9 bits", "12 0 1 1 600 1\n", 1},
        {"binary garbage", "\x01\xff\x00\x7f 3 4\n"s, 1},
        {"blank line skipped", "   \n", 0},
        // Checked on the number read, before it is narrowed to its field.
        {"C that a 16-bit field would wrap to 1", "12 0 1 1 1 65537\n", 1},
        {"L and C that would wrap into range", "10 1800000 1 257 65541 65537\n", 1},
        {"valid that a byte would wrap to 1", "12 0 257 1 1 1\n", 1},
        {"entry marked not stored", "12 0 0 1 1 1\n", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseTabAtu(c.line, t.data()), c.refused) << c.legend;
    ParseTabAtu("12 0 1 1 1 65537\n10 1800000 1 257 65541 65537\n", t.data());
    EXPECT_EQ(t[12].valid, 0);
    EXPECT_EQ(t[10].valid, 0);
    EXPECT_EQ(t[10].C, 0);
}

// A store writes the file of the bank asked for; other bank numbers use bank 0's names.
TEST_F(TuneMem, StoreWritesTheBanksFile)
{
    w->supervisor.freqHz = 14200000;
    EXPECT_EQ(InsertTuneEntryToMem(w, 3, 1, TuneMemEntry{0, 2, 30, 40}), 3130);
    EXPECT_EQ(readFile(world.file("/opt/set/atu_ant2_b3.txt")), "3130 14200000 1 2 30 40\n");
    EXPECT_EQ(InsertTuneEntryToMem(w, 25, 2, TuneMemEntry{0, 1, 1, 2}), 3130);
    EXPECT_TRUE(exists(world.file("/opt/set/atu_ant3.txt")));

    EXPECT_EQ(AtuTableFile(0, 0), "/opt/set/atu_ant1.txt");
    EXPECT_EQ(AtuTableFile(19, 2), "/opt/set/atu_ant3_b19.txt");
    EXPECT_EQ(AtuTableFile(-3, 1), "/opt/set/atu_ant2.txt");
}

// A refused remount leaves the file as it was.
TEST_F(TuneMem, FailedRemountWritesNothing)
{
    writeFile(world.file("/opt/set/atu_ant1.txt"), "1 0 1 1 1 1\n");
    world.shell().failCommandsContaining("defaults,rw /opt/set");
    store(0, 5, 1, 1, 1);
    EXPECT_EQ(SaveTabAtu(w, 0, 0), -1);
    EXPECT_EQ(readFile(world.file("/opt/set/atu_ant1.txt")), "1 0 1 1 1 1\n");
}

// Deleting removes one file of a bank; a bank outside 0..19 is refused, not mapped to bank 0.
TEST_F(TuneMem, DeleteOneFileOfABank)
{
    for (const char* f : {"/opt/set/atu_ant1_b2.txt", "/opt/set/atu_ant3_b2.txt", "/opt/set/antenna_b2.txt",
                          "/opt/set/antenna.txt"})
        writeFile(world.file(f), "x\n");
    EXPECT_EQ(DeleteFileConf(w, 2, 2), 0);
    EXPECT_EQ(DeleteFileConf(w, 2, 3), 0);
    EXPECT_FALSE(exists(world.file("/opt/set/atu_ant3_b2.txt")));
    EXPECT_FALSE(exists(world.file("/opt/set/antenna_b2.txt")));
    EXPECT_TRUE(exists(world.file("/opt/set/atu_ant1_b2.txt")));
    EXPECT_EQ(DeleteFileConf(w, 20, 3), -1);
    EXPECT_TRUE(exists(world.file("/opt/set/antenna.txt")));
    EXPECT_FALSE(world.shell().isReadWrite("/opt/set"));
}

// Recalls on the link thread and stores and loads on the key thread share the tables safely.
TEST_F(TuneMem, ConcurrentRecallStoreAndLoad)
{
    w->supervisor.freqHz = 7050000;
    std::thread keys([this] {
        for (int i = 0; i < 10; ++i) {
            InsertTuneEntryToMem(w, 0, 0, TuneMemEntry{1, 2, static_cast<uint16_t>(i), 5});
            LoadTabAtu(w, 0, 0);
        }
    });
    for (int i = 0; i < 500; ++i) {
        TuneMemEntry e;
        int idx = LoadTuneEntryFromMEM(w, 0, e);
        if (idx >= 0) {
            ASSERT_EQ(idx, 2110);
            ASSERT_EQ(e.C, 5);
        }
    }
    keys.join();
    TuneMemEntry e;
    EXPECT_EQ(LoadTuneEntryFromMEM(w, 0, e), 2110);
    EXPECT_EQ(e.L, 9);
}

}  // namespace
