// Trace lines per second: DebugLog to the debugger channel, and LoggerWrite with the switch absent.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_root.h"
#include "common/DebugLog.h"

namespace {

// A root of its own, so that the switch is absent under both HKLM and HKCU.
BenchRoot& Root() {
    return Kept<BenchRoot>();
}

void BM_DebugLog(benchmark::State& state) {
    Root();
    const std::string text = "CertToHProv. CryptAcquireContext ok, container 0123456789";
    for (auto _ : state) DebugLog(text);
    state.SetItemsProcessed(state.iterations());
}

void BM_LoggerWrite_SwitchOff(benchmark::State& state) {
    Root();
    const std::u16string text = u"SCardStatus: reader 0, state 0x34";
    for (auto _ : state) LoggerWrite(text);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_DebugLog);
BENCHMARK(BM_LoggerWrite_SwitchOff);
BENCH_MAIN();
