// Remote operation end to end: tarvik-sim with a known passphrase and a free port,
// driven by the tarvik-remote client (refused, then accepted, configured, rebooted).
#include "../support/RemoteAttack.h"
#include "../support/Children.h"
#include "../support/Launch.h"
#include "../support/Ports.h"
#include "../support/World.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <poll.h>
#include <thread>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The child's standard output into outFile, its standard error into outFile + ".err".
pid_t spawn(const std::vector<std::string>& args, const std::string& outFile)
{
    return spawnTo(args, outFile, {}, outFile + ".err");
}

}  // namespace

// A wrong passphrase is refused and logged without either text; the right one
// authenticates, heartbeats and the audio configuration come back, and the remote
// reboot runs the reboot command. The server thread ends with the program.
TEST(RemoteSim, RefusedThenAcceptedConfiguredAndRebooted)
{
    std::string dir = makeTempDir("tarvik-remote");
    ASSERT_FALSE(dir.empty());
    int port = freePort();
    ASSERT_GT(port, 0);
    makeDirs(dir + "/opt/set");
    writeFile(dir + "/opt/set/setup.txt",
              "Passphrase: Tst4567\nTcpPort: " + std::to_string(port) + "\nWebSocket: 1\n");

    pid_t sim = spawn({TARVIK_SIM, "--fast-start", "--verbose", "--root", dir, "--seconds", "22"}, dir + "/sim.out");
    const std::string remote = std::string(TARVIK_BINARY_DIR) + "/tarvik-remote";
    const std::string ps = std::to_string(port);

    pid_t bad = spawn({remote, "--host", "127.0.0.1", "--port", ps, "--passphrase", "Tst4568", "--seconds",
                       "3", "--connect-timeout", "28"},
                      dir + "/bad.out");
    EXPECT_EQ(waitChild(bad), 1);
    EXPECT_NE(readFile(dir + "/bad.out").find("closed reason="), std::string::npos);
    EXPECT_NE(readFile(dir + "/bad.out.err").find("the passphrase was refused"), std::string::npos)
        << readFile(dir + "/bad.out.err");

    pid_t good = spawn({remote, "--host", "127.0.0.1", "--port", ps, "--passphrase", "Tst4567", "--seconds",
                        "6", "--connect-timeout", "10", "--cf", "24000,1,20000,2500,12", "--cmd", "ZANTRB"},
                       dir + "/good.out");
    EXPECT_EQ(waitChild(good), 0);
    std::string out = readFile(dir + "/good.out");
    EXPECT_NE(out.find("connected host=127.0.0.1"), std::string::npos) << out;
    EXPECT_NE(out.find("cf bitrate=24000 compress=1 capture_us=20000 play_us=2500"), std::string::npos) << out;
    EXPECT_NE(out.find("hb rtt_ms="), std::string::npos) << out;

    EXPECT_EQ(waitChild(sim), 0);
    std::string shell = readFile(dir + "/log/shell.txt");
    EXPECT_NE(shell.find("reboot"), std::string::npos) << shell;
    std::string syslog = readFile(dir + "/log/syslog.txt");
    EXPECT_NE(syslog.find("Listening on port " + ps), std::string::npos);
    EXPECT_NE(syslog.find("passphrase refused from 127.0.0.1"), std::string::npos);
    EXPECT_NE(syslog.find("passphrase accepted from 127.0.0.1"), std::string::npos);
    EXPECT_NE(syslog.find("Corvane joined Wsocket end"), std::string::npos);
    EXPECT_EQ(syslog.find("Tst456"), std::string::npos);
    EXPECT_NE(readFile(dir + "/sim.out.err").find("BUFFER Wsocket : ZANTRB"), std::string::npos);
    removeTree(dir);
}

namespace {

// The port tarvik-sim printed for --tcp-port 0 (0 until it appears).
int printedPort(const std::string& outFile)
{
    std::string out = readFile(outFile);
    std::size_t p = out.find("Listening on port ");
    return p == std::string::npos ? 0 : std::atoi(out.c_str() + p + 18);
}

}  // namespace

