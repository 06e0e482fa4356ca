// Script parsing of the scenario runner: what is refused before a run, with its line.
#include "sim/Scenario.h"

#include <gtest/gtest.h>

namespace {

// Every verb of the command-line contract is accepted; bad arguments name the line.
TEST(ScenarioParse, AcceptedAndRefusedLines)
{
    struct Row {
        const char* legend;
        const char* script;
        bool ok;
        const char* error;
    } rows[] = {
        {"every verb", "wait 10\nwait-ready\npress 1\npress 6 900\ndown 2\nup 2\nfreq 7100000\ntx on\ntx off\n"
                       "drive 0.5\nload 25,-10\nmode USB\ntemp 60\namp-prot 1F\nkey F12\nkey SYSRQ\nshot a.png\n"
                       "expect-frame FM\nexpect-frame \"TU 1\" 500\nexpect-log GPIO loop start 100\n"
                       "expect-request TX2; 5000\nexpect-screen 0\nend\n",
         true, ""},
        {"comments and blank lines", "# a comment\n\n   wait 5 # trailing\n", true, ""},
        {"unknown verb", "wait 1\njump 3\n", false, "line 2: unknown verb jump"},
        {"key out of range", "press 0\n", false, "line 1: press: key is 1..6"},
        {"negative wait", "wait -5\n", false, "line 1: wait: MS is a whole number of ms"},
        {"tx needs on or off", "tx maybe\n", false, "line 1: tx: on or off"},
        {"load without X", "load 50\n", false, "line 1: load: R,X with R > 0"},
        {"protection bits not hex", "amp-prot ZZ\n", false, "line 1: amp-prot: HEX is 0..FF"},
        {"service key name", "key F13\n", false, "line 1: key: F1..F12 or SYSRQ"},
        {"shot outside the sandbox", "shot ../x.png\n", false, "line 1: shot: NAME is a file name in the sandbox (no /)"},
        {"expect without text", "expect-log\n", false, "line 1: needs a text"},
        {"unterminated quote", "expect-log \"abc\n", false, "line 1: unterminated quote"},
        {"missing argument", "freq\n", false, "line 1: freq: 1 argument(s) expected"},
        {"wait-file in the sandbox", "wait-file dev/peer 5000\nwait-file later\n", true, ""},
        {"wait-file outside the sandbox", "wait-file ../x\n", false,
         "line 1: wait-file: NAME is a path in the sandbox (no leading /, no ..)"},
        {"wait-file absolute", "wait-file /tmp/x\n", false,
         "line 1: wait-file: NAME is a path in the sandbox (no leading /, no ..)"},
    };
    for (const Row& r : rows) {
        // Both are new for each row, so steps or an error left by one script cannot affect the
        // next.
        Scenario sc;
        std::string err;
        // Printing err shows the parser's reason when a script that should pass is refused.
        EXPECT_EQ(ParseScenario(r.script, sc, err), r.ok) << r.legend << ": " << err;
        if (!r.ok) {
            EXPECT_EQ(err, r.error) << r.legend;
        }
    }
    Scenario sc;
    std::string err;
    ASSERT_TRUE(ParseScenario("press 4 250\nexpect-log GPIO loop start 100\nexpect-frame 1234\n", sc, err));
    // This must stop the test on a mismatch, because the lines below index steps 0 to 2.
    ASSERT_EQ(sc.steps.size(), 3u);
    // For press, the first argument goes to num and the second to num2.
    EXPECT_EQ(sc.steps[0].num, 4);
    EXPECT_EQ(sc.steps[0].num2, 250);
    // A number that ends the line after other words is split off the text: "GPIO loop start 100"
    // gives this text and 100 in num, not num2.
    EXPECT_EQ(sc.steps[1].text, "GPIO loop start");
    EXPECT_EQ(sc.steps[1].num, 100);
    EXPECT_EQ(sc.steps[2].text, "1234");  // a lone number is the text, not the time
    // With no time in the script, num takes the default of 2000.
    EXPECT_EQ(sc.steps[2].num, 2000);
}

}  // namespace
