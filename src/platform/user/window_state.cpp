// The table of this process's windows and classes, the folder of the user's windows, and the socket
// calls every piece of the windows uses.
#include "user/windows.h"
#include "kernel/kernel.h"
#include "kit/kit.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform::detail::windows {
namespace {

// A raw pointer that is never deleted, so it outlives static destructors and the detached service
// thread.
State* state = nullptr;

// Once state is null, the child's next TheState call makes a fresh State.
void ForgetParentState() { state = nullptr; }  // a forked child owns none of its parent's windows

void RemoveOwnFilesAtExit() {
    State* s = state;
    // try_lock skips the cleanup rather than blocking at exit when another thread holds the lock.
    if (!s || !s->lock.try_lock()) return;
    for (auto& [key, window] : s->windows) {
        unlink(window->indexPath.c_str());
        unlink(window->socketPath.c_str());
    }
    if (!s->busyPath.empty()) unlink(s->busyPath.c_str());
    s->lock.unlock();
}

}  // namespace

State& TheState() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Both handlers are registered once per process; the atfork handler runs in the child
        // after each fork.
        pthread_atfork(nullptr, nullptr, ForgetParentState);
        std::atexit(RemoveOwnFilesAtExit);
    });
    // A new State is made on first use and again after a fork has cleared the pointer.
    if (!state) state = new State;
    return *state;
}

std::string WindowsDir() {
    std::string dir = UserRuntimeDir() + "/windows";
    // The result is ignored because the folder may already exist; the checks below decide.
    mkdir(dir.c_str(), 0700);
    struct stat st {};
    // lstat does not follow a symlink, so the path must itself be a directory owned by this user;
    // chmod then forces 0700.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || chmod(dir.c_str(), 0700) != 0) {
        errno = EACCES;
        return "";
    }
    return dir;
}

std::int64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 3 s and 250000000 ns give 3250.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
    *address = {};
    address->sun_family = AF_UNIX;
    // The path needs room for its NUL, so on Linux, with a 108-byte sun_path, it can be at most
    // 107 bytes long.
    if (path.size() >= sizeof(address->sun_path)) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE.
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A zero return, or any error other than EINTR (a send timeout included), ends with false.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// false on EOF or error; errno is 0 for EOF.
bool ReadAll(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = 0;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void SetTimeouts(int fd, std::int64_t ms) {
    // For example, 2000 gives 2 s and 0 µs, and 1500 gives 1 s and 500000 µs.
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::shared_ptr<LocalWindow> FindLocal(HWND hwnd) {
    State& s = TheState();
    std::lock_guard guard(s.lock);
    auto it = s.windows.find(Key(hwnd));
    // The shared_ptr copy lets the caller use the window after the lock is released, even if the
    // window is removed meanwhile.
    return it == s.windows.end() ? nullptr : it->second;
}

}  // namespace platform::detail::windows
