// Special folders as item lists, the folder picker through the layer's handler, and task memory.
#include "platform/shell.h"
#include "platform/ascii.h"
#include "kernel/kernel.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

// Guards picker: SetFolderPickerHandler writes it and SHBrowseForFolderA copies it, both under
// this lock.
std::mutex pickerLock;
FolderPickerHandler picker;

// Our item: a tag, then the Windows path with its NUL.
constexpr char kTag[4] = {'U', 'L', 'K', 'P'};
// Six bytes (a two-byte size, then the four-byte tag); the path text starts at this offset.
constexpr std::size_t kHeader = sizeof(USHORT) + sizeof kTag;

// Builds an item list in task memory: the item's size, the tag, the path with its NUL, then a zero
// size that ends the list; for "C:\x" (4 chars) cb = 6 + 4 + 1 = 11 and 13 bytes are allocated.
// The caller frees it with CoTaskMemFree.
LPITEMIDLIST MakeItemList(const std::string& windowsPath) {
    std::size_t cb = kHeader + windowsPath.size() + 1;
    // The item's size is stored in a USHORT, so a path that would push cb past 65535 cannot be
    // represented and gets no list.
    if (cb > 0xFFFF) return nullptr;
    auto* bytes = static_cast<BYTE*>(CoTaskMemAlloc(cb + sizeof(USHORT)));
    if (!bytes) return nullptr;
    USHORT size = static_cast<USHORT>(cb), end = 0;
    std::memcpy(bytes, &size, sizeof size);
    std::memcpy(bytes + sizeof(USHORT), kTag, sizeof kTag);
    std::memcpy(bytes + kHeader, windowsPath.c_str(), windowsPath.size() + 1);
    std::memcpy(bytes + cb, &end, sizeof end);
    return reinterpret_cast<LPITEMIDLIST>(bytes);
}

// The path an item list of ours carries; false for any other list.
bool PathOf(LPCITEMIDLIST list, std::string* path) {
    // A null list (such as a BROWSEINFOA with no pidlRoot) is not ours.
    if (!list) return false;
    const auto* bytes = reinterpret_cast<const BYTE*>(list);
    USHORT cb = 0, end = 1;
    std::memcpy(&cb, bytes, sizeof cb);
    // The size must leave room for at least one byte after the header, and the tag must match, so
    // lists made elsewhere are turned away.
    if (cb <= kHeader || std::memcmp(bytes + sizeof(USHORT), kTag, sizeof kTag) != 0) return false;
    const char* text = reinterpret_cast<const char*>(bytes + kHeader);
    // The NUL has to lie inside the item's own bytes; otherwise the copy into *path could run past
    // it.
    if (!std::memchr(text, 0, cb - kHeader)) return false;
    std::memcpy(&end, bytes + cb, sizeof end);
    // A list made by MakeItemList has exactly one item, so the next size field must be the zero
    // terminator.
    if (end != 0) return false;
    *path = text;
    return true;
}

// Only these five folders are known; any other CSIDL gives false, and SHGetSpecialFolderLocation
// returns E_INVALIDARG.
bool SpecialFolderPath(int folder, std::string* path) {
    const detail::WindowsFolders f = detail::RootWindowsFolders();
    switch (folder) {
    case CSIDL_DESKTOP: *path = f.desktop; return true;
    case CSIDL_APPDATA: *path = f.appData; return true;
    case CSIDL_PROGRAM_FILES: *path = f.programFiles; return true;
    case CSIDL_WINDOWS: *path = f.windows; return true;
    case CSIDL_SYSTEM: *path = f.system; return true;
    default: return false;
    }
}

}  // namespace

// An empty handler switches the picker off: SHBrowseForFolderA then returns null.
void SetFolderPickerHandler(FolderPickerHandler handler) {
    std::lock_guard guard(pickerLock);
    picker = std::move(handler);
}

}  // namespace platform

// A zero-byte request still gets its own block, because malloc(0) may return null, and null here
// stands for out of memory.
LPVOID WINAPI CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes ? bytes : 1); }

void WINAPI CoTaskMemFree(LPVOID block) { std::free(block); }

HRESULT WINAPI SHGetSpecialFolderLocation(HWND owner, int folder, LPITEMIDLIST* pidl) {
    (void)owner;
    // *pidl is nulled before any later check, so the caller sees null on every failure after this
    // point.
    if (!pidl) return E_INVALIDARG;
    *pidl = nullptr;
    std::string path;
    if (!platform::SpecialFolderPath(folder, &path)) return E_INVALIDARG;
    *pidl = platform::MakeItemList(path);
    return *pidl ? S_OK : E_OUTOFMEMORY;
}

