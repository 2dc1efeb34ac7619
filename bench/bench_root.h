// A system root of its own for one benchmark run, removed afterwards.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernel.h"

struct BenchRoot {
    BenchRoot() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ulko-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        base = tmpl;
        setenv("ULKO_ROOT", (base + "/root").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (base + "/run").c_str(), 1);
        setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
        platform::ResetSystemRootForTests();
    }
    ~BenchRoot() {
        platform::ResetSystemRootForTests();
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
    }
    BenchRoot(const BenchRoot&) = delete;
    BenchRoot& operator=(const BenchRoot&) = delete;
    std::string base;
};

// A setup that cannot go on names why and ends the run, which so fails (CI runs every benchmark once).
[[noreturn]] inline void Fail(const std::string& why) {
    std::fprintf(stderr, "benchmark setup failed: %s\n", why.c_str());
    std::abort();
}

// The root's settings.ini replaced by text, read afresh.
inline void WriteBenchSettings(const std::string& text) {
    std::string path = std::string(platform::SystemRootDir()) + "/settings.ini";
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0) Fail("cannot write " + path);
    platform::ResetSystemRootForTests();
}

// What a benchmark keeps from one run to the next is given back before main returns, newest first:
// after main the platform's own statics may already be gone, and a root given back then crashes.
inline std::vector<void (*)()>& KeptReleases() {
    static std::vector<void (*)()> releases;
    return releases;
}

inline void ReleaseKept() {
    auto& releases = KeptReleases();
    while (!releases.empty()) {
        void (*release)() = releases.back();
        releases.pop_back();
        release();
    }
}

template <class T>
std::unique_ptr<T>& KeptSlot() {
    static std::unique_ptr<T> slot;
    static const bool registered = (KeptReleases().push_back([] { KeptSlot<T>().reset(); }), true);
    (void)registered;
    return slot;
}

// One T for the whole run, made on first use and given back by ReleaseKept.
template <class T>
T& Kept() {
    auto& slot = KeptSlot<T>();
    if (!slot) slot = std::make_unique<T>();
    return *slot;
}

// The fixture of the size a benchmark asks for, made anew when the size changes: the benchmarks of one
// size run one after another. Fixture is made from the count and keeps it as size.
template <class Fixture>
Fixture& FixtureOfSize(int count) {
    auto& current = KeptSlot<Fixture>();
    if (!current || current->size != count) {
        current.reset();
        current = std::make_unique<Fixture>(count);
    }
    return *current;
}

// n rounds, or one when ULKO_BENCH_ONCE is set: CI runs every benchmark once, to see that each runs.
inline int Rounds(int n) { return std::getenv("ULKO_BENCH_ONCE") ? 1 : n; }

// The sizes a benchmark runs at, or only the smallest when ULKO_BENCH_ONCE is set: the same code runs,
// without the minutes that making the largest fixtures takes.
inline std::vector<int> Sizes(std::initializer_list<int> all) {
    if (std::getenv("ULKO_BENCH_ONCE")) return {*all.begin()};
    return all;
}

// The console's report, counting the runs that ended in an error: the program then ends with status 1, so
// a benchmark that cannot run fails CI instead of printing a line nobody reads.
class BenchReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) failed += run.error_occurred ? 1 : 0;
        ConsoleReporter::ReportRuns(runs);
    }
    int failed = 0;
};

// The runs, reported to reporter (a plain BenchReporter when null); what they kept is not given back.
inline int RunCounted(int argc, char** argv, BenchReporter* reporter = nullptr) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    BenchReporter plain;
    BenchReporter* r = reporter ? reporter : &plain;
    benchmark::RunSpecifiedBenchmarks(r);
    benchmark::Shutdown();
    if (r->failed) std::fprintf(stderr, "%d benchmark(s) ended in an error\n", r->failed);
    return r->failed ? 1 : 0;
}

// The benchmarks' main: the runs, then what they kept given back.
inline int RunBenchmarks(int argc, char** argv, BenchReporter* reporter = nullptr) {
    int status = RunCounted(argc, argv, reporter);
    ReleaseKept();
    return status;
}

#define BENCH_MAIN() \
    int main(int argc, char** argv) { return RunBenchmarks(argc, argv); }
