// The receiving side of the windows: one service thread per process accepts the connections to this
// process's windows and delivers their messages, one at a time; and the making and announcing of a window.
#include "user/windows.h"
#include "posix/posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

namespace platform::detail::windows {
using posix::Fd;

namespace {

// Writes the stamp at offset 0 of the busy file: 0 means idle, any other value is the monotonic
// millisecond at which a delivery began. Nothing happens when the file could not be opened, and a
// failed write is ignored.
void SetBusy(State& s, std::int64_t since) {
    if (s.busyFd >= 0) {
        ssize_t ignored = pwrite(s.busyFd, &since, sizeof since, 0);
        (void)ignored;
    }
}

// SO_PEERCRED gives the uid of the connecting process, so a connection from another user is
// dropped before any of its bytes are read.
bool PeerIsSameUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

LRESULT Deliver(State& s, const LocalWindow& window, const WireRequest& request, std::vector<char>& payload) {
    COPYDATASTRUCT copy{static_cast<ULONG_PTR>(request.dwData), request.cbData,
                        payload.empty() ? nullptr : payload.data()};
    LPARAM lParam = static_cast<LPARAM>(request.lParam);
    // For WM_COPYDATA the wire lParam is replaced by a pointer to a COPYDATASTRUCT built in this
    // process from dwData, cbData and the received payload, or by 0 when no copy data came; every
    // other message passes the wire lParam unchanged.
    if (request.message == WM_COPYDATA) lParam = request.hasCopyData ? reinterpret_cast<LPARAM>(&copy) : 0;
    // The stamp brackets the window procedure, so the busy file shows when the current call began
    // and returns to 0 once it ends.
    SetBusy(s, MonotonicMs());
    LRESULT result = window.proc(window.hwnd, request.message, static_cast<WPARAM>(request.wParam), lParam);
    SetBusy(s, 0);
    return result;
}

// One connection carries one message; a connection closed at once is a liveness probe.
void Serve(State& s, const std::shared_ptr<LocalWindow>& window, int fd) {
    // Returning closes the connection with no reply.
    if (!PeerIsSameUser(fd)) return;
    // Two-second limits on reading and writing keep a stalled peer from holding the single service
    // thread indefinitely.
    SetTimeouts(fd, 2000);
    WireRequest request{};
    // A peer that closes at once fails here and gets no reply; this is how a liveness probe ends.
    if (!ReadAll(fd, &request, sizeof request)) return;
    WireReply reply{WireStatus::Ok, 0, 0};
    std::vector<char> payload;
    // A wrong magic or an oversized copy-data length becomes BadRequest, and the payload is then
    // never read.
    if (request.magic != kRequestMagic || (request.hasCopyData && request.cbData > kMaxCopyData)) {
        reply.status = WireStatus::BadRequest;
    } else if (request.hasCopyData && request.cbData > 0) {
        payload.resize(request.cbData);
        if (!ReadAll(fd, payload.data(), payload.size())) return;
    }
    // The window may have left the table since the poll snapshot was taken; the snapshot's
    // shared_ptr only keeps the object alive, so the table is checked again.
    if (reply.status == WireStatus::Ok && !FindLocal(window->hwnd)) reply.status = WireStatus::NoWindow;
    if (reply.status == WireStatus::Ok) reply.result = Deliver(s, *window, request, payload);
    // A reply is written whatever the status, and a failed write is ignored.
    WriteAll(fd, &reply, sizeof reply);
}

// The wake pipe is non-blocking, so read returns -1 once it is empty and the loop ends.
void DrainWake(int fd) {
    char buffer[64];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

// Each turn rebuilds the poll set from the table under the lock: the wake pipe sits at index 0 and
// window k at index k+1, so listening[i - 1] matches fds[i]; the shared_ptr copies keep each
// listenFd open while polling.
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
        // Waits with no timeout; on an error such as EINTR the set is rebuilt and polled again.
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        // Draining stops the next poll from returning at once; the rebuilt set then picks up any
        // new windows.
        if (fds[0].revents) DrainWake(s->wake[0]);
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            int conn = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            Fd owner(conn);
            // Connections are served one at a time on this thread, so a slow window procedure
            // delays every other window of the process.
            Serve(*s, listening[i - 1], conn);
        }
    }
}