LPITEMIDLIST WINAPI SHBrowseForFolderA(BROWSEINFOA* info) {
    if (!info) return nullptr;
    // The handler is copied under the lock and called outside it, so a long dialog does not block
    // SetFolderPickerHandler, and a handler replaced meanwhile does not affect this call.
    platform::FolderPickerHandler handler;
    {
        std::lock_guard guard(platform::pickerLock);
        handler = platform::picker;
    }
    if (!handler) return nullptr;
    std::string root;
    // Failure is ignored: a null root or one made elsewhere leaves root empty.
    platform::PathOf(info->pidlRoot, &root);
    std::string chosen = handler(info->hwndOwner, info->lpszTitle ? info->lpszTitle : "", root);
    // An empty answer means nothing was chosen, and the result is null.
    if (chosen.empty()) return nullptr;
    if (info->pszDisplayName) {
        std::size_t back = chosen.find_last_of('\\');
        // The display name is the last path element: "C:\Users\me" gives "me"; with no backslash,
        // or a trailing one as in "C:\", it is the whole path.
        std::string display = back == std::string::npos || back + 1 == chosen.size() ? chosen : chosen.substr(back + 1);
        // pszDisplayName is taken to hold MAX_PATH chars; a longer name is cut and then terminated
        // on the next line.
        std::strncpy(info->pszDisplayName, display.c_str(), MAX_PATH - 1);
        info->pszDisplayName[MAX_PATH - 1] = 0;
    }
    return platform::MakeItemList(chosen);
}

BOOL WINAPI SHGetPathFromIDListA(LPCITEMIDLIST pidl, LPSTR path) {
    std::string text;
    // A path of MAX_PATH chars or more is refused, so the text and its NUL always fit a MAX_PATH
    // buffer.
    if (!path || !platform::PathOf(pidl, &text) || text.size() >= MAX_PATH) return FALSE;
    std::memcpy(path, text.c_str(), text.size() + 1);
    return TRUE;
}

namespace {

// ShellExecuteA's small results stand for failures; a started program gets any value above 32.
HINSTANCE ShellResult(INT_PTR code) { return reinterpret_cast<HINSTANCE>(code); }

// A null or empty verb counts as "open", and the match ignores ASCII case.
bool IsOpenVerb(LPCSTR operation) {
    if (!operation || !*operation) return true;
    return platform::EqualIgnoringAsciiCase(operation, "open");
}

}  // namespace

HINSTANCE WINAPI ShellExecuteA(HWND, LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR folder, INT) {
    if (!file || !*file) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return ShellResult(SE_ERR_FNF);
    }
    if (!IsOpenVerb(operation)) {
        SetLastError(ERROR_NO_ASSOCIATION);
        return ShellResult(SE_ERR_NOASSOC);
    }
    // The file is quoted as the first token of the command line, so a path with spaces stays one
    // argument.
    std::string line = std::string("\"") + file + "\"";
    if (parameters && *parameters) line += std::string(" ") + parameters;
    STARTUPINFOA start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION started{};
    // CreateProcessA may write into the command line, so it gets the string's own writable buffer;
    // an empty folder becomes null, and the child then starts in this process's current directory.
    if (CreateProcessA(file, line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder && *folder ? folder : nullptr,
                       &start, &started)) {
        // The caller receives no handles, so both are closed here and the started program runs on.
        CloseHandle(started.hThread);
        CloseHandle(started.hProcess);
        // Any value above 32 means success; 42 is simply one such value.
        return ShellResult(42);
    }
    switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
            return ShellResult(SE_ERR_FNF);
        case ERROR_PATH_NOT_FOUND:
            return ShellResult(SE_ERR_PNF);
        case ERROR_ACCESS_DENIED:
            return ShellResult(SE_ERR_ACCESSDENIED);
        case ERROR_BAD_EXE_FORMAT:
            // ERROR_BAD_FORMAT is used twice here: it is set as the last error and also returned
            // as the result.
            SetLastError(ERROR_BAD_FORMAT);
            return ShellResult(ERROR_BAD_FORMAT);
        case ERROR_NOT_ENOUGH_MEMORY:
            return ShellResult(SE_ERR_OOM);
        default:
            return ShellResult(0);
    }
}
