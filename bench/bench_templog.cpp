// tarvik-bench templog: time of one temperature-log record (LogTempFunction) with an
// empty, a 4 MB and a 32 MB log, against one append + fsync of the same record.
#include "Bench.h"

#include "core/Log.h"
#include "core/Setup.h"
#include "core/Works.h"
#include "sim/SimSandbox.h"
#include "amp/InfoLog.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Every round times a single call, and the middle sample is returned: index 10 of 21. A few slow
// syncs therefore don't move the result as they would a mean. At least one round is required.
template <class F>
double medianUs(int rounds, F fn)
{
    std::vector<double> t;
    for (int r = 0; r < rounds; ++r) {
        auto a = Clock::now();
        fn();
        auto b = Clock::now();
        t.push_back(std::chrono::duration<double, std::micro>(b - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Writes the header and then whole records until they add up to at least bytes, so the file ends
// on a complete record and is slightly larger than asked. The record must not be empty, or n would
// never advance.
bool fillLog(const std::string& path, std::size_t bytes, const std::string& record)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fputs(kTempLogHeader, f);
    for (std::size_t n = 0; n < bytes; n += record.size()) std::fputs(record.c_str(), f);
    std::fclose(f);
    return true;
}

int run(const std::vector<std::string>&)
{
    logSetQuietStderr(true);
    char tmpl[] = "/tmp/tarvik-bench-templog-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::fprintf(stderr, "cannot create a sandbox\n");
        return 1;
    }
    std::string dir = tmpl;
    auto sandbox = std::make_unique<SimSandbox>(dir);
    auto works = std::make_unique<Works>();
    Works* w = works.get();
    w->platform = &sandbox->platform();
    initSetup(w);
    w->ui.dateTimeText.set("12/03/2024 10:15:02");
    // The same text fills the large logs and is written for the floor, so both sides deal with
    // records of one length.
    const std::string record = FormatTempRecord(w, false);
    const std::string path = sandbox->file("/opt/set/LOGtemp.txt");

    const int rounds = 21;
    double us[3];
    // Sizes in bytes: 4u << 20 is 4194304 and 32u << 20 is 33554432.
    const std::size_t sizes[3] = {0, 4u << 20, 32u << 20};
    // The empty case removes the file rather than truncating it, so its first call finds no log at
    // all. All 21 rounds of a size run on the same file, which is not refilled between them.
    for (int i = 0; i < 3; ++i) {
        if (sizes[i] == 0)
            ::unlink(path.c_str());
        else if (!fillLog(path, sizes[i], record))
            return 1;
        us[i] = medianUs(rounds, [&] { LogTempFunction(w, 0); });
    }
    // Floor: the record appended and synced to the same file system, nothing else.
    std::string floorPath = dir + "/floor.txt";
    // Open, write, fsync and close are all inside the timed call, so the floor pays for opening
    // the file in each round too. The first round also creates it.
    double floorUs = medianUs(rounds, [&] {
        int fd = ::open(floorPath.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (fd < 0) return;
        if (::write(fd, record.data(), record.size()) < 0) std::perror("write");
        ::fsync(fd);
        ::close(fd);
    });
    std::printf("templog: one record of %zu bytes, median of %d; floor: one append + fsync %.1f us\n",
                record.size(), rounds, floorUs);
    std::printf("templog: empty log %.1f us, 4 MB log %.1f us, 32 MB log %.1f us\n", us[0], us[1], us[2]);
    // Only the 32 MB figure goes into the recorded result; the two smaller sizes are printed for
    // comparison.
    bench::result("templog_append_32MB", us[2], "us", floorUs);

    // The sandbox is destroyed before the directory it was given is removed.
    sandbox.reset();
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir.c_str());
    return 0;
}

bench::Register reg("templog", "one temperature-log record with an empty, 4 MB and 32 MB log", run);

}  // namespace
