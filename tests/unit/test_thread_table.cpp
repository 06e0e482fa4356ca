// The controller's thread table: one complete row per thread, no start without its
// enabling setting, each thread ends when the flag the table names for it drops, and
// docs/threads.md shows the table as it is.
#include "app/ThreadTable.h"
#include "core/Setup.h"
#include "core/Works.h"

#include "../support/World.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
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

// With every enabling setting off, no start creates its thread.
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

// A thread that ends with its setting is stopped by dropping exactly that setting; the
// others end with the controller (running) or their own countdown.
TEST(ThreadTable, ARowThatEndsWithItsSettingStopsByDroppingIt)
{
    for (const ThreadRow& row : kThreadTable) {
        SCOPED_TRACE(row.name);
        if (!row.endsWithSetting) {
            if (row.stopFlag) {
                EXPECT_TRUE(std::string(row.stopFlag) == "running" || std::string(row.stopFlag) == "startInitThread");
            }
            continue;
        }
        World world;
        Works* w = world.w;
        w->core.running = 1;
        ASSERT_NE(row.condition.flag, nullptr);
        EXPECT_STREQ(row.stopFlag, row.condition.name);
        w->core.setup.*(row.condition.flag) = '1';
        row.stop(w);
        EXPECT_EQ((w->core.setup.*(row.condition.flag)).load(), '0');
        EXPECT_EQ(w->core.running.load(), 1);
    }
}

// The thread table of docs/threads.md, made from kThreadTable.
std::string docsTable()
{
    std::ostringstream out;
    out << "| thread | handle | scheduling | enabled by | ends on | a second start | start line |\n";
    out << "|---|---|---|---|---|---|---|\n";
    auto printable = [](std::string text) {
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return "\"" + text + "\"";
    };
    for (const ThreadRow& row : kThreadTable) {
        out << "| `" << row.name << "` | `" << row.handleName << "` | ";
        if (row.priority > 0)
            out << "SCHED_RR " << row.priority;
        else
            out << "default";
        if (!row.condition.flag)
            out << " | always | ";
        else
            out << " | `" << row.condition.name << (row.condition.notZero ? "` not '0' | " : "` '1' | ");
        out << (row.stopFlag ? "`" + std::string(row.stopFlag) + "` dropping" : "itself") << " | ";
        if (row.endsWithSetting) {
            out << "none while it runs";
            if (row.busy) out << " or `" << row.busyName << "` is set";
            out << "; waits for one whose setting dropped";
        } else if (row.busy) {
            out << "none while `" << row.busyName << "` is set";
        } else {
            out << "none once created";
        }
        out << " | " << (row.startLine ? printable(row.startLine) : "—") << " |\n";
    }
    return out.str();
}

// docs/threads.md carries the table between its two markers; TARVIK_WRITE_DOCS=1 rewrites it.
TEST(ThreadTable, DocsShowTheTable)
{
    const std::string path = std::string(TARVIK_FIXTURES) + "/../../docs/threads.md";
    const std::string begin = "<!-- thread table: made from kThreadTable by tests/unit/test_thread_table.cpp -->\n";
    const std::string end = "<!-- end of the thread table -->\n";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string doc = ss.str();
    auto b = doc.find(begin);
    auto e = doc.find(end);
    ASSERT_NE(b, std::string::npos) << "no start marker in " << path;
    ASSERT_NE(e, std::string::npos) << "no end marker in " << path;
    ASSERT_LT(b, e);
    std::string want = docsTable();
    std::string have = doc.substr(b + begin.size(), e - b - begin.size());
    if (have != want && std::getenv("TARVIK_WRITE_DOCS")) {
        doc.replace(b + begin.size(), e - b - begin.size(), want);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << doc;
        have = want;
    }
    EXPECT_EQ(have, want) << "docs/threads.md differs from kThreadTable; run the test with TARVIK_WRITE_DOCS=1";
}

}  // namespace
