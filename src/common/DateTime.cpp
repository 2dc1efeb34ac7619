// Date and time conversions and formats.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include "common/DateTime.h"

#include <cstdio>
#include <cstring>

#include "common/Encoding.h"
#include "common/ErrorText.h"

namespace {

// FILETIME counts 100-nanosecond ticks, so a second is 10,000,000 ticks, an hour 36,000,000,000
// and a day 864,000,000,000, all well inside int64.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerHour = 3600 * kTicksPerSecond;
constexpr std::int64_t kTicksPerDay = 24 * kTicksPerHour;
constexpr int kFormatBufferSize = 512;

// The tick count is read as signed so that a difference of two times can come out negative when
// the first is earlier.
std::int64_t Signed(FILETIME ft) { return static_cast<std::int64_t>(FileTimeToUInt64(&ft)); }

std::int64_t Abs(std::int64_t v) { return v < 0 ? -v : v; }

using TzLocalToSystem = BOOL (*)(const TIME_ZONE_INFORMATION*, const SYSTEMTIME*, LPSYSTEMTIME);

}  // namespace

// Goes local SYSTEMTIME to FILETIME, shifts it with LocalFileTimeToFileTime, and converts back.
// Each failing step returns its own code (2, 3 or 4) after SetErrorOrLog fills *err, or logs when
// err is null.
int LocalToUTCByFileTime(SYSTEMTIME* local, SYSTEMTIME* utc, std::string* err) {
    FILETIME localFt{};
    FILETIME utcFt{};
    if (!SystemTimeToFileTime(local, &localFt)) {
        SetErrorOrLog(err, Cp1251("Невозможно перевести время SystemTimeToFileTime failed."));
        return 2;
    }
    if (!LocalFileTimeToFileTime(&localFt, &utcFt)) {
        SetErrorOrLog(err, Cp1251("Невозможно перевести время LocalFileTimeToFileTime failed."));
        return 3;
    }
    if (!FileTimeToSystemTime(&utcFt, utc)) {
        SetErrorOrLog(err, Cp1251("Невозможно перевести время FileTimeToSystemTime failed."));
        return 4;
    }
    return 0;
}

int LocalToUTC(SYSTEMTIME* local, SYSTEMTIME* utc, std::string* err) {
    TIME_ZONE_INFORMATION tzi{};
    // Only TIME_ZONE_ID_INVALID stops here. The unknown, standard and daylight results all go on
    // to the conversion.
    if (GetTimeZoneInformation(&tzi) == TIME_ZONE_ID_INVALID) {
        SetErrorOrLog(err, Cp1251("Невозможно получить время в UTC формате. Не задан часовой пояс."));
        return 2;
    }
    // The entry point is looked up at run time. When it is absent, the FILETIME path below is
    // used, whose codes 2 to 4 pass through unchanged. The FreeLibrary below balances this load on
    // every path.
    HMODULE kernel = LoadLibraryA("kernel32.dll");
    auto convert = kernel ? reinterpret_cast<TzLocalToSystem>(
                                 reinterpret_cast<void*>(GetProcAddress(kernel, "TzSpecificLocalTimeToSystemTime")))
                          : nullptr;
    int result = 0;
    if (convert) {
        if (!convert(&tzi, local, utc)) {
            SetErrorOrLog(err, Cp1251("Невозможно перевести время в UTC формат."));
            result = 3;
        }
    } else {
        result = LocalToUTCByFileTime(local, utc, err);
    }
    if (kernel) FreeLibrary(kernel);
    return result;
}

std::string FileTimeToDateString(FILETIME ft, const char* picture) {
    SYSTEMTIME st{};
    // An empty string stands for either failure; the time is formatted as given, with no zone
    // shift.
    if (!FileTimeToSystemTime(&ft, &st)) return {};
    char buffer[kFormatBufferSize] = {};
    if (GetDateFormatA(0, 0, &st, picture, buffer, kFormatBufferSize) <= 0) return {};
    return buffer;
}

std::string SystemTimeToString(const SYSTEMTIME* st) {
    if (!st) return {};
    char date[kFormatBufferSize] = {};
    char time[kFormatBufferSize] = {};
    GetDateFormatA(0, 0, st, "dd MMMM yyyy", date, kFormatBufferSize);
    GetTimeFormatA(0, 0, st, "HH:mm:ss", time, kFormatBufferSize);
    // The literal goes through Cp1251 so its bytes match the ANSI date text around it. Day 5 gives
    // "05" under the "dd" picture.
    return std::string(date) + Cp1251(" г. ") + time;
}

void ParseBuildDate(const char* text, int* day, int* month, int* year) {
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char name[4] = {};
    int d = 0;
    int y = 0;
    // "%3s" stores at most three characters plus the NUL in name. Fields that do not match keep 0.
    if (text) std::sscanf(text, "%3s %i %i", name, &d, &y);
    int m = 0;
    // The loop stops at the first match, so "Mar" at index 2 gives month 3.
    for (int i = 0; i < 12 && m == 0; ++i)
        if (std::strcmp(name, kMonths[i]) == 0) m = i + 1;
    if (day) *day = d;
    if (month) *month = m;
    if (year) *year = y;
}

// Division truncates toward zero: a - b = -1,500,000 ticks gives -1.
std::int64_t FileTimeDiff100ms(FILETIME a, FILETIME b) { return (Signed(a) - Signed(b)) / 1'000'000; }

std::int64_t FileTimeDiffDays(FILETIME a, FILETIME b, bool absolute) {
    // The order is b - a, the reverse of FileTimeDiff100ms. If b is 36 hours before a, the
    // difference is -1,296,000,000,000 ticks, which gives -1 day (or 1 when absolute).
    std::int64_t diff = Signed(b) - Signed(a);
    return (absolute ? Abs(diff) : diff) / kTicksPerDay;
}

std::int64_t FileTimeDiffHours(FILETIME a, FILETIME b) { return Abs(Signed(b) - Signed(a)) / kTicksPerHour; }

std::uint64_t FileTimeToUInt64(const FILETIME* ft) {
    // Signed always passes the address of its own copy, so the null case only concerns outside
    // callers.
    if (!ft) return 0;
    return (static_cast<std::uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
}
