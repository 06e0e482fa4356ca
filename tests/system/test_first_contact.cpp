// First contact with the programs as a new user meets them: options refused with a
// message that names them, scripts/run-sim.sh saying where everything is, two
// simulators side by side, a normal end's closing screen, and error messages that give
// the port and the reason.
#include "../support/Children.h"
#include "../support/Launch.h"
#include "../support/Ports.h"
#include "../support/ScreenText.h"
#include "../support/SimRun.h"
#include "../support/WebClient.h"
#include "../support/World.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBin = TARVIK_BINARY_DIR;

// The number after "key" on the first line that has it (-1: none).
int numberAfter(const std::string& text, const std::string& key)
{
    std::size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    return std::atoi(text.c_str() + at + key.size());
}

// A listening socket on a loopback port, held for the test.
struct PortHolder {
    int fd = -1;
    int port = 0;
    explicit PortHolder(int salt)
    {
        port = freePort(salt);
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) port = -1;
    }
    ~PortHolder()
    {
        if (fd >= 0) ::close(fd);
    }
};

bool looksLikeTheDevice()
{
    std::ifstream in("/proc/device-tree/model");
    std::string model;
    std::getline(in, model, '\0');
    return model.rfind("Raspberry Pi", 0) == 0;
}

}  // namespace

