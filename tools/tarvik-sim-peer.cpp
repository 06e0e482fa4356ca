// tarvik-sim-peer: one simulated peer alone on a new pseudo-terminal, so that outside
// programs (and engineers at the bench) can be held against it.
//   tarvik-sim-peer KIND --link PATH [--trace FILE] [station and plant options]
// KIND amp is the amplifier's microcontroller; it runs until interrupted.
#include "sim/SimAmp.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

void usage()
{
    std::fprintf(stderr,
                 "usage: tarvik-sim-peer KIND --link PATH [--trace FILE] [options]\n"
                 "  KIND                       amp (datalink, cat and ft817 are not here yet)\n"
                 "  --link PATH                made a symbolic link to the terminal the other side opens\n"
                 "  --trace FILE               one line per frame: <us> > <frame> / <us> < <reply>\n"
                 "%s",
                 kSimAmpOptionsUsage);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        usage();
        return 2;
    }
    std::string kind = argv[1];
    if (kind == "--help" || kind == "-h") {
        usage();
        return 0;
    }
    if (kind == "datalink" || kind == "cat" || kind == "ft817") {
        std::fprintf(stderr, "tarvik-sim-peer: no simulator for %s yet\n", kind.c_str());
        return 2;
    }
    if (kind != "amp") {
        std::fprintf(stderr, "tarvik-sim-peer: unknown peer kind %s\n", kind.c_str());
        usage();
        return 2;
    }
    SimAmpConfig cfg;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        bool missing = false;
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                missing = true;
                return "";
            }
            return argv[++i];
        };
        std::string err;
        int r = 0;
        if (a == "--link") {
            cfg.linkPath = value();
            r = 1;
        } else if (a == "--trace") {
            cfg.tracePath = value();
            r = 1;
        } else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            r = ParseSimAmpOption(a, value, cfg, err);
        }
        if (missing) {
            std::fprintf(stderr, "tarvik-sim-peer: %s needs a value\n", a.c_str());
            return 2;
        }
        if (r < 0) {
            std::fprintf(stderr, "tarvik-sim-peer: %s\n", err.c_str());
            return 2;
        }
        if (r == 0) {
            std::fprintf(stderr, "tarvik-sim-peer: unknown option %s\n", a.c_str());
            usage();
            return 2;
        }
    }
    if (cfg.linkPath.empty()) {
        std::fprintf(stderr, "tarvik-sim-peer: --link PATH is required\n");
        return 2;
    }
    // The link is replaced as the terminal comes and goes: never over a real file.
    struct stat st {};
    if (::lstat(cfg.linkPath.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        std::fprintf(stderr, "tarvik-sim-peer: %s exists and is not a symbolic link\n", cfg.linkPath.c_str());
        return 2;
    }
    if (!cfg.tracePath.empty()) {
        if (FILE* f = std::fopen(cfg.tracePath.c_str(), "a")) {
            std::fclose(f);
        } else {
            std::fprintf(stderr, "tarvik-sim-peer: cannot write the trace %s: %s\n", cfg.tracePath.c_str(),
                         std::strerror(errno));
            return 2;
        }
    }

    // The signals that end the run are taken by this thread alone (the simulator's
    // thread inherits the mask).
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    SimAmp amp(cfg);
    if (!amp.start()) {
        std::fprintf(stderr, "tarvik-sim-peer: no pseudo-terminal for the amplifier\n");
        return 1;
    }
    std::fprintf(stderr, "tarvik-sim-peer: amp on %s, linked as %s\n", amp.slavePath().c_str(), cfg.linkPath.c_str());
    int sig = 0;
    sigwait(&stopSignals, &sig);
    amp.stop();
    return 0;
}
