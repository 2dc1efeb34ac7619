// ExtractArhive against unzip (-o -q, a process of its own) on archives of many small files in nested
// folders (730, 7,300 and 21,900 of them) and of one large file. Each iteration unpacks the archive once
// with ours and once with unzip, in turn, each into a new folder of the same file system; the folders are
// removed untimed. The time shown is ours; unzip_ms is unzip's median and speed_vs_unzip the median of
// unzip's time over ours per pair (1.0: as fast as unzip).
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

#include "bench_pairs.h"
#include "bench_root.h"
#include "common/ProgramFacts.h"
#include "common/ProgressGauge.h"
#include "common/Ziparhive.h"
#include "platform/kernel.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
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

// The archives under the bench root's drive C:, each made on first use. Many small files: 16 KiB each,
// ten to a folder three levels down, like an installer's tree (7,300 of them are about 64 MiB as an
// archive). One large file: 117 MiB, about 64 MiB as an archive.
struct Archives {
    BenchRoot root;
    std::string drive;
    Archives() {
        RegisterProgramFacts();
        drive = std::string(platform::SystemRootDir()) + "/c";
        fs::create_directories(drive + "/bench");
    }
    std::string Many(int count) {
        std::string name = "many" + std::to_string(count);
        if (!fs::exists(drive + "/bench/" + name + ".zip")) {
            std::vector<std::pair<std::string, std::size_t>> many;
            for (int i = 0; i < count; ++i)
                many.emplace_back("app/part" + std::to_string(i % 10) + "/sub" + std::to_string(i % 73) + "/file" +
                                      std::to_string(i) + ".dat",
                                  16 * 1024);
            MakeArchive(drive + "/bench/" + name + ".zip", many);
        }
        return name;
    }
    std::string Large() {
        if (!fs::exists(drive + "/bench/large.zip")) MakeArchive(drive + "/bench/large.zip", {{"setup/large.bin", 117 * kMiB}});
        return "large";
    }
};

Archives& Made() { return Kept<Archives>(); }

double RunUnzip(const std::string& archive, const std::string& folder) {
    const char* argv[] = {"unzip", "-o", "-q", archive.c_str(), "-d", folder.c_str(), nullptr};
    auto start = BenchClock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "unzip", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return SecondsSince(start);
}

// The gauge as the paper-documents step and the installer give it: a bar whose owner repaints it.
void Repaint(TProgressGauge* gauge) { benchmark::DoNotOptimize(gauge->position); }

void Extract(benchmark::State& state, const std::string& name) {
    Archives& made = Made();
    std::string archive = made.drive + "/bench/" + name + ".zip";
    std::string windowsArchive = "C:\\bench\\" + name + ".zip";
    int round = 0;
    auto ours = [&](std::string* err) {
        fs::create_directories(made.drive + "/out");
        std::string mine = "C:\\out\\ours" + std::to_string(round);
        TProgressGauge gauge;
        gauge.max = 1 << 30;
        gauge.onChange = Repaint;
        auto start = BenchClock::now();
        if (!ExtractArhive(windowsArchive.c_str(), mine.c_str(), &gauge, err)) return -1.0;
        double seconds = SecondsSince(start);
        fs::remove_all(made.drive + "/out/ours" + std::to_string(round));
        return seconds;
    };
    auto peer = [&] {
        std::string folder = made.drive + "/out/unzip" + std::to_string(round++);
        fs::create_directories(made.drive + "/out");
        double seconds = RunUnzip(archive, folder);
        fs::remove_all(folder);
        return seconds;
    };
    RunPaired(state, "unzip", ours, peer);
    fs::remove_all(made.drive + "/out");
    state.counters["archive_MiB"] = static_cast<double>(fs::file_size(archive)) / kMiB;
}

const int kRegistered = [] {
    for (int count : Sizes({730, 7300, 21900}))
        benchmark::RegisterBenchmark(("Extract/many_small_files/" + std::to_string(count)).c_str(),
                                     [count](benchmark::State& state) { Extract(state, Made().Many(count)); })
            ->UseManualTime()
            ->Iterations(Rounds(9))
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Extract/one_large_file", [](benchmark::State& state) { Extract(state, Made().Large()); })
        ->UseManualTime()
        ->Iterations(Rounds(9))
        ->Unit(benchmark::kMillisecond);
    return 0;
}();

}  // namespace

BENCH_MAIN();
