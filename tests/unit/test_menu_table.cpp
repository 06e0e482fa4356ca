// The menu's row table: every row complete, and each row's range one that the settings
// file keeps and that no key can leave.
#include "core/Setup.h"
#include "core/Works.h"
#include "ui/FrontPanel.h"
#include "ui/Menu.h"

#include "../support/World.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A row's setting as the registry gives it: its range and its value.
struct RowSetting {
    const char* name = nullptr;
    double lo = 0, hi = 0;
    Works* w = nullptr;
    explicit operator bool() const { return name != nullptr; }
    double get() const
    {
        double v = 0;
        EXPECT_TRUE(settingValue(w, name, v)) << name;
        return v;
    }
    void set(double v) const { EXPECT_TRUE(setSettingValue(w, name, v)) << name; }
};

RowSetting rowSetting(Works* w, int row)
{
    RowSetting s;
    s.w = w;
    if (!menuPar[row].setting) return s;
    s.name = menuPar[row].setting;
    EXPECT_TRUE(settingRange(s.name, s.lo, s.hi)) << "row " << row << ": " << s.name << " has no range";
    return s;
}

struct MenuTable : ::testing::Test {
    World world;
    Works* w = world.w;
    void SetUp() override
    {
        InitMenuNova(w);
        w->ui.screenNum = Screen::MenuValue;
    }
};

TEST_F(MenuTable, EveryRowHasItsTextsFunctionsAndAnOrderedNumber)
{
    int lastId = 0;
    for (int row = 0; row < kMenuEntries; ++row) {
        SCOPED_TRACE(row);
        const MenuParEntry& e = menuPar[row];
        EXPECT_GT(e.id, lastId);
        lastId = e.id;
        ASSERT_NE(e.group, nullptr);
        ASSERT_NE(e.item[0].label, nullptr);
        EXPECT_GT(std::strlen(e.group), 0u);
        EXPECT_GT(std::strlen(e.item[0].label), 0u);
        ASSERT_NE(e.text, nullptr);
        ASSERT_NE(e.change, nullptr);
        if (RowSetting g = rowSetting(w, row)) {
            EXPECT_LT(g.lo, g.hi);
            // The defaults lie inside the range.
            double v = g.get();
            EXPECT_GE(v, g.lo);
            EXPECT_LE(v, g.hi);
        }
        char text[80];
        std::memset(text, 'x', sizeof text);
        LoadParameterMenu(w, text, sizeof text, row, 0);
        EXPECT_NE(std::memchr(text, '\0', sizeof text), nullptr);
        if (row != kRowPassword) {
            EXPECT_GT(std::strlen(text), 0u);
        }
    }
}

// Both ends of a row's range are written to setup.txt and read back unchanged: the file
// can hold every value the menu can set.
TEST_F(MenuTable, RangeEndsSurviveTheSettingsFile)
{
    for (int row = 0; row < kMenuEntries; ++row) {
        RowSetting g = rowSetting(w, row);
        if (!g) continue;
        for (double end : {g.lo, g.hi}) {
            SCOPED_TRACE(::testing::Message() << "row " << row << " value " << end);
            g.set(end);
            writeSetup(w);
            g.set(end == g.lo ? g.hi : g.lo);
            readSetup(w);
            EXPECT_NEAR(g.get(), end, 1e-6);
        }
    }
}

// From a value outside the range (a hand-edited settings file), every changing key
// brings the setting back inside.
TEST_F(MenuTable, NoKeyLeavesARowOutsideItsRange)
{
    for (int row = 0; row < kMenuEntries; ++row) {
        RowSetting g = rowSetting(w, row);
        if (!g) continue;
        for (double start : {g.lo - 1, g.hi + 1}) {
            for (int op : {kOpMinus, kOpPlus, kOpLeft, kOpRight}) {
                SCOPED_TRACE(::testing::Message() << "row " << row << " start " << start << " op " << op);
                w->ui.menuSel = row;
                g.set(start);
                ModifyParameter(w, op);
                EXPECT_GE(g.get(), g.lo);
                EXPECT_LE(g.get(), g.hi);
            }
        }
    }
}

}  // namespace
