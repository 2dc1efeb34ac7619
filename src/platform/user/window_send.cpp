// Sending a message to a window: directly to one of this process, across its socket to another's.
#include "user/windows.h"
#include "kernel/kernel.h"
#include "kit/kit.h"
#include "posix/posix.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace platform::detail::windows {
using posix::Fd;

namespace {

// Errors of a missing or closed socket become ERROR_INVALID_WINDOW_HANDLE, would-block and timeout
// errors become ERROR_TIMEOUT, and any other errno goes through ErrnoToWin32.
DWORD ConnectError(int err) {
    if (err == ENOENT || err == ECONNREFUSED || err == ECONNRESET || err == EPIPE) return ERROR_INVALID_WINDOW_HANDLE;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == ETIMEDOUT) return ERROR_TIMEOUT;
    return ErrnoToWin32(err);
}

// The receiver counts as hung when its process's busy file holds a nonzero 8-byte monotonic time
// at least kHungAfterMs old; a missing or short file means not hung.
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
        // The wait is recomputed from the deadline on each pass, so retries after EINTR do not
        // lengthen it: deadline 1000 at now 1300 gives a wait of 0.
        int wait = timeoutMs < 0 ? -1 : static_cast<int>(std::max<std::int64_t>(0, deadline - MonotonicMs()));
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        // Any readiness, including a hangup, goes on to the read below.
        if (ready == 0) return {ERROR_TIMEOUT, 0};
        break;
    }
    WireReply reply{};
    // A short read means the receiver closed the connection without a reply.
    if (!ReadAll(fd, &reply, sizeof reply)) return {ERROR_INVALID_WINDOW_HANDLE, 0};
    // NoWindow means the receiver has no such window; any other status that is not Ok is reported
    // as ERROR_INVALID_PARAMETER.
    if (reply.status == WireStatus::NoWindow) return {ERROR_INVALID_WINDOW_HANDLE, 0};
    if (reply.status != WireStatus::Ok) return {ERROR_INVALID_PARAMETER, 0};
    return {ERROR_SUCCESS, static_cast<LRESULT>(reply.result)};
}

SendOutcome SendRemote(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, std::int64_t timeoutMs,
                       IfHung ifHung) {
    if (!PlausibleHwnd(hwnd)) return {ERROR_INVALID_WINDOW_HANDLE, 0};
    std::string dir = WindowsDir();
    if (dir.empty()) return {ERROR_ACCESS_DENIED, 0};
    // With IfHung::Abort, a hung receiver fails with ERROR_TIMEOUT before any connection is made.
    if (ifHung == IfHung::Abort && ReceiverHung(dir, hwnd)) return {ERROR_TIMEOUT, 0};
    // The deadline is set before connecting, so connecting and writing count against the timeout;
    // with a negative timeout AwaitReply ignores the deadline.
    std::int64_t deadline = MonotonicMs() + std::max<std::int64_t>(timeoutMs, 0);
    // An ordinary message carries lParam as a raw number, which means nothing as a pointer in the
    // other process.
    WireRequest request{kRequestMagic, message, static_cast<std::uint64_t>(wParam), static_cast<std::int64_t>(lParam),
                        0, 0, 0};
    const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    // For WM_COPYDATA the pointer is not sent: lParam goes out as 0, dwData and cbData go in the
    // header, and the last field marks that cbData bytes follow.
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
    // The payload follows the header only when there is copy data and it is not empty.
    bool sent = WriteAll(fd, &request, sizeof request) &&
                (!request.hasCopyData || request.cbData == 0 || WriteAll(fd, copy->lpData, copy->cbData));
    if (!sent) return {ConnectError(errno), 0};
    return AwaitReply(fd, deadline, timeoutMs);
}

}  // namespace

// A window of this process runs its procedure on the calling thread, with no timeout and no hung
// check; the shared_ptr keeps the window alive even if the procedure destroys it.
SendOutcome Send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, std::int64_t timeoutMs, IfHung ifHung) {
    if (!hwnd) return {ERROR_INVALID_WINDOW_HANDLE, 0};
    if (!IsOwn(hwnd)) return SendRemote(hwnd, message, wParam, lParam, timeoutMs, ifHung);
    std::shared_ptr<LocalWindow> window = FindLocal(hwnd);
    if (!window) return {ERROR_INVALID_WINDOW_HANDLE, 0};
    return {ERROR_SUCCESS, window->proc(hwnd, message, wParam, lParam)};
}

}  // namespace platform::detail::windows
