// The logger switch read of every log line: HKLM, else HKCU, "Software\Ulko\Loggers", default DWORD.
// Compared with the same read done with SQLite directly on a fresh statement, the peer we build on.
// And a walk of every subkey of one key by index, 1 to 10,000 of them, against one SELECT stepped
// through the same rows, in turn, the median of the peer's time over ours per round.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_pairs.h"
#include "bench_root.h"
#include "platform/kernel.h"
#include "platform/registry.h"

namespace {

// A root of its own for the run, with the switch under HKCU only.
struct SwitchRoot : BenchRoot {
    SwitchRoot() {
        HKEY k = nullptr;
        RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Ulko\\Loggers", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                        nullptr);
        DWORD one = 1;
        RegSetValueExA(k, nullptr, 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
        RegCloseKey(k);
    }
};

bool ReadSwitch(HKEY root, DWORD* value) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(root, "Software\\Ulko\\Loggers", 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    DWORD size = 4, type = 0;
    LONG rc = RegQueryValueExA(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(k);
    return rc == ERROR_SUCCESS && type == REG_DWORD;
}

void BM_LoggerSwitchRead(benchmark::State& state) {
    SwitchRoot root;
    DWORD v = 0;
    for (auto _ : state) {
        if (!ReadSwitch(HKEY_LOCAL_MACHINE, &v)) ReadSwitch(HKEY_CURRENT_USER, &v);
        benchmark::DoNotOptimize(v);
    }
    if (v != 1) state.SkipWithError("switch not read");
}
BENCHMARK(BM_LoggerSwitchRead);

// The peer: one indexed SELECT on an open SQLite connection, statement kept prepared.
void BM_SqliteIndexedSelect(benchmark::State& state) {
    SwitchRoot root;
    sqlite3* db = nullptr;
    sqlite3_open_v2((root.base + "/config/ulko/hkcu.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT type, data FROM vals WHERE key=?1 AND folded=?2", -1, &s, nullptr);
    for (auto _ : state) {
        sqlite3_bind_int64(s, 1, 4);
        sqlite3_bind_text(s, 2, "", 0, SQLITE_STATIC);
        benchmark::DoNotOptimize(sqlite3_step(s));
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
}
BENCHMARK(BM_SqliteIndexedSelect);

// A root whose key "Software\Walk" holds count subkeys, named as certificate thumbprints are.
struct SubKeysRoot : BenchRoot {
    explicit SubKeysRoot(int count) : size(count) {
        HKEY k = nullptr;
        RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Walk", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
        for (int i = 0; i < count; ++i) {
            char name[41];
            std::snprintf(name, sizeof name, "%08X%032X", static_cast<unsigned>(i) * 2654435761u, i);
            HKEY child = nullptr;
            RegCreateKeyExA(k, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr);
            RegCloseKey(child);
        }
        RegCloseKey(k);
    }
    int size;
};

// Ours: the key opened and every subkey listed by index, as a store's open walks its certificates.
int OurWalk() {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Walk", 0, KEY_READ, &k) != ERROR_SUCCESS) return -1;
    char name[256];
    DWORD size = sizeof name;
    int seen = 0;
    for (; RegEnumKeyExA(k, static_cast<DWORD>(seen), name, &size, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
         ++seen) {
        benchmark::DoNotOptimize(name);
        size = sizeof name;
    }
    RegCloseKey(k);
    return seen;
}

// The peer: the same rows in one kept statement, stepped through, on a connection of its own.
struct SqliteWalk {
    explicit SqliteWalk(const std::string& hive) {
        sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* parent = nullptr;
        sqlite3_prepare_v2(db, "SELECT k.id FROM keys k JOIN keys s ON k.parent=s.id WHERE s.folded='SOFTWARE' AND k.folded='WALK'",
                           -1, &parent, nullptr);
        walk = sqlite3_step(parent) == SQLITE_ROW ? sqlite3_column_int64(parent, 0) : 0;
        sqlite3_finalize(parent);
        sqlite3_prepare_v2(db, "SELECT name, last_write FROM keys WHERE parent=?1 ORDER BY folded", -1, &rows, nullptr);
    }
    ~SqliteWalk() {
        sqlite3_finalize(rows);
        sqlite3_close(db);
    }
    SqliteWalk(const SqliteWalk&) = delete;
    SqliteWalk& operator=(const SqliteWalk&) = delete;
    int Walk() {
        sqlite3_bind_int64(rows, 1, walk);
        int seen = 0;
        for (; sqlite3_step(rows) == SQLITE_ROW; ++seen) benchmark::DoNotOptimize(sqlite3_column_text(rows, 0));
        sqlite3_reset(rows);
        return seen;
    }
    sqlite3* db = nullptr;
    sqlite3_stmt* rows = nullptr;
    sqlite3_int64 walk = 0;
};

// A write elsewhere in the hive, so that the next walk finds nothing kept from the last one.
void ChangeHive() {
    HKEY k = nullptr;
    static DWORD n = 0;
    ++n;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Other", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) ==
        ERROR_SUCCESS) {
        RegSetValueExA(k, "n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n);
        RegCloseKey(k);
    }
}

// Rounds of walks, ours and the peer's in turn: about 20,000 rows a round of walks again of the unchanged
// key (as each open of a store walks its key), or (afterChange) one walk after a write to the hive, untimed.
void Walk(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const bool afterChange = state.range(1) != 0;
    SubKeysRoot& root = FixtureOfSize<SubKeysRoot>(count);
    SqliteWalk peer(root.base + "/config/ulko/hkcu.db");
    const int walks = afterChange ? 1 : std::max(1, 20000 / count);
    auto timed = [&](auto walk) {
        auto start = BenchClock::now();
        for (int i = 0; i < walks; ++i)
            if (walk() != count) return -1.0;
        return SecondsSince(start);
    };
    auto ours = [&](std::string* err) {
        if (afterChange) ChangeHive();
        double seconds = timed(OurWalk);
        if (seconds < 0) *err = "subkeys missed";
        return seconds;
    };
    auto theirs = [&] {
        if (afterChange) ChangeHive();
        return timed([&] { return peer.Walk(); });
    };
    RunPaired(state, "sqlite", ours, theirs, walks);
}

const int kRegistered = [] {
    for (int afterChange : {0, 1})
        for (int count : Sizes({1, 100, 1000, 10000}))
            benchmark::RegisterBenchmark(afterChange ? "walk_after_a_write" : "walk", Walk)
                ->Args({count, afterChange})
                ->UseManualTime()
                ->Iterations(Rounds(afterChange ? 101 : 21))
                ->Unit(benchmark::kMicrosecond);
    return 0;
}();

}  // namespace

BENCH_MAIN();
