// OutputDebugString: the debugger channel (a datagram socket a reader binds), stderr on request, and the
// in-process observer.
#include "kernel/internal.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace platform {
namespace {

// One unbound socket for the whole process; every line is a sendto the reader's path.
struct Channel {
    std::shared_mutex lock;
    bool ready = false;
    int fd = -1;
    sockaddr_un address{};
    socklen_t addressLength = 0;
    // Lines that found no reader in the coarse clock's current tick (a few ms), and that tick.
    std::atomic<std::int64_t> missTick{-1};
    std::atomic<int> missesInTick{0};
};

// A line with no reader bound costs a failed system call. A sender that finds none kMissesBeforeRest times
// within one tick of the coarse clock rests from trying until the next tick: a burst of lines then costs
// next to nothing, and a reader bound during it gets the lines from the next tick on. Senders of fewer
// lines than that per tick are never held back.
constexpr int kMissesBeforeRest = 4;

// The coarse monotonic clock is read without a system call; its tick is a few milliseconds.
std::int64_t CoarseTick() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool Resting(const Channel& c) {
    return c.missesInTick.load(std::memory_order_relaxed) >= kMissesBeforeRest &&
           c.missTick.load(std::memory_order_relaxed) == CoarseTick();
}

void CountMiss(Channel& c) {
    std::int64_t tick = CoarseTick();
    if (c.missTick.exchange(tick, std::memory_order_relaxed) != tick)
        c.missesInTick.store(1, std::memory_order_relaxed);
    else
        c.missesInTick.fetch_add(1, std::memory_order_relaxed);
}

Channel& TheChannel() {
    static Channel* channel = new Channel;  // outlives every thread that may still log at exit
    return *channel;
}

// getpid is a system call; the pid is kept and renewed in a forked child.
std::atomic<std::uint32_t> senderPid{0};

void ForgetPid() { senderPid.store(0, std::memory_order_relaxed); }

std::uint32_t SenderPid() {
    std::uint32_t pid = senderPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static std::once_flag once;
        std::call_once(once, [] { pthread_atfork(nullptr, nullptr, ForgetPid); });
        pid = static_cast<std::uint32_t>(getpid());
        senderPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

std::mutex observerLock;
std::shared_ptr<const DebugObserver> observer;
std::atomic<bool> hasObserver{false};

void ResetChannel() {
    Channel& c = TheChannel();
    std::unique_lock guard(c.lock);
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    c.ready = false;
    c.missesInTick.store(0, std::memory_order_relaxed);
}

void OpenChannel(Channel& c) {
    detail::RegisterResetHook(ResetChannel);
    std::string path = DebugChannelPath();
    c.address = {};
    c.address.sun_family = AF_UNIX;
    if (path.size() < sizeof(c.address.sun_path)) {
        std::memcpy(c.address.sun_path, path.data(), path.size());
        c.addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
        c.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    c.ready = true;
}

// A reader that is absent, gone or too slow loses the line; the sender never waits. False when no reader
// is bound to the path.
bool SendChunk(const Channel& c, const char* data, std::size_t size) {
    std::uint32_t pid = SenderPid();
    iovec parts[2] = {{&pid, sizeof pid}, {const_cast<char*>(data), size}};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_un*>(&c.address);
    msg.msg_namelen = c.addressLength;
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    return sendmsg(c.fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 || (errno != ENOENT && errno != ECONNREFUSED);
}

void SendToReader(const std::string& utf8) {
    Channel& c = TheChannel();
    {
        std::shared_lock guard(c.lock);
        if (!c.ready) {
            guard.unlock();
            std::unique_lock exclusive(c.lock);
            if (!c.ready) OpenChannel(c);
        }
    }
    std::shared_lock guard(c.lock);
    if (c.fd < 0 || Resting(c)) return;
    std::size_t at = 0;
    do {
        std::size_t n = std::min(kDebugChunk, utf8.size() - at);
        while (at + n < utf8.size() && n > 0 && (static_cast<unsigned char>(utf8[at + n]) & 0xC0) == 0x80) --n;
        if (!SendChunk(c, utf8.data() + at, n)) return CountMiss(c);
        at += n;
    } while (at < utf8.size());
}

void CopyToStderr(const std::string& utf8) {
    const char* flag = std::getenv("ULKO_DEBUG_STDERR");
    if (!flag || std::strcmp(flag, "1") != 0) return;
    std::string line = utf8;
    if (line.empty() || line.back() != '\n') line += '\n';
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

void NotifyObserver(const std::string& utf8) {
    if (!hasObserver.load(std::memory_order_acquire)) return;
    std::shared_ptr<const DebugObserver> current;
    {
        std::lock_guard guard(observerLock);
        current = observer;
    }
    if (current && *current) (*current)(utf8);
}

void Output(const std::string& utf8) {
    int savedErrno = errno;
    SendToReader(utf8);
    CopyToStderr(utf8);
    NotifyObserver(utf8);
    errno = savedErrno;
}

}  // namespace

std::string DebugChannelPath() { return detail::UserRuntimeDir() + "/debug.sock"; }

void SetDebugObserver(DebugObserver newObserver) {
    std::lock_guard guard(observerLock);
    if (newObserver)
        observer = std::make_shared<const DebugObserver>(std::move(newObserver));
    else
        observer.reset();
    hasObserver.store(observer != nullptr, std::memory_order_release);
}

}  // namespace platform

// OutputDebugString sets no error: the caller's last error survives the call.
void WINAPI OutputDebugStringA(LPCSTR text) {
    if (!text) return;
    DWORD saved = GetLastError();
    platform::Output(platform::detail::AnsiToUtf8(text));
    SetLastError(saved);
}

void WINAPI OutputDebugStringW(LPCWSTR text) {
    if (!text) return;
    DWORD saved = GetLastError();
    platform::Output(platform::detail::Utf16ToUtf8(text));
    SetLastError(saved);
}
