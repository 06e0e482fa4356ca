// Snapshots read whole while they are published: no reader ever sees half of one
// publication beside half of another, whatever the interleaving; and the amplifier's
// decoder and threshold frame built on them.
#include "amp/CmdQueue.h"
#include "amp/Linear.h"
#include "core/Shared.h"
#include "core/Works.h"
#include "tables/Calibration.h"
#include "tuner/AutoAntenna.h"

#include "../support/CalRows.h"
#include "../support/World.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Publication i of a measurement record: every field follows from i, so a record
// made of two publications breaks the relation.
AmpMeasures measuresOf(int32_t i)
{
    AmpMeasures m;
    m.rawIn = i;
    m.rawFwd = i + 1;
    m.rawRefl = i + 2;
    m.pwrIn = static_cast<float>(i) * 0.5f;
    m.pwrFwd = static_cast<float>(i);
    m.pwrRefl = static_cast<float>(i) * 0.25f;
    m.swr = static_cast<float>(i) + 0.5f;
    m.pwrPeak = static_cast<float>(i) * 2.0f;
    m.currentRaw = static_cast<float>(i & 4095);
    m.tempBoard = static_cast<float>(i % 1000);
    m.tempHeatsink = static_cast<float>(i % 999);
    return m;
}

bool whole(const AmpMeasures& m)
{
    const AmpMeasures e = measuresOf(m.rawIn);
    return m.rawFwd == e.rawFwd && m.rawRefl == e.rawRefl && m.pwrIn == e.pwrIn && m.pwrFwd == e.pwrFwd &&
           m.pwrRefl == e.pwrRefl && m.swr == e.swr && m.pwrPeak == e.pwrPeak && m.currentRaw == e.currentRaw &&
           m.tempBoard == e.tempBoard && m.tempHeatsink == e.tempHeatsink;
}

