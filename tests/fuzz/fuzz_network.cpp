// /etc/network/interfaces reader and rewriter: any bytes are read without a fault;
// octets written as an address read back as the same octets; rewriting a rewritten
// file changes nothing.
#include "FuzzSupport.h"

#include "tables/Network.h"

namespace {

void toOctets(const std::string& text, At<uint8_t>* v)
{
    for (int i = 0; i < 4; ++i) v[i] = 0;
    SplitAddr(text, v);
}

void checkOctets(const At<uint8_t>* v)
{
    char dotted[32];
    SplitAddrInv(dotted, sizeof dotted, v);
    At<uint8_t> again[4] = {};
    SplitAddr(dotted, again);
    for (int i = 0; i < 4; ++i) fuzz::check(again[i] == v[i], "address written back reads differently", dotted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Works* w = fuzz::works();
    std::string_view in = fuzz::text(data, size);
    LanTexts t = ParseLanText(in);
    toOctets(t.ip, w->tables.IP_v);
    toOctets(t.netMask, w->tables.NetMask_v);
    toOctets(t.gateway, w->tables.Gateway_v);
    toOctets(t.dns, w->tables.DNS_v);
    w->tables.Gateway_none = t.gateway.empty() ? 1 : 0;
    w->tables.DNS_none = t.dns.empty() ? 1 : 0;
    for (const At<uint8_t>* v : {w->tables.IP_v, w->tables.NetMask_v, w->tables.Gateway_v, w->tables.DNS_v})
        checkOctets(v);
    std::string first = RewriteLanText(w, in);
    std::string second = RewriteLanText(w, first);
    fuzz::check(first == second, "rewritten file changes when rewritten again", first, second);
    return 0;
}
