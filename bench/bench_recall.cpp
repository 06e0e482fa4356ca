// tarvik-bench recall: time of a tune recall that has to search the largest segment,
// and of loading a full 5000-line ATU table file, each against its floor.
#include "Bench.h"

#include "core/Log.h"
#include "core/Setup.h"
#include "core/Works.h"
#include "sim/SimSandbox.h"
#include "tuner/TuneMem.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Median over rounds of the mean time of one call (ns), each round running fn reps times.
template <class F>
double medianNs(int rounds, int reps, F fn)
{
    std::vector<double> t;
    for (int r = 0; r < rounds; ++r) {
        auto a = Clock::now();
        for (int i = 0; i < reps; ++i) fn();
        auto b = Clock::now();
        t.push_back(std::chrono::duration<double, std::nano>(b - a).count() / reps);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

volatile int sink;

int run(const std::vector<std::string>&)
{
    logSetQuietStderr(true);
    char tmpl[] = "/tmp/tarvik-bench-recall-XXXXXX";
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

    // Recall: the largest segment (0 .. 1.8 MHz, 900 indexes) holds one entry, at its far end.
    int32_t first = 0, end = 0;
    AtuIdxSearch(0, nullptr, nullptr, &first, &end);
    {
        MutexLock g(w->tuner.tuneMemLock);
        SaveTuneValsuTabRam(w, TuneMemEntry{1, 2, 200, 100}, end - 1, 0);
    }
    w->supervisor.freqHz = 0;
    TuneMemEntry e;
    if (LoadTuneEntryFromMEM(w, 0, e) != end - 1) {
        std::fprintf(stderr, "recall found the wrong entry\n");
        return 1;
    }
    double recallNs = medianNs(31, 2000, [&] { sink = LoadTuneEntryFromMEM(w, 0, e); });
    // Floor: one pass over the segment's entries, looking at each valid byte.
    const TuneMemEntry* t = w->tuner.tuneMem[0];
    double passNs = medianNs(31, 2000, [&] {
        int found = -1;
        for (int i = first; i < end; ++i)
            if (t[i].valid == 1 && found < 0) found = i;
        sink = found;
    });

    // Load: a full file of 5000 lines, one per index.
    std::vector<TuneMemEntry> full(kTuneMemEntries);
    for (int i = 0; i < kTuneMemEntries; ++i)
        full[i] = TuneMemEntry{1, static_cast<uint8_t>(1 + i % 3), static_cast<uint16_t>(i % 512),
                               static_cast<uint16_t>((i * 7) % 512)};
    std::string text = FormatTabAtu(full.data());
    std::string file = sandbox->file(AtuTableFile(0, 0));
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    double loadNs = medianNs(11, 5, [&] { LoadTabAtu(w, 0, 0); });
    bool filled;
    {
        MutexLock g(w->tuner.tuneMemLock);
        filled = w->tuner.tuneMem[0][4999].valid == 1;
    }
    if (!filled) {
        std::fprintf(stderr, "load did not fill the table\n");
        return 1;
    }
    // Floor: reading the file once into memory.
    std::vector<char> buf(text.size() + 1);
    double readNs = medianNs(11, 5, [&] {
        FILE* f = std::fopen(file.c_str(), "rb");
        std::size_t n = f ? std::fread(buf.data(), 1, buf.size(), f) : 0;
        if (f) std::fclose(f);
        sink = static_cast<int>(n);
    });

    std::printf("recall: segment of %d indexes (%d..%d), one entry at index %d, recall for 0 Hz\n",
                end - first, first, end - 1, end - 1);
    std::printf("recall: LoadTuneFromMEM search %.1f ns per call; one pass over the segment %.1f ns\n",
                recallNs, passNs);
    std::printf("load: %d lines, %zu bytes; LoadTabAtu %.1f us; reading the file once %.1f us\n",
                kTuneMemEntries, text.size(), loadNs / 1000, readNs / 1000);
    bench::result("recall_search", recallNs, "ns", passNs);
    bench::result("recall_load_atu", loadNs / 1000, "us", readNs / 1000);

    sandbox.reset();
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir.c_str());
    return 0;
}

bench::Register reg("recall", "tune recall over the largest segment and loading a full ATU file", run);

}  // namespace
