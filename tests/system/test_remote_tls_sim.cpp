// Remote operation over TLS end to end: tarvik-sim's TLS port, a client written apart
// from this code (Python's ssl module), tarvik-remote's certificate pinning, and the
// fingerprint on the menu's remote page.
#include "../support/Launch.h"
#include "../support/Ports.h"
#include "../support/ScreenText.h"
#include "../support/SimRun.h"
#include "../support/World.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

pid_t spawn(const std::vector<std::string>& args, const std::string& outFile,
            const std::vector<std::string>& env = {})
{
    pid_t pid = fork();
    if (pid == 0) {
        FILE* f = std::freopen(outFile.c_str(), "w", stdout);
        (void)f;
        f = std::freopen((outFile + ".err").c_str(), "w", stderr);
        (void)f;
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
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

// The text after `key` on the first line of the file that has it ("" when none does).
std::string after(const std::string& text, const std::string& key)
{
    std::size_t p = text.find(key);
    if (p == std::string::npos) return "";
    std::size_t e = text.find_first_of(" \n", p + key.size());
    return text.substr(p + key.size(), e == std::string::npos ? std::string::npos : e - p - key.size());
}

struct Unit {
    std::string dir;
    pid_t pid = -1;
    int run = 0;

    // Starts the simulator and waits until its TLS port listens (the syslog says so).
    bool start(int tlsPort, const std::string& extraSettings = "")
    {
        writeFile(dir + "/opt/set/setup.txt", "Passphrase: Tls4567\nWebSocket: 1\n" + extraSettings);
        std::string out = dir + "/sim" + std::to_string(++run) + ".out";
        pid = spawn({TARVIK_SIM, "--fast-start", "--root", dir, "--seconds", "60", "--tcp-port", "0", "--tls-port",
                     std::to_string(tlsPort)},
                    out);
        for (int i = 0; i < 400; ++i) {
            if (readFile(dir + "/log/syslog.txt").find("Listening on TLS port " + std::to_string(tlsPort)) !=
                std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::string stop()
    {
        ::kill(pid, SIGINT);
        waitFor(pid);
        return readFile(dir + "/log/syslog.txt");
    }
};

}  // namespace

// The TLS port serves a foreign TLS client (status records arrive) with the unit's own
// certificate, kept 0600 and across restarts; tarvik-remote pins it on first use, logs
// in again with the pin, refuses a changed certificate (or one unlike --fingerprint)
// before sending anything, and the plain port can be switched off.
TEST(RemoteTlsSim, ForeignClientPinningAndChangedCertificate)
{
    Unit u;
    u.dir = makeTempDir("tarvik-remote-tls");
    ASSERT_FALSE(u.dir.empty());
    makeDirs(u.dir + "/opt/set");
    int port = freePort(3);
    ASSERT_GT(port, 0);
    const std::string ps = std::to_string(port);
    const std::string remote = TARVIK_REMOTE;
    const std::string known = u.dir + "/known_hosts";
    writeFile(u.dir + "/pass", "Tls4567\n");
    auto client = [&](const std::string& name, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {remote,  "--host", "127.0.0.1", "--port", ps, "--tls", "--known-hosts",
                                         known,   "--passphrase-file", u.dir + "/pass", "--seconds", "1",
                                         "--connect-timeout", "20"};
        args.insert(args.end(), extra.begin(), extra.end());
        return waitFor(spawn(args, u.dir + "/" + name));
    };

    ASSERT_TRUE(u.start(port)) << readFile(u.dir + "/sim1.out.err");
    std::string syslog = readFile(u.dir + "/log/syslog.txt");
    std::string fp = after(syslog, "remote TLS certificate fingerprint SHA256 ");
    ASSERT_EQ(fp.size(), 95u) << syslog;
    struct stat st{};
    ASSERT_EQ(::stat((u.dir + "/opt/set/remote-key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    pid_t py = spawn({"/usr/bin/python3", std::string(TARVIK_FIXTURES) + "/remote/tls_client.py", ps, "Tls4567", "3"},
                     u.dir + "/py.out");
    EXPECT_EQ(waitFor(py), 0) << readFile(u.dir + "/py.out.err");
    std::string py_out = readFile(u.dir + "/py.out");
    EXPECT_EQ(after(py_out, "fingerprint="), fp) << py_out;
    EXPECT_NE(py_out.find("version=TLSv1."), std::string::npos) << py_out;
    EXPECT_GE(std::atoi(after(py_out, "status=").c_str()), 1) << py_out;

    // TLS 1.0 and 1.1 are not spoken.
    pid_t oldTls = spawn({"/usr/bin/python3", std::string(TARVIK_FIXTURES) + "/remote/tls_client.py", ps, "old"},
                         u.dir + "/old.out");
    EXPECT_EQ(waitFor(oldTls), 0);
    EXPECT_EQ(readFile(u.dir + "/old.out"), "old refused\n");

    EXPECT_EQ(client("first.out"), 0) << readFile(u.dir + "/first.out.err");
    EXPECT_NE(readFile(u.dir + "/first.out").find("connected host=127.0.0.1 port=" + ps + " tls=1"), std::string::npos);
    EXPECT_NE(readFile(u.dir + "/first.out.err").find("pinned in " + known), std::string::npos);
    EXPECT_EQ(readFile(known), "127.0.0.1:" + ps + " " + fp + "\n");
    syslog = u.stop();
    EXPECT_NE(syslog.find("passphrase accepted from 127.0.0.1"), std::string::npos);
    EXPECT_NE(syslog.find("TLS handshake failed: error:0A000102:SSL routines::unsupported protocol"), std::string::npos)
        << "the server itself refused TLS 1.0 and 1.1";
    EXPECT_EQ(syslog.find("Tls4567"), std::string::npos);

    // A restart keeps the pair: the pinned client gets in; a wrong --fingerprint does not.
    ASSERT_TRUE(u.start(port, "TcpPlain: 0\n"));
    EXPECT_EQ(client("again.out"), 0) << readFile(u.dir + "/again.out.err");
    std::string other = "AA" + fp.substr(2);
    EXPECT_EQ(client("wrong.out", {"--fingerprint", other}), 3);
    EXPECT_NE(readFile(u.dir + "/wrong.out.err").find("has changed"), std::string::npos);
    syslog = u.stop();
    EXPECT_EQ(after(syslog, "remote TLS certificate fingerprint SHA256 "), fp);
    EXPECT_EQ(syslog.find("new key and certificate were made"), std::string::npos);
    EXPECT_EQ(syslog.find("Listening on port "), std::string::npos) << "the plain port was switched off";

    // A new pair (the files gone): the pinned client refuses it and sends no passphrase.
    ::unlink((u.dir + "/opt/set/remote-key.pem").c_str());
    ::unlink((u.dir + "/opt/set/remote-cert.pem").c_str());
    ASSERT_TRUE(u.start(port));
    EXPECT_EQ(client("changed.out"), 3);
    std::string err = readFile(u.dir + "/changed.out.err");
    EXPECT_NE(err.find("the TLS certificate of 127.0.0.1:" + ps + " has changed"), std::string::npos) << err;
    EXPECT_NE(err.find("pinned " + fp), std::string::npos) << err;
    syslog = u.stop();
    EXPECT_NE(after(syslog, "remote TLS certificate fingerprint SHA256 "), fp);
    EXPECT_EQ(syslog.find("passphrase accepted"), std::string::npos);
    EXPECT_EQ(syslog.find("passphrase refused"), std::string::npos);
    if (!::testing::Test::HasFailure()) removeTree(u.dir);
}

// The passphrase comes from the environment too; on the command line it still works
// but draws a warning.
TEST(RemoteTlsSim, PassphraseFromTheEnvironment)
{
    Unit u;
    u.dir = makeTempDir("tarvik-remote-env");
    ASSERT_FALSE(u.dir.empty());
    makeDirs(u.dir + "/opt/set");
    int port = freePort(4);
    ASSERT_TRUE(u.start(port));
    const std::string ps = std::to_string(port);
    std::vector<std::string> base = {TARVIK_REMOTE, "--host", "127.0.0.1", "--port", ps, "--tls", "--known-hosts",
                                     u.dir + "/kh", "--seconds", "1", "--connect-timeout", "20"};
    EXPECT_EQ(waitFor(spawn(base, u.dir + "/env.out", {"TARVIK_PASSPHRASE=Tls4567"})), 0)
        << readFile(u.dir + "/env.out.err");
    EXPECT_EQ(readFile(u.dir + "/env.out.err").find("warning"), std::string::npos);
    std::vector<std::string> cl = base;
    cl.insert(cl.end(), {"--passphrase", "Tls4567"});
    EXPECT_EQ(waitFor(spawn(cl, u.dir + "/cl.out")), 0);
    EXPECT_NE(readFile(u.dir + "/cl.out.err").find("warning: a passphrase on the command line"), std::string::npos);
    u.stop();
    if (!::testing::Test::HasFailure()) removeTree(u.dir);
}

// The menu's remote page on the simulator's saved screen: the keys lead from the main
// screen through "Remote Password" to it, and it shows the TLS port the run listens on
// and, line by line, the fingerprint the run logged for its certificate.
TEST(RemoteTlsSim, MenuRemotePageShowsTheFingerprintOnTheScreen)
{
    World world;
    std::string root = world.dir + "/run";
    makeDirs(root + "/opt/set");
    writeFile(root + "/opt/set/setup.txt", "Passphrase: Tls4567\nWebSocket: 1\n");
    writeFile(root + "/script.txt",
              "wait-ready 60000\n"
              "expect-log \"Listening on TLS port \" 30000\n"
              "press 5\n"
              "expect-screen 1 3000\n"
              "wait 300\npress 4\nwait 300\npress 4\nwait 300\npress 4\nwait 300\n"
              "press 5\n"
              "expect-screen 14 3000\n"
              "wait 1500\n"
              "shot remote-page.png\n"
              "end\n");
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--root", root, "--script", root + "/script.txt", "--seconds", "60", "--tcp-port", "0",
                           "--tls-port", "0"},
                          root + ".err"));
    int rc = sim.wait(120);
    std::string err = readFile(root + ".err");
    std::size_t fail = err.find("SCRIPT FAIL");
    ASSERT_EQ(rc, 0) << (fail == std::string::npos ? err.substr(err.size() > 3000 ? err.size() - 3000 : 0)
                                                    : err.substr(fail, err.find('\n', fail) - fail));
    std::string syslog = readFile(root + "/log/syslog.txt");
    std::string fp = after(syslog, "remote TLS certificate fingerprint SHA256 ");
    std::string port = after(syslog, "Listening on TLS port ");
    ASSERT_EQ(fp.size(), 95u) << syslog;
    ASSERT_FALSE(port.empty());

    TTFLoadStartup(world.w);
    std::vector<uint8_t> screen = readScreenRgb(root + "/remote-page.png");
    ASSERT_FALSE(screen.empty());
    EXPECT_EQ(textDiff(world, screen, "statusB", 8, 300, 100, port, 250, 150, 0), 0) << "the TLS port " << port;
    for (int line = 0; line < 4; ++line) {
        std::string part = fp.substr(24 * line, 23);
        EXPECT_EQ(textDiff(world, screen, "statusB", 9, 90, 185 + 38 * line, part, 250, 250, 250), 0)
            << "fingerprint line " << line + 1 << ": " << part;
    }
}
