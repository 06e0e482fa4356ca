// Remote operation end to end: tarvik-sim with a known passphrase and a free port,
// driven by the tarvik-remote client (refused, then accepted, configured, rebooted).
#include "../support/Launch.h"
#include "../support/World.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A loopback port that nothing listens on now (below the ephemeral range, which
// the settings' 16-bit TcpPort cannot always hold).
int freePort()
{
    for (int i = 0; i < 200; ++i) {
        int port = 20000 + (getpid() * 7 + i * 131) % 12000;
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return port;
    }
    return -1;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& outFile)
{
    pid_t pid = fork();
    if (pid == 0) {
        FILE* f = std::freopen(outFile.c_str(), "w", stdout);
        (void)f;
        std::freopen((outFile + ".err").c_str(), "w", stderr);
        execProgram(args);
        _exit(127);
    }
    return pid;
}

int waitFor(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

    pid_t sim = spawn({TARVIK_SIM, "--root", dir, "--seconds", "32"}, dir + "/sim.out");
    const std::string remote = std::string(TARVIK_BINARY_DIR) + "/tarvik-remote";
    const std::string ps = std::to_string(port);

    pid_t bad = spawn({remote, "--host", "127.0.0.1", "--port", ps, "--passphrase", "Tst4568", "--seconds",
                       "3", "--connect-timeout", "28"},
                      dir + "/bad.out");
    EXPECT_EQ(waitFor(bad), 1);
    EXPECT_NE(readFile(dir + "/bad.out").find("closed reason="), std::string::npos);

    pid_t good = spawn({remote, "--host", "127.0.0.1", "--port", ps, "--passphrase", "Tst4567", "--seconds",
                        "6", "--connect-timeout", "10", "--cf", "24000,1,20000,2500,12", "--cmd", "ZANTRB"},
                       dir + "/good.out");
    EXPECT_EQ(waitFor(good), 0);
    std::string out = readFile(dir + "/good.out");
    EXPECT_NE(out.find("connected host=127.0.0.1"), std::string::npos) << out;
    EXPECT_NE(out.find("cf bitrate=24000 compress=1 capture_us=20000 play_us=2500"), std::string::npos) << out;
    EXPECT_NE(out.find("hb rtt_ms="), std::string::npos) << out;

    EXPECT_EQ(waitFor(sim), 0);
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
