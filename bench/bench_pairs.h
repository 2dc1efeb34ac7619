// Ours against a peer in one run: every round times both, who goes first changing from round to round so
// that neither always finds the other's pages in the cache or the machine in the same moment. The time
// shown is ours; <peer>_ms is the peer's median, ours_median_ms ours, and speed_vs_<peer> the median of
// the peer's time over ours per round (1.0: as fast as the peer).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using BenchClock = std::chrono::steady_clock;

inline double SecondsSince(BenchClock::time_point since) {
    return std::chrono::duration<double>(BenchClock::now() - since).count();
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ours and peer each run one round and return its seconds, or a negative value when they failed (ours
// may then name the fault in err). A round may hold many calls: perRound divides the figures by them.
// The benchmark runs with UseManualTime.
template <class Ours, class Peer>
void RunPaired(benchmark::State& state, const std::string& peerName, Ours ours, Peer peer, int perRound = 1) {
    std::vector<double> mine, theirs, ratios;
    int round = 0;
    for (auto _ : state) {
        std::string err;
        double a = 0, b = 0;
        if (round % 2) b = peer();
        if (b >= 0) a = ours(&err);
        if (round % 2 == 0 && a >= 0) b = peer();
        if (a < 0 || b < 0) {
            state.SkipWithError(b < 0 ? (peerName + " failed").c_str() : ("ours failed: " + err).c_str());
            break;
        }
        state.SetIterationTime(a / perRound);
        mine.push_back(a / perRound);
        theirs.push_back(b / perRound);
        ratios.push_back(b / a);
        ++round;
    }
    state.counters[peerName + "_ms"] = Median(theirs) * 1000;
    state.counters["ours_median_ms"] = Median(mine) * 1000;
    state.counters["speed_vs_" + peerName] = Median(ratios);
}
