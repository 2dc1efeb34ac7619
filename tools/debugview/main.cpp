// Reads the debugger channel of this user and prints each line as "pid: text".
// Usage: debugview [-n COUNT]   (stop after COUNT lines; default: until interrupted)
#include "platform/kernel.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void OnStopSignal(int) { stopRequested = 1; }

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;  // no SA_RESTART: recv returns EINTR and the loop ends
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
    *address = {};
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof(address->sun_path)) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A socket file left by a reader that died is taken over; a live reader is not.
bool AnotherReaderListens(const sockaddr_un& address) {
    int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) close(probe);
    return live;
}

int BindChannel(const std::string& path) {
    sockaddr_un address;
    if (!FillAddress(path, &address)) {
        std::fprintf(stderr, "debugview: path too long: %s\n", path.c_str());
        return -1;
    }
    if (AnotherReaderListens(address)) {
        std::fprintf(stderr, "debugview: another reader listens on %s\n", path.c_str());
        return -1;
    }
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "debugview: cannot bind %s: %s\n", path.c_str(), std::strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    int bufferSize = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    return fd;
}

void PrintDatagram(const char* data, std::size_t size) {
    std::uint32_t pid = 0;
    std::memcpy(&pid, data, sizeof pid);
    std::string text(data + sizeof pid, size - sizeof pid);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::string line = std::to_string(pid) + ": " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

long ParseCount(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "-n") == 0) {
        char* end = nullptr;
        long count = std::strtol(argv[2], &end, 10);
        if (*argv[2] && !*end && count > 0) return count;
    }
    if (argc == 1) return 0;
    std::fprintf(stderr, "usage: debugview [-n COUNT]\n");
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    long count = ParseCount(argc, argv);
    if (count < 0) return 2;
    InstallStopHandlers();
    std::string path = platform::DebugChannelPath();
    int fd = BindChannel(path);
    if (fd < 0) return 1;
    std::vector<char> buffer(sizeof(std::uint32_t) + platform::kDebugChunk + 1);
    long printed = 0;
    while (!stopRequested && (count == 0 || printed < count)) {
        ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        if (static_cast<std::size_t>(got) < sizeof(std::uint32_t)) continue;
        PrintDatagram(buffer.data(), static_cast<std::size_t>(got));
        ++printed;
    }
    close(fd);
    unlink(path.c_str());
    return 0;
}