// Every program's options: bad values refused with exit 2 and a message that names the
// option and what it wants; good ones taken (a good value followed by a bad one shows
// that the good one passed: the message is about the second).
TEST(FirstContact, OptionTable)
{
    std::string dir = makeTempDir("tarvik-options");
    ASSERT_FALSE(dir.empty());
    const std::string sim = kBin + "/tarvik-sim", remote = kBin + "/tarvik-remote", tarvik = kBin + "/tarvik";
    const std::string root = dir + "/sb";
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string says;
    } rows[] = {
        {{sim, "--help"}, 0, "usage: tarvik-sim --root DIR"},
        {{sim}, 2, "--root DIR is required"},
        {{sim, "--seconds", "5"}, 2, "--root DIR is required"},
        {{sim, "--root", root, "--seconds", "-5"}, 2, "--seconds wants a number of seconds 0..10000000, not '-5'"},
        {{sim, "--root", root, "--seconds", "abc"}, 2, "--seconds wants a number of seconds"},
        {{sim, "--root", root, "--seconds", "5x"}, 2, "--seconds wants a number of seconds"},
        {{sim, "--root", root, "--freq", "abc"}, 2, "--freq wants a frequency in Hz"},
        {{sim, "--root", root, "--freq", "0"}, 2, "--freq wants a frequency in Hz"},
        {{sim, "--root", root, "--drive", "999"}, 2, "--drive wants a power in W, 0..200, not '999'"},
        {{sim, "--root", root, "--drive", "-1"}, 2, "--drive wants a power in W"},
        {{sim, "--root", root, "--amp-drop", "2"}, 2, "--amp-drop wants a rate 0..1, not '2'"},
        {{sim, "--root", root, "--load", "50"}, 2, "--load wants R,X in ohms"},
        {{sim, "--root", root, "--load", "50,abc"}, 2, "--load wants R,X in ohms"},
        {{sim, "--root", root, "--load", "0,5"}, 2, "--load wants R,X in ohms"},
        {{sim, "--root", root, "--mode", "RTTY"}, 2, "--mode wants one of LSB USB CW CWR AM FM DIG PKT DATA"},
        {{sim, "--root", root, "--tcp-port", "70000"}, 2, "--tcp-port wants a port 0..65535"},
        {{sim, "--root", root, "--http", "x"}, 2, "--http wants a port 0..65535"},
        {{sim, "--root", root, "--amp-seed", "-3"}, 2, "--amp-seed wants a whole number"},
        {{sim, "--root", root, "--panel-bounce", "1e9"}, 2, "--panel-bounce wants a time in ms"},
        {{sim, "--root", root, "--usb-tone", "1000"}, 2, "--usb-tone wants HZ,DBFS"},
        {{sim, "--root", root, "--bogus"}, 2, "unknown option --bogus"},
        {{sim, "--root", root, "--seconds"}, 2, "usage: tarvik-sim"},
        // Good values pass on to the bad one after them.
        {{sim, "--root", root, "--mode", "PKT", "--seconds", "x"}, 2, "--seconds wants"},
        {{sim, "--root", root, "--mode", "DATA", "--seconds", "x"}, 2, "--seconds wants"},
        {{sim, "--root", root, "--load", "50,-20.5", "--freq", "7.05e6", "--drive", "200", "--seconds", "x"}, 2,
         "--seconds wants"},
        {{remote, "--help"}, 0, "CAPUS   the capture frame's length in microseconds"},
        {{remote}, 2, "--host H is required"},
        {{remote, "--host", "127.0.0.1"}, 2, "--port P is required"},
        {{remote, "--host", "127.0.0.1", "--port", "0"}, 2, "--port wants a port 1..65535, not '0'"},
        {{remote, "--host", "127.0.0.1", "--port", "80x"}, 2, "--port wants a port 1..65535"},
        {{remote, "--host", "127.0.0.1", "--port", "8000", "--seconds", "-1"}, 2, "--seconds wants"},
        {{remote, "--host", "127.0.0.1", "--port", "8000", "--cf", "1,2,3"}, 2, "--cf wants five numbers"},
        {{remote, "--host", "127.0.0.1", "--port", "8000", "--cf", "30000,1,5000,99999,0"}, 2,
         "--cf wants PLAYUS, a frame length 21..60000 us, not '99999'"},
        {{remote, "--host", "127.0.0.1", "--port", "8000", "--raw"}, 2, "--raw goes with --status"},
        {{remote, "--bogus"}, 2, "unknown option --bogus"},
        {{tarvik, "--help"}, 0, "usage: tarvik [--device]"},
        {{tarvik, "--version"}, 0, "Tarvik version "},
        {{tarvik, "--bogus"}, 2, "tarvik: unknown argument '--bogus'"},
        {{tarvik, "--device", "extra"}, 2, "tarvik: unknown argument 'extra'"},
    };
    int n = 0;
    for (const Row& r : rows) {
        std::string out = dir + "/out" + std::to_string(n++);
        pid_t pid = spawnTo(r.args, out);
        std::string line;
        for (const std::string& a : r.args) line += a.substr(a.rfind('/') + 1) + " ";
        EXPECT_EQ(waitEnd(pid, 30), r.status) << line << ": " << readFile(out);
        EXPECT_NE(readFile(out).find(r.says), std::string::npos) << line << ": " << readFile(out);
    }
    // Nothing was started for a refused run: the sandbox was not made.
    struct stat st {};
    EXPECT_NE(::stat(root.c_str(), &st), 0);
    // Off the device the controller does not start without --device, and says where to go.
    if (!looksLikeTheDevice()) {
        std::string out = dir + "/tarvik";
        EXPECT_EQ(waitEnd(spawnTo({tarvik}, out), 30), 2);
        EXPECT_NE(readFile(out).find("on a PC use tarvik-sim"), std::string::npos) << readFile(out);
    }
    removeTree(dir);
}

