// The error list: raising, withdrawing, queries and the two removals by rule.
#include "core/Errors.h"

#include "../support/Codes.h"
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
    std::vector<ErrorCode> listed()
    {
        return std::vector<ErrorCode>(w->core.errorList, w->core.errorList + w->core.errorCount.load());
    }
};

// Raising a protection code sets bit 0; a reset-key warning sets bit 2.
TEST_F(ErrorList, FlagsFollowTheDescriptor)
{
    AddErrore(w, ErrorCode::HighSwr);
    EXPECT_EQ(w->core.errorFlags & 0x07, 0x01);
    AddErrore(w, ErrorCode::TuneTimeout);
    EXPECT_EQ(w->core.errorFlags & 0x07, 0x05);
    EXPECT_EQ(listed(), (std::vector<ErrorCode>{ErrorCode::HighSwr, ErrorCode::TuneTimeout}));
}

// A code is listed once however often it is raised; codes outside 0..26 are ignored.
TEST_F(ErrorList, RaisedOnceAndOnlyValidCodes)
{
    AddErrore(w, ErrorCode::AmpLink);
    AddErrore(w, ErrorCode::AmpLink);
    AddErrore(w, static_cast<ErrorCode>(-1));
    AddErrore(w, static_cast<ErrorCode>(kErrorCodes));
    EXPECT_EQ(listed(), (std::vector<ErrorCode>{ErrorCode::AmpLink}));
    EXPECT_EQ(ExistError(w, ErrorCode::AmpLink), 1);
    EXPECT_EQ(ExistError(w, ErrorCode::RemoteUsb), 0);
    EXPECT_EQ(ExistAnError(w), ErrorCode::AmpLink);
}

// While errors are masked nothing changes.
TEST_F(ErrorList, MaskedAddChangesNothing)
{
    w->core.errorsMasked = 1;
    AddErrore(w, ErrorCode::HighSwr);
    EXPECT_EQ(w->core.errorCount, 0);
    EXPECT_EQ(w->core.errorFlags, 0);
    EXPECT_EQ(ExistAnError(w), std::nullopt);
}

// Withdrawing shifts the later entries down; the data-link port's code is never withdrawn.
TEST_F(ErrorList, DeleteShiftsAndKeepsDataPortOpen)
{
    for (ErrorCode c : {ErrorCode::InputPower, ErrorCode::DataPortOpen, ErrorCode::OxaNotActive, ErrorCode::AudioRead})
        AddErrore(w, c);
    DeleteErrore(w, ErrorCode::InputPower);
    DeleteErrore(w, ErrorCode::DataPortOpen);
    DeleteErrore(w, ErrorCode::WebSocket);  // not listed
    EXPECT_EQ(listed(),
              (std::vector<ErrorCode>{ErrorCode::DataPortOpen, ErrorCode::OxaNotActive, ErrorCode::AudioRead}));
    EXPECT_EQ(ExistAnError(w), ErrorCode::DataPortOpen);
}

// Removing by rule must not skip an entry that moved into a removed place.
TEST_F(ErrorList, RemovalByRuleSkipsNothing)
{
    for (ErrorCode c : {ErrorCode::TuneTimeout, ErrorCode::TuneSwr, ErrorCode::HighSwr}) AddErrore(w, c);
    DeleteResetKeyWarnings(w);
    EXPECT_EQ(listed(), (std::vector<ErrorCode>{ErrorCode::HighSwr}));

    for (ErrorCode c : {ErrorCode::TuneTimeout, ErrorCode::TuneSwr, ErrorCode::MicroReset, ErrorCode::DataPortOpen,
                        ErrorCode::BoardTempCooled})
        AddErrore(w, c);
    DeleteAllErrors(w);
    EXPECT_EQ(listed(), (std::vector<ErrorCode>{ErrorCode::DataPortOpen}));
}

// Line 2 of the data-link port's code names the port of the settings.
TEST_F(ErrorList, DataPortOpenNamesTheSerialPort)
{
    w->core.setup.SerPort.set("/dev/ttyUSB3");
    InitErrorDesc(w);
    EXPECT_EQ(ErrorDescOf(w, ErrorCode::DataPortOpen).line2.get(), "/dev/ttyUSB3");
    EXPECT_EQ(ErrorDescOf(w, ErrorCode::AmpLink).line1.get(), "Comm");
    EXPECT_EQ(ErrorDescOf(w, ErrorCode::BandStandby).flags, 6);
}

// Operations from several threads leave a consistent list (each code once).
TEST_F(ErrorList, ConcurrentOperationsStayConsistent)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 2000; ++i) {
                ErrorCode code = static_cast<ErrorCode>((i * 7 + t) % kErrorCodes);
                if (i % 3 == 0)
                    DeleteErrore(w, code);
                else
                    AddErrore(w, code);
            }
        });
    for (auto& th : threads) th.join();
    std::vector<int> seen(kErrorCodes, 0);
    for (ErrorCode code : listed()) {
        int c = ErrorNumber(code);
        ASSERT_GE(c, 0);
        ASSERT_LT(c, kErrorCodes);
        EXPECT_EQ(++seen[c], 1) << "code " << c << " listed twice";
    }
}

}  // namespace
