// The remote passphrase: the per-unit generator, the start-up rule for an empty
// setting, and the comparison.
#include "remote/Passphrase.h"

#include "../support/World.h"

#include <cctype>
#include <cstring>
#include <gtest/gtest.h>
#include <set>

// "A" and six letters or digits, different each time.
TEST(RemotePassphrase, GeneratedForm)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        char p[8];
        ASSERT_EQ(MakeRemotePassphrase(p), 0);
        ASSERT_EQ(std::strlen(p), 7u);
        EXPECT_EQ(p[0], 'A');
        for (int k = 1; k < 7; ++k) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(p[k]))) << p;
        seen.insert(p);
    }
    EXPECT_EQ(seen.size(), 50u);
}

// An empty setting gets a new passphrase that is saved in setup.txt and never logged;
// a set one is kept.
TEST(RemotePassphrase, EmptySettingFilledAtStartUp)
{
    World world;
    logCaptureStart();
    EnsureRemotePassphrase(world.w);
    std::string pass = world.w->remote.Passphrase.get();
    ASSERT_EQ(pass.size(), 7u);
    std::string file = readFile(world.file("/opt/set/setup.txt"));
    EXPECT_NE(file.find("Passphrase: " + pass + "\n"), std::string::npos);
    for (const std::string& line : logCaptured()) EXPECT_EQ(line.find(pass), std::string::npos) << line;

    world.w->remote.Passphrase.set("Mine123");
    EnsureRemotePassphrase(world.w);
    EXPECT_EQ(world.w->remote.Passphrase.get(), "Mine123");
    logCaptureStop();
}

// Equal only when every byte and the length agree; an empty setting matches nothing.
TEST(RemotePassphrase, Comparison)
{
    struct Case {
        const char* legend;
        const char* setting;
        const char* payload;
        std::size_t payloadLen;
        bool match;
    } cases[] = {
        {"equal", "Secret7", "Secret7", 7, true},
        {"last character off", "Secret7", "Secret8", 7, false},
        {"prefix of the setting", "Secret7", "Secret", 6, false},
        {"setting is a prefix", "Secret7", "Secret77", 8, false},
        {"setting followed by a zero byte", "Secret7", "Secret7\0", 8, false},
        {"empty setting, empty payload", "", "", 0, false},
    };
    for (const Case& k : cases) {
        uint8_t buf[128] = {};
        std::memcpy(buf, k.payload, k.payloadLen);
        EXPECT_EQ(PassphraseMatches(k.setting, std::strlen(k.setting), buf, k.payloadLen), k.match)
            << k.legend;
    }
}
