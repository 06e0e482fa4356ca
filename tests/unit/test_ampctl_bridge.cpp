// The amplifier bridge's answers, command by command, from a status record made here
// in the controller's layout.
#include "remote/AmpctlBridge.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A 58-byte record: SWR, forward and input power as the controller formats them, the
// newest error's byte.
std::string record(const char* swr, const char* fwd, const char* in, char error)
{
    std::string r(58, ' ');
    std::memcpy(&r[0], "20m ", 4);
    std::memcpy(&r[10], swr, 6);
    std::memcpy(&r[16], fwd, 6);
    std::memcpy(&r[22], in, 6);
    r[42] = error;
    r[57] = ';';
    return r;
}

TEST(AmpctlBridgeAnswers, CommandsInBothProtocols)
{
    AmpctlBridge b;
    bool quit = false;
    // Before any record the levels are not available; the list of levels is.
    EXPECT_EQ(b.answer("l SWR", quit), "RPRT -11\n");
    EXPECT_EQ(b.answer("f", quit), "RPRT -11\n");
    EXPECT_TRUE(b.wantsFrequency());
    EXPECT_FALSE(b.wantsFrequency());
    std::string r = record("003.00", "100.00", "010.00", '0');
    b.status(reinterpret_cast<const uint8_t*>(r.data()), r.size());
    b.cat("FA00014200000;");
    struct Case {
        const char* cmd;
        const char* want;
    };
    const Case cases[] = {
        {"\\dump_state", "0\n"},
        {"+\\dump_state", "dump_state:\nampctld Protocol Ver: 0\nAmplifier Model: tarvik\nRPRT 0\n"},
        {"f", "14200000\n"},
        {"+f", "get_freq:\nFrequency(Hz): 14200000\nRPRT 0\n"},
        {"l SWR", "3.000000\n"},
        {"\\get_level SWR\r", "3.000000\n"},
        {"l PWRFORWARD", "100\n"},
        {"l PWRINPUT", "10\n"},
        {"l PWRREFLECTED", "25\n"},  // rho = 0.5 at 3:1
        {"l FAULT", "No Fault\n"},
        {"l WARNING", "No Warning\n"},
        {"+l PWRFORWARD", "get_level: PWRFORWARD\n100\nRPRT 0\n"},
        {"l BOGUS", "RPRT -1\n"},
        {"+l BOGUS", "get_level: BOGUS\nRPRT -1\n"},
        {"F 7000000", "RPRT -11\n"},
        {"\\set_level SWR 1", "RPRT -11\n"},
        {"Z", "RPRT -1\n"},
        {"\\get_powerstat", "1\n"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(b.answer(c.cmd, quit), c.want) << c.cmd;
    EXPECT_FALSE(quit);
    b.answer("q", quit);
    EXPECT_TRUE(quit);
}

// The newest error of the record: an error or protection is a fault, the rest warnings;
// a value that ran into its neighbour keeps the last good one.
TEST(AmpctlBridgeAnswers, FaultsWarningsAndOverwrittenFields)
{
    AmpctlBridge b;
    bool quit = false;
    std::string r = record("001.50", "050.00", "005.00", static_cast<char>(1 + 1));  // HI SWR
    b.status(reinterpret_cast<const uint8_t*>(r.data()), r.size());
    EXPECT_EQ(b.answer("l FAULT", quit), "HI SWR error (code 1)\n");
    EXPECT_EQ(b.answer("l WARNING", quit), "No Warning\n");
    r = record("001.50", "050.00", "005.00", static_cast<char>(15 + 1));
    b.status(reinterpret_cast<const uint8_t*>(r.data()), r.size());
    EXPECT_EQ(b.answer("l FAULT", quit), "Protection (code 15)\n");
    r = record("001.50", "1200.0", "005.00", static_cast<char>(12 + 1));  // Auto Tune timeout
    b.status(reinterpret_cast<const uint8_t*>(r.data()), r.size());
    EXPECT_EQ(b.answer("l FAULT", quit), "No Fault\n");
    EXPECT_EQ(b.answer("l WARNING", quit), "Auto Tune timeout (code 12)\n");
    // "1200.0" is a number: taken. A field of blanks or letters is not.
    EXPECT_EQ(b.answer("l PWRFORWARD", quit), "1200\n");
    r = record("0x1.5z", "  --  ", "005.00", '0');
    b.status(reinterpret_cast<const uint8_t*>(r.data()), r.size());
    EXPECT_EQ(b.answer("l SWR", quit), "1.500000\n");
    EXPECT_EQ(b.answer("l PWRFORWARD", quit), "1200\n");
    // A short record is ignored; a CAT text that is no frequency changes nothing.
    b.status(reinterpret_cast<const uint8_t*>("x"), 1);
    b.cat("FA0001420000x;");
    EXPECT_EQ(b.answer("f", quit), "RPRT -11\n");
}

}  // namespace
