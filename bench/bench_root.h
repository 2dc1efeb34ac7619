// A system root of its own for one benchmark run, removed afterwards.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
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

// The benchmarks' main: the runs, then what they kept given back.
inline int RunBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ReleaseKept();
    return 0;
}

#define BENCH_MAIN() \
    int main(int argc, char** argv) { return RunBenchmarks(argc, argv); }
