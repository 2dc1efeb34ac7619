// A system root of its own for one benchmark run, removed afterwards.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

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

// The fixture of the size a benchmark asks for, made anew when the size changes: the benchmarks of one
// size run one after another. Fixture is made from the count and keeps it as size.
template <class Fixture>
Fixture& FixtureOfSize(int count) {
    static std::unique_ptr<Fixture> current;
    if (!current || current->size != count) {
        current.reset();
        current = std::make_unique<Fixture>(count);
    }
    return *current;
}
