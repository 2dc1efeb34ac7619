// Finding windows: the announcements in the user's windows folder, and whether a window still lives.
#include "user/windows.h"
#include "posix/posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform::detail::windows {
using posix::Fd;

namespace {

// Only names exactly of the form "<pid>-<seq>.win" pass: the reformatted name must match, so
// "012-3.win" or "12-3.winx" is skipped.
std::optional<Announced> ReadIndex(const std::string& dir, const std::string& name) {
    unsigned long pid = 0, seq = 0;
    // Eight bytes hold the seven characters that %7s may store plus its NUL.
    char tail[8] = {};
    if (std::sscanf(name.c_str(), "%lu-%lu%7s", &pid, &seq, tail) != 3 || std::strcmp(tail, ".win") != 0)
        return std::nullopt;
    if (name != std::to_string(pid) + "-" + std::to_string(seq) + ".win") return std::nullopt;
    int fd = open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Fd owner(fd);
    struct stat st {};
    char buffer[2048];
    // One read of at most 2048 bytes; an empty file, a failed fstat or a failed read skips the
    // entry, and a longer body is cut at that size.
    ssize_t n = fstat(fd, &st) == 0 ? read(fd, buffer, sizeof buffer) : -1;
    if (n <= 0) return std::nullopt;
    std::string body(buffer, static_cast<std::size_t>(n));
    std::size_t nul = body.find('\0');
    // The body must hold a NUL: the class comes before the first NUL and the title is all that
    // follows it.
    if (nul == std::string::npos) return std::nullopt;
    HWND hwnd = MakeHwnd(static_cast<pid_t>(pid), static_cast<std::uint32_t>(seq));
    if (!PlausibleHwnd(hwnd)) return std::nullopt;
    // The modification time in nanoseconds becomes the stamp that ListAnnounced sorts by.
    std::int64_t stamp = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return Announced{hwnd, body.substr(0, nul), body.substr(nul + 1), stamp};
}

// Both files are unlinked without checking the result, so a file already gone does not matter.
void RemoveAnnouncement(const std::string& dir, HWND hwnd) {
    std::string base = dir + "/" + WindowBaseName(hwnd);
    unlink((base + ".win").c_str());
    unlink((base + ".sock").c_str());
}

}  // namespace

// Returns a connected descriptor that the caller must close, or -1 with errno set: ENAMETOOLONG
// when the path does not fit sockaddr_un, otherwise the errno of socket or connect, kept across
// the close.
int ConnectTo(const std::string& dir, HWND hwnd, Socket mode) {
    sockaddr_un address;
    if (!FillAddress(dir + "/" + WindowBaseName(hwnd) + ".sock", &address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (mode == Socket::NonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool RemoteAlive(const std::string& dir, HWND hwnd) {
    // Signal 0 only probes the process. ESRCH means the process is gone, so its announcement, its
    // socket and its busy file are removed; any other failure falls through to the connect.
    if (kill(PidOf(hwnd), 0) != 0 && errno == ESRCH) {
        RemoveAnnouncement(dir, hwnd);
        unlink((dir + "/" + std::to_string(PidOf(hwnd)) + ".busy").c_str());
        return false;
    }
    // A non-blocking connect lets a full listen queue fail with EAGAIN instead of waiting.
    int fd = ConnectTo(dir, hwnd, Socket::NonBlocking);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    // A missing socket file or a socket with no listener is stale, and its announcement is
    // removed.
    if (errno == ECONNREFUSED || errno == ENOENT) {
        RemoveAnnouncement(dir, hwnd);
        return false;
    }
    return true;  // EAGAIN: its queue is full, it is alive
}

// A window of this process is checked in the local table, without any socket.
bool Alive(const std::string& dir, HWND hwnd) { return IsOwn(hwnd) ? FindLocal(hwnd) != nullptr : RemoteAlive(dir, hwnd); }

// Files that are not valid announcements are skipped without error.
std::vector<Announced> ListAnnounced(const std::string& dir) {
    std::vector<Announced> found;
    for (const std::string& name : posix::DirEntries(dir)) {
        if (auto a = ReadIndex(dir, name)) found.push_back(std::move(*a));
    }
    // Newest first, as a new top-level window comes to the top of the Z order.
    std::sort(found.begin(), found.end(), [](const Announced& a, const Announced& b) {
        // Equal stamps fall back to the larger key first, so the order is the same on every call.
        return a.stamp != b.stamp ? a.stamp > b.stamp : Key(a.hwnd) > Key(b.hwnd);
    });
    return found;
}

}  // namespace platform::detail::windows
