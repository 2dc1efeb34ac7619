// Window classes and top-level windows that processes of one user find and message (WM_COPYDATA).
//
// Each window of a process listens on a Unix stream socket "<pid>-<seq>.sock" in UserRuntimeDir()/windows
// and is announced by "<pid>-<seq>.win" (class NUL title, UTF-8). An HWND is (pid << 32 | seq), so a window
// has the same handle in every process. Windows would deliver a message sent from another thread or
// process on the window's creating thread during its message pump; here one service thread per process
// delivers them, one at a time, and a send from this process calls the procedure directly. The system's
// code relies on neither thread. Unlike Windows, the service thread serves nothing while its own
// procedure waits on a send, so a message sent back to this process from there waits for that send.
//
// The pieces: windows.h holds what they share, window_state.cpp the table of this process's windows,
// window_service.cpp the service thread and the making of a window, window_find.cpp the announcements,
// window_send.cpp the sending; here are the window classes and the calls.
#include "platform/user.h"
#include "user/windows.h"
#include "kernel/kernel.h"
#include "kit/kit.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace platform::detail::windows {
namespace {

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

}  // namespace

}  // namespace platform::detail::windows

using namespace platform::detail;
using namespace platform::detail::windows;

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
