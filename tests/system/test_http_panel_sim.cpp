// The virtual front panel against a running tarvik-sim: a press held over the
// WebSocket reaches the simulated buttons for as long as it is held, the station's
// frequency set from the page reaches the amplifier, and a real headless browser
// clicks a soft key on the page.
#include "../support/SimRun.h"
#include "../support/WebClient.h"
#include "../support/World.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
// GCC 12 with the sanitizers reports a "may be used uninitialized" inside <regex>'s
// own automaton (library code, not ours); the warning is off for this file (clang has
// no such warning).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#include <sstream>
#include <thread>
#include <time.h>

namespace {

bool waitUntil(auto cond, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

// Starts tarvik-sim with the panel on a free port and waits for the main screen.
struct PanelRun {
    std::string root = makeTempDir("tarvik-http");
    SimProcess sim;
    int port = 0;
    bool start()
    {
        if (!sim.start({"--root", root, "--http", "0", "--seconds", "60"}, root + "/stderr.txt")) return false;
        std::regex re("front panel on http://127.0.0.1:([0-9]+)/");
        if (!waitUntil([&] {
                std::smatch m;
                std::string err = readFile(root + "/stderr.txt");
                if (!std::regex_search(err, m, re)) return false;
                port = std::stoi(m[1]);
                return true;
            }, 30000))
            return false;
        // The countdown is over (the front-panel thread reads keys again) once start-up
        // has gone on to its last step, the supervisor.
        return waitUntil([&] { return readFile(root + "/log/syslog.txt").find("Corvane") == std::string::npos &&
                                      httpRequest(port, "GET", "/state").body.find("\"running\":1") != std::string::npos &&
                                      readFile(root + "/log/syslog.txt").find("Timer thread started") != std::string::npos; },
                         30000);
    }
    ~PanelRun()
    {
        sim.signal(SIGTERM);
        sim.wait(10);
        removeTree(root);
    }
};

// Microseconds of the trace lines "<us> key K down|up".
std::vector<std::pair<long long, std::string>> keyLines(const std::string& trace, int k)
{
    std::vector<std::pair<long long, std::string>> out;
    std::istringstream in(trace);
    std::string line;
    std::string tag = " key " + std::to_string(k) + " ";
    while (std::getline(in, line)) {
        std::size_t p = line.find(tag);
        if (p != std::string::npos) out.push_back({std::stoll(line.substr(0, p)), line.substr(p + tag.size())});
    }
    return out;
}

long long monotonicUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

TEST(HttpPanelSim, WebSocketLongPressAndFrequency)
{
    PanelRun run;
    ASSERT_TRUE(run.start()) << readFile(run.root + "/stderr.txt");
    WsClient ws;
    ASSERT_TRUE(ws.open(run.port, "/ws"));
    // The simulated panel stamps its key lines on the machine's monotonic clock, the
    // one read here: the key goes down after the press is sent and up only after the
    // release is sent, however late a loaded machine delivers either.
    long long downSentUs = monotonicUs();
    ASSERT_TRUE(ws.send("down 4"));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    long long upSentUs = monotonicUs();
    ASSERT_TRUE(ws.send("up 4"));
    ASSERT_TRUE(waitUntil([&] { return readFile(run.root + "/log/syslog.txt").find("key 4 long") != std::string::npos; },
                          30000))
        << "no long press of key 4";
    ASSERT_TRUE(waitUntil([&] { return keyLines(readFile(run.root + "/log/panel-trace.txt"), 4).size() >= 2; }, 30000));
    auto lines = keyLines(readFile(run.root + "/log/panel-trace.txt"), 4);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].second, "down");
    EXPECT_EQ(lines[1].second, "up");
    EXPECT_GE(lines[0].first, downSentUs);
    EXPECT_LT(lines[0].first, upSentUs);
    EXPECT_GE(lines[1].first, upSentUs);
    long long heldMs = (lines[1].first - lines[0].first) / 1000;
    EXPECT_GE(heldMs, 650);

    // The amplifier reports the new carrier: its FM reply carries 7050000.
    ASSERT_TRUE(ws.send("freq 7050000"));
    EXPECT_TRUE(waitUntil([&] { return httpRequest(run.port, "GET", "/state").body.find("\"freq\":7050000") !=
                                       std::string::npos; }, 30000));
    std::string trace = readFile(run.root + "/log/amp-trace.txt");
    EXPECT_NE(trace.find("7050000"), std::string::npos);
}

