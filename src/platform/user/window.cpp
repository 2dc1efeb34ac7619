// Window classes and top-level windows that processes of one user find and message (WM_COPYDATA).
//
// Each window of a process listens on a Unix stream socket "<pid>-<seq>.sock" in UserRuntimeDir()/windows
// and is announced by "<pid>-<seq>.win" (class NUL title, UTF-8). An HWND is (pid << 32 | seq), so a window
// has the same handle in every process. Windows would deliver a message sent from another thread or
// process on the window's creating thread during its message pump; here one service thread per process
// delivers them, one at a time, and a send from this process calls the procedure directly. The system's
// code relies on neither thread. Unlike Windows, the service thread serves nothing while its own
// procedure waits on a send, so a message sent back to this process from there waits for that send.
#include "platform/user.h"
#include "kernel/kernel.h"
#include "kit/kit.h"
#include "posix/posix.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platform::detail {
namespace {

constexpr std::uint32_t kRequestMagic = 0x554c4b57;
constexpr std::uint32_t kMaxCopyData = 64u << 20;
constexpr std::int64_t kHungAfterMs = 5000;  // Windows calls a thread hung after 5 s without pumping
constexpr std::size_t kMaxClassName = 255;

struct WireRequest {
    std::uint32_t magic;
    std::uint32_t message;
    std::uint64_t wParam;
    std::int64_t lParam;
    std::uint64_t dwData;
    std::uint32_t cbData;
    std::uint32_t hasCopyData;
};

enum class WireStatus : std::uint32_t { Ok = 0, NoWindow = 1, BadRequest = 2 };

struct WireReply {
    WireStatus status;
    std::uint32_t reserved;
    std::int64_t result;
};

struct WindowClass {
    std::string name;  // UTF-8
    ATOM atom;
    WNDPROC proc;
};

struct LocalWindow {
    ~LocalWindow() {
        if (listenFd >= 0) close(listenFd);
    }
    HWND hwnd = nullptr;
    WNDPROC proc = nullptr;
    int listenFd = -1;
    std::string socketPath;
    std::string indexPath;
};

struct State {
    std::mutex lock;
    std::vector<WindowClass> classes;
    ATOM nextAtom = 0xC000;
    std::map<std::uintptr_t, std::shared_ptr<LocalWindow>> windows;
    std::uint32_t nextSeq = 1;
    bool serviceStarted = false;
    int wake[2] = {-1, -1};
    int busyFd = -1;
    std::string busyPath;
};

State* state = nullptr;

void ForgetParentState() { state = nullptr; }  // a forked child owns none of its parent's windows

void RemoveOwnFilesAtExit() {
    State* s = state;
    if (!s || !s->lock.try_lock()) return;
    for (auto& [key, window] : s->windows) {
        unlink(window->indexPath.c_str());
        unlink(window->socketPath.c_str());
    }
    if (!s->busyPath.empty()) unlink(s->busyPath.c_str());
    s->lock.unlock();
}

// Never destroyed: the service thread may still run while the process exits.
State& TheState() {
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork(nullptr, nullptr, ForgetParentState);
        std::atexit(RemoveOwnFilesAtExit);
    });
    if (!state) state = new State;
    return *state;
}

std::uintptr_t Key(HWND hwnd) { return reinterpret_cast<std::uintptr_t>(hwnd); }
pid_t PidOf(HWND hwnd) { return static_cast<pid_t>(Key(hwnd) >> 32); }
std::uint32_t SeqOf(HWND hwnd) { return static_cast<std::uint32_t>(Key(hwnd)); }
bool IsOwn(HWND hwnd) { return PidOf(hwnd) == getpid(); }

HWND MakeHwnd(pid_t pid, std::uint32_t seq) {
    return reinterpret_cast<HWND>((static_cast<std::uintptr_t>(pid) << 32) | seq);
}

// A remote handle must name a plausible process and window before it becomes a path.
bool PlausibleHwnd(HWND hwnd) { return PidOf(hwnd) > 0 && SeqOf(hwnd) != 0 && (Key(hwnd) >> 63) == 0; }

// The folder of this user's windows, or "" with errno EACCES when it is not a folder of this user's
// own: a socket found there could belong to anyone.
std::string WindowsDir() {
    std::string dir = UserRuntimeDir() + "/windows";
    mkdir(dir.c_str(), 0700);
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || chmod(dir.c_str(), 0700) != 0) {
        errno = EACCES;
        return "";
    }
    return dir;
}

std::string WindowBaseName(HWND hwnd) { return std::to_string(PidOf(hwnd)) + "-" + std::to_string(SeqOf(hwnd)); }

