// The installer archive's road: a 64 MiB archive from the CA server emulator on loopback, downloaded
// through SendThrowHTTP into a file and unpacked with ExtractArhive, against curl plus unzip (-o -q) on
// the same archive, each a process of its own. Each iteration runs both in turn (who goes first changes),
// each into new files of the same file system, removed untimed. The time shown is ours; peer_ms is the
// peer's median and speed_vs_peer the median of the peer's time over ours per pair (goal: 0.9 or more).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_pairs.h"
#include "bench_root.h"
#include "common/ProgramFacts.h"
#include "common/ProgressGauge.h"
#include "common/Ziparhive.h"
#include "http/SendThrowHTTP.h"
#include "platform/kernel.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr long long kArchiveBytes = 64LL * 1024 * 1024;
constexpr char kLink[] = "/distr/ulko-setup-610-32.zip";

bool Run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The emulator on a free loopback port, its installer archive padded to 64 MiB of data that does not compress.
// It ends with the benchmark however that stops: at the destructor, or by the kernel when this process dies
// (an abort in the setup included), so it never outlives the run holding the caller's output open.
struct Emulator {
    BenchRoot root;
    pid_t pid = -1;
    std::string host;
    std::string drive;
    Emulator() {
        RegisterProgramFacts();
        // The emulator's plain port; the archive is within the installer's own bound.
        WriteBenchSettings("ca.plain_http = 1\n");
        drive = std::string(platform::SystemRootDir()) + "/c";
        std::string state = root.base + "/ca-state";
        std::string program = ULKO_CA_SERVER;
        std::vector<std::string> args = {program, "--state", state, "--no-https"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
            if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        if (pid < 0) std::abort();
        for (int i = 0; i < 3000 && !fs::exists(state + "/ports"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream ports(state + "/ports");
        std::string scheme;
        int port = 0;
        ports >> scheme >> port;
        if (port <= 0) Fail("the emulator did not start");
        host = "127.0.0.1:" + std::to_string(port);
        std::vector<std::string> items = {"pad_bytes=" + std::to_string(kArchiveBytes)};
        char* reply = nullptr;
        int length = 0;
        char err[4096] = {};
        if (PostFormThrowHTTP(host.c_str(), "_control/software", &items, &reply, &length, err) != 0)
            Fail(std::string("the emulator's control refused: ") + err);
        LocalFree(reply);
        // The emulator makes the archive on its first download: that one is not timed.
        if (!Run({"curl", "-s", "-f", "-o", "/dev/null", "http://" + host + kLink})) Fail("the first download failed");
    }
    ~Emulator() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;
};

Emulator& Started() {
    return Kept<Emulator>();
}

void Repaint(TProgressGauge* gauge) { benchmark::DoNotOptimize(gauge->position); }

double Ours(const Emulator& e, int round, std::string* err) {
    std::string folder = "C:\\out\\ours" + std::to_string(round);
    std::string archive = folder + ".zip";
    TProgressGauge gauge;
    gauge.onChange = Repaint;
    char buffer[4096] = {};
    auto start = BenchClock::now();
    if (SendThrowHTTPToFile(e.host.c_str(), kLink, nullptr, 0, archive.c_str(), "GET", buffer, &gauge, 0) != 0) {
        *err = buffer;
        return -1;
    }
    if (!ExtractArhive(archive.c_str(), folder.c_str(), nullptr, err)) return -1;
    return SecondsSince(start);
}

double Peer(const Emulator& e, int round) {
    std::string folder = e.drive + "/out/peer" + std::to_string(round);
    std::string archive = folder + ".zip";
    auto start = BenchClock::now();
    if (!Run({"curl", "-s", "-f", "-o", archive, "http://" + e.host + kLink}) ||
        !Run({"unzip", "-o", "-q", archive, "-d", folder}))
        return -1;
    return SecondsSince(start);
}

void DownloadAndUnpack(benchmark::State& state) {
    Emulator& e = Started();
    int round = 0;
    // Each side's files go once it is timed, so the other finds the same free space.
    auto ours = [&](std::string* err) {
        fs::create_directories(e.drive + "/out");
        double seconds = Ours(e, round, err);
        fs::remove_all(e.drive + "/out");
        return seconds;
    };
    auto peer = [&] {
        fs::create_directories(e.drive + "/out");
        double seconds = Peer(e, round++);
        fs::remove_all(e.drive + "/out");
        return seconds;
    };
    RunPaired(state, "peer", ours, peer);
    fs::remove_all(e.drive + "/out");
}

BENCHMARK(DownloadAndUnpack)->UseManualTime()->Iterations(Rounds(7))->Unit(benchmark::kMillisecond);

}  // namespace

BENCH_MAIN();
