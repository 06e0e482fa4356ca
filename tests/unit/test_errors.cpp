// The error list: raising, withdrawing, queries and the two removals by rule.
#include "core/Errors.h"

#include "../support/World.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

class ErrorList : public ::testing::Test {
protected:
    World world;
    Works* w = world.w;
    void SetUp() override
    {
        InitErrorDesc(w);
        w->core.errorsMasked = 0;
    }
    std::vector<int> listed()
    {
        return std::vector<int>(w->core.errorList, w->core.errorList + w->core.errorCount.load());
    }
};

// Raising a protection code sets bit 0; a reset-key warning sets bit 2.
TEST_F(ErrorList, FlagsFollowTheDescriptor)
{
    AddErrore(w, 1);
    EXPECT_EQ(w->core.errorFlags & 0x07, 0x01);
    AddErrore(w, 12);
    EXPECT_EQ(w->core.errorFlags & 0x07, 0x05);
    EXPECT_EQ(listed(), (std::vector<int>{1, 12}));
}

// A code is listed once however often it is raised; codes outside 0..26 are ignored.
TEST_F(ErrorList, RaisedOnceAndOnlyValidCodes)
{
    AddErrore(w, 4);
    AddErrore(w, 4);
    AddErrore(w, -1);
    AddErrore(w, 27);
    EXPECT_EQ(listed(), (std::vector<int>{4}));
    EXPECT_EQ(ExistError(w, 4), 1);
    EXPECT_EQ(ExistError(w, 5), 0);
    EXPECT_EQ(ExistAnError(w), 4);
}

// While errors are masked nothing changes.
TEST_F(ErrorList, MaskedAddChangesNothing)
{
    w->core.errorsMasked = 1;
    AddErrore(w, 1);
    EXPECT_EQ(w->core.errorCount, 0);
    EXPECT_EQ(w->core.errorFlags, 0);
    EXPECT_EQ(ExistAnError(w), -1);
}

// Withdrawing shifts the later entries down; code 25 is never withdrawn.
TEST_F(ErrorList, DeleteShiftsAndKeeps25)
{
    for (int c : {3, 25, 7, 9}) AddErrore(w, c);
    DeleteErrore(w, 3);
    DeleteErrore(w, 25);
    DeleteErrore(w, 11);  // not listed
    EXPECT_EQ(listed(), (std::vector<int>{25, 7, 9}));
    EXPECT_EQ(ExistAnError(w), 25);
}

// Removing by rule must not skip an entry that moved into a removed place.
TEST_F(ErrorList, RemovalByRuleSkipsNothing)
{
    for (int c : {12, 13, 1}) AddErrore(w, c);
    DeleteResetKeyWarnings(w);
    EXPECT_EQ(listed(), (std::vector<int>{1}));

    for (int c : {12, 13, 16, 25, 0}) AddErrore(w, c);
    DeleteAllErrors(w);
    EXPECT_EQ(listed(), (std::vector<int>{25}));
}

// Line 2 of code 25 names the data-link port of the settings.
TEST_F(ErrorList, Code25NamesTheSerialPort)
{
    w->core.setup.SerPort.set("/dev/ttyUSB3");
    InitErrorDesc(w);
    EXPECT_EQ(w->core.errorDesc[25].line2.get(), "/dev/ttyUSB3");
    EXPECT_EQ(w->core.errorDesc[4].line1.get(), "Comm");
    EXPECT_EQ(w->core.errorDesc[19].flags, 6);
}

// Operations from several threads leave a consistent list (each code once).
TEST_F(ErrorList, ConcurrentOperationsStayConsistent)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 2000; ++i) {
                int code = (i * 7 + t) % 27;
                if (i % 3 == 0)
                    DeleteErrore(w, code);
                else
                    AddErrore(w, code);
            }
        });
    for (auto& th : threads) th.join();
    std::vector<int> l = listed();
    std::vector<int> seen(27, 0);
    for (int c : l) {
        ASSERT_GE(c, 0);
        ASSERT_LT(c, 27);
        EXPECT_EQ(++seen[c], 1) << "code " << c << " listed twice";
    }
}

}  // namespace
