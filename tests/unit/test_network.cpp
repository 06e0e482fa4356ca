// Network settings: reading and rewriting /etc/network/interfaces, the address helpers.
#include "app/ThreadTable.h"
#include "tables/Network.h"

#include "core/Threads.h"

#include "../support/World.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

std::vector<uint8_t> octets(const At<uint8_t>* v) { return {v[0], v[1], v[2], v[3]}; }

// Holds a command inside the simulated shell: its answer file is a pipe, so the command
// waits there until release() writes the answer (or the holder goes).
struct HeldAnswer {
    std::string path;
    int fd = -1;
    HeldAnswer(World& world, const std::string& command) : path(world.file("/sim/answers/" + command))
    {
        makeDirs(world.file("/sim/answers"));
        ::mkfifo(path.c_str(), 0600);
    }
    ~HeldAnswer() { release(""); }
    // True once the command has opened the pipe: it is inside the shell.
    bool waitForReader()
    {
        for (int i = 0; i < 1000 && fd < 0; ++i) {
            fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return fd >= 0;
    }
    void release(const std::string& answer)
    {
        ::unlink(path.c_str());  // later runs of the command get the default answer
        if (fd < 0) return;
        if (!answer.empty()) (void)!::write(fd, answer.data(), answer.size());
        ::close(fd);
        fd = -1;
    }
};

int probeRuns(World& world)
{
    std::vector<std::string> cmds = world.shell().commands();
    return static_cast<int>(std::count(cmds.begin(), cmds.end(), "my_zant"));
}

class Network : public ::testing::Test {
protected:
    World world;
    Works* w = world.w;
    std::string path() { return world.file("/etc/network/interfaces"); }
    void SetUp() override
    {
        makeDirs(world.file("/etc/network"));
        for (At<uint8_t>* v : {w->tables.IP_v, w->tables.NetMask_v, w->tables.Gateway_v, w->tables.DNS_v})
            for (int i = 0; i < 4; ++i) v[i] = 0;
    }
    // A save starts the LAN probe; it must have ended before the record goes.
    void TearDown() override { JoinThread(w->core.thDebug); }
};

// No gateway line: the flag is set and saving adds no gateway line.
TEST_F(Network, AddressWithoutGateway)
{
    writeFile(path(), "auto eth0\niface eth0 inet static\naddress 192.168.1.50\nnetmask 255.255.255.0\n");
    ASSERT_EQ(ReadLanParam(w), 0);
    EXPECT_EQ(w->tables.IP.get(), "192.168.1.50");
    EXPECT_EQ(octets(w->tables.IP_v), (std::vector<uint8_t>{192, 168, 1, 50}));
    EXPECT_EQ(octets(w->tables.NetMask_v), (std::vector<uint8_t>{255, 255, 255, 0}));
    EXPECT_EQ(w->tables.Gateway_none, 1);
    EXPECT_EQ(w->tables.DNS_none, 1);

    w->tables.IP_v[3] = 51;
    EXPECT_EQ(RewriteLanText(w, readFile(path())),
              "auto eth0\niface eth0 inet static\naddress 192.168.1.51\nnetmask 255.255.255.0\n");
}

// An indented keyword is read at start-up but only first-column lines are replaced.
TEST_F(Network, IndentedLineReadButNotReplaced)
{
    writeFile(path(), "iface eth0 inet static\n    address 10.0.0.2\n\tgateway 10.0.0.1  \n");
    ASSERT_EQ(ReadLanParam(w), 0);
    EXPECT_EQ(w->tables.IP.get(), "10.0.0.2");
    EXPECT_EQ(w->tables.Gateway.get(), "10.0.0.1");
    EXPECT_EQ(w->tables.Gateway_none, 0);
    w->tables.IP_v[0] = 11;
    EXPECT_EQ(RewriteLanText(w, readFile(path())), readFile(path()));
}

// With DNS_none the name-server line loses its value; a later keyword line wins on reading.
TEST_F(Network, NameServerWithoutValue)
{
    writeFile(path(), "nameserver 10.0.0.9\r\nnameserver 10.0.0.1\r\nnameserver\r\naddresses 1.2.3.4\n");
    ASSERT_EQ(ReadLanParam(w), 0);
    EXPECT_EQ(w->tables.DNS.get(), "10.0.0.1");
    EXPECT_EQ(w->tables.IP.get(), "");
    w->tables.DNS_none = 1;
    EXPECT_EQ(RewriteLanText(w, readFile(path())), "nameserver \nnameserver \nnameserver \naddresses 1.2.3.4\n");
    w->tables.DNS_none = 0;
    EXPECT_EQ(RewriteLanText(w, "nameserver 10.0.0.9\n"), "nameserver 10.0.0.1\n");
}

// A long file (beyond 50 lines, lines beyond 127 characters, no final line feed) keeps
// every line; the root file system is writable only during the save and the restart.
TEST_F(Network, LongFileSavedWhole)
{
    std::string original = readFile(std::string(TARVIK_FIXTURES) + "/tables/interfaces-long");
    ASSERT_GT(original.size(), 0u);
    writeFile(path(), original);
    ASSERT_EQ(ReadLanParam(w), 0);
    EXPECT_EQ(w->tables.IP.get(), "192.168.10.20");
    EXPECT_EQ(w->tables.DNS.get(), "192.168.10.1");
    w->tables.NetMask_v[2] = 0;
    ASSERT_EQ(SaveLanParam(w), 0);
    std::string saved = readFile(path());
    std::string expected = original;
    expected.replace(expected.find("netmask 255.255.255.0"), 21, "netmask 255.255.0.0");
    expected.replace(expected.find("nameserver 192.168.10.1\r\n"), 25, "nameserver 192.168.10.1\n");
    EXPECT_EQ(saved, expected);
    EXPECT_FALSE(world.shell().isReadWrite("/"));

    // The LAN probe thread the save starts runs its own command (my_zant) alongside.
    std::vector<std::string> cmds;
    for (const std::string& c : world.shell().commands())
        if (c != "my_zant") cmds.push_back(c);
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_EQ(cmds[cmds.size() - 3], "mount -o remount defaults,rw /");
    EXPECT_EQ(cmds[cmds.size() - 2], "sudo ifdown --exclude=lo -a && sudo ifup --exclude=lo -a");
    EXPECT_EQ(cmds[cmds.size() - 1], "/bin/mount -o remount defaults,ro /");
    // The LAN probe runs again so that the screen shows the new connection.
    ASSERT_TRUE(w->core.thDebug.created);
    JoinThread(w->core.thDebug);
    EXPECT_GT(w->tables.lanProbeTime, 0);
}

// Failures end the save with -1 and leave the file as it was.
TEST_F(Network, SaveFailures)
{
    ::unlink(path().c_str());
    EXPECT_EQ(SaveLanParam(w), -1);  // no file
    EXPECT_FALSE(world.shell().isReadWrite("/"));
    EXPECT_EQ(ReadLanParam(w), -1);

    writeFile(path(), "address 1.2.3.4\n");
    world.shell().failCommandsContaining("defaults,rw /");
    w->tables.IP_v[0] = 9;
    EXPECT_EQ(SaveLanParam(w), -1);
    EXPECT_EQ(readFile(path()), "address 1.2.3.4\n");
}

// A probe still inside its command when the world ends is waited for: the record and
// the sandbox it uses stay until it is done, as at the controller's shutdown.
TEST(NetworkProbe, WorldEndWaitsForARunningProbe)
{
    auto world = std::make_unique<World>();
    HeldAnswer held(*world, "my_zant");
    ASSERT_EQ(StartTableThread(world->w, ThreadId::LanProbe), 0);
    ASSERT_TRUE(held.waitForReader());
    // The answer comes while the world is ending (it waits for it, or is gone by then).
    std::thread answer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        held.release("No Conn\n");
    });
    world.reset();
    answer.join();
}

