// tarvik-sim-peer: one simulated peer alone on a new pseudo-terminal, so that outside
// programs (and engineers at the bench) can be held against it.
//   tarvik-sim-peer KIND --link PATH [--trace FILE] [station and plant options]
// KIND amp is the amplifier's microcontroller, datalink the transceiver's data link,
// cat the transceiver's CAT port, ft817 the FT-817; each runs until interrupted. The
// station options set the one transceiver model behind the peer.
#include "sim/SimAmp.h"
#include "sim/SimCat.h"
#include "sim/SimDataLink.h"
#include "sim/SimFt817.h"
#include "sim/SimStation.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

void usage()
{
    std::fprintf(stderr,
                 "usage: tarvik-sim-peer KIND --link PATH [--trace FILE] [options]\n"
                 "  KIND                       amp, datalink, cat or ft817\n"
                 "  --link PATH                made a symbolic link to the terminal the other side opens\n"
                 "  --trace FILE               one line per frame: <us> > <frame> / <us> < <reply>\n"
                 "%s"
                 "  datalink, cat and ft817 take the station options --freq, --mode, --drive, --tx\n",
                 kSimAmpOptionsUsage);
}

// The peers of the transceiver, each on the one station set from the options.
int runTransceiverPeer(const std::string& kind, const SimAmpConfig& cfg, sigset_t& stopSignals)
{
    SimStationState init;
    init.freqHz = init.freqBHz = cfg.freqHz;
    if (!cfg.mode.empty()) init.mode = cfg.mode;
    init.keyed = cfg.keyed;
    init.driveW = cfg.driveW;
    SimStation station(init);
    int sig = 0;
    if (kind == "datalink") {
        SimDataLinkConfig dl;
        dl.station = &station;
        dl.linkPath = cfg.linkPath;
        dl.tracePath = cfg.tracePath;
        SimDataLink link(dl);
        if (!link.start()) {
            std::fprintf(stderr, "tarvik-sim-peer: no pseudo-terminal for the data link\n");
            return 1;
        }
        std::fprintf(stderr, "tarvik-sim-peer: datalink on %s, linked as %s\n", link.slavePath().c_str(),
                     cfg.linkPath.c_str());
        sigwait(&stopSignals, &sig);
        link.stop();
        return 0;
    }
    if (kind == "ft817") {
        SimFt817Config rc;
        rc.shared = &station;
        rc.linkPath = cfg.linkPath;
        rc.tracePath = cfg.tracePath;
        SimFt817 rig(rc);
        if (!rig.start()) {
            std::fprintf(stderr, "tarvik-sim-peer: no pseudo-terminal for the FT-817\n");
            return 1;
        }
        std::fprintf(stderr, "tarvik-sim-peer: ft817 on %s, linked as %s\n", rig.slavePath().c_str(),
                     cfg.linkPath.c_str());
        sigwait(&stopSignals, &sig);
        rig.stop();
        return 0;
    }
    // The CAT port keeps its ttyUSB0 in a directory of its own beside the link, so
    // that the link also follows the port across a simulated unplug.
    std::string tmpl = cfg.linkPath + ".XXXXXX";
    std::vector<char> dir(tmpl.begin(), tmpl.end());
    dir.push_back('\0');
    if (!::mkdtemp(dir.data())) {
        std::fprintf(stderr, "tarvik-sim-peer: cannot make %s: %s\n", tmpl.c_str(), std::strerror(errno));
        return 1;
    }
    SimCatConfig cc;
    cc.station = &station;
    cc.devDir = dir.data();
    cc.tracePath = cfg.tracePath;
    int status = 0;
    {
        SimCat cat(cc);
        std::string tmp = cfg.linkPath + ".new";
        ::unlink(tmp.c_str());
        if (!cat.start()) {
            std::fprintf(stderr, "tarvik-sim-peer: no pseudo-terminal for the CAT port\n");
            status = 1;
        } else if (::symlink(cat.portPath(0).c_str(), tmp.c_str()) != 0 ||
                   ::rename(tmp.c_str(), cfg.linkPath.c_str()) != 0) {
            std::fprintf(stderr, "tarvik-sim-peer: cannot link %s: %s\n", cfg.linkPath.c_str(), std::strerror(errno));
            status = 1;
        } else {
            std::fprintf(stderr, "tarvik-sim-peer: cat on %s, linked as %s\n", cat.portPath(0).c_str(),
                         cfg.linkPath.c_str());
            sigwait(&stopSignals, &sig);
            ::unlink(cfg.linkPath.c_str());
        }
        cat.stop();
    }
    ::unlink((cc.devDir + "/ttyUSB0").c_str());
    ::rmdir(dir.data());
    return status;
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
    bool isAmp = kind == "amp";
    if (!isAmp && kind != "datalink" && kind != "cat" && kind != "ft817") {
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
        } else if (!isAmp && a != "--freq" && a != "--mode" && a != "--drive" && a != "--tx") {
            std::fprintf(stderr, "tarvik-sim-peer: %s is an amplifier option\n", a.c_str());
            return 2;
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
    if (!cfg.mode.empty() && !SimStation::knownMode(cfg.mode)) {
        std::fprintf(stderr, "tarvik-sim-peer: unknown mode %s\n", cfg.mode.c_str());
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

    if (!isAmp) return runTransceiverPeer(kind, cfg, stopSignals);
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
