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
}  // namespace bench
