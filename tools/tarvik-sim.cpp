// tarvik-sim: the controller on simulated hardware in a sandbox directory.
//   tarvik-sim --root DIR [--seconds N]
#include "core/Log.h"
#include "core/Main.h"
#include "core/Works.h"
#include "sim/SimSandbox.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {
void usage()
{
    std::fprintf(stderr, "usage: tarvik-sim --root DIR [--seconds N]\n");
}
}  // namespace

int main(int argc, char** argv)
{
    std::string root;
    double seconds = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--root")
            root = value();
        else if (a == "--seconds")
            seconds = std::atof(value());
        else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "tarvik-sim: unknown option %s\n", a.c_str());
            usage();
            return 2;
        }
    }
    if (root.empty()) {
        usage();
        return 2;
    }
    SimSandbox sandbox(root);
    Platform& platform = sandbox.platform();

    std::atomic<bool> done{false};
    std::thread stopper;
    if (seconds >= 0) {
        // Ends the program the normal way (as the service keyboard's exit key does).
        stopper = std::thread([&platform, &done, seconds] {
            auto end = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long>(seconds * 1000));
            while (!done && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            while (!done && platform.works.load() == nullptr)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (Works* w = platform.works.load(); w && !done) w->running = 0;
        });
    }
    int status = Main(platform);
    done = true;
    if (stopper.joinable()) stopper.join();
    return status;
}
