// The logger switch read of every log line: HKLM, else HKCU, "Software\Ulko\Loggers", default DWORD.
// Compared with the same read done with SQLite directly on a fresh statement, the peer we build on.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

}  // namespace

BENCHMARK_MAIN();
