// The fault history: events noted by the error list, written by the flush through the
// storage convention, read back at start-up (a torn last line skipped), rotated at its
// size bound, and shown newest first.
#include "../support/World.h"
#include "core/Errors.h"
#include "core/FaultLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <sstream>
#include <sys/stat.h>

namespace {

struct FaultLog : ::testing::Test {
    World world;
    std::string path() const { return world.file(kFaultLogPath); }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        std::istringstream in(readFile(path()));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // The text after "YYYY-MM-DD HH:MM:SS ".
    static std::string textOf(const std::string& line) { return line.size() > 20 ? line.substr(20) : ""; }
};

// Raised and cleared codes go into the file in order, with the time of the event, and
// the partition is read-only again afterwards.
TEST_F(FaultLog, ErrorsRaisedAndClearedAreWrittenInOrderWithTimes)
{
    InitErrorDesc(world.w);
    world.w->core.errorsMasked = 0;
    std::time_t from = std::time(nullptr);
    AddErrore(world.w, ErrorCode::HighSwr);
    AddErrore(world.w, ErrorCode::HighSwr);  // already listed: no second line
    DeleteErrore(world.w, ErrorCode::HighSwr);
    DeleteErrore(world.w, ErrorCode::HighSwr);  // not listed: nothing
    AddErrore(world.w, ErrorCode::TuneTimeout);
    DeleteAllErrors(world.w);
    ASSERT_EQ(FaultLogFlush(world.w), 0);
    std::time_t to = std::time(nullptr);
    std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 5u) << readFile(path());
    EXPECT_EQ(l[0], ";fault log: date time event");
    EXPECT_EQ(textOf(l[1]), "raised 1: HI SWR error");
    EXPECT_EQ(textOf(l[2]), "cleared 1: HI SWR error");
    EXPECT_EQ(textOf(l[3]), "raised 12: Auto Tune timeout");
    EXPECT_EQ(textOf(l[4]), "cleared 12: Auto Tune timeout");
    for (std::size_t i = 1; i < l.size(); ++i) {
        FaultEntry e;
        ASSERT_TRUE(ParseFaultLine(l[i], e)) << l[i];
        EXPECT_GE(e.unixSec, from - 1);
        EXPECT_LE(e.unixSec, to + 1);
    }
    EXPECT_FALSE(world.shell().isReadWrite("/opt/set"));
    // Nothing new: nothing written.
    ASSERT_EQ(FaultLogFlush(world.w), 0);
    EXPECT_EQ(lines().size(), 5u);
}

// The page and the remote client get the newest first; what the file held comes back at
// start-up, and a line cut by a power cut is skipped, not shown half.
TEST_F(FaultLog, ReloadSkipsATornLastLineAndShowsNewestFirst)
{
    writeFile(path(), std::string(kFaultLogHeader) + "2026-12-31 23:59:58 raised 1: HI SWR error\n" +
                          "not a line of the log\n" + "2027-01-01 00:00:01 protection FWD (status C 0x04)\n" +
                          "2027-01-01 00:00:02 cleared 1: HI S");
    EXPECT_EQ(FaultLogLoad(world.w), 2);
    FaultNote(world.w, "remote login refused from %s (wrong passphrase)", "127.0.0.1:5000");
    std::vector<FaultEntry> v = FaultLogRecent(world.w, 10);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_STREQ(v[0].text, "remote login refused from 127.0.0.1:5000 (wrong passphrase)");
    EXPECT_EQ(FormatFaultEntry(v[1]), "2027-01-01 00:00:01 protection FWD (status C 0x04)");
    EXPECT_EQ(FormatFaultEntry(v[2]), "2026-12-31 23:59:58 raised 1: HI SWR error");
    // The torn line left the file at start-up: a later append cannot make it look whole.
    EXPECT_EQ(readFile(path()).find("00:00:02"), std::string::npos);
    ASSERT_EQ(FaultLogFlush(world.w), 0);
    std::vector<std::string> l = lines();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(textOf(l.back()), "remote login refused from 127.0.0.1:5000 (wrong passphrase)");
    EXPECT_EQ(readFile(path()).find("00:00:02"), std::string::npos);
    World again;
    writeFile(again.file(kFaultLogPath), readFile(path()));
    EXPECT_EQ(FaultLogLoad(again.w), 3) << "the two good old lines and the new one";
}

// Files that are no log at all load as nothing, without a crash.
TEST_F(FaultLog, GarbageLoadsAsNothing)
{
    const std::string cases[] = {"", std::string("\0\0\0\n\xff\xfe\n", 8), std::string(5000, 'x'),
                                 ";only a header\n", "2027-13-45 99:99:99 bad date\n"};
    for (const std::string& c : cases) {
        World w;
        writeFile(w.file(kFaultLogPath), c);
        EXPECT_EQ(FaultLogLoad(w.w), 0) << c.substr(0, 40);
        EXPECT_TRUE(FaultLogRecent(w.w, 5).empty());
    }
}

// However many events come, the file stays within its bound and keeps the newest ones.
TEST_F(FaultLog, FileIsRotatedWithinItsBound)
{
    int last = 0;
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 30; ++i) FaultNote(world.w, "event %06d with some words to fill the line", ++last);
        ASSERT_EQ(FaultLogFlush(world.w), 0);
        struct stat st {};
        ASSERT_EQ(::stat(path().c_str(), &st), 0);
        EXPECT_LE(st.st_size, kFaultFileMax);
    }
    std::vector<std::string> l = lines();
    ASSERT_GT(l.size(), 100u);
    EXPECT_EQ(l[0], ";fault log: date time event");
    char want[80];
    std::snprintf(want, sizeof want, "event %06d with some words to fill the line", last);
    EXPECT_EQ(textOf(l.back()), want);
    // The kept lines are consecutive: the rotation drops only the oldest.
    for (std::size_t i = 2; i < l.size(); ++i) {
        int a = std::atoi(textOf(l[i - 1]).c_str() + 6), b = std::atoi(textOf(l[i]).c_str() + 6);
        EXPECT_EQ(b, a + 1) << l[i - 1] << " / " << l[i];
    }
}

// More events than the ring holds before a flush: the newest are kept and written, the
// loss is counted, and a flush with the partition refused writes nothing.
TEST_F(FaultLog, OverflowAndRefusedRemount)
{
    for (int i = 0; i < kFaultLogEntries + 10; ++i) FaultNote(world.w, "burst %d", i);
    ASSERT_EQ(FaultLogFlush(world.w), 0);
    std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), static_cast<std::size_t>(kFaultLogEntries) + 1);
    EXPECT_EQ(textOf(l[1]), "burst 10");
    EXPECT_EQ(textOf(l.back()), "burst " + std::to_string(kFaultLogEntries + 9));

    world.shell().failCommandsContaining("defaults,rw /opt/set");
    FaultNote(world.w, "while read-only");
    EXPECT_EQ(FaultLogFlush(world.w), -1);
    EXPECT_EQ(lines().size(), static_cast<std::size_t>(kFaultLogEntries) + 1);
    // The ring still shows it.
    EXPECT_STREQ(FaultLogRecent(world.w, 1).at(0).text, "while read-only");
    // A text with a line end stays one line; a long one is cut, not overflowed.
    FaultNote(world.w, "two\nlines %s", std::string(300, 'y').c_str());
    FaultEntry e = FaultLogRecent(world.w, 1).at(0);
    EXPECT_EQ(std::string(e.text).find('\n'), std::string::npos);
    EXPECT_EQ(std::strlen(e.text), static_cast<std::size_t>(kFaultTextLen - 1));
}

}  // namespace
