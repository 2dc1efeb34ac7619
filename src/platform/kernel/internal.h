// Private to kernel: the current directory, full paths, the environment block, modules and time zones,
// over what kernel offers the layer (kernel/kernel.h) and the layer's kit.
#pragma once
#include "kernel/kernel.h"
#include "kit/kit.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform::detail {

// The process's current directory as a Windows path ("C:\" at start).
std::string CurrentDirectory();
void SetCurrentDirectoryPath(const std::string& windowsPath);

// The full form of a Windows path as GetFullPathName gives it: the current directory applied, "/" made
// "\", "." and ".." resolved, trailing dots and blanks of components dropped, a trailing "\" kept.
// With AboveRoot::Clamp ".." stops at the drive root as Windows does; with AboveRoot::Fail a path that
// climbs above the root fails with ERROR_BAD_PATHNAME. UNC paths come back with only their separators
// changed.
enum class AboveRoot { Clamp, Fail };
bool FullWindowsPath(const std::string& path, AboveRoot above, std::string* full, DWORD* error);

// The process's Windows environment block as name and value pairs (code page 1251), in its order.
std::vector<std::pair<std::string, std::string>> EnvironmentBlock();

// The lower-case file name of a module ("wininet.dll"); NULL is the program, as for the other module
// functions; "" for a handle that is not a module.
// FormatMessage looks up FORMAT_MESSAGE_FROM_HMODULE tables by it.
std::string ModuleBaseName(HMODULE module);

// The day of the month of the week-th (1..5, 5 = last) dayOfWeek (0 = Sunday) of the month.
int NthWeekdayOfMonth(int year, int month, int week, int dayOfWeek);

// SYSTEMTIME <-> ticks. The first fails when any field (wDayOfWeek aside) is out of range; the second
// at 0x8000000000000000 and above.
bool SystemTimeToTicks(const SYSTEMTIME& st, std::int64_t* ticks);
bool TicksToSystemTime(std::uint64_t ticks, SYSTEMTIME* st);

// Seconds east of UTC of the current zone (TZ, else /etc/localtime, else UTC) at a UTC instant given
// in Unix seconds, by the zone's tzdata transitions and its rule beyond them.
int LocalOffsetAt(std::int64_t unixSeconds);

// GetTimeZoneInformation as it answers at a UTC instant given in Unix seconds.
DWORD ZoneInformationAt(std::int64_t unixSeconds, TIME_ZONE_INFORMATION* tzi);

}  // namespace platform::detail
