// Trace lines per second: DebugLog to the debugger channel with no reader and with a reader that reads
// every line, and LoggerWrite with the switch absent.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "bench_root.h"
#include "common/DebugLog.h"
#include "platform/kernel.h"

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

// A reader bound to the channel on a thread of its own, reading every line until it goes.
class Reader {
public:
    Reader() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = platform::DebugChannelPath();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
        timeval tick{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        path_ = path;
        thread_ = std::thread([this] {
            char buffer[1 << 16];
            while (!stop_) {
                if (recv(fd_, buffer, sizeof buffer, 0) > 0) lines_.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    ~Reader() {
        stop_ = true;
        thread_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    long lines() const { return lines_.load(); }

private:
    int fd_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<long> lines_{0};
    std::thread thread_;
};

void BM_DebugLog_ReaderBound(benchmark::State& state) {
    Root();
    const std::string text = "CertToHProv. CryptAcquireContext ok, container 0123456789";
    Reader reader;
    for (auto _ : state) DebugLog(text);
    state.SetItemsProcessed(state.iterations());
    state.counters["lines_read"] = static_cast<double>(reader.lines());
}

void BM_LoggerWrite_SwitchOff(benchmark::State& state) {
    Root();
    const std::u16string text = u"SCardStatus: reader 0, state 0x34";
    for (auto _ : state) LoggerWrite(text);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_DebugLog);
BENCHMARK(BM_DebugLog_ReaderBound);
BENCHMARK(BM_LoggerWrite_SwitchOff);
BENCH_MAIN();
