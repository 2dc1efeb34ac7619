// ExtractArhive against unzip (-o -q, a process of its own) on two archives of 64 MiB: many small files
// in nested folders, and one large file. Each iteration unpacks the archive once with ours and once with
// unzip, in turn, each into a new folder of the same file system; the folders are removed untimed. The
// time shown is ours; unzip_ms is unzip's median and speed_vs_unzip the median of unzip's time over ours
// per pair (1.0: as fast as unzip).
#include <benchmark/benchmark.h>
#include <minizip/zip.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_root.h"
#include "common/ProgramFacts.h"
#include "common/ProgressGauge.h"
#include "common/Ziparhive.h"
#include "platform/kernel.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;

// Contents that deflate to about two thirds, as installers and documents do: words of a small
// vocabulary between runs of random bytes.
std::string Contents(std::size_t size, std::mt19937& random) {
    static const char* kWords[] = {"Сертификат ", "ключ ", "token ", "install ", "0x1F2E ", "<param/> ", "\r\n"};
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        if (random() % 2) {
            for (int i = 0; i < 8; ++i) out += kWords[random() % std::size(kWords)];
        } else {
            for (int i = 0; i < 64; ++i) out += static_cast<char>(random());
        }
    }
    out.resize(size);
    return out;
}

// Makes a deflated archive at path with the given entries (name, size); the contents are new per entry.
void MakeArchive(const std::string& path, const std::vector<std::pair<std::string, std::size_t>>& entries) {
    std::mt19937 random(7);
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) std::abort();
    for (const auto& [name, size] : entries) {
        std::string data = Contents(size, random);
        zip_fileinfo info{};
        if (zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION, 1) != ZIP_OK ||
            zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())) != ZIP_OK ||
            zipCloseFileInZip(zip) != ZIP_OK)
            std::abort();
    }
    if (zipClose(zip, nullptr) != ZIP_OK) std::abort();
}

// The archives under the bench root's drive C:, made once: both about 64 MiB as archives.
struct Archives {
    BenchRoot root;
    std::string drive;
    Archives() {
        RegisterProgramFacts();
        drive = std::string(platform::SystemRootDir()) + "/c";
        fs::create_directories(drive + "/bench");
        std::vector<std::pair<std::string, std::size_t>> many;
        // 7,300 files of 16 KiB, ten to a folder three levels down, like an installer's tree.
        for (int i = 0; i < 7300; ++i)
            many.emplace_back("app/part" + std::to_string(i % 10) + "/sub" + std::to_string(i % 73) + "/file" +
                                  std::to_string(i) + ".dat",
                              16 * 1024);
        MakeArchive(drive + "/bench/many.zip", many);
        MakeArchive(drive + "/bench/large.zip", {{"setup/large.bin", 117 * kMiB}});
    }
};

Archives& Made() {
    static Archives archives;
    return archives;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double RunUnzip(const std::string& archive, const std::string& folder) {
    const char* argv[] = {"unzip", "-o", "-q", archive.c_str(), "-d", folder.c_str(), nullptr};
    auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "unzip", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    return Seconds(start);
}

// The gauge as the paper-documents step and the installer give it: a bar whose owner repaints it.
void Repaint(TProgressGauge* gauge) { benchmark::DoNotOptimize(gauge->position); }

void Extract(benchmark::State& state, const char* name) {
    Archives& made = Made();
    std::string archive = made.drive + "/bench/" + name + ".zip";
    std::string windowsArchive = std::string("C:\\bench\\") + name + ".zip";
    std::vector<double> ours, theirs, ratios;
    int round = 0;
    for (auto _ : state) {
        std::string mine = std::string("C:\\out\\ours") + std::to_string(round);
        std::string peer = made.drive + "/out/unzip" + std::to_string(round);
        fs::create_directories(made.drive + "/out");
        TProgressGauge gauge;
        gauge.max = 1 << 30;
        gauge.onChange = Repaint;
        std::string err;
        // Who goes first changes every round, so neither always finds the other's pages in the cache.
        double b = round % 2 ? RunUnzip(archive, peer) : 0;
        auto start = Clock::now();
        if (!ExtractArhive(windowsArchive.c_str(), mine.c_str(), &gauge, &err)) {
            state.SkipWithError(("ExtractArhive failed: " + err).c_str());
            break;
        }
        double a = Seconds(start);
        if (round % 2 == 0) b = RunUnzip(archive, peer);
        state.SetIterationTime(a);
        ours.push_back(a);
        theirs.push_back(b);
        ratios.push_back(b / a);
        fs::remove_all(made.drive + "/out");
        ++round;
    }
    state.counters["unzip_ms"] = Median(theirs) * 1000;
    state.counters["ours_median_ms"] = Median(ours) * 1000;
    state.counters["speed_vs_unzip"] = Median(ratios);
    state.counters["archive_MiB"] = static_cast<double>(fs::file_size(archive)) / kMiB;
}

BENCHMARK_CAPTURE(Extract, many_small_files, "many")->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Extract, one_large_file, "large")->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
