// Per-address refusal back-off of the remote server (Wsocket thread only).
#include "remote/PeerBackoff.h"

#include <algorithm>

// The pointer refers into peers_, so don't rely on it after an insertion or removal.
PeerBackoff::Peer* PeerBackoff::find(uint32_t addr)
{
    for (Peer& p : peers_)
        if (p.addr == addr) return &p;
    return nullptr;
}

bool PeerBackoff::refuseNow(uint32_t addr, Clock::time_point now, int* leftMs, long* refusedSoFar)
{
    Peer* p = find(addr);
    // An expired entry is kept, so its failure count still lengthens the next wait. The output
    // values are written only when the result is true.
    if (!p || now >= p->until) return false;
    ++p->refusedAtOnce;
    if (refusedSoFar) *refusedSoFar = p->refusedAtOnce;
    if (leftMs)
        *leftMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(p->until - now).count());
    return true;
}

int PeerBackoff::failed(uint32_t addr, Clock::time_point now)
{
    Peer* p = find(addr);
    if (!p) {
        if (peers_.size() >= kMaxPeers) {
            // When the table is full, the address whose wait ends, or ended, earliest makes room
            // and loses its failure count.
            auto oldest = std::min_element(peers_.begin(), peers_.end(),
                                           [](const Peer& a, const Peer& b) { return a.until < b.until; });
            peers_.erase(oldest);
        }
        peers_.push_back(Peer{addr, 0, now, 0});
        p = &peers_.back();
    }
    ++p->failures;
    int ms = kFirstMs;
    // The first failure waits kFirstMs, the third four times that. Doubling stops at kMaxMs, so a
    // large failure count can't overflow ms.
    for (int i = 1; i < p->failures && ms < kMaxMs; ++i) ms *= 2;
    ms = std::min(ms, kMaxMs);
    p->until = now + std::chrono::milliseconds(ms);
    return ms;
}

void PeerBackoff::succeeded(uint32_t addr)
{
    // Removes the refusal count too, so takeRefusedCount has to be called before this to obtain
    // it.
    peers_.erase(std::remove_if(peers_.begin(), peers_.end(), [addr](const Peer& p) { return p.addr == addr; }),
                 peers_.end());
}

long PeerBackoff::takeRefusedCount(uint32_t addr)
{
    Peer* p = find(addr);
    if (!p) return 0;
    long n = p->refusedAtOnce;
    p->refusedAtOnce = 0;
    return n;
}
