// tarvik-bench: one subcommand per figure. Each bench/*.cpp registers its
// subcommand with a static Register object.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace bench {
using Fn = std::function<int(const std::vector<std::string>& args)>;
struct Register {
    Register(const char* name, const char* help, Fn fn);
};
// Prints the last line of every subcommand:
// RESULT <name> <value> <unit> floor=<value> ratio=<value/floor>
void result(const std::string& name, double value, const std::string& unit, double floor);

// The floor of a request/reply over TCP loopback (TCP_NODELAY both ends): count round
// trips of outBytes from a client and backBytes from a peer thread, in ms each.
std::vector<double> tcpLoopbackRoundTrips(int count, std::size_t outBytes, std::size_t backBytes);
// Reads exactly n bytes within 2 s per wait; false on a close, an error or a time-out.
bool readExactly(int fd, void* buf, std::size_t n);
}  // namespace bench
