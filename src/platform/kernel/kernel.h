// What kernel offers the layer's other areas: Windows paths mapped into the root, the root's folders,
// the program's module, and FILETIME arithmetic.
#pragma once
#include "platform/kernel.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::detail {

// Whether the mapping follows a link in the last component (an open does) or takes the link itself
// (a delete, a rename, an attribute query). AsSpelled takes it itself too, but spelled as the caller
// spells it, with no look for another spelling when that one is not there (a rename's new name); a path
// ending with "\" keeps the spelling found. FollowedAsSpelled follows it, spelled as given (an open
// with FILE_FLAG_POSIX_SEMANTICS).
enum class LastComponent { Followed, Itself, AsSpelled, FollowedAsSpelled };
// What a mapping found under the last component's Linux name, so that the call need not look again:
// looked is false when the walk stopped before it (a folder on the way is missing); st is its lstat.
struct MappedName {
    bool looked = false;
    bool exists = false;
    struct stat st {};
};
// MapWindowsPath with the choice for the last component; every other link is followed and must stay
// inside the root.
bool MapWindowsPathAs(const char* windowsPath, LastComponent last, std::string* linuxPath, DWORD* error,
                      MappedName* found = nullptr);
// A Windows path mapped to Linux, the error already set as the last error on failure.
bool MapPathOrFail(const char* windowsPath, std::string* linuxPath, LastComponent last = LastComponent::Followed,
                   MappedName* found = nullptr);

// The root's folder without laying it out (settings and the layout itself read it).
std::string RootPath();
// Folders of the root laid out on first use.
std::string RootDriveDir(char driveLetter);  // "<root>/c" for 'C'
std::string UserConfigDir();                 // HKCU and per-user state: $XDG_CONFIG_HOME/ulko
std::string UserRuntimeDir();                // sockets of the debug channel and windows

// Areas that cache facts of the root register here on first use; ResetSystemRootForTests runs them.
void RegisterResetHook(void (*hook)());

// The Windows folders of the root's declared Windows (the XP layout below version 6.0), as Windows
// paths in code page 1251. A 32-bit program on 64-bit Windows sees "Program Files (x86)" as its own.
struct WindowsFolders {
    bool xp = false;
    bool win64 = false;
    std::string user;             // the Windows user name
    std::string windows;          // C:\Windows
    std::string system;           // C:\Windows\system32
    std::string profile;          // C:\Users\<user>
    std::string appData;          // ...\AppData\Roaming
    std::string localAppData;     // ...\AppData\Local
    std::string temp;             // ...\AppData\Local\Temp
    std::string desktop;          // ...\Desktop
    std::string allUsers;         // C:\ProgramData, or the XP "All Users" profile
    std::string publicProfile;    // C:\Users\Public; "" on XP
    std::string programFiles;     // the program's own Program Files
    std::string commonFiles;      // its Common Files
    std::string programFiles64;   // the native Program Files on 64-bit Windows; "" otherwise
    std::string commonFiles64;
};
WindowsFolders RootWindowsFolders();

// The program's Windows path ("program.dir" and "program.exe"); its version is the running executable's.
std::string ProgramModulePath();

// An export of a system module ("crypt32.dll") that GetProcAddress and the import tables of loaded shared
// objects answer with. The area that builds the function offers it from its own file before main
// (kernel never calls up into it); true, for the static that offers it.
struct SystemExport {
    std::string name;
    FARPROC address;
    int minimumWindows;  // major * 100 + minor * 10: absent on older declared versions
};
bool OfferSystemExports(const std::string& dll, std::vector<SystemExport> exports);
template <class F>
FARPROC ToFarProc(F* f) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(f));
}

// FILETIME counts 100 ns ticks from 1601-01-01 UTC; calendar helpers count days from 1970-01-01.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerDay = kTicksPerSecond * 86'400;
constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
std::int64_t DaysFromCivil(int year, int month, int day);
std::int64_t NowTicks();

}  // namespace platform::detail
