// tarvik-remote --ampctl-port: Hamlib's network amplifier protocol, as ampctld speaks
// it, answered on 127.0.0.1 from the controller's status records. A scripted client
// reads the levels while the simulated amplifier transmits into a 2:1 load, and they
// equal what the same status records carry; the frequency comes over the CAT relay.
#include "../support/Children.h"
#include "../support/Launch.h"
#include "../support/Ports.h"
#include "../support/SimRun.h"
#include "../support/World.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A client of the bridge: one command, the answer's lines (the extended answers end
// with their "RPRT" line, the default ones are one line).
struct AmpClient {
    // -1 means not connected: ask() then returns "" at once and the destructor has nothing to
    // close.
    int fd = -1;
    explicit AmpClient(int port)
    {
        // SOCK_CLOEXEC keeps the connection out of programs executed later, which would otherwise
        // hold it open after this client closes it.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
        // A bridge that stays silent makes recv() fail after 10 s, so ask() returns what it has
        // instead of hanging the test.
        timeval tv{10, 0};
        if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~AmpClient()
    {
        if (fd >= 0) ::close(fd);
    }
    // "" when nothing came (closed or timed out).
    std::string ask(const std::string& cmd)
    {
        // MSG_NOSIGNAL turns a write to a connection the bridge has closed into an error return; a
        // SIGPIPE would end the whole test program.
        if (fd < 0 || ::send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(cmd.size())) return "";
        bool ext = !cmd.empty() && cmd[0] == '+';
        std::string got;
        char c;
        // Reading byte by byte stops exactly at the end of the answer, so nothing belonging to the
        // next one is consumed and no buffer is needed between calls.
        while (::recv(fd, &c, 1, 0) == 1) {
            got += c;
            if (c != '\n') continue;
            // got ends in '\n', so the search starts one character before it. For "get_freq:\nRPRT
            // 0\n" (17 characters) it starts at 15, finds the newline at 9, and last becomes "RPRT
            // 0\n".
            std::size_t start = got.rfind('\n', got.size() - 2);
            std::string last = got.substr(start == std::string::npos ? 0 : start + 1);
            if (!ext || last.rfind("RPRT", 0) == 0) break;
        }
        return got;
    }
};

// The fields of the newest "--status --raw" line of the client.
bool lastStatus(const std::string& out, double& swr, double& fwd, double& in, std::string& error)
{
    // The bridge may still be writing this output, so a final line cut off before hb_rtt_ms is
    // passed over and the previous record stands.
    std::string last;
    std::istringstream s(out);
    for (std::string l; std::getline(s, l);)
        if (l.rfind("band=", 0) == 0 && l.find(" hb_rtt_ms=") != std::string::npos) last = l;
    if (last.empty()) return false;
    auto get = [&](const char* key) {
        // The leading space keeps a short key such as "in" from matching the tail of a longer one;
        // the 2 added below skips that space and the '='.
        std::size_t at = last.find(std::string(" ") + key + "=");
        if (at == std::string::npos) return std::string();
        at += std::strlen(key) + 2;
        return last.substr(at, last.find(' ', at) - at);
    };
    // A field that is absent gives "" and so reads as 0; "050.00" reads as 50.
    swr = std::atof(get("swr").c_str());
    fwd = std::atof(get("fwd").c_str());
    in = std::atof(get("in").c_str());
    error = get("error");
    return true;
}

}  // namespace

