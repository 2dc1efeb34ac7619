// The top-level windows of the user area, as the pieces that make, serve, find and message them share
// them: the messages on the wire, this process's windows and classes, and the handles' form. How windows
// work across processes is told in window.cpp. Private to the user area.
#pragma once

#include "platform/user.h"

#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::detail::windows {

inline constexpr std::uint32_t kRequestMagic = 0x554c4b57;
inline constexpr std::uint32_t kMaxCopyData = 64u << 20;
inline constexpr std::int64_t kHungAfterMs = 5000;  // Windows calls a thread hung after 5 s without pumping
inline constexpr std::size_t kMaxClassName = 255;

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

// This process's windows and classes; never destroyed: the service thread may still run while the
// process exits.
State& TheState();

inline std::uintptr_t Key(HWND hwnd) { return reinterpret_cast<std::uintptr_t>(hwnd); }
inline pid_t PidOf(HWND hwnd) { return static_cast<pid_t>(Key(hwnd) >> 32); }
inline std::uint32_t SeqOf(HWND hwnd) { return static_cast<std::uint32_t>(Key(hwnd)); }
inline bool IsOwn(HWND hwnd) { return PidOf(hwnd) == getpid(); }

inline HWND MakeHwnd(pid_t pid, std::uint32_t seq) {
    return reinterpret_cast<HWND>((static_cast<std::uintptr_t>(pid) << 32) | seq);
}

// A remote handle must name a plausible process and window before it becomes a path.
inline bool PlausibleHwnd(HWND hwnd) { return PidOf(hwnd) > 0 && SeqOf(hwnd) != 0 && (Key(hwnd) >> 63) == 0; }

// The folder of this user's windows, or "" with errno EACCES when it is not a folder of this user's
// own: a socket found there could belong to anyone.
std::string WindowsDir();

inline std::string WindowBaseName(HWND hwnd) { return std::to_string(PidOf(hwnd)) + "-" + std::to_string(SeqOf(hwnd)); }

std::int64_t MonotonicMs();

bool FillAddress(const std::string& path, sockaddr_un* address);
bool WriteAll(int fd, const void* data, std::size_t size);
// false on EOF or error; errno is 0 for EOF.
bool ReadAll(int fd, void* data, std::size_t size);
void SetTimeouts(int fd, std::int64_t ms);

// The window of this process with that handle, null when it has none.
std::shared_ptr<LocalWindow> FindLocal(HWND hwnd);

// Under s.lock. Listens, announces and enters the window in the table; errno on failure.
HWND PublishLocked(State& s, const WindowClass& wc, const std::string& title);
// Has the service thread look at the table of windows again.
void WakeService(State& s);

// A window as its announcement in the windows' folder names it.
struct Announced {
    HWND hwnd;
    std::string className;
    std::string title;
    std::int64_t stamp;
};

// The windows announced in dir, newest first, as a new top-level window comes to the top of the Z order.
std::vector<Announced> ListAnnounced(const std::string& dir);
// Connects to a window's listener; -1 with errno when nobody listens there.
enum class Socket { Blocking, NonBlocking };
int ConnectTo(const std::string& dir, HWND hwnd, Socket mode);
// A window of another process is alive while its process is and something listens on its socket.
// A dead one's files are removed.
bool RemoteAlive(const std::string& dir, HWND hwnd);
// A window of this process while it is in the table; of another, while RemoteAlive holds.
bool Alive(const std::string& dir, HWND hwnd);

struct SendOutcome {
    DWORD error;  // ERROR_SUCCESS when result holds the receiver's answer
    LRESULT result;
};
enum class IfHung { Wait, Abort };  // SMTO_ABORTIFHUNG
// Direct call for a window of this process; otherwise across to its owner. timeoutMs < 0 waits for ever.
SendOutcome Send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, std::int64_t timeoutMs, IfHung ifHung);

}  // namespace platform::detail::windows
