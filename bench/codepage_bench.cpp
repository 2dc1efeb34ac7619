// 1251 <-> UTF-16 on 16 MiB of mixed Cyrillic and Latin text: our converters against glibc's iconv.
#include <benchmark/benchmark.h>

#include "bench_root.h"
#include "platform/kernel.h"

#include <iconv.h>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBytes = 16u << 20;

const std::string& Cp1251Sample() {
    static const std::string text = [] {
        // "Сертификат ключа проверки электронной подписи, CN=Ivanov, O=RZD; " in 1251
        const std::string piece =
            "\xD1\xE5\xF0\xF2\xE8\xF4\xE8\xEA\xE0\xF2 \xEA\xEB\xFE\xF7\xE0 \xEF\xF0\xEE\xE2\xE5\xF0\xEA\xE8 "
            "\xFD\xEB\xE5\xEA\xF2\xF0\xEE\xED\xED\xEE\xE9 \xEF\xEE\xE4\xEF\xE8\xF1\xE8, CN=Ivanov, O=RZD; ";
        std::string s;
        s.reserve(kBytes);
        while (s.size() + piece.size() <= kBytes) s += piece;
        // Tops the text up with the start of one more piece, so its length is exactly kBytes.
        s.append(piece, 0, kBytes - s.size());
        return s;
    }();
    return text;
}

const std::u16string& WideText() {
    static const std::u16string text = [] {
        const std::string& a = Cp1251Sample();
        // Code page 1251 has one byte per character, so the UTF-16 text has as many units as the
        // source has bytes.
        std::u16string w(a.size(), u'\0');
        MultiByteToWideChar(1251, 0, a.data(), static_cast<int>(a.size()), w.data(), static_cast<int>(w.size()));
        return w;
    }();
    return text;
}

void Report(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBytes));
}

void Ours_1251ToUtf16(benchmark::State& state) {
    const std::string& in = Cp1251Sample();
    // The output is sized once, outside the loop, so the rounds time only the conversion.
    std::u16string out(in.size(), u'\0');
    for (auto _ : state) {
        int n = MultiByteToWideChar(1251, 0, in.data(), static_cast<int>(in.size()), out.data(),
                                    static_cast<int>(out.size()));
        benchmark::DoNotOptimize(n);
        // Makes the writes to out count as used, so the conversion is not dropped.
        benchmark::ClobberMemory();
    }
    Report(state);
}

void Ours_Utf16To1251(benchmark::State& state) {
    const std::u16string& in = WideText();
    std::string out(in.size(), '\0');
    for (auto _ : state) {
        int n = WideCharToMultiByte(1251, 0, in.data(), static_cast<int>(in.size()), out.data(),
                                    static_cast<int>(out.size()), nullptr, nullptr);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    Report(state);
}

// inBytes and outBytes are byte counts, not character counts.
void RunIconv(benchmark::State& state, const char* to, const char* from, const void* in, std::size_t inBytes,
              void* out, std::size_t outBytes) {
    iconv_t cd = iconv_open(to, from);
    // iconv_open signals failure by returning (iconv_t)-1, not null.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        state.SkipWithError("iconv_open failed");
        return;
    }
    for (auto _ : state) {
        char* src = const_cast<char*>(static_cast<const char*>(in));
        char* dst = static_cast<char*>(out);
        std::size_t left = inBytes, room = outBytes;
        // Resets the conversion state, so every round starts from the same initial state.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        std::size_t rc = iconv(cd, &src, &left, &dst, &room);
        benchmark::DoNotOptimize(rc);
        benchmark::ClobberMemory();
    }
    iconv_close(cd);
    Report(state);
}

void Iconv_1251ToUtf16(benchmark::State& state) {
    const std::string& in = Cp1251Sample();
    std::u16string out(in.size(), u'\0');
    // Each char16_t is two bytes, so the room iconv gets is twice the unit count.
    RunIconv(state, "UTF-16LE", "CP1251", in.data(), in.size(), out.data(), out.size() * 2);
}

void Iconv_Utf16To1251(benchmark::State& state) {
    const std::u16string& in = WideText();
    std::string out(in.size(), '\0');
    // The input is in bytes, so the 16 MiB in UTF-16 units is passed as 32 MiB.
    RunIconv(state, "CP1251", "UTF-16LE", in.data(), in.size() * 2, out.data(), out.size());
}

BENCHMARK(Ours_1251ToUtf16)->Unit(benchmark::kMillisecond);
BENCHMARK(Iconv_1251ToUtf16)->Unit(benchmark::kMillisecond);
BENCHMARK(Ours_Utf16To1251)->Unit(benchmark::kMillisecond);
BENCHMARK(Iconv_Utf16To1251)->Unit(benchmark::kMillisecond);

// Prints how many times faster ours is than iconv in each direction.
class RatioReporter : public BenchReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        BenchReporter::ReportRuns(runs);
        // Kept by name for Finalize, in the benchmarks' millisecond unit.
        for (const Run& run : runs) seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    void Finalize() override {
        // BenchReporter only counts failures in ReportRuns, so the console's own Finalize is
        // called directly.
        ConsoleReporter::Finalize();
        Ratio("1251 -> UTF-16", "Ours_1251ToUtf16", "Iconv_1251ToUtf16");
        Ratio("UTF-16 -> 1251", "Ours_Utf16To1251", "Iconv_Utf16To1251");
    }

private:
    void Ratio(const char* what, const std::string& ours, const std::string& theirs) {
        // A name never reported reads as 0 here, and its line is skipped by the test below.
        double a = seconds_[ours], b = seconds_[theirs];  // milliseconds per 16 MiB
        if (a > 0 && b > 0)
            std::printf("%s: ours %.0f MB/s, iconv %.0f MB/s, ratio ours/iconv %.2fx\n", what,
                        16.0 * 1.048576 / (a / 1000), 16.0 * 1.048576 / (b / 1000), b / a);
    }
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    // The reporter must outlive every run, since Finalize reads the times it collected.
    RatioReporter reporter;
    return RunBenchmarks(argc, argv, &reporter);
}
