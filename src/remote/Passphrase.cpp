// Per-unit passphrase generation and the constant-time comparison of a client's text.
#include "remote/Passphrase.h"

#include "core/Log.h"
#include "core/Setup.h"
#include "core/Works.h"

#include <cerrno>
#include <openssl/crypto.h>
#include <sys/random.h>

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned kAlphabetLen = 62;
// Bytes at or above 248 (4 x 62) are thrown away, so every character is equally likely.
constexpr unsigned kUniformLimit = 248;
}  // namespace

int MakeRemotePassphrase(char* out)
{
    // Emptied first, and the text is built in a local array, so a failure midway never leaves a
    // partial passphrase in out.
    out[0] = 0;
    char text[kPassphraseLen + 1];
    text[0] = 'A';
    std::size_t have = 1;
    // Rejected bytes can use up a whole batch, so new ones are drawn until all six characters are
    // found.
    while (have < kPassphraseLen) {
        unsigned char bytes[32];
        ssize_t n = getrandom(bytes, sizeof bytes, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            logError("random source failed error %d", errno);
            return -1;
        }
        // Byte 247 gives 247 % 62 = 61, the final '9'; 248 is skipped and the next byte is tried.
        for (ssize_t i = 0; i < n && have < kPassphraseLen; ++i)
            if (bytes[i] < kUniformLimit) text[have++] = kAlphabet[bytes[i] % kAlphabetLen];
    }
    text[kPassphraseLen] = 0;
    for (std::size_t i = 0; i <= kPassphraseLen; ++i) out[i] = text[i];
    return 0;
}

void EnsureRemotePassphrase(Works* w)
{
    if (!w->remote.Passphrase.empty()) return;
    char pass[kPassphraseLen + 1];
    if (MakeRemotePassphrase(pass) != 0) {
        logError("no remote passphrase could be made: remote clients stay refused");
        return;
    }
    w->remote.Passphrase.set(pass);
    // Only a passphrase that reached the file is the unit's: one that was not written
    // is replaced by another at the next start.
    if (writeSetup(w) != 0) {
        logError("new remote passphrase not stored: it holds until the controller ends");
        return;
    }
    logInfo("new remote passphrase stored (shown on the panel as Remote Password)");
}

bool PassphraseMatches(const char* setting, std::size_t settingLen, const uint8_t* payload,
                       std::size_t payloadLen)
{
    if (settingLen == 0) return false;
    // A length mismatch is folded into diff instead of returning early. Without this term, a
    // longer payload that merely begins with the setting would match.
    unsigned diff = payloadLen == settingLen ? 0u : 1u;
    for (std::size_t i = 0; i < settingLen; ++i)
        diff |= static_cast<unsigned>(static_cast<uint8_t>(setting[i]) ^ payload[i]);
    return diff == 0;
}

bool PassphraseFrameMatches(const char* setting, std::size_t settingLen, const uint8_t key[4],
                            const uint8_t* masked, std::size_t n)
{
    // Room for any short payload and for the setting's length, zero-filled, so the
    // comparison never reads past what the client sent.
    uint8_t plain[192] = {};
    if (n > 125 || settingLen > sizeof plain) return false;
    for (std::size_t i = 0; i < n; ++i) plain[i] = masked[i] ^ key[i % 4];
    std::size_t len = n;
    // Drops at most one terminating zero: 7 characters plus a zero arrive as n = 8 and are
    // compared as 7. A second zero would still count as a mismatch.
    if (len > 0 && plain[len - 1] == 0) --len;
    bool ok = PassphraseMatches(setting, settingLen, plain, len);
    // A plain memset on a buffer about to go out of scope may be optimised away; OPENSSL_cleanse
    // is not.
    OPENSSL_cleanse(plain, sizeof plain);
    return ok;
}
