// The controller's thread table: one complete row per thread, the owners' start
// functions agree with the table's enabling settings, and each thread ends when the
// flag the table names for it drops.
#include "app/ThreadTable.h"
#include "core/Setup.h"
#include "core/Works.h"

#include "../support/World.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace {

TEST(ThreadTable, OneCompleteRowPerThreadInTheOrderOfTheIds)
{
    World world;
    std::set<const ThreadHandle*> handles;
    for (int i = 0; i < kThreadCount; ++i) {
        const ThreadRow& row = kThreadTable[i];
        SCOPED_TRACE(row.name ? row.name : "?");
        EXPECT_EQ(static_cast<int>(row.id), i);
        EXPECT_EQ(&threadRow(row.id), &row);
        ASSERT_NE(row.name, nullptr);
        ASSERT_NE(row.entry, nullptr);
        ASSERT_NE(row.handle, nullptr);
        EXPECT_TRUE(handles.insert(&row.handle(world.w)).second) << "two rows share a handle";
        if (row.priority > 0) {
            EXPECT_NE(row.schedErrorFmt, nullptr);
        }
        EXPECT_EQ(row.stop == nullptr, row.stopFlag == nullptr);
        // The shutdown joins by the setting: a joined thread has one.
        if (row.joinLine) {
            EXPECT_NE(row.condition.flag, nullptr);
        }
    }
    EXPECT_EQ(kThreadTable[kThreadCount - 1].id, ThreadId::LanProbe) << "the LAN probe is reaped last";
}

// With every enabling setting off, no start creates its thread: the owners' own checks
// are the table's.
TEST(ThreadTable, NoThreadStartsWhenItsSettingIsOff)
{
    World world;
    Works* w = world.w;
    w->core.running = 1;
    for (const ThreadRow& row : kThreadTable)
        if (row.condition.flag) w->core.setup.*(row.condition.flag) = '0';
    for (const ThreadRow& row : kThreadTable) {
        if (!row.condition.flag) continue;
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(threadEnabled(w, row));
        StartTableThread(w, row.id);
        EXPECT_FALSE(row.handle(w).created);
    }
    w->core.running = 0;
}

bool endsWithin(ThreadHandle& h, std::chrono::seconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (JoinIfEnded(h)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Each thread that runs on in the test world (the radio and audio threads give up there
// without their devices) ends once the flag the table names drops.
TEST(ThreadTable, EachThreadEndsWhenItsStopFlagDrops)
{
    for (ThreadId id : {ThreadId::Gpio, ThreadId::Timer, ThreadId::Loading, ThreadId::UpdateMarkers,
                        ThreadId::AmpLink, ThreadId::Keyboard}) {
        const ThreadRow& row = threadRow(id);
        SCOPED_TRACE(row.name);
        World world;
        Works* w = world.w;
        w->core.running = 1;
        w->core.startInitThread = 1;
        if (row.condition.flag) w->core.setup.*(row.condition.flag) = '1';
        ASSERT_EQ(StartTableThread(w, id), 0);
        ASSERT_TRUE(row.handle(w).created);
        // These threads wait for their flag: none ends before it drops.
        ASSERT_FALSE(JoinIfEnded(row.handle(w)));
        row.stop(w);
        // Generous: the threads poll their flag at least once a second.
        EXPECT_TRUE(endsWithin(row.handle(w), std::chrono::seconds(30)));
        w->core.running = 0;
    }
}

}  // namespace
