// tarvik-bench: runs one benchmark subcommand and prints its figure next to its floor.
#include "Bench.h"

#include <cstdio>
#include <map>

namespace bench {
namespace {
struct Entry {
    std::string help;
    Fn fn;
};
std::map<std::string, Entry>& table()
{
    // Built on the first call, so a Register constructed during static initialisation in another
    // file finds the map ready, whatever the order.
    static std::map<std::string, Entry> t;
    return t;
}
}  // namespace

// A second registration under the same name replaces the first.
Register::Register(const char* name, const char* help, Fn fn) { table()[name] = {help, std::move(fn)}; }

void result(const std::string& name, double value, const std::string& unit, double floor)
{
    // A value of 150 against a floor of 100 prints ratio=1.5000; a floor of zero or less prints
    // 0.0000 instead of dividing.
    std::printf("RESULT %s %.6g %s floor=%.6g ratio=%.4f\n", name.c_str(), value, unit.c_str(), floor,
                floor > 0 ? value / floor : 0.0);
}
}  // namespace bench

int main(int argc, char** argv)
{
    auto& t = bench::table();
    if (argc < 2 || t.find(argv[1]) == t.end()) {
        std::fprintf(stderr, "usage: tarvik-bench SUBCOMMAND [options]\nsubcommands:\n");
        for (auto& [name, e] : t) std::fprintf(stderr, "  %-10s %s\n", name.c_str(), e.help.c_str());
        if (t.empty()) std::fprintf(stderr, "  (none yet)\n");
        return argc < 2 ? 2 : 2;
    }
    // Drops the program name and the subcommand, so the function sees its own options only.
    std::vector<std::string> args(argv + 2, argv + argc);
    return t[argv[1]].fn(args);
}
