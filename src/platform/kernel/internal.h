// Private to the layer: handles, text conversions between the ANSI code page and UTF-8, root paths.
#pragma once
#include "platform/kernel.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::detail {

enum class HandleType : std::uint32_t {
    File = 1,
    Find,
    Process,
    Thread,
    Token,
    Event,
    Mutex,
    Module,
    Other,
};

// Every kernel handle is one of these. A wrong or closed handle is found out by the table lookup,
// never by dereferencing it.
struct HandleObject {
    explicit HandleObject(HandleType t) : type(t) {}
    virtual ~HandleObject() = default;
    HandleType type;
};

HANDLE HandleInsert(std::shared_ptr<HandleObject> object);
// The object behind a handle of the given type, or nullptr with ERROR_INVALID_HANDLE set.
std::shared_ptr<HandleObject> HandleLookup(HANDLE handle, HandleType type);
template <class T>
std::shared_ptr<T> HandleLookupAs(HANDLE handle, HandleType type) {
    return std::static_pointer_cast<T>(HandleLookup(handle, type));
}
// Removes the handle from the table; false with ERROR_INVALID_HANDLE when it is not there.
bool HandleRemove(HANDLE handle);

// Code page 1251 <-> UTF-8 / UTF-16 for the layer's own use (file names, message texts, settings).
// Every byte maps (0x98, which 1251 leaves open, to U+0098 as Windows does); characters outside 1251
// become "?"; ill-formed UTF-8 becomes U+FFFD.
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view utf8);
std::u16string AnsiToUtf16(std::string_view ansi);
std::string Utf16ToAnsi(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view text);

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

// Folders of the root laid out on first use.
std::string RootDriveDir(char driveLetter);  // "<root>/c" for 'C'
std::string UserConfigDir();                 // HKCU and per-user state: $XDG_CONFIG_HOME/ulko
std::string UserRuntimeDir();                // sockets of the debug channel and windows

// The non-empty pieces of text between separators ("a;;b;" -> "a", "b").
std::vector<std::string> SplitNonEmpty(std::string_view text, char separator);

// Win32 error from errno, in one place.
DWORD ErrnoToWin32(int err);

}  // namespace platform::detail

namespace platform::detail {

// The root's folder without laying it out (settings and the layout itself read it).
std::string RootPath();
// The process's current directory as a Windows path ("C:\" at start).
std::string CurrentDirectory();
void SetCurrentDirectoryPath(const std::string& windowsPath);

// Areas that cache facts of the root register here on first use; ResetSystemRootForTests runs them.
void RegisterResetHook(void (*hook)());

// The full form of a Windows path as GetFullPathName gives it: the current directory applied, "/" made
// "\", "." and ".." resolved, trailing dots and blanks of components dropped, a trailing "\" kept.
// With AboveRoot::Clamp ".." stops at the drive root as Windows does; with AboveRoot::Fail a path that
// climbs above the root fails with ERROR_BAD_PATHNAME. UNC paths come back with only their separators
// changed.
enum class AboveRoot { Clamp, Fail };
bool FullWindowsPath(const std::string& path, AboveRoot above, std::string* full, DWORD* error);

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

// The process's Windows environment block as name and value pairs (code page 1251), in its order.
std::vector<std::pair<std::string, std::string>> EnvironmentBlock();

// Case-insensitive comparison of two UTF-8 names as Windows compares file and key names
// (ASCII, Latin-1 and Cyrillic letters folded).
bool NamesEqualIgnoreCase(std::string_view a, std::string_view b);
// The folded (upper-case) form that NamesEqualIgnoreCase compares: equal names fold to equal texts.
std::u16string FoldName(std::u16string_view name);

}  // namespace platform::detail

namespace platform::detail {

// The lower-case file name of a module ("wininet.dll"); NULL is the program, as for the other module
// functions; "" for a handle that is not a module.
// FormatMessage looks up FORMAT_MESSAGE_FROM_HMODULE tables by it.
std::string ModuleBaseName(HMODULE module);
// The program's Windows path ("program.dir" and "program.exe"); its version is the running executable's.
std::string ProgramModulePath();

// Files of the root that Windows has in its system folder (a Linux path): winver.exe with the declared
// version.
void LayOutSystemFiles(const std::string& systemDir);

}  // namespace platform::detail

namespace platform::detail {

// FILETIME counts 100 ns ticks from 1601-01-01 UTC; calendar helpers count days from 1970-01-01.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerDay = kTicksPerSecond * 86'400;
constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
std::int64_t DaysFromCivil(int year, int month, int day);
// The day of the month of the week-th (1..5, 5 = last) dayOfWeek (0 = Sunday) of the month.
int NthWeekdayOfMonth(int year, int month, int week, int dayOfWeek);

// SYSTEMTIME <-> ticks. The first fails when any field (wDayOfWeek aside) is out of range; the second
// at 0x8000000000000000 and above.
bool SystemTimeToTicks(const SYSTEMTIME& st, std::int64_t* ticks);
bool TicksToSystemTime(std::uint64_t ticks, SYSTEMTIME* st);
std::int64_t NowTicks();

// Seconds east of UTC of the current zone (TZ, else /etc/localtime, else UTC) at a UTC instant given
// in Unix seconds, by the zone's tzdata transitions and its rule beyond them.
int LocalOffsetAt(std::int64_t unixSeconds);

}  // namespace platform::detail
