// The menu's remote page: reached from "Remote Password" with key 5 ("TLS"), it shows the TLS
// port and the whole fingerprint of the certificate the running server serves, in the
// lines a client's text is compared with; with TLS off it says so.
#include "core/Works.h"
#include "display/Fb.h"
#include "display/TTF.h"
#include "remote/RemoteClient.h"
#include "remote/Wsocket.h"
#include "ui/FrontPanel.h"
#include "ui/Menu.h"

#include "../support/ScreenText.h"
#include "../support/World.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
bool eventually(F cond, int timeoutMs = 20000)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

struct RemotePage : ::testing::Test {
    World world;
    Works* w = world.w;
    std::thread server;

    void SetUp() override
    {
        // TLS writes to a peer that has gone raise SIGPIPE; the controller ignores it.
        std::signal(SIGPIPE, SIG_IGN);
        InitMenuNova(w);
        TTFLoadStartup(w);
        w->supervisor.ViewType = 1;
        w->ui.screenNum = Screen::Main;
        w->ui.lastActivity = 1;
        w->ui.screenSaverOn = 0;
        w->remote.Passphrase.set("Page123");
    }
    void TearDown() override
    {
        w->core.running = 0;
        if (server.joinable()) server.join();
    }
    // The remote server with a TLS port chosen by the system, as the simulator runs it.
    void startServer()
    {
        w->remote.TcpPort = 0;
        w->platform->tlsPortOverride = 0;
        server = std::thread([this] { WsocketServe(w, 0); });
        ASSERT_TRUE(eventually([this] { return w->remote.tlsListenPort.load() != 0; }));
    }
    // From the main screen to the remote page with the keys, and the frame drawn.
    std::vector<uint8_t> openPage()
    {
        DecodeTasto(w, 5, 0);
        for (int i = 0; i < kMenuEntries && w->ui.menuSel != kRowPassword; ++i) DecodeTasto(w, 4, 0);
        DecodeTasto(w, 5, 0);
        EXPECT_EQ(w->ui.screenNum.load(), Screen::RemotePage);
        return frame();
    }
    std::vector<uint8_t> frame()
    {
        FbRecord* fb = w->display.fb;
        fbSetBack(fb);
        LoadButtons(w);
        std::vector<uint8_t> rgb(800 * 480 * 3);
        for (int i = 0; i < 800 * 480; ++i) {
            rgb[i * 3] = fb->work[i * 4 + 2];
            rgb[i * 3 + 1] = fb->work[i * 4 + 1];
            rgb[i * 3 + 2] = fb->work[i * 4];
        }
        return rgb;
    }
    // 0 when the page shows exactly text there.
    int shown(const std::vector<uint8_t>& screen, int slot, int x, int y, const std::string& text, bool orange)
    {
        return textDiff(world, screen, "statusB", slot, x, y, text, 250, orange ? 150 : 250, orange ? 0 : 250);
    }
};

// The fingerprint a TLS client reads from the running server is on the page in full,
// eight pairs a line, with the port listened on; BACK returns to the menu row with the
// view's face back, and no key on the page changes anything.
TEST_F(RemotePage, ShowsTheFingerprintTheServerServes)
{
    startServer();
    int port = w->remote.tlsListenPort.load();
    RemoteClient client;
    ASSERT_EQ(client.connectTo("127.0.0.1", port, 5000), 0) << client.error();
    ASSERT_EQ(client.startTls("127.0.0.1", 5000), 0) << client.error();
    const std::string fp = client.peerFingerprint();
    ASSERT_EQ(fp.size(), 95u) << fp;
    client.close();

    std::vector<uint8_t> screen = openPage();
    EXPECT_EQ(shown(screen, 8, 300, 100, std::to_string(port), true), 0) << "the TLS port";
    for (int line = 0; line < 4; ++line)
        EXPECT_EQ(shown(screen, 9, 90, 185 + 38 * line, fp.substr(24 * line, 23), false), 0)
            << "fingerprint line " << line + 1 << ": " << fp.substr(24 * line, 23);
    EXPECT_NE(shown(screen, 9, 90, 185, "AA" + fp.substr(2, 21), false), 0) << "another fingerprint is not shown";
    EXPECT_EQ(w->supervisor.overlayFlags.load(), kOverlayRemote) << "meters, spectrum and error tiles stay off it";

    for (int key = 2; key <= 6; ++key) DecodeTasto(w, key, 0);
    EXPECT_EQ(w->ui.screenNum.load(), Screen::RemotePage);
    EXPECT_EQ(w->remote.Passphrase.get(), "Page123");
    DecodeTasto(w, 1, 0);
    EXPECT_EQ(w->ui.screenNum.load(), Screen::Menu);
    EXPECT_EQ(w->ui.menuSel, kRowPassword);
    EXPECT_EQ(w->supervisor.overlayFlags.load(), 0);
}

// TLS off (TlsPort 0, no override): the page says so and shows no fingerprint; a TLS
// port whose server has not started yet has no certificate to show either.
TEST_F(RemotePage, SaysWhenThereIsNoTlsOrNoCertificateYet)
{
    w->remote.TlsPort = 0;
    std::vector<uint8_t> screen = openPage();
    EXPECT_EQ(RemoteTlsPortWanted(w), -1);
    EXPECT_EQ(shown(screen, 8, 300, 100, "off (TlsPort 0)", true), 0);
    EXPECT_EQ(shown(screen, 8, 50, 152, "No TLS: remote operation on the plain port only.", false), 0);
    EXPECT_NE(shown(screen, 8, 50, 140, "Certificate fingerprint (SHA-256)", false), 0);

    w->remote.TlsPort = 6667;
    screen = frame();
    EXPECT_EQ(shown(screen, 8, 300, 100, "6667", true), 0);
    EXPECT_EQ(shown(screen, 8, 50, 180, "not made yet: the remote server makes it when it starts", true), 0);
}

}  // namespace
