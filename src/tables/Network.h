// Network settings: address, mask, gateway and name server read from and written back
// into /etc/network/interfaces (root file system, read-only between writes).
// Entered from start-up (read) and the key thread (parameter menu: edit and save).
#pragma once
#include "core/Works.h"

#include <cstddef>
#include <string>
#include <string_view>

// The values read (IP, NetMask, Gateway, DNS), their octets (IP_v, ...) and the
// Gateway_none / DNS_none flags live in works->tables.

// The four values found in a text of /etc/network/interfaces (empty when absent).
struct LanTexts {
    std::string ip, netMask, gateway, dns;
};
LanTexts ParseLanText(std::string_view text);
// The file's text with its address, netmask, gateway and nameserver lines (keyword in
// the first column) replaced from the octets; every other byte kept as it was.
std::string RewriteLanText(Works* works, std::string_view text);

// Reads the values at start-up. 0, or -1 when the file cannot be read.
int ReadLanParam(Works* works);
// Writes the edited values into the file and restarts the interfaces; the root file
// system is read-only again afterwards. Returns the restart's status, or -1.
int SaveLanParam(Works* works);

// Splits a dotted text into the next bytes of vec (at most four parts, each 0..255).
void SplitAddr(std::string_view text, At<uint8_t>* vec);
// Writes vec as "a.b.c.d" into text (len bytes, always terminated).
void SplitAddrInv(char* text, std::size_t len, const At<uint8_t>* vec);
// Entry of the LAN probe thread.
void* LANInfoThread(void* works);
