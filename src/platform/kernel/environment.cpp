// The process's Windows environment block: apart from the Linux environment, filled from the root.
#include "kernel/internal.h"
#include "platform/ascii.h"

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::detail {
namespace {

using Block = std::vector<std::pair<std::string, std::string>>;  // names and values in code page 1251

// Guards block and filled; the functions ending in Locked expect the caller to hold it already.
std::mutex lock;
Block block;
// False until FilledLocked first builds the block, and false again after Reset, so the next access
// rebuilds it from the root.
bool filled = false;

// The NetBIOS form of the host name: its first label, upper case, at most 15 characters.
std::string ShortComputerName() {
    // Zeroed, and gethostname gets one byte less than the buffer, so the name stays terminated
    // even when cut short.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || !*host) return "WORKSTATION";
    // strcspn gives the length up to the first dot, so "host.local" becomes "host" before
    // upper-casing and the 15-character cut.
    std::string name(host, std::strcspn(host, "."));
    return platform::AsciiUpperText(name.substr(0, 15));
}

Block InitialBlock() {
    const WindowsFolders f = RootWindowsFolders();
    // The first two characters, so "C:\Windows" gives "C:"; HOMEPATH below likewise drops those
    // two from the profile path.
    const std::string drive = f.windows.substr(0, 2);
    // sysconf gives -1 on failure, which the block turns into 1.
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    Block b = {
        {"ALLUSERSPROFILE", f.allUsers},
        {"APPDATA", f.appData},
        {"CommonProgramFiles", f.commonFiles},
        {"COMPUTERNAME", ShortComputerName()},
        {"ComSpec", f.system + "\\cmd.exe"},
        {"HOMEDRIVE", drive},
        {"HOMEPATH", f.profile.substr(2)},
        {"NUMBER_OF_PROCESSORS", std::to_string(cpus > 0 ? cpus : 1)},
        {"OS", "Windows_NT"},
        {"Path", f.system + ";" + f.windows + ";" + f.windows + "\\System32\\Wbem"},
        {"PATHEXT", f.xp ? ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH"
                         : ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC"},
        {"PROCESSOR_ARCHITECTURE", "x86"},  // the program is a 32-bit one
        {"ProgramFiles", f.programFiles},
        {"SystemDrive", drive},
        {"SystemRoot", f.windows},
        {"TEMP", f.temp},
        {"TMP", f.temp},
        {"USERNAME", f.user},
        {"USERPROFILE", f.profile},
        {"windir", f.windows},
    };
    // Appended after the list, so the block keeps insertion order and is not sorted.
    if (!f.xp) {  // Vista brought these
        b.push_back({"LOCALAPPDATA", f.localAppData});
        b.push_back({"ProgramData", f.allUsers});
        b.push_back({"PUBLIC", f.publicProfile});
    }
    if (f.win64) {  // what a 32-bit program sees on 64-bit Windows
        b.push_back({"CommonProgramFiles(x86)", f.commonFiles});
        b.push_back({"CommonProgramW6432", f.commonFiles64});
        b.push_back({"PROCESSOR_ARCHITEW6432", "AMD64"});
        b.push_back({"ProgramFiles(x86)", f.programFiles});
        b.push_back({"ProgramW6432", f.programFiles64});
    }
    return b;
}

// Takes the lock itself, so it must not run while the lock is held.
void Reset() {
    std::lock_guard guard(lock);
    block.clear();
    filled = false;
}

Block& FilledLocked() {
    if (!filled) {
        block = InitialBlock();
        filled = true;
        // Registered again after every Reset, since each rebuild passes through here.
        RegisterResetHook(&Reset);
    }
    return block;
}

// Linear scan that returns the first name equal when case is ignored; both sides are converted to
// UTF-8 on every call.
Block::iterator FindLocked(std::string_view name) {
    Block& b = FilledLocked();
    std::string wanted = AnsiToUtf8(name);
    for (auto it = b.begin(); it != b.end(); ++it)
        if (NamesEqualIgnoreCase(AnsiToUtf8(it->first), wanted)) return it;
    return b.end();
}

// Copies the value out under the lock.
bool Lookup(std::string_view name, std::string* value) {
    std::lock_guard guard(lock);
    auto it = FindLocked(name);
    if (it == block.end()) return false;
    *value = it->second;
    return true;
}

// "%NAME%" replaced by the value; an unknown name stays with its first "%", and the scan goes on
// from its closing one, as Windows does.
std::string Expand(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t open = text.find('%', i);
        // With no opening "%", close is npos too, so the rest is copied as is.
        std::size_t close = open == std::string::npos ? open : text.find('%', open + 1);
        if (close == std::string::npos) {
            out += text.substr(i);
            break;
        }
        out += text.substr(i, open - i);
        std::string value;
        // An empty name ("%%") is never looked up; "%%" comes out unchanged. For "%U%x%" with U
        // unknown, "%U" is kept and the scan restarts at index 2, so that "%" opens "x".
        if (close > open + 1 && Lookup(std::string_view(text).substr(open + 1, close - open - 1), &value)) {
            out += value;
            i = close + 1;
        } else {
            out += text.substr(open, close - open);
            i = close;
        }
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> EnvironmentBlock() {
    std::lock_guard guard(lock);
    // Returns a copy made while the lock is held.
    return FilledLocked();
}

}  // namespace platform::detail

using namespace platform::detail;

DWORD WINAPI GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
    std::string value;
    if (!name || !*name || !Lookup(name, &value)) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    // Room must include the terminator: for "abc", size 3 returns 4, the needed size. On success
    // the length without the terminator is returned.
    if (size <= value.size() || !buffer) return static_cast<DWORD>(value.size() + 1);
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    if (value.empty()) SetLastError(ERROR_SUCCESS);  // tells an empty value from an absent one
    return static_cast<DWORD>(value.size());
}

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    std::string value;
    std::u16string wideName = name ? std::u16string(name) : std::u16string();
    // The name goes to code page 1251 for the lookup; the value comes back as UTF-16, and sizes
    // count WCHARs.
    if (wideName.empty() || !Lookup(Utf16ToAnsi(wideName), &value)) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    std::u16string wide = AnsiToUtf16(value);
    if (size <= wide.size() || !buffer) return static_cast<DWORD>(wide.size() + 1);
    std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    if (wide.empty()) SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(wide.size());
}

BOOL WINAPI SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
    // "=" is allowed only as the first character, so a name such as "=C:" is accepted.
    if (!name || !*name || std::strchr(name + 1, '=')) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard guard(platform::detail::lock);
    // FindLocked fills the block first, so a set before any read still keeps the initial entries.
    auto it = FindLocked(name);
    // A null value removes the name; removing an absent one still succeeds.
    if (!value) {
        if (it != block.end()) block.erase(it);
    } else if (it != block.end()) {
        it->second = value;
    } else {
        block.push_back({name, value});
    }
    return TRUE;
}

DWORD WINAPI ExpandEnvironmentStringsA(LPCSTR src, LPSTR dst, DWORD size) {
    if (!src) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string out = Expand(src);
    if (dst && size > out.size()) std::memcpy(dst, out.c_str(), out.size() + 1);
    // Always the needed size including the terminator; dst is left untouched when it is too small.
    return static_cast<DWORD>(out.size() + 1);
}