// Chromium headless loads the page over the DevTools protocol; a mouse click on soft
// key 5 reaches the simulated panel as a short press, the controller leaves the main
// screen for the menu, and the page follows: its screen number and its image move on.
TEST(HttpPanelSim, BrowserClicksASoftKey)
{
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is installed by scripts/setup.sh";
    PanelRun run;
    ASSERT_TRUE(run.start()) << readFile(run.root + "/stderr.txt");
    std::string profile = run.root + "/chromium";
    std::string log = run.root + "/chromium.txt";
    // Chromium is the system's browser, not a program of this build: it runs as it is,
    // not through the build's launcher.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        ::dup2(fd, 1);
        std::string url = "http://127.0.0.1:" + std::to_string(run.port) + "/";
        std::string dir = "--user-data-dir=" + profile;
        ::execl("/usr/bin/chromium", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                "--remote-debugging-port=0", "--window-size=900,800", dir.c_str(), url.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    struct Reaper {
        pid_t pid;
        ~Reaper()
        {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    int devPort = 0;
    std::regex re("DevTools listening on ws://127.0.0.1:([0-9]+)/");
    ASSERT_TRUE(waitUntil([&] {
        std::smatch m;
        std::string text = readFile(log);
        if (!std::regex_search(text, m, re)) return false;
        devPort = std::stoi(m[1]);
        return true;
    }, 20000)) << readFile(log);
    std::string pagePath, list;
    // The target of our page (the browser lists its own pop-ups as well).
    std::regex pageRe("\"type\": \"page\",\\s*\"url\": \"http://127.0.0.1:" + std::to_string(run.port) +
                      "/\",\\s*\"webSocketDebuggerUrl\": \"ws://[^/\"]+(/devtools/page/[^\"]+)\"");
    ASSERT_TRUE(waitUntil([&] {
        std::smatch m;
        list = rawGet(devPort, "/json/list");
        if (!std::regex_search(list, m, pageRe)) return false;
        pagePath = m[1];
        return true;
    }, 30000)) << list;
    WsClient cdp;
    ASSERT_TRUE(cdp.open(devPort, pagePath));
    int id = 0;
    auto call = [&](const std::string& method, const std::string& params) {
        std::string tag = "\"id\":" + std::to_string(++id) + ",";
        cdp.send("{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params + "}");
        return cdp.waitFor(tag, 30000);
    };
    auto eval = [&](const std::string& js) {
        std::string r = call("Runtime.evaluate", "{\"expression\":\"" + js + "\",\"returnByValue\":true}");
        std::smatch m;
        std::regex v("\"value\":\"?([^\"},]*)");
        return std::regex_search(r, m, v) ? std::string(m[1]) : std::string();
    };
    // The page is connected and shows the 800 x 480 screen.
    ASSERT_TRUE(waitUntil([&] { return eval("document.getElementById('conn').textContent") == "connected" &&
                                       eval("String(document.getElementById('screen').naturalWidth)") == "800"; },
                          30000));
    ASSERT_TRUE(waitUntil([&] { return httpRequest(run.port, "GET", "/state").body.find("\"screen\":0,") !=
                                       std::string::npos; }, 30000)) << "not on the main screen";
    std::string srcBefore = eval("document.getElementById('screen').src");
    std::string where = eval("(()=>{const r=document.querySelector('.key[data-key=\\\"5\\\"]').getBoundingClientRect();"
                             "return Math.round(r.x+r.width/2)+' '+Math.round(r.y+r.height/2);})()");
    int x = 0, y = 0;
    ASSERT_EQ(std::sscanf(where.c_str(), "%d %d", &x, &y), 2) << where;
    std::string at = "\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y);
    call("Input.dispatchMouseEvent", "{\"type\":\"mousePressed\"," + at + ",\"button\":\"left\",\"clickCount\":1}");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    call("Input.dispatchMouseEvent", "{\"type\":\"mouseReleased\"," + at + ",\"button\":\"left\",\"clickCount\":1}");
    EXPECT_TRUE(waitUntil([&] { return readFile(run.root + "/log/syslog.txt").find("key 5 short") != std::string::npos; },
                          30000))
        << readFile(run.root + "/log/syslog.txt");
    // Soft key 5 on the main screen opens the menu.
    EXPECT_TRUE(waitUntil([&] { return httpRequest(run.port, "GET", "/state").body.find("\"screen\":1,") !=
                                       std::string::npos; }, 30000))
        << httpRequest(run.port, "GET", "/state").body;
    // The page shows the new screen number and a newer frame without a reload.
    EXPECT_TRUE(waitUntil([&] { return eval("document.getElementById('f_screen').textContent") == "1"; }, 30000));
    EXPECT_TRUE(waitUntil([&] { return eval("document.getElementById('screen').src") != srcBefore; }, 30000));
}
