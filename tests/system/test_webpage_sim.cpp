// The operator's page on tarvik-sim's TLS port: plain HTTP requests there (and not on
// the plain port), then Debian's chromium, driven headless by playwright-core, operating
// the simulated unit through the page.
#include "../support/AudioCheck.h"
#include "../support/Children.h"
#include "../support/Launch.h"
#include "../support/Ports.h"
#include "../support/World.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The child's standard output into outFile, its standard error into outFile + ".err".
pid_t spawn(const std::vector<std::string>& args, const std::string& outFile)
{
    return spawnTo(args, outFile, {}, outFile + ".err");
}

bool waitForLog(const std::string& file, const std::string& text, int seconds)
{
    for (int i = 0; i < seconds * 10; ++i) {
        if (readFile(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

struct Unit {
    std::string dir = makeTempDir("tarvik-webpage");
    pid_t pid = -1;
    int tlsPort = freePort(5);
    int plainPort = freePort(6);
    int httpPort = freePort(7);

    bool start(const std::vector<std::string>& extra)
    {
        makeDirs(dir + "/opt/set");
        writeFile(dir + "/opt/set/setup.txt",
                  "Passphrase: Web4567\nWebSocket: 1\nEnableRead: 1\nEnableWrite: 1\nEnableCAT: 1\n");
        std::vector<std::string> args = {TARVIK_SIM, "--fast-start", "--root", dir, "--seconds", "240", "--tcp-port",
                                         std::to_string(plainPort), "--tls-port", std::to_string(tlsPort)};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = spawn(args, dir + "/sim.out");
        return waitForLog(dir + "/log/syslog.txt", "Listening on TLS port " + std::to_string(tlsPort), 40);
    }
    std::string syslog() const { return readFile(dir + "/log/syslog.txt"); }
    void stop()
    {
        if (pid <= 0) return;
        ::kill(pid, SIGINT);
        waitChild(pid);
        pid = -1;
    }
    ~Unit()
    {
        stop();
        if (!::testing::Test::HasFailure()) removeTree(dir);
    }
};

std::string httpGet(Unit& u, const char* kind, int port, const std::string& path,
                    const std::vector<std::string>& headers = {})
{
    static int n = 0;
    std::string out = u.dir + "/get" + std::to_string(++n) + ".txt";
    std::vector<std::string> args = {"/usr/bin/python3", std::string(TARVIK_FIXTURES) + "/remote/http_get.py", kind,
                                     std::to_string(port), path};
    args.insert(args.end(), headers.begin(), headers.end());
    EXPECT_EQ(waitChild(spawn(args, out)), 0) << readFile(out + ".err");
    return readFile(out);
}

std::string header(const std::string& reply, const std::string& name)
{
    std::size_t end = reply.find("\r\n\r\n");
    std::size_t p = reply.find("\r\n" + name + ": ");
    if (p == std::string::npos || p > end) return "";
    p += name.size() + 4;
    return reply.substr(p, reply.find("\r\n", p) - p);
}

std::map<std::string, std::string> keyValues(const std::string& text)
{
    std::map<std::string, std::string> m;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::size_t eq = line.find('=');
        if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

}  // namespace

// On the TLS port a request without the upgrade gets the page, its script (with the
// controller's own frame constants and error texts) and style under headers that allow
// no outside source and no caching; other paths get 404, an upgrade the server cannot
// complete 400. Served pages do not count against the address: a client logs in right
// after them. The plain port answers a plain request with nothing, as before.
TEST(WebPageSim, TlsPortServesThePageAndThePlainPortDoesNot)
{
    Unit u;
    ASSERT_TRUE(u.start({})) << readFile(u.dir + "/sim.out.err");

    const std::string page = httpGet(u, "tls", u.tlsPort, "/");
    ASSERT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page.substr(0, 400);
    EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
    std::string csp = header(page, "Content-Security-Policy");
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("connect-src 'self'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
    for (const char* outside : {"http:", "https:", "wss:", "*", "unsafe-inline", "unsafe-eval"})
        EXPECT_EQ(csp.find(outside), std::string::npos) << outside << " in " << csp;
    EXPECT_EQ(header(page, "Cache-Control"), "no-store");
    EXPECT_EQ(header(page, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(page, "Connection"), "close");
    std::size_t body = page.find("\r\n\r\n") + 4;
    EXPECT_EQ(std::to_string(page.size() - body), header(page, "Content-Length"));
    EXPECT_NE(page.find("<canvas id=\"spectrum\""), std::string::npos);
    EXPECT_NE(page.find("<script src=\"/app.js\""), std::string::npos);
    // Nothing is fetched from elsewhere.
    EXPECT_EQ(page.find("http://", body), std::string::npos);
    EXPECT_EQ(page.find("https://", body), std::string::npos);

    const std::string js = httpGet(u, "tls", u.tlsPort, "/app.js");
    ASSERT_EQ(js.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << js.substr(0, 300);
    EXPECT_EQ(header(js, "Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(header(js, "Cache-Control"), "no-store");
    EXPECT_NE(js.find("const STATUS_LEN = 58;"), std::string::npos);
    EXPECT_NE(js.find("\"HI SWR error\""), std::string::npos);
    EXPECT_EQ(js.find("Web4567"), std::string::npos) << "the passphrase is never in the page";
    EXPECT_EQ(page.find("Web4567"), std::string::npos);

    const std::string css = httpGet(u, "tls", u.tlsPort, "/app.css?v=1");
    EXPECT_EQ(header(css, "Content-Type"), "text/css; charset=utf-8") << css.substr(0, 200);

    const std::string missing = httpGet(u, "tls", u.tlsPort, "/../../opt/set/setup.txt");
    EXPECT_EQ(missing.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << missing.substr(0, 200);
    EXPECT_EQ(missing.find("Passphrase"), std::string::npos);
    const std::string noProtocol = httpGet(u, "tls", u.tlsPort, "/", {"Upgrade: websocket", "Connection: Upgrade"});
    EXPECT_EQ(noProtocol.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << noProtocol.substr(0, 200);

    // The served requests were no failures: a client logs in at once.
    writeFile(u.dir + "/pass", "Web4567\n");
    int rc = waitChild(spawn({TARVIK_REMOTE, "--host", "127.0.0.1", "--port", std::to_string(u.tlsPort), "--tls",
                            "--known-hosts", u.dir + "/known", "--passphrase-file", u.dir + "/pass", "--seconds",
                            "1", "--connect-timeout", "1", "--status"},
                           u.dir + "/remote.out"));
    EXPECT_EQ(rc, 0) << readFile(u.dir + "/remote.out.err") << u.syslog();
    EXPECT_NE(readFile(u.dir + "/remote.out").find("connected host=127.0.0.1"), std::string::npos);
    std::string log = u.syslog();
    EXPECT_NE(log.find("GET / HTTP/1.1 answered 200"), std::string::npos) << log;
    EXPECT_EQ(log.find("next remote client from 127.0.0.1 accepted in"), std::string::npos) << log;

    // The plain port keeps its protocol: no page, the request is dropped as an unfinished upgrade.
    const std::string plain = httpGet(u, "plain", u.plainPort, "/");
    EXPECT_EQ(plain.find("HTTP/1.1"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("<html"), std::string::npos) << plain;
}

// Debian's chromium logs in through the page (after a refused passphrase and the
// back-off), shows the controller's forward power and SWR, the transceiver's frequency
// and a spectrum, sends a typed frequency that reaches the transceiver, decodes the
// capture at the source's level, sends its (fake) microphone to the codec, and logs in
// again after its session was dropped.
TEST(WebPageSim, BrowserOperatesTheUnitThroughThePage)
{
    const std::string browserDir = std::string(TARVIK_FIXTURES) + "/../browser";
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is installed by scripts/setup.sh";
    if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "nodejs is installed by scripts/setup.sh";
    if (::access((browserDir + "/node_modules/playwright-core/package.json").c_str(), R_OK) != 0)
        GTEST_SKIP() << "playwright-core is installed by scripts/setup.sh (npm ci in tests/browser)";

    Unit u;
    // A 1 kHz tone on both channels at 0.3 of full scale: -13.5 dBFS RMS.
    const std::string tone = u.dir + "/tone.wav";
    writeTwoToneWav(tone, 1000, 1000, 60);
    const double toneRmsDb = 20 * std::log10(9830.0 / 32768.0 / std::sqrt(2.0));
    ASSERT_TRUE(u.start({"--http", std::to_string(u.httpPort), "--tx", "--drive", "20", "--usb-tone", "1000,-20",
                         "--codec-in", tone, "--codec-out", u.dir + "/mic.wav"}))
        << readFile(u.dir + "/sim.out.err");
    // The CAT relay has found the transceiver: a frequency from the page can reach it.
    ASSERT_TRUE(waitForLog(u.dir + "/log/syslog.txt", "OK works->catFD=", 120)) << u.syslog();

    pid_t node = spawn({"/usr/bin/node", browserDir + "/page_test.mjs", std::to_string(u.tlsPort),
                        std::to_string(u.httpPort), "Web4567", u.dir},
                       u.dir + "/browser.out");
    int rc = waitChild(node);
    std::string out = readFile(u.dir + "/browser.out");
    u.stop();
    ASSERT_EQ(rc, 0) << out << readFile(u.dir + "/browser.out.err");
    auto kv = keyValues(out);
    EXPECT_EQ(kv["done"], "1") << out;
    EXPECT_EQ(kv["status"], "200");
    EXPECT_NE(kv["refused_text"].find("refused"), std::string::npos) << out;
    EXPECT_EQ(kv["stored"], "null") << "not remembered unless asked";
    // A steady drive: the page shows what the controller measures (to its print precision).
    double pageFwd = std::atof(kv["page_fwd"].c_str()), panelFwd = std::atof(kv["panel_fwd"].c_str());
    double pageSwr = std::atof(kv["page_swr"].c_str()), panelSwr = std::atof(kv["panel_swr"].c_str());
    EXPECT_GT(panelFwd, 5) << out;
    EXPECT_NEAR(pageFwd, panelFwd, 0.05 + 0.02 * panelFwd) << out;
    EXPECT_NEAR(pageSwr, panelSwr, 0.02) << out;
    EXPECT_EQ(kv["page_freq"], "14200000") << out;
    EXPECT_GT(std::atoi(kv["spectrum_lit"].c_str()), 50) << out;
    EXPECT_EQ(kv["page_freq_after"], "14074000") << out;
    EXPECT_NE(readFile(u.dir + "/log/cat-trace.txt").find("FA00014074000;"), std::string::npos);
    EXPECT_GT(std::atoi(kv["audio_decoded"].c_str()), 50) << out;
    EXPECT_NEAR(std::atof(kv["audio_level_dbfs"].c_str()), toneRmsDb, 3.0) << out;
    EXPECT_GT(std::atoi(kv["mic_frames"].c_str()), 100) << out;
    EXPECT_GE(std::atoi(kv["drops"].c_str()), 1) << out;
    EXPECT_GE(std::atoi(kv["sessions"].c_str()), 2) << out;
    EXPECT_EQ(kv["page_errors"].find("Content Security Policy"), std::string::npos) << out;
    // The microphone's frames were decoded and played into the codec.
    std::vector<int16_t> mic = readStereoWav(u.dir + "/mic.wav");
    int peak = 0;
    for (int16_t s : mic) peak = std::max(peak, std::abs(static_cast<int>(s)));
    EXPECT_GT(peak, 1000) << mic.size() << " samples";
    std::string log = readFile(u.dir + "/log/syslog.txt");
    EXPECT_NE(log.find("passphrase refused from 127.0.0.1"), std::string::npos);
    EXPECT_EQ(log.find("Web4567"), std::string::npos) << "the passphrase is never logged";
    for (const char* shot : {"/page-laptop.png", "/page-phone.png"}) {
        std::string png = readFile(u.dir + shot);
        EXPECT_GT(png.size(), 5000u) << shot;
        writeFile(std::string(TARVIK_BINARY_DIR) + shot, png);
    }
    std::printf("screenshots: %s/page-laptop.png %s/page-phone.png\n%s", TARVIK_BINARY_DIR, TARVIK_BINARY_DIR,
                out.c_str());
}