// scripts/run-sim.sh as the README gives it (on this build's programs): its first line
// is the panel's URL, which serves the panel; it then says where the sandbox, its files
// and the remote server are, and the remote client it prints connects with the
// passphrase it points to. A second one beside it takes other ports. The diagnostics
// stay off the terminal, and Ctrl-C ends the run the normal way.
TEST(FirstContact, RunSimSaysWhereEverythingIs)
{
    std::string dir = makeTempDir("tarvik-runsim");
    ASSERT_FALSE(dir.empty());
    const std::string script = std::string(TARVIK_SOURCE_DIR) + "/scripts/run-sim.sh";
    auto start = [&](const std::string& name) {
        return spawnTo({"/bin/bash", script, "--fast-start", "--seconds", "120"}, dir + "/" + name + ".out",
                       {"TARVIK_RUN_SKIP_BUILD=1", "TARVIK_RUN_BUILD=" + kBin, "TARVIK_SANDBOX=" + dir + "/" + name,
                        std::string("TARVIK_RUN_LAUNCHER=") + TARVIK_LAUNCHER});
    };
    pid_t one = start("one"), two = start("two");
    ASSERT_TRUE(waitText(dir + "/one.out", "  stop ", 120)) << readFile(dir + "/one.out");
    ASSERT_TRUE(waitText(dir + "/two.out", "  stop ", 120)) << readFile(dir + "/two.out");
    std::string out = readFile(dir + "/one.out"), out2 = readFile(dir + "/two.out");

    std::string first = out.substr(0, out.find('\n'));
    EXPECT_EQ(first.find("tarvik-sim: virtual front panel on http://127.0.0.1:"), 0u) << out;
    int http = numberAfter(first, "http://127.0.0.1:");
    ASSERT_GT(http, 0) << out;
    HttpReply page = httpRequest(http, "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Tarvik virtual front panel"), std::string::npos);

    EXPECT_NE(out.find("  sandbox              " + dir + "/one/"), std::string::npos) << out;
    EXPECT_NE(out.find("    settings           " + dir + "/one/opt/set/setup.txt"), std::string::npos) << out;
    EXPECT_NE(out.find("    log                " + dir + "/one/log/syslog.txt"), std::string::npos) << out;
    EXPECT_NE(out.find("    screen             " + dir + "/one/screen.png"), std::string::npos) << out;
    EXPECT_NE(out.find("  passphrase           the Passphrase line of " + dir + "/one/opt/set/setup.txt"),
              std::string::npos) << out;
    int remote = numberAfter(out, "  remote server        127.0.0.1:");
    ASSERT_GT(remote, 0) << out;

    // Side by side: the second has ports of its own.
    int http2 = numberAfter(out2, "http://127.0.0.1:"), remote2 = numberAfter(out2, "  remote server        127.0.0.1:");
    EXPECT_GT(http2, 0) << out2;
    EXPECT_GT(remote2, 0) << out2;
    EXPECT_NE(http2, http);
    EXPECT_NE(remote2, remote);

    // The printed client line, run as the user would paste it.
    std::size_t at = out.find("  remote client        ");
    ASSERT_NE(at, std::string::npos) << out;
    std::string client = out.substr(at + 23, out.find('\n', at) - at - 23);
    EXPECT_EQ(client.rfind(kBin + "/tarvik-remote --host 127.0.0.1 --port " + std::to_string(remote), 0), 0u) << client;
    // Under the build's emulator in a cross-built tree (empty for a native one).
    pid_t c = spawnTo({"/bin/bash", "-c", std::string(TARVIK_LAUNCHER) + " " + client + " --seconds 3 --connect-timeout 30"},
                      dir + "/client.out");
    EXPECT_EQ(waitEnd(c, 60), 0) << readFile(dir + "/client.out");
    std::string got = readFile(dir + "/client.out");
    EXPECT_NE(got.find("connected host=127.0.0.1"), std::string::npos) << got;
    EXPECT_NE(got.find("band="), std::string::npos) << got;

    ::kill(one, SIGINT);
    ::kill(two, SIGINT);
    EXPECT_EQ(waitEnd(one, 60), 0);
    EXPECT_EQ(waitEnd(two, 60), 0);
    out = readFile(dir + "/one.out");
    EXPECT_NE(out.find("tarvik-sim: the controller ended with status 0 (stop requested)"), std::string::npos) << out;
    // The controller's diagnostics went to the console file, not to the terminal.
    EXPECT_EQ(out.find("Close.."), std::string::npos) << out;
    EXPECT_NE(readFile(dir + "/one/log/console.txt").find("Close.."), std::string::npos);
    EXPECT_NE(readFile(dir + "/one/log/syslog.txt").find("closing screen: Program closed."), std::string::npos);
    removeTree(dir);
}

// A normal end leaves the closing screen over the splash with "Program closed.", not
// the error text.
TEST(FirstContact, NormalEndShowsTheClosingScreen)
{
    World world;
    TTFLoadStartup(world.w);
    std::string root = world.dir + "/run";
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--root", root, "--seconds", "4"}, root + ".err"));
    ASSERT_EQ(sim.wait(120), 0) << readFile(root + ".err");
    std::vector<uint8_t> screen = readScreenRgb(root + "/screen.png");
    ASSERT_FALSE(screen.empty());
    // The 120 W model's splash; the short text starts at x 330.
    EXPECT_EQ(textDiff(world, screen, "start120", 9, 330, 400, "Program closed."), 0);
    EXPECT_NE(textDiff(world, screen, "start120", 9, 330, 400, "Error! Close Program! Restart hw."), 0);
    std::string syslog = readFile(root + "/log/syslog.txt");
    EXPECT_NE(syslog.find("closing screen: Program closed."), std::string::npos);
    EXPECT_EQ(syslog.find("Error! Close Program!"), std::string::npos);
}

