// Our Base64 against OpenSSL's block functions on the same 64 MiB and the same text, in turn. A new output
// block costs a page fault per page on first touch, so each side is timed both with a new buffer per call
// and into a mapped one.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_pairs.h"
#include "bench_root.h"
#include "common/Base64.h"
#include "common/Encoding.h"
#include "common/LocalFree.h"

namespace {

constexpr std::size_t kBytes = 64u << 20;

const std::vector<BYTE>& Input() {
    static const std::vector<BYTE> data = [] {
        std::vector<BYTE> v(kBytes);
        std::mt19937_64 gen(42);
        for (auto& b : v) b = static_cast<BYTE>(gen());
        return v;
    }();
    return data;
}

std::string Encoded(bool noWrap) {
    TLocalFree<char> text(base64_encode(Input().data(), kBytes, noWrap, nullptr));
    return text.Get();
}

constexpr std::size_t kPeerSize = kBytes / 3 * 4 + 8;

// Both sides write the same text: unwrapped, padded, NUL-terminated. Checked once before the clock runs.
void SameOutput() {
    static const bool same = [] {
        std::vector<unsigned char> peer(kPeerSize);
        int n = EVP_EncodeBlock(peer.data(), Input().data(), static_cast<int>(kBytes));
        std::string ours = Encoded(true);
        return n >= 0 && ours == std::string(reinterpret_cast<char*>(peer.data()), static_cast<std::size_t>(n));
    }();
    if (!same) std::abort();
}

template <class F>
double Timed(F f) {
    auto start = BenchClock::now();
    f();
    return SecondsSince(start);
}

// Into one buffer on each side that stays mapped between rounds: the encoding alone.
void BM_Encode_KeptBuffer(benchmark::State& state) {
    SameOutput();
    std::vector<char> ours(Base64BufferSize(kBytes));
    std::vector<unsigned char> peer(kPeerSize);
    RunPaired(
        state, "openssl",
        [&](std::string*) { return Timed([&] { benchmark::DoNotOptimize(Base64EncodeTo(Input().data(), kBytes, true, ours.data())); }); },
        [&] {
            return Timed([&] { benchmark::DoNotOptimize(EVP_EncodeBlock(peer.data(), Input().data(), static_cast<int>(kBytes))); });
        });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// A new output buffer on every call, as our encoder must (its result is handed out): a page fault per
// page on first touch on both sides.
void BM_Encode_NewBuffer(benchmark::State& state) {
    SameOutput();
    RunPaired(
        state, "openssl",
        [&](std::string*) {
            return Timed([&] {
                TLocalFree<char> text(base64_encode(Input().data(), kBytes, true, nullptr));
                benchmark::DoNotOptimize(text.Get());
            });
        },
        [&] {
            return Timed([&] {
                auto* out = static_cast<unsigned char*>(std::malloc(kPeerSize));
                benchmark::DoNotOptimize(EVP_EncodeBlock(out, Input().data(), static_cast<int>(kBytes)));
                std::free(out);
            });
        });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// Ours with CR LF after every 78 characters, which no OpenSSL call writes: a figure of its own.
void BM_Encode_Ours_Wrapped(benchmark::State& state) {
    Input();
    std::vector<char> out(Base64BufferSize(kBytes));
    for (auto _ : state) benchmark::DoNotOptimize(Base64EncodeTo(Input().data(), kBytes, false, out.data()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// The same unwrapped text on both sides. Decoding works in place, so each round starts from a fresh
// copy; the copy is timed for both sides.
void BM_Decode(benchmark::State& state) {
    const std::string text = Encoded(true);
    std::string work = text;  // mapped before the clock starts
    std::vector<unsigned char> out(kBytes + 8);
    RunPaired(
        state, "openssl",
        [&](std::string*) {
            return Timed([&] {
                work = text;
                int stop = 0;
                benchmark::DoNotOptimize(base64_decode(work.data(), static_cast<int>(work.size()), &stop));
            });
        },
        [&] {
            return Timed([&] {
                work = text;
                benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(work.data()),
                                                         static_cast<int>(work.size())));
            });
        });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

}  // namespace

BENCHMARK(BM_Encode_KeptBuffer)->UseManualTime()->Iterations(Rounds(21))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_NewBuffer)->UseManualTime()->Iterations(Rounds(21))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_Ours_Wrapped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->UseManualTime()->Iterations(Rounds(21))->Unit(benchmark::kMillisecond);
BENCH_MAIN();
