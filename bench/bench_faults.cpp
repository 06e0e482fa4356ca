// tarvik-bench faults: processor time of the whole controller (tarvik-sim) while the
// amplifier link loses 10 % of its replies and 5 % fail their check, next to the same
// run without faults. A link that spins on its errors shows here; the system test
// AmpSim.KeepsRunningUnderFaults checks only that the link keeps going.
#include "Bench.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

double monotonicS()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double childrenCpuS()
{
    rusage r{};
    getrusage(RUSAGE_CHILDREN, &r);
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// tarvik-sim is built beside this program.
std::string simPath()
{
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "tarvik-sim";
    std::string self(buf, static_cast<std::size_t>(n));
    return self.substr(0, self.rfind('/') + 1) + "tarvik-sim";
}

// One run of the given length; the processor time of the run over its wall time, or a
// negative value when it did not end cleanly.
double cpuShare(double seconds, const std::vector<std::string>& extra)
{
    char tmpl[] = "/tmp/tarvik-bench-faults-XXXXXX";
    if (!::mkdtemp(tmpl)) return -1;
    std::string root = tmpl;
    std::vector<std::string> args{simPath(), "--fast-start", "--root", root, "--seconds",
                                  std::to_string(static_cast<long>(seconds))};
    args.insert(args.end(), extra.begin(), extra.end());
    double cpu0 = childrenCpuS(), t0 = monotonicS();
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::FILE* f = std::fopen((root + "/stderr.txt").c_str(), "w");
        if (f) {
            ::dup2(fileno(f), 1);
            ::dup2(fileno(f), 2);
        }
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    double wall = monotonicS() - t0, cpu = childrenCpuS() - cpu0;
    (void)std::system(("rm -rf '" + root + "'").c_str());
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || wall <= 0) return -1;
    return cpu / wall;
}

int run(const std::vector<std::string>& args)
{
    double seconds = 20;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--seconds") seconds = std::atof(args[i + 1].c_str());
    if (seconds < 5) seconds = 5;
    double clean = cpuShare(seconds, {});
    double faulted = cpuShare(seconds, {"--amp-drop", "0.1", "--amp-bad-crc", "0.05", "--amp-seed", "7"});
    if (clean < 0 || faulted < 0) {
        std::fprintf(stderr, "faults: a run of %s did not end cleanly\n", simPath().c_str());
        return 1;
    }
    std::printf("tarvik-sim for %.0f s each (simulators included)\n", seconds);
    std::printf("with 10 %% of the replies dropped and 5 %% bad checks: %.3f s of processor time per second\n",
                faulted);
    std::printf("floor: the same run without faults: %.3f s per second\n", clean);
    std::printf("target: below 0.5 s per second (the process mostly sleeps)\n");
    bench::result("amp_faults_cpu_share", faulted, "s/s", clean);
    return 0;
}

bench::Register reg("faults", "processor share of the controller with a faulty amplifier link [--seconds N]", run);

}  // namespace
