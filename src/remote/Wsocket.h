// The remote-operation server: the Wsocket thread (the plain and the TLS listening
// ports, the logins under way served together, handshake, passphrase, the one logged-in
// client's frames) and the remote commands it interprets.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

struct Works;
// Body of the server thread: waits 2 s, then serves clients until running drops or
// no listening socket can be set up (a plain port that cannot is the end, as before) or
// a poll fails. TlsPort 0 (and no override) means no TLS port; TcpPlain '0' switches
// the plain port off while a TLS port is wanted.
void* Wsocket(void* works);
// The same with another start-up pause (tests and the benchmark).
void WsocketServe(Works* works, int startDelayMs);
// The TLS port the server listens on: the override or TlsPort; 0 one chosen by the
// system; -1 no TLS port.
int RemoteTlsPortWanted(Works* works);
// Interprets the remote command in remoteCmd.
void dispStat(Works* works);

// The Sec-WebSocket-Accept value of a key: Base64 of SHA-1(key + GUID).
std::string WsAcceptValue(std::string_view key);

// The handshake's request-line checklist, in order.
extern const char* const requestHeader[7];
extern const char* const keyHeader;
