// The server's refusal back-off, kept per peer address: an address whose client failed
// (refused passphrase, failed or late handshake) is refused at once until its delay has
// passed, while other addresses are served as usual. Owned by the Wsocket thread.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

class PeerBackoff {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kFirstMs = 1000;
    static constexpr int kMaxMs = 30000;
    // Addresses remembered at most; an attacker with many addresses pushes out the
    // oldest, never grows the table.
    static constexpr std::size_t kMaxPeers = 256;

    // True when the address is still in its delay: the connection is to be closed at
    // once. leftMs gets what remains of the delay, refusedSoFar the connections refused
    // at once since the address last failed (this one included).
    bool refuseNow(uint32_t addr, Clock::time_point now, int* leftMs = nullptr, long* refusedSoFar = nullptr);
    // A failure of the address: its delay doubles, 1 s up to 30 s. Returns the delay in ms.
    int failed(uint32_t addr, Clock::time_point now);
    // A good login clears the address's back-off.
    void succeeded(uint32_t addr);
    // Connections refused at once since the last call for this address (for one log line).
    long takeRefusedCount(uint32_t addr);
    std::size_t size() const { return peers_.size(); }

private:
    struct Peer {
        uint32_t addr;
        int failures;
        Clock::time_point until;
        long refusedAtOnce;
    };
    Peer* find(uint32_t addr);
    std::vector<Peer> peers_;
};
