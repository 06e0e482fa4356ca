// The remote-operation server: the Wsocket thread (listening socket, accept cycle,
// handshake, passphrase, client frames) and the remote commands it interprets.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

struct Works;
// Body of the server thread: waits 2 s, then serves clients until running drops or
// the listening socket cannot be set up or an accept-level call fails.
void* Wsocket(void* works);
// The same with another start-up pause (tests and the benchmark).
void WsocketServe(Works* works, int startDelayMs);
// Interprets the remote command in remoteCmd.
void dispStat(Works* works);

// The Sec-WebSocket-Accept value of a key: Base64 of SHA-1(key + GUID).
std::string WsAcceptValue(std::string_view key);

// The handshake's request-line checklist, in order.
extern const char* const requestHeader[7];
extern const char* const keyHeader;