// While a probe runs, a second request (the key thread's address save beside a
// supervisor tick) starts none and does not wait for the running one.
TEST(NetworkProbe, RequestWhileAProbeRunsStartsNoSecond)
{
    World world;
    Works* w = world.w;
    HeldAnswer held(world, "my_zant");
    ASSERT_EQ(StartTableThread(w, ThreadId::LanProbe), 0);
    ASSERT_TRUE(held.waitForReader());
    auto second = std::async(std::launch::async, [w] { return StartTableThread(w, ThreadId::LanProbe); });
    EXPECT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    held.release("No Conn\n");
    EXPECT_EQ(second.get(), 0);
    EXPECT_TRUE(JoinThread(w->core.thDebug));
    EXPECT_EQ(probeRuns(world), 1);
    EXPECT_EQ(w->ui.lanText.get(), "No Conn");
    EXPECT_EQ(w->tables.lanProbeBusy.load(), 0);
}

// Dotted texts to octets and back.
TEST(NetworkAddr, SplitAndJoin)
{
    struct Case {
        const char* legend;
        const char* text;
        std::vector<uint8_t> v;
    } cases[] = {
        {"plain address", "10.20.30.40", {10, 20, 30, 40}},
        {"parts beyond 255 are limited", "300.-1.2.3", {255, 0, 2, 3}},
        {"a fifth part is ignored", "1.2.3.4.5", {1, 2, 3, 4}},
        {"short text fills the first bytes", "7.8", {7, 8, 99, 99}},
        {"garbage reads as 0", "a.b.c.d", {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        At<uint8_t> v[4];
        for (auto& b : v) b = 99;
        SplitAddr(c.text, v);
        EXPECT_EQ(octets(v), c.v) << c.legend;
    }
    At<uint8_t> v[4];
    SplitAddr("192.168.001.254", v);
    char text[32];
    SplitAddrInv(text, sizeof text, v);
    EXPECT_STREQ(text, "192.168.1.254");
}

}  // namespace