// While a hostile peer on 127.0.0.2 runs a passphrase guess loop, a one-byte-a-second
// sender and a header flood together, a correct client on 127.0.0.1 logs in and gets
// its heartbeat echoed, three times over. A passphrase frame sent before the 101 reply
// leaves neither the passphrase nor control bytes in the syslog.
TEST(RemoteSim, CorrectClientServedDuringAnAttack)
{
    std::string dir = makeTempDir("tarvik-remote-attack");
    ASSERT_FALSE(dir.empty());
    makeDirs(dir + "/opt/set");
    writeFile(dir + "/opt/set/setup.txt", "Passphrase: Atk4567\nWebSocket: 1\n");
    pid_t sim = spawn({TARVIK_SIM, "--fast-start", "--verbose", "--root", dir, "--seconds", "60", "--tcp-port", "0"}, dir + "/sim.out");
    int port = 0;
    // The server listens after the start-up countdown and its own pause.
    for (int i = 0; i < 300 && port == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        port = printedPort(dir + "/sim.out");
    }
    ASSERT_GT(port, 0) << readFile(dir + "/sim.out");
    const std::string ps = std::to_string(port);
    {
        // The passphrase frame before the 101 reply, in a request that never completes.
        RemoteClient c;
        ASSERT_EQ(c.connectTo("127.0.0.1", port, 2000, "127.0.0.3"), 0);
        std::string text = "GET / HTTP/1.1\r\nHost: \x1b]0;x\x07\r\n";
        const uint8_t key[4] = {0x31, 0x32, 0x33, 0x34};
        text += std::string{'\x81', 7, 0x31, 0x32, 0x33, 0x34};
        for (int i = 0; i < 7; ++i) text += static_cast<char>("Atk4567"[i] ^ key[i % 4]);
        text += "\r\n";
        ASSERT_EQ(c.sendRaw(text.data(), text.size()), 0);
        std::vector<uint8_t> p;
        while (c.readFrame(p, 3000) > 0) {
        }
    }

    RemoteAttack attack("127.0.0.1", port);
    attack.start();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string remote = std::string(TARVIK_BINARY_DIR) + "/tarvik-remote";
    for (int round = 0; round < 3; ++round) {
        std::string out = dir + "/good" + std::to_string(round) + ".out";
        pid_t good = spawn({remote, "--host", "127.0.0.1", "--port", ps, "--passphrase", "Atk4567", "--seconds",
                            "1", "--connect-timeout", "8"},
                           out);
        EXPECT_EQ(waitChild(good), 0) << "round " << round << ": " << readFile(out + ".err");
        EXPECT_NE(readFile(out).find("hb rtt_ms="), std::string::npos) << "round " << round;
    }
    long attempts = attack.attempts();
    attack.stop();
    EXPECT_GT(attempts, 10);

    ::kill(sim, SIGINT);
    waitChild(sim);
    std::string syslog = readFile(dir + "/log/syslog.txt");
    // Whichever attacker comes first after a delay fails and doubles it; the rest are
    // refused at once.
    EXPECT_NE(syslog.find("next remote client from 127.0.0.2 accepted in 4 s"), std::string::npos);
    EXPECT_NE(syslog.find("remote client 127.0.0.2 refused at once"), std::string::npos);
    EXPECT_NE(syslog.find("passphrase accepted from 127.0.0.1"), std::string::npos);
    EXPECT_EQ(syslog.find("Atk4567"), std::string::npos);
    for (char ch : syslog)
        EXPECT_TRUE((ch >= 0x20 && ch <= 0x7E) || ch == '\n') << "control byte " << int(ch) << " in the syslog";
    if (!::testing::Test::HasFailure()) removeTree(dir);
}

// A taken port is said on standard error too, not only in the syslog.
TEST(RemoteSim, TakenPortSaidOnStandardError)
{
    std::string dir = makeTempDir("tarvik-remote-bind");
    ASSERT_FALSE(dir.empty());
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t al = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
    std::string port = std::to_string(ntohs(a.sin_port));
    makeDirs(dir + "/opt/set");
    writeFile(dir + "/opt/set/setup.txt", "Passphrase: Tst4567\nWebSocket: 1\n");
    pid_t sim = spawn({TARVIK_SIM, "--fast-start", "--verbose", "--root", dir, "--seconds", "10", "--tcp-port", port}, dir + "/sim.out");
    EXPECT_EQ(waitChild(sim), 0);
    ::close(fd);
    EXPECT_NE(readFile(dir + "/sim.out.err").find("Binding error 98"), std::string::npos);
    EXPECT_EQ(readFile(dir + "/sim.out").find("wsocket"), std::string::npos);
    removeTree(dir);
}