std::int64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
    *address = {};
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof(address->sun_path)) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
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
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

using posix::Fd;

// ---- the receiving side: one service thread per process

void SetBusy(State& s, std::int64_t since) {
    if (s.busyFd >= 0) {
        ssize_t ignored = pwrite(s.busyFd, &since, sizeof since, 0);
        (void)ignored;
    }
}

std::shared_ptr<LocalWindow> FindLocal(HWND hwnd) {
    State& s = TheState();
    std::lock_guard guard(s.lock);
    auto it = s.windows.find(Key(hwnd));
    return it == s.windows.end() ? nullptr : it->second;
}

bool PeerIsSameUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

LRESULT Deliver(State& s, const LocalWindow& window, const WireRequest& request, std::vector<char>& payload) {
    COPYDATASTRUCT copy{static_cast<ULONG_PTR>(request.dwData), request.cbData,
                        payload.empty() ? nullptr : payload.data()};
    LPARAM lParam = static_cast<LPARAM>(request.lParam);
    if (request.message == WM_COPYDATA) lParam = request.hasCopyData ? reinterpret_cast<LPARAM>(&copy) : 0;
    SetBusy(s, MonotonicMs());
    LRESULT result = window.proc(window.hwnd, request.message, static_cast<WPARAM>(request.wParam), lParam);
    SetBusy(s, 0);
    return result;
}

// One connection carries one message; a connection closed at once is a liveness probe.
void Serve(State& s, const std::shared_ptr<LocalWindow>& window, int fd) {
    if (!PeerIsSameUser(fd)) return;
    SetTimeouts(fd, 2000);
    WireRequest request{};
    if (!ReadAll(fd, &request, sizeof request)) return;
    WireReply reply{WireStatus::Ok, 0, 0};
    std::vector<char> payload;
    if (request.magic != kRequestMagic || (request.hasCopyData && request.cbData > kMaxCopyData)) {
        reply.status = WireStatus::BadRequest;
    } else if (request.hasCopyData && request.cbData > 0) {
        payload.resize(request.cbData);
        if (!ReadAll(fd, payload.data(), payload.size())) return;
    }
    if (reply.status == WireStatus::Ok && !FindLocal(window->hwnd)) reply.status = WireStatus::NoWindow;
    if (reply.status == WireStatus::Ok) reply.result = Deliver(s, *window, request, payload);
    WriteAll(fd, &reply, sizeof reply);
}

