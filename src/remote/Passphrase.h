// The remote passphrase: making a per-unit one from the system's random source and
// comparing a client's text with the setting. Entered from start-up, the factory
// reset (front-panel thread) and the server thread.
#pragma once
#include <cstddef>
#include <cstdint>

struct Works;

constexpr std::size_t kPassphraseLen = 7;  // "A" and six letters or digits

// Writes "A" and six characters drawn uniformly from the 62 letters and digits,
// terminated (out holds at least 8 bytes). 0 on success, -1 when the random
// source fails (out is then empty).
int MakeRemotePassphrase(char* out);
// At start-up: when the setting is empty, stores a new passphrase and saves the
// settings. The passphrase itself is never logged.
void EnsureRemotePassphrase(Works* works);
// True when the payload equals the setting. An empty setting matches nothing. The
// time taken depends only on the setting's length, never on the payload's content.
// payload must be readable for settingLen bytes (the frame buffer is).
bool PassphraseMatches(const char* setting, std::size_t settingLen, const uint8_t* payload,
                       std::size_t payloadLen);
// The first text frame's payload against the setting: unmasks a copy with the four key
// bytes, compares the whole payload (the passphrase, optionally followed by one
// terminating zero byte, nothing else) and wipes the copy. n is at most 125.
bool PassphraseFrameMatches(const char* setting, std::size_t settingLen, const uint8_t key[4],
                            const uint8_t* masked, std::size_t n);