namespace {

// Peers that hold logins: 30 addresses each trickling a request (one byte every 300 ms,
// under the read time-out, so only the login deadline ends them), and a loop on the
// operator's own address that connects and closes at once.
class HoldOut {
public:
    HoldOut(int port) : port_(port) {}
    ~HoldOut() { stop(); }
    void start()
    {
        run_ = true;
        for (int i = 0; i < 30; ++i) threads_.emplace_back([this, i] { trickle("127.0.0." + std::to_string(10 + i)); });
        threads_.emplace_back([this] { connectClose(); });
    }
    void stop()
    {
        run_ = false;
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }
    long loops() const { return loops_.load(); }

private:
    void trickle(const std::string& source)
    {
        const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n";
        while (run_) {
            RemoteClient c;
            if (c.connectTo("127.0.0.1", port_, 500, source) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            for (std::size_t i = 0; run_; i = (i + 1) % req.size()) {
                if (c.sendRaw(req.data() + i, 1) != 0) break;
                pollfd p{c.fd(), POLLIN, 0};
                if (::poll(&p, 1, 300) != 0) break;  // the server closed it
            }
        }
    }
    void connectClose()
    {
        while (run_) {
            RemoteClient c;
            if (c.connectTo("127.0.0.1", port_, 500) == 0) ++loops_;
            c.close();
        }
    }
    int port_;
    std::atomic<bool> run_{false};
    std::atomic<long> loops_{0};
    std::vector<std::thread> threads_;
};

}  // namespace

// While 30 addresses trickle requests, a loop on the operator's own address connects
// and closes, and the guesser, trickler and flood of 127.0.0.2 run, the operator's
// tarvik-remote logs in 10 times out of 10. The login times are printed (a figure, not
// a bound: the deadline given is generous).
TEST(RemoteSim, OperatorGetsInWhileOthersHoldLogins)
{
    std::string dir = makeTempDir("tarvik-remote-holdout");
    ASSERT_FALSE(dir.empty());
    makeDirs(dir + "/opt/set");
    writeFile(dir + "/opt/set/setup.txt", "Passphrase: Hld4567\nWebSocket: 1\n");
    writeFile(dir + "/pass", "Hld4567\n");
    pid_t sim = spawn({TARVIK_SIM, "--fast-start", "--root", dir, "--seconds", "120", "--tcp-port", "0"}, dir + "/sim.out");
    int port = 0;
    for (int i = 0; i < 300 && port == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        port = printedPort(dir + "/sim.out");
    }
    ASSERT_GT(port, 0) << readFile(dir + "/sim.out");
    const std::string ps = std::to_string(port);
    HoldOut hold(port);
    hold.start();
    RemoteAttack attack("127.0.0.1", port);
    attack.start();
    // Long enough for the trickling peers to meet the login deadline at least once.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    const std::string remote = std::string(TARVIK_BINARY_DIR) + "/tarvik-remote";
    int in = 0;
    std::vector<double> seconds;
    for (int round = 0; round < 10; ++round) {
        std::string out = dir + "/op" + std::to_string(round) + ".out";
        auto t0 = std::chrono::steady_clock::now();
        pid_t op = spawn({remote, "--host", "127.0.0.1", "--port", ps, "--passphrase-file", dir + "/pass", "--seconds",
                          "0.3", "--connect-timeout", "30"},
                         out);
        int rc = waitChild(op);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() - 0.3);
        if (rc == 0 && readFile(out).find("hb rtt_ms=") != std::string::npos) ++in;
        else ADD_FAILURE() << "round " << round << ": " << readFile(out) << readFile(out + ".err");
    }
    long loops = hold.loops();
    hold.stop();
    attack.stop();
    EXPECT_EQ(in, 10);
    EXPECT_GT(loops, 100);
    std::sort(seconds.begin(), seconds.end());
    std::printf("operator logins %d/10 under attack: median %.2f s, max %.2f s (connect-close loops %ld)\n", in,
                seconds[seconds.size() / 2], seconds.back(), loops);
    ::kill(sim, SIGINT);
    waitChild(sim);
    std::string syslog = readFile(dir + "/log/syslog.txt");
    EXPECT_NE(syslog.find("upgrade request not complete within 5 s"), std::string::npos);
    EXPECT_NE(syslog.find("other logins under way closed"), std::string::npos);
    // A bare connect and close is no failure: the operator's address never backs off.
    EXPECT_EQ(syslog.find("next remote client from 127.0.0.1 "), std::string::npos);
    if (!::testing::Test::HasFailure()) removeTree(dir);
}