void DrainWake(int fd) {
    char buffer[64];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

void ServiceLoop(State* s) {
    std::vector<std::shared_ptr<LocalWindow>> listening;
    std::vector<pollfd> fds;
    for (;;) {
        listening.clear();
        fds.assign(1, pollfd{s->wake[0], POLLIN, 0});
        {
            std::lock_guard guard(s->lock);
            for (auto& [key, window] : s->windows) {
                listening.push_back(window);
                fds.push_back(pollfd{window->listenFd, POLLIN, 0});
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) DrainWake(s->wake[0]);
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            int conn = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            Fd owner(conn);
            Serve(*s, listening[i - 1], conn);
        }
    }
}

void OpenBusyFile(State& s, const std::string& dir) {
    s.busyPath = dir + "/" + std::to_string(getpid()) + ".busy";
    s.busyFd = open(s.busyPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    SetBusy(s, 0);
}

// Under s.lock.
bool StartServiceLocked(State& s, const std::string& dir) {
    if (s.serviceStarted) return true;
    if (pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    OpenBusyFile(s, dir);
    std::thread(ServiceLoop, &s).detach();
    s.serviceStarted = true;
    return true;
}

void WakeService(State& s) {
    if (s.wake[1] < 0) return;
    char byte = 1;
    ssize_t ignored = write(s.wake[1], &byte, 1);
    (void)ignored;
}

// ---- classes

bool IsAtomName(LPCSTR name) { return reinterpret_cast<std::uintptr_t>(name) < 0x10000; }

// Under s.lock. The class named by a string (case-insensitively) or by its atom.
const WindowClass* FindClassLocked(State& s, LPCSTR name) {
    if (!name) return nullptr;
    if (IsAtomName(name)) {
        ATOM atom = static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(name));
        for (const WindowClass& c : s.classes)
            if (c.atom == atom) return &c;
        return nullptr;
    }
    std::string utf8 = AnsiToUtf8(name);
    for (const WindowClass& c : s.classes)
        if (NamesEqualIgnoreCase(c.name, utf8)) return &c;
    return nullptr;
}

// ---- creating and announcing a window

int ListenAt(const std::string& path) {
    sockaddr_un address;
    if (!FillAddress(path, &address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    unlink(path.c_str());  // left by a dead process that had our pid
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        close(fd);
        unlink(path.c_str());
        errno = err;
        return -1;
    }
    return fd;
}

bool WriteIndex(const std::string& path, const std::string& className, const std::string& title) {
    int err = posix::WriteFileAtomic(path, className + '\0' + title);
    errno = err;
    return err == 0;
}

// Under s.lock. Listens, announces and enters the window in the table; errno on failure.
HWND PublishLocked(State& s, const WindowClass& wc, const std::string& title) {
    std::string dir = WindowsDir();
    if (dir.empty()) return nullptr;
    auto window = std::make_shared<LocalWindow>();
    window->hwnd = MakeHwnd(getpid(), s.nextSeq++);
    window->proc = wc.proc;
    std::string base = dir + "/" + WindowBaseName(window->hwnd);
    window->socketPath = base + ".sock";
    window->indexPath = base + ".win";
    if (!StartServiceLocked(s, dir)) return nullptr;
    window->listenFd = ListenAt(window->socketPath);
    if (window->listenFd < 0) return nullptr;
    if (!WriteIndex(window->indexPath, wc.name, title)) {
        int err = errno;
        unlink(window->socketPath.c_str());
        errno = err;
        return nullptr;
    }
    s.windows[Key(window->hwnd)] = window;
    WakeService(s);
    return window->hwnd;
}

// ---- finding windows

struct Announced {
    HWND hwnd;
    std::string className;
    std::string title;
    std::int64_t stamp;
};

std::optional<Announced> ReadIndex(const std::string& dir, const std::string& name) {
    unsigned long pid = 0, seq = 0;
    char tail[8] = {};
    if (std::sscanf(name.c_str(), "%lu-%lu%7s", &pid, &seq, tail) != 3 || std::strcmp(tail, ".win") != 0)
        return std::nullopt;
    if (name != std::to_string(pid) + "-" + std::to_string(seq) + ".win") return std::nullopt;
    int fd = open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Fd owner(fd);
    struct stat st {};
    char buffer[2048];
    ssize_t n = fstat(fd, &st) == 0 ? read(fd, buffer, sizeof buffer) : -1;
    if (n <= 0) return std::nullopt;
    std::string body(buffer, static_cast<std::size_t>(n));
    std::size_t nul = body.find('\0');
    if (nul == std::string::npos) return std::nullopt;
    HWND hwnd = MakeHwnd(static_cast<pid_t>(pid), static_cast<std::uint32_t>(seq));
    if (!PlausibleHwnd(hwnd)) return std::nullopt;
    std::int64_t stamp = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return Announced{hwnd, body.substr(0, nul), body.substr(nul + 1), stamp};
}

void RemoveAnnouncement(const std::string& dir, HWND hwnd) {
    std::string base = dir + "/" + WindowBaseName(hwnd);
    unlink((base + ".win").c_str());
    unlink((base + ".sock").c_str());
}

// Connects to a window's listener; -1 with errno when nobody listens there.
enum class Socket { Blocking, NonBlocking };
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

// A window of another process is alive while its process is and something listens on its socket.
// A dead one's files are removed.
bool RemoteAlive(const std::string& dir, HWND hwnd) {
    if (kill(PidOf(hwnd), 0) != 0 && errno == ESRCH) {
        RemoveAnnouncement(dir, hwnd);
        unlink((dir + "/" + std::to_string(PidOf(hwnd)) + ".busy").c_str());
        return false;
    }
    int fd = ConnectTo(dir, hwnd, Socket::NonBlocking);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    if (errno == ECONNREFUSED || errno == ENOENT) {
        RemoveAnnouncement(dir, hwnd);
        return false;
    }
    return true;  // EAGAIN: its queue is full, it is alive
}

bool Alive(const std::string& dir, HWND hwnd) { return IsOwn(hwnd) ? FindLocal(hwnd) != nullptr : RemoteAlive(dir, hwnd); }

std::vector<Announced> ListAnnounced(const std::string& dir) {
    std::vector<Announced> found;
    for (const std::string& name : posix::DirEntries(dir)) {
        if (auto a = ReadIndex(dir, name)) found.push_back(std::move(*a));
    }
    // Newest first, as a new top-level window comes to the top of the Z order.
    std::sort(found.begin(), found.end(), [](const Announced& a, const Announced& b) {
        return a.stamp != b.stamp ? a.stamp > b.stamp : Key(a.hwnd) > Key(b.hwnd);
    });
    return found;
}

// ---- sending to a window of another process

struct SendOutcome {
    DWORD error;  // ERROR_SUCCESS when result holds the receiver's answer
    LRESULT result;
};

DWORD ConnectError(int err) {
    if (err == ENOENT || err == ECONNREFUSED || err == ECONNRESET || err == EPIPE) return ERROR_INVALID_WINDOW_HANDLE;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == ETIMEDOUT) return ERROR_TIMEOUT;
    return ErrnoToWin32(err);
}

bool ReceiverHung(const std::string& dir, HWND hwnd) {
    Fd fd(open((dir + "/" + std::to_string(PidOf(hwnd)) + ".busy").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    std::int64_t since = 0;
    bool read8 = pread(fd.get(), &since, sizeof since, 0) == sizeof since;
    return read8 && since != 0 && MonotonicMs() - since >= kHungAfterMs;
}

// Waits for the reply; timeoutMs < 0 waits for ever.
SendOutcome AwaitReply(int fd, std::int64_t deadline, std::int64_t timeoutMs) {
    for (;;) {
        int wait = timeoutMs < 0 ? -1 : static_cast<int>(std::max<std::int64_t>(0, deadline - MonotonicMs()));
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return {ERROR_TIMEOUT, 0};
        break;
    }
    WireReply reply{};
    if (!ReadAll(fd, &reply, sizeof reply)) return {ERROR_INVALID_WINDOW_HANDLE, 0};
    if (reply.status == WireStatus::NoWindow) return {ERROR_INVALID_WINDOW_HANDLE, 0};
    if (reply.status != WireStatus::Ok) return {ERROR_INVALID_PARAMETER, 0};
    return {ERROR_SUCCESS, static_cast<LRESULT>(reply.result)};
}

enum class IfHung { Wait, Abort };  // SMTO_ABORTIFHUNG
SendOutcome SendRemote(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, std::int64_t timeoutMs,
                       IfHung ifHung) {
    if (!PlausibleHwnd(hwnd)) return {ERROR_INVALID_WINDOW_HANDLE, 0};
    std::string dir = WindowsDir();
    if (dir.empty()) return {ERROR_ACCESS_DENIED, 0};
    if (ifHung == IfHung::Abort && ReceiverHung(dir, hwnd)) return {ERROR_TIMEOUT, 0};
    std::int64_t deadline = MonotonicMs() + std::max<std::int64_t>(timeoutMs, 0);
    WireRequest request{kRequestMagic, message, static_cast<std::uint64_t>(wParam), static_cast<std::int64_t>(lParam),
                        0, 0, 0};
    const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (message == WM_COPYDATA && copy) {
        if (copy->cbData > kMaxCopyData) return {ERROR_INVALID_PARAMETER, 0};
        if (copy->cbData > 0 && !copy->lpData) return {ERROR_NOACCESS, 0};
        request = {kRequestMagic, message, static_cast<std::uint64_t>(wParam), 0, copy->dwData, copy->cbData, 1};
    }
    int fd = ConnectTo(dir, hwnd, Socket::Blocking);
    if (fd < 0) return {ConnectError(errno), 0};
    Fd owner(fd);
    // A zero socket timeout would mean "for ever".
    if (timeoutMs >= 0) SetTimeouts(fd, std::max<std::int64_t>(timeoutMs, 1));
    bool sent = WriteAll(fd, &request, sizeof request) &&
                (!request.hasCopyData || request.cbData == 0 || WriteAll(fd, copy->lpData, copy->cbData));
    if (!sent) return {ConnectError(errno), 0};
    return AwaitReply(fd, deadline, timeoutMs);
}

// Direct call for a window of this process; otherwise across to its owner.
SendOutcome Send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, std::int64_t timeoutMs, IfHung ifHung) {
    if (!hwnd) return {ERROR_INVALID_WINDOW_HANDLE, 0};
    if (!IsOwn(hwnd)) return SendRemote(hwnd, message, wParam, lParam, timeoutMs, ifHung);
    std::shared_ptr<LocalWindow> window = FindLocal(hwnd);
    if (!window) return {ERROR_INVALID_WINDOW_HANDLE, 0};
    return {ERROR_SUCCESS, window->proc(hwnd, message, wParam, lParam)};
}

}  // namespace
}  // namespace platform::detail

using namespace platform::detail;

ATOM WINAPI RegisterClassA(const WNDCLASSA* wc) {
    if (!wc || !wc->lpfnWndProc || IsAtomName(wc->lpszClassName) || !*wc->lpszClassName ||
        std::strlen(wc->lpszClassName) > kMaxClassName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    State& s = TheState();
    std::lock_guard guard(s.lock);
    if (FindClassLocked(s, wc->lpszClassName)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    if (s.nextAtom == 0xFFFF) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    ATOM atom = s.nextAtom++;
    s.classes.push_back(WindowClass{AnsiToUtf8(wc->lpszClassName), atom, wc->lpfnWndProc});
    return atom;
}

// Always a top-level window: a parent is taken as the owner, and styles and geometry do not matter here.
HWND WINAPI CreateWindowExA(DWORD, LPCSTR className, LPCSTR windowName, DWORD, int, int, int, int, HWND parent,
                            void*, HINSTANCE, LPVOID) {
    if (parent && !IsWindow(parent)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    State& s = TheState();
    std::lock_guard guard(s.lock);
    const WindowClass* wc = FindClassLocked(s, className);
    if (!wc) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    HWND hwnd = PublishLocked(s, *wc, windowName ? AnsiToUtf8(windowName) : std::string());
    if (!hwnd) SetLastError(ErrnoToWin32(errno));
    return hwnd;
}

BOOL WINAPI DestroyWindow(HWND window) {
    if (window && !IsOwn(window)) {
        // Windows lets only the creating thread destroy a window.
        SetLastError(IsWindow(window) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    State& s = TheState();
    std::shared_ptr<LocalWindow> gone;
    {
        std::lock_guard guard(s.lock);
        auto it = s.windows.find(Key(window));
        if (it != s.windows.end()) {
            gone = it->second;
            s.windows.erase(it);
        }
    }
    if (!gone) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    unlink(gone->indexPath.c_str());
    unlink(gone->socketPath.c_str());
    WakeService(s);  // the service thread drops its listener; the socket closes with the last reference
    return TRUE;
}

LRESULT WINAPI DefWindowProcA(HWND window, UINT message, WPARAM, LPARAM) {
    if (message == WM_CLOSE) DestroyWindow(window);
    return 0;
}

BOOL WINAPI IsWindow(HWND window) {
    if (!window) return FALSE;
    if (IsOwn(window)) return FindLocal(window) ? TRUE : FALSE;
    if (!PlausibleHwnd(window)) return FALSE;
    std::string dir = WindowsDir();
    struct stat st {};
    if (dir.empty() || stat((dir + "/" + WindowBaseName(window) + ".win").c_str(), &st) != 0) return FALSE;
    return RemoteAlive(dir, window) ? TRUE : FALSE;
}

// NULL matches any class or title; names compare without regard to case. A search that finds
// nothing leaves the last error as it was.
HWND WINAPI FindWindowA(LPCSTR className, LPCSTR windowName) {
    std::optional<std::string> wantClass;
    if (className) {
        State& s = TheState();
        std::lock_guard guard(s.lock);
        if (IsAtomName(className)) {
            const WindowClass* wc = FindClassLocked(s, className);
            if (!wc) return nullptr;
            wantClass = wc->name;
        } else {
            wantClass = AnsiToUtf8(className);
        }
    }
    std::optional<std::string> wantTitle;
    if (windowName) wantTitle = AnsiToUtf8(windowName);
    std::string dir = WindowsDir();
    if (dir.empty()) return nullptr;
    for (const Announced& a : ListAnnounced(dir)) {
        if (wantClass && !NamesEqualIgnoreCase(a.className, *wantClass)) continue;
        if (wantTitle && !NamesEqualIgnoreCase(a.title, *wantTitle)) continue;
        if (Alive(dir, a.hwnd)) return a.hwnd;
    }
    return nullptr;
}

LRESULT WINAPI SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    SendOutcome outcome = Send(window, message, wParam, lParam, -1, IfHung::Wait);
    if (outcome.error != ERROR_SUCCESS) SetLastError(outcome.error);
    return outcome.result;
}

// For a window of this process the procedure is called directly and the timeout does not apply,
// as Windows does for a window of the calling thread.
LRESULT WINAPI SendMessageTimeoutA(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                                   UINT timeoutMs, PDWORD_PTR result) {
    SendOutcome outcome = Send(window, message, wParam, lParam, timeoutMs,
                               (flags & SMTO_ABORTIFHUNG) ? IfHung::Abort : IfHung::Wait);
    if (outcome.error != ERROR_SUCCESS) {
        SetLastError(outcome.error);
        return 0;
    }
    if (result) *result = static_cast<DWORD_PTR>(outcome.result);
    return 1;
}