TEST(AmpctlBridge, LevelsAndFrequencyEqualTheControllers)
{
    std::string dir = makeTempDir("tarvik-ampctl");
    ASSERT_FALSE(dir.empty());
    int port = freePort(8);
    ASSERT_GT(port, 0);
    makeDirs(dir + "/opt/set");
    // The port and passphrase here must match the ones given to tarvik-remote below.
    writeFile(dir + "/opt/set/setup.txt",
              "Passphrase: Amp4567\nTcpPort: " + std::to_string(port) + "\nWebSocket: 1\nEnableCAT: 1\n");
    // The transmission lasts until the test writes the file "done", so the levels can be read at
    // leisure.
    writeFile(dir + "/script.txt", "wait-ready 90000\nwait 1000\ntx on\ndrive 50\nload 100,0\nwait-file done 200000\nend\n");
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--root", dir, "--script", dir + "/script.txt", "--freq", "14200000", "--seconds", "250"},
                          dir + "/sim.err"));
    ASSERT_TRUE(waitText(dir + "/log/syslog.txt", "OK works->catFD=", 120)) << readFile(dir + "/sim.err");
    pid_t bridge = spawnTo({std::string(TARVIK_BINARY_DIR) + "/tarvik-remote", "--host", "127.0.0.1", "--port",
                            std::to_string(port), "--passphrase", "Amp4567", "--ampctl-port", "0", "--status", "--raw",
                            "--seconds", "180", "--connect-timeout", "60"},
                           dir + "/bridge.out", {}, dir + "/bridge.out.err");
    ASSERT_TRUE(waitText(dir + "/bridge.out", "ampctl-port ", 90)) << readFile(dir + "/bridge.out.err");
    std::string out = readFile(dir + "/bridge.out");
    // Port 0 leaves the choice to the bridge, which prints the port it got; 12 is the length of
    // "ampctl-port ".
    int ampPort = std::atoi(out.c_str() + out.find("ampctl-port ") + 12);
    ASSERT_GT(ampPort, 0) << out;
    // Transmitting into the load: the records carry forward power.
    ASSERT_TRUE(waitText(dir + "/bridge.out", " fwd=050.00", 90)) << readFile(dir + "/bridge.out").substr(0, 2000);

    AmpClient c(ampPort);
    ASSERT_GE(c.fd, 0);
    EXPECT_EQ(c.ask("\\dump_state\n"), "0\n");
    // The levels against the records around them: equal once the two records agree.
    bool compared = false;
    // The five queries are bracketed by two readings of the newest record. Only if both carry the
    // same values can the answers be held against them; otherwise the round is repeated.
    for (int attempt = 0; attempt < 50 && !compared; ++attempt) {
        double s0, f0, i0, s1, f1, i1;
        std::string e0, e1;
        ASSERT_TRUE(lastStatus(readFile(dir + "/bridge.out"), s0, f0, i0, e0));
        std::string swr = c.ask("l SWR\n"), fwd = c.ask("l PWRFORWARD\n"), in = c.ask("\\get_level PWRINPUT\n");
        std::string refl = c.ask("l PWRREFLECTED\n"), fault = c.ask("l FAULT\n");
        ASSERT_TRUE(lastStatus(readFile(dir + "/bridge.out"), s1, f1, i1, e1));
        if (s0 != s1 || f0 != f1 || i0 != i1 || e0 != e1) continue;
        compared = true;
        EXPECT_DOUBLE_EQ(std::atof(swr.c_str()), s1) << swr;
        EXPECT_EQ(fwd, std::to_string(std::lround(f1)) + "\n");
        EXPECT_EQ(in, std::to_string(std::lround(i1)) + "\n");
        // Reflected power is the forward power times the squared reflection coefficient: at SWR 2
        // and 50 W forward, rho is 1/3 and 50/9 = 5.56 gives "6". An SWR of 1 or below counts as
        // no reflection.
        double rho = s1 > 1 ? (s1 - 1) / (s1 + 1) : 0;
        EXPECT_EQ(refl, std::to_string(std::lround(f1 * rho * rho)) + "\n");
        // Guards against a matched load, where the reflected power would be 0 and the comparison
        // above would prove little.
        EXPECT_GT(s1, 1.5) << "the 2:1 load";
        if (e1 == "-") {
            EXPECT_EQ(fault, "No Fault\n");
        } else {
            EXPECT_NE(fault.find("(code " + e1 + ")"), std::string::npos) << fault << " error=" << e1;
        }
    }
    EXPECT_TRUE(compared) << "no two records in a row agreed";

    // The frequency: the transceiver's, over the CAT relay.
    std::string f;
    // The relayed frequency may arrive later than the levels, so it is asked for up to 40 times,
    // 250 ms apart.
    for (int i = 0; i < 40 && f != "14200000\n"; ++i) {
        f = c.ask("f\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(f, "14200000\n");
    EXPECT_EQ(c.ask("+\\get_freq\n"), "get_freq:\nFrequency(Hz): 14200000\nRPRT 0\n");

    // The extended answers, refusals and a hostile line.
    std::string ext = c.ask("+l SWR\n");
    EXPECT_EQ(ext.rfind("get_level: SWR\n", 0), 0u) << ext;
    EXPECT_NE(ext.find("\nRPRT 0\n"), std::string::npos) << ext;
    EXPECT_EQ(c.ask("F 7000000\n"), "RPRT -11\n") << "read-only: the panel drives the amplifier";
    EXPECT_EQ(c.ask("l BOGUS\n"), "RPRT -1\n");
    EXPECT_EQ(c.ask("\\no_such_command\n"), "RPRT -1\n");
    EXPECT_EQ(c.ask(std::string(400, 'x')), "") << "a line without end is dropped";
    // The overlong line cost the first client its connection, so the remaining commands need a new
    // one.
    AmpClient again(ampPort);
    EXPECT_EQ(again.ask("l ?\n"), "SWR PWRINPUT PWRFORWARD PWRREFLECTED FAULT WARNING \n");
    EXPECT_EQ(again.ask("q\n"), "");

    // Releases the script's wait-file step, so the simulator can finish by itself with status 0.
    writeFile(dir + "/done", "1\n");
    ::kill(bridge, SIGTERM);
    EXPECT_EQ(waitEnd(bridge, 30), 0) << readFile(dir + "/bridge.out.err");
    EXPECT_EQ(sim.wait(120), 0) << readFile(dir + "/sim.err").substr(0, 2000);
    // After a failure the directory stays, with the logs and the outputs of both programs.
    if (!::testing::Test::HasFailure()) removeTree(dir);
}