// The remote server's port taken: the port and the reason on the terminal, and the
// controller runs on; the panel's port taken: the reason, and the run is refused.
TEST(FirstContact, PortsInUseSayWhichAndWhy)
{
    std::string dir = makeTempDir("tarvik-ports");
    ASSERT_FALSE(dir.empty());
    PortHolder held(3);
    ASSERT_GT(held.port, 0);
    const std::string p = std::to_string(held.port);

    // The run ends once the server has given up on the port.
    writeFile(dir + "/a.script",
              "wait-ready 120000\nexpect-log remote server: cannot listen 120000\nwait 2000\nshot port.png\nend\n");
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--root", dir + "/a", "--tcp-port", p, "--script", dir + "/a.script", "--seconds", "250"},
                          dir + "/a.err"));
    EXPECT_EQ(sim.wait(300), 0);
    std::string err = readFile(dir + "/a.err");
    EXPECT_NE(err.find("remote server: cannot listen on port " + p +
                       ": Address already in use; remote operation is off for this run (another program holds the "
                       "port: stop it or set another TcpPort)"),
              std::string::npos)
        << err;
    // The panel's error line names the port too, and the fault history has the failure.
    {
        World world;
        TTFLoadStartup(world.w);
        std::vector<uint8_t> screen = readScreenRgb(dir + "/a/port.png");
        ASSERT_FALSE(screen.empty());
        EXPECT_EQ(textDiff(world, screen, "img1b", 8, 100, 400, "Error! Remote: port " + p + " in use", 250, 250, 250), 0);
        EXPECT_NE(readFile(dir + "/a/opt/set/faultlog.txt")
                      .find("remote server cannot listen on port " + p + ": Address already in use"),
                  std::string::npos)
            << readFile(dir + "/a/opt/set/faultlog.txt");
    }

    SimProcess panel;
    ASSERT_TRUE(panel.start({"--root", dir + "/b", "--http", p, "--seconds", "3"}, dir + "/b.err"));
    EXPECT_EQ(panel.wait(60), 2);
    err = readFile(dir + "/b.err");
    EXPECT_NE(err.find("tarvik-sim: cannot serve the panel on 127.0.0.1:" + p +
                       ": Address already in use (--http 0 takes a free port)"),
              std::string::npos)
        << err;
    if (!::testing::Test::HasFailure()) removeTree(dir);
}

// A CAT text sent while the controller's CAT relay is off (as in the first-run
// settings): the client says so instead of printing nothing.
TEST(FirstContact, CatWithTheRelayOffIsSaid)
{
    std::string dir = makeTempDir("tarvik-catoff");
    ASSERT_FALSE(dir.empty());
    int port = freePort(5);
    ASSERT_GT(port, 0);
    makeDirs(dir + "/opt/set");
    writeFile(dir + "/opt/set/setup.txt", "Passphrase: Cat4567\nTcpPort: " + std::to_string(port) + "\nWebSocket: 1\n");
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--root", dir, "--seconds", "40"}, dir + "/sim.err"));
    pid_t c = spawnTo({kBin + "/tarvik-remote", "--host", "127.0.0.1", "--port", std::to_string(port), "--passphrase",
                       "Cat4567", "--cat", "FA;", "--seconds", "3", "--connect-timeout", "60"},
                      dir + "/client.out");
    EXPECT_EQ(waitEnd(c, 120), 0) << readFile(dir + "/client.out");
    std::string got = readFile(dir + "/client.out");
    EXPECT_NE(got.find("connected host=127.0.0.1"), std::string::npos) << got;
    EXPECT_NE(got.find("tarvik-remote: no CAT reply from the transceiver: the controller relays CAT only while its "
                       "CAT relay runs"),
              std::string::npos)
        << got;
    sim.signal(SIGINT);
    EXPECT_EQ(sim.wait(60), 0);
    removeTree(dir);
}