// A writer publishes 100000 records while three readers copy them. The writer waits,
// every 64 publications, until each reader has copied once since, so the copies do
// overlap the publications on any machine (no timing in the test). Each copy must be
// one publication, and a reader never sees an older one after a newer one.
TEST(Snapshot, ReadersNeverSeeATornRecord)
{
    constexpr int kPublications = 100000;
    constexpr int kReaders = 3;
    Snapshot<AmpMeasures> snap(measuresOf(0));
    std::atomic<bool> done{false};
    std::atomic<int64_t> reads[kReaders] = {};
    std::atomic<int64_t> torn{0}, backwards{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([&, r] {
            int32_t last = 0;
            while (!done.load()) {
                const AmpMeasures m = snap.read();
                if (!whole(m)) ++torn;
                if (m.rawIn < last) ++backwards;
                last = m.rawIn;
                ++reads[r];
            }
        });
    int64_t seen[kReaders] = {};
    for (int i = 1; i <= kPublications; ++i) {
        snap.publish(measuresOf(i));
        if (i % 64 != 0) continue;
        for (int r = 0; r < kReaders; ++r) {
            while (reads[r].load() == seen[r]) std::this_thread::yield();
            seen[r] = reads[r].load();
        }
    }
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_TRUE(whole(snap.read()));
    EXPECT_EQ(snap.read().rawIn, kPublications);
    EXPECT_EQ(snap.generation(), 2u * (kPublications + 1)) << "even: no publication left open";
}

// update() is one publication: two writers that each change the record from what it
// holds lose none of each other's changes, and readers meanwhile see whole records.
TEST(Snapshot, UpdatesFromTwoWritersAreWhole)
{
    constexpr int kEach = 20000;
    Snapshot<AmpMeasures> snap(measuresOf(0));
    std::atomic<bool> done{false};
    std::atomic<int64_t> torn{0};
    std::thread reader([&] {
        while (!done.load())
            if (!whole(snap.read())) ++torn;
    });
    auto writer = [&] {
        for (int i = 0; i < kEach; ++i) snap.update([](AmpMeasures& m) { m = measuresOf(m.rawIn + 1); });
    };
    std::thread a(writer), b(writer);
    a.join();
    b.join();
    done = true;
    reader.join();
    EXPECT_EQ(snap.read().rawIn, 2 * kEach);
    EXPECT_EQ(torn.load(), 0);
}

struct Status {
    int fwd = 0, refl = 0;
    std::string text() const
    {
        char buf[64];
        std::snprintf(buf, sizeof buf, "ST00%04d%04d%04d%04d%04d%04d%s%X0%04d;", 0, fwd, refl, 0, 2048, 2048, "00", 0,
                      0);
        return buf;
    }
};

// The link's decoder on its thread alternates two status replies (a matched and a
// mismatched load) while another thread reads the meters as the supervisor does:
// every copy holds the SWR of the forward power beside it.
TEST(Snapshot, DecoderPublishesSwrWithItsForwardPower)
{
    World world;
    Works* w = world.w;
    SetDefaultOffsets(w);
    const std::string replies[2] = {Status{2000, 300}.text(), Status{900, 800}.text()};
    // The two pairs as the decoder makes them.
    float swrOf[2], fwdOf[2];
    for (int k = 0; k < 2; ++k) {
        DecodeReply(w, replies[k].c_str(), static_cast<int>(replies[k].size()) + 2);
        swrOf[k] = w->amp.measures.read().swr;
        fwdOf[k] = w->amp.measures.read().pwrFwd;
    }
    ASSERT_NE(swrOf[0], swrOf[1]);
    ASSERT_NE(fwdOf[0], fwdOf[1]);

    constexpr int kReplies = 20000;
    std::atomic<bool> done{false};
    std::atomic<int64_t> reads{0}, mixed{0};
    std::thread reader([&] {
        while (!done.load()) {
            const AmpMeasures m = w->amp.measures.read();
            bool one = (m.swr == swrOf[0] && m.pwrFwd == fwdOf[0]) || (m.swr == swrOf[1] && m.pwrFwd == fwdOf[1]);
            if (!one) ++mixed;
            ++reads;
        }
    });
    int64_t seen = 0;
    for (int i = 0; i < kReplies; ++i) {
        const std::string& t = replies[i % 2];
        w->amp.linearProcessStatus = LinkStep::SendStatus;
        DecodeReply(w, t.c_str(), static_cast<int>(t.size()) + 2);
        while (TakeCmdLinear(w)) {
        }
        if (i % 16 != 15) continue;
        while (reads.load() == seen) std::this_thread::yield();
        seen = reads.load();
    }
    done = true;
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
}

// The menu's tables change the thresholds (a frequency that moves between two
// calibration rows, as the supervisor applies it) while the link formats the frames
// it takes from the queue: every "TS" frame is one row's set, never two of each.
TEST(Snapshot, ThresholdFrameNeverMixesTwoSets)
{
    World world;
    Works* w = world.w;
    std::vector<CalRow>& rows = w->tables.calTable;
    for (uint32_t start : {1800000u, 10000000u, 54000000u}) {
        rows.push_back(typicalCalRow(start));
    }
    // Row 1 limits everything tighter, so each of its four values differs from row 0's.
    rows[1].thrPwrIn = 5;
    rows[1].thrCurrent = 2;
    rows[1].thrRefl = 10;
    rows[1].thrFwd = 100;
    const int32_t freqs[2] = {7000000, 14000000};
    std::string frames[2];
    for (int k = 0; k < 2; ++k) {
        w->supervisor.freqHz = freqs[k];
        SearchCambioSoglie_TS(w);
        char out[32], letters[2];
        int n = FormatLinearCmd(w, AmpCmd::Thresholds, out, sizeof out, letters);
        ASSERT_EQ(n, 19);
        frames[k] = std::string(out, 19);
    }
    ASSERT_NE(frames[0].substr(2, 4), frames[1].substr(2, 4));
    ASSERT_NE(frames[0].substr(14, 4), frames[1].substr(14, 4));
    while (TakeCmdLinear(w)) {
    }

    constexpr int kChanges = 100000;
    std::atomic<bool> done{false};
    std::atomic<int64_t> taken{0}, mixed{0};
    // The link takes the queued commands and formats the frame on every pass (as many
    // times as the frame could go out), so the formatting overlaps the changes.
    std::thread link([&] {
        char out[32], letters[2];
        while (!done.load() || !CmdQueueEmpty(w)) {
            if (std::optional<AmpCmd> c = TakeCmdLinear(w); c && *c == AmpCmd::Thresholds) ++taken;
            int n = FormatLinearCmd(w, AmpCmd::Thresholds, out, sizeof out, letters);
            std::string f(out, n > 0 ? static_cast<std::size_t>(n) : 0);
            if (f != frames[0] && f != frames[1]) ++mixed;
        }
    });
    for (int i = 0; i < kChanges; ++i) {
        w->supervisor.freqHz = freqs[i % 2];
        SearchCambioSoglie_TS(w);
        // The queue holds 29 commands: keep it from filling, never wait for it to
        // empty, so the sets change while the link formats.
        while (CmdQueueCount(w) > 20) std::this_thread::yield();
    }
    done = true;
    link.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(taken.load(), kChanges) << "each change queued one frame";
}

}  // namespace
