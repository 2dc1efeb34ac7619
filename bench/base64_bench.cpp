// Our Base64 against OpenSSL's block functions on the same 64 MiB. A new output block costs a page fault per
// page on first touch, so each side is timed both with a new buffer per call and into a mapped one.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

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

void OursEncode(benchmark::State& state, bool noWrap) {
    Input();
    for (auto _ : state) {
        TLocalFree<char> text(base64_encode(Input().data(), kBytes, noWrap, nullptr));
        benchmark::DoNotOptimize(text.Get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_Encode_Ours_NoWrap(benchmark::State& state) { OursEncode(state, true); }
void BM_Encode_Ours_Wrapped(benchmark::State& state) { OursEncode(state, false); }

// The encoding alone, into one buffer that stays mapped, like the peer below.
void OursEncodeTo(benchmark::State& state, bool noWrap) {
    Input();
    std::vector<char> out(Base64BufferSize(kBytes));
    for (auto _ : state) benchmark::DoNotOptimize(Base64EncodeTo(Input().data(), kBytes, noWrap, out.data()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_EncodeTo_Ours_NoWrap(benchmark::State& state) { OursEncodeTo(state, true); }
void BM_EncodeTo_Ours_Wrapped(benchmark::State& state) { OursEncodeTo(state, false); }

// The peer writing into one output buffer that stays mapped between rounds.
void BM_Encode_OpenSSL(benchmark::State& state) {
    Input();
    std::vector<unsigned char> out(kBytes / 3 * 4 + 8);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), Input().data(), static_cast<int>(kBytes)));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// The peer producing a new output buffer on every call, as our encoder must (its result is handed out).
void BM_Encode_OpenSSL_NewBuffer(benchmark::State& state) {
    Input();
    for (auto _ : state) {
        auto* out = static_cast<unsigned char*>(std::malloc(kBytes / 3 * 4 + 8));
        benchmark::DoNotOptimize(EVP_EncodeBlock(out, Input().data(), static_cast<int>(kBytes)));
        std::free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// Decoding works in place, so each round starts from a fresh copy; the copy is timed for both sides.
void OursDecode(benchmark::State& state, bool noWrap) {
    const std::string text = Encoded(noWrap);
    std::string work = text;  // mapped before the clock starts
    for (auto _ : state) {
        work = text;
        int stop = 0;
        benchmark::DoNotOptimize(base64_decode(work.data(), static_cast<int>(work.size()), &stop));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_Decode_Ours_NoWrap(benchmark::State& state) { OursDecode(state, true); }
void BM_Decode_Ours_Wrapped(benchmark::State& state) { OursDecode(state, false); }

void BM_Decode_OpenSSL(benchmark::State& state) {
    const std::string text = Encoded(true);
    std::string work = text;
    std::vector<unsigned char> out(kBytes + 8);
    for (auto _ : state) {
        work = text;
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(work.data()),
                                                 static_cast<int>(work.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

}  // namespace

BENCHMARK(BM_Encode_Ours_NoWrap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_Ours_Wrapped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeTo_Ours_NoWrap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeTo_Ours_Wrapped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_OpenSSL)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_OpenSSL_NewBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_Ours_NoWrap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_Ours_Wrapped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_OpenSSL)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