void OpenBusyFile(State& s, const std::string& dir) {
    // For example, pid 4242 gives "<dir>/4242.busy".
    s.busyPath = dir + "/" + std::to_string(getpid()) + ".busy";
    // O_TRUNC drops whatever an earlier process with the same pid left there; SetBusy then marks
    // the process idle.
    s.busyFd = open(s.busyPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    SetBusy(s, 0);
}

// Under s.lock.
bool StartServiceLocked(State& s, const std::string& dir) {
    // Only the first successful call starts anything; later calls return true.
    if (s.serviceStarted) return true;
    // DrainWake depends on the pipe being non-blocking.
    if (pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    OpenBusyFile(s, dir);
    // The detached thread keeps a pointer to the State, which is never destroyed.
    std::thread(ServiceLoop, &s).detach();
    s.serviceStarted = true;
    return true;
}

int ListenAt(const std::string& path) {
    sockaddr_un address;
    if (!FillAddress(path, &address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    unlink(path.c_str());  // left by a dead process that had our pid
    // Non-blocking, so that accept4 in the service loop fails instead of blocking when a
    // connection has already gone.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, SOMAXCONN) != 0) {
        // errno is saved because close and unlink may overwrite it, then restored for the caller.
        int err = errno;
        close(fd);
        unlink(path.c_str());
        errno = err;
        return -1;
    }
    return fd;
}

bool WriteIndex(const std::string& path, const std::string& className, const std::string& title) {
    // The index holds the class name, a NUL, then the title; WriteFileAtomic returns 0 or an error
    // number.
    int err = posix::WriteFileAtomic(path, className + '\0' + title);
    errno = err;
    return err == 0;
}

}  // namespace

void WakeService(State& s) {
    // Before the service starts there is no pipe and nothing to wake.
    if (s.wake[1] < 0) return;
    char byte = 1;
    // A failed write on a full non-blocking pipe is harmless, because unread bytes already wake
    // the poll.
    ssize_t ignored = write(s.wake[1], &byte, 1);
    (void)ignored;
}

HWND PublishLocked(State& s, const WindowClass& wc, const std::string& title) {
    std::string dir = WindowsDir();
    if (dir.empty()) return nullptr;
    auto window = std::make_shared<LocalWindow>();
    // The pid goes in the high 32 bits and the sequence in the low bits: pid 100 and seq 3 give
    // base name "100-3". nextSeq advances even when a later step fails.
    window->hwnd = MakeHwnd(getpid(), s.nextSeq++);
    window->proc = wc.proc;
    std::string base = dir + "/" + WindowBaseName(window->hwnd);
    window->socketPath = base + ".sock";
    window->indexPath = base + ".win";
    if (!StartServiceLocked(s, dir)) return nullptr;
    window->listenFd = ListenAt(window->socketPath);
    // ListenAt has already removed its socket file on failure, and the window is simply discarded.
    if (window->listenFd < 0) return nullptr;
    if (!WriteIndex(window->indexPath, wc.name, title)) {
        int err = errno;
        // The socket file is removed here; listenFd is closed by the LocalWindow destructor when
        // window goes out of scope.
        unlink(window->socketPath.c_str());
        errno = err;
        return nullptr;
    }
    // A window enters the table only after its socket and index exist, so the service never polls
    // a half-made window.
    s.windows[Key(window->hwnd)] = window;
    // Wakes the service so its next poll includes the new listenFd.
    WakeService(s);
    return window->hwnd;
}

}  // namespace platform::detail::windows
