// The fault history through the real controller: the simulated amplifier trips a
// protection, a remote client gives a wrong passphrase, and the history shows them in
// order with the times of the run, in /opt/set/faultlog.txt, to a remote client
// (tarvik-remote --faults) and on its page over the status page.
#include "../support/Children.h"
#include "../support/Launch.h"
#include "../support/Ports.h"
#include "../support/ScreenText.h"
#include "../support/SimRun.h"
#include "../support/World.h"
#include "core/FaultLog.h"
#include "display/Fb.h"
#include "display/Png.h"
#include "display/TTF.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace {

bool waitForFile(const std::string& path, const std::string& text, int seconds)
{
    for (int i = 0; i < seconds * 10; ++i) {
        if (readFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Index of the first line holding text at or after from; -1 when none.
int indexOf(const std::vector<std::string>& lines, const std::string& text, int from = 0)
{
    for (int i = from; i < static_cast<int>(lines.size()); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
    return -1;
}

TEST(FaultLogSim, ProtectionAndRefusedLoginInOrderWithTimesRemotelyAndOnThePage)
{
    World world;
    TTFLoadStartup(world.w);
    std::string root = world.dir + "/run";
    makeDirs(root + "/opt/set");
    int port = freePort(7);
    ASSERT_GT(port, 0);
    writeFile(root + "/opt/set/antenna.txt", "!Gen\n20m 14000000 14350000 1 1 0 0 0.0\n");
    writeFile(root + "/opt/set/setup.txt",
              "Passphrase: Flt4567\nTcpPort: " + std::to_string(port) + "\nWebSocket: 1\n");
    // The forward-power protection trips; the page is shot once the test has had its
    // remote clients.
    writeFile(root + "/script.txt",
              "wait-ready 90000\n"
              "wait 1000\n"
              "amp-prot 04\n"
              "wait-file remote-done 240000\n"
              "press 6 1500\n"
              "expect-screen 13 3000\n"
              "# the long press's release is taken before the next press\n"
              "wait 1000\n"
              "press 6 300\n"
              "wait 2500\n"
              "shot faults.png\n"
              "end\n");
    std::time_t from = std::time(nullptr);
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--root", root, "--script", root + "/script.txt", "--seconds", "280", "--freq", "14200000"},
                          root + ".err"));
    const std::string file = root + "/opt/set/faultlog.txt";
    EXPECT_TRUE(waitForFile(file, "protection FWD", 150)) << readFile(file) << readFile(root + ".err");

    // A wrong passphrase, then the right one asking for the history.
    pid_t bad = spawnRemote({"--host", "127.0.0.1", "--port", std::to_string(port), "--passphrase", "Wrong999",
                             "--seconds", "2", "--connect-timeout", "60"},
                            root + "/bad.out");
    EXPECT_EQ(waitChild(bad), 1) << readFile(root + "/bad.out.err");
    EXPECT_TRUE(waitForFile(file, "remote login refused from 127.0.0.1", 30)) << readFile(file);
    pid_t good = spawnRemote({"--host", "127.0.0.1", "--port", std::to_string(port), "--passphrase", "Flt4567",
                              "--faults", "--seconds", "20", "--connect-timeout", "120"},
                             root + "/good.out");
    EXPECT_EQ(waitChild(good), 0) << readFile(root + "/good.out.err");
    writeFile(root + "/remote-done", "1\n");
    EXPECT_EQ(sim.wait(200), 0) << readFile(root + ".err").substr(0, 3000);
    std::time_t to = std::time(nullptr);

    // The file: header, then the events oldest first, each with a time of this run.
    std::vector<std::string> l = linesOf(readFile(file));
    ASSERT_GE(l.size(), 4u) << readFile(file);
    EXPECT_EQ(l[0], ";fault log: date time event");
    int prot = indexOf(l, "protection FWD (status C 0x04)");
    int raised = indexOf(l, "raised 15: Error FWD");
    int refused = indexOf(l, "remote login refused from 127.0.0.1");
    int accepted = indexOf(l, "remote login accepted from 127.0.0.1", refused < 0 ? 0 : refused);
    EXPECT_GT(prot, 0) << readFile(file);
    EXPECT_GT(raised, 0) << readFile(file);
    EXPECT_GT(refused, std::max(prot, raised)) << readFile(file);
    EXPECT_GT(accepted, refused) << readFile(file);
    int64_t prev = 0;
    for (std::size_t i = 1; i < l.size(); ++i) {
        FaultEntry e;
        ASSERT_TRUE(ParseFaultLine(l[i], e)) << l[i];
        EXPECT_GE(e.unixSec, from - 1) << l[i];
        EXPECT_LE(e.unixSec, to + 1) << l[i];
        EXPECT_GE(e.unixSec, prev) << "in time order: " << l[i];
        prev = e.unixSec;
    }

    // The remote client: the same lines, newest first, escaped, then the end.
    std::vector<std::string> r = linesOf(readFile(root + "/good.out"));
    int rRefused = indexOf(r, "remote login refused from 127.0.0.1");
    int rProt = indexOf(r, "protection FWD (status C 0x04)");
    EXPECT_GE(rRefused, 0) << readFile(root + "/good.out");
    EXPECT_GT(rProt, rRefused) << "newest first: " << readFile(root + "/good.out");
    EXPECT_GE(indexOf(r, "faults end count="), rProt) << readFile(root + "/good.out");
    if (rProt >= 0 && prot > 0) {
        EXPECT_EQ(r[rProt], "fault " + l[prot]);
    }

    // The page: newest first from its second row, each line as the file has it.
    std::vector<uint8_t> screen = readScreenRgb(root + "/faults.png");
    ASSERT_FALSE(screen.empty());
    auto rowOf = [&](const std::string& line) {
        for (int i = 0; i < 11; ++i) {
            int slot = 8;
            for (int smaller : {10, 6})
                if (getStringSpace(world.w, slot, line.c_str()) > 800 - 10) slot = smaller;
            if (textDiff(world, screen, "status", slot, 5, 132 + 22 * i, line) == 0) return i;
        }
        return -1;
    };
    int pageRefused = refused > 0 ? rowOf(l[refused]) : -1;
    int pageProt = prot > 0 ? rowOf(l[prot]) : -1;
    EXPECT_GE(pageRefused, 0) << "the refused login on the fault page";
    EXPECT_GT(pageProt, pageRefused) << "the protection below (older than) the login";
    EXPECT_EQ(rowOf(l.back()), 0) << "the newest event on the first row: " << l.back();
}

}  // namespace
