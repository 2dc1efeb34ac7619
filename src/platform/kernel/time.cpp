// System and local time as SYSTEMTIME and FILETIME, the calendar arithmetic under them, tick counts.
#include "kernel/internal.h"

#include <cerrno>
#include <ctime>
#include <sched.h>

namespace platform::detail {
namespace {

// The largest value with the top bit clear; TicksToSystemTime refuses anything above it.
constexpr std::uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;
// SystemTimeToTicks accepts only years in this range.
constexpr int kMinYear = 1601;
constexpr int kMaxYear = 30827;

std::uint64_t ToUInt64(const FILETIME& ft) {
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

void FromUInt64(std::uint64_t value, FILETIME* ft) {
    ft->dwLowDateTime = static_cast<DWORD>(value);
    ft->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

// Days from 1970-01-01 to a civil date and back (proleptic Gregorian calendar).
void CivilFromDays(std::int64_t days, int* year, int* month, int* day) {
    // Moves the count to start on 0000-03-01 so each year ends with its leap day; traced for days
    // = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, giving day 1, month 1, year 369 + 1600 + 1
    // = 1970.
    days += 719468;
    // Eras are 400 years of 146097 days; the subtraction makes the division round down for
    // negative counts.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March as 0, so 10 and 11 are January and February of the next civil
    // year.
    const std::int64_t mp = (5 * doy + 2) / 153;
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = static_cast<int>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

int WeekdayOfDays(std::int64_t days) {  // 1970-01-01 was a Thursday
    // 0 is Sunday: day 0 gives 4, Thursday.
    std::int64_t w = (days + 4) % 7;
    // % keeps the sign of negative days, e.g. days = -5 gives -1, corrected to 6, Saturday.
    return static_cast<int>(w < 0 ? w + 7 : w);
}

// CLOCK_MONOTONIC is not moved by changes to the wall clock.
std::uint64_t MonotonicMilliseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u;
}

}  // namespace

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1..12, as it indexes the table.
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

std::int64_t DaysFromCivil(int year, int month, int day) {
    // Years run from March, so January and February count with the previous year and the leap day
    // lands last.
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Day of the March-based year, e.g. March 1 gives (0 + 2) / 5 + 0 = 0 and January 1 gives (153
    // * 10 + 2) / 5 = 306.
    const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Subtracting 719468 makes 1970-01-01 day 0, matching CivilFromDays.
    return era * 146097 + doe - 719468;
}

int NthWeekdayOfMonth(int year, int month, int week, int dayOfWeek) {
    const int first = WeekdayOfDays(DaysFromCivil(year, month, 1));
    // Week 5 that overflows the month is stepped back to the last occurrence; e.g. Sundays of
    // March 2024, which starts on a Friday (5): (0 - 5 + 7) % 7 = 2 gives March 3, week 2 gives
    // 10, week 5 gives 31.
    int day = 1 + (dayOfWeek - first + 7) % 7 + (week - 1) * 7;
    while (day > DaysInMonth(year, month)) day -= 7;
    return day;
}

bool SystemTimeToTicks(const SYSTEMTIME& st, std::int64_t* ticks) {
    // wDayOfWeek is not checked; February 29 passes only in leap years.
    if (st.wYear < kMinYear || st.wYear > kMaxYear || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
        st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
        st.wMilliseconds > 999)
        return false;
    const std::int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay);
    // Seconds since 1970; ticks are 100 ns, 10,000 per millisecond, and kUnixEpochTicks moves the
    // count onto the FILETIME scale.
    const std::int64_t seconds = days * 86'400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
    *ticks = seconds * kTicksPerSecond + st.wMilliseconds * 10'000 + kUnixEpochTicks;
    return true;
}

bool TicksToSystemTime(std::uint64_t ticks, SYSTEMTIME* st) {
    if (ticks > kMaxFileTime) return false;
    const std::int64_t sinceUnix = static_cast<std::int64_t>(ticks) - kUnixEpochTicks;
    std::int64_t days = sinceUnix / kTicksPerDay;
    std::int64_t rest = sinceUnix % kTicksPerDay;
    // Division truncates toward zero, so times before 1970 need this floor step: one tick before
    // the epoch gives days -1 and the last tick of 1969-12-31.
    if (rest < 0) {
        rest += kTicksPerDay;
        --days;
    }
    int year = 0, month = 0, day = 0;
    CivilFromDays(days, &year, &month, &day);
    st->wYear = static_cast<WORD>(year);
    st->wMonth = static_cast<WORD>(month);
    st->wDay = static_cast<WORD>(day);
    st->wDayOfWeek = static_cast<WORD>(WeekdayOfDays(days));
    st->wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
    st->wMinute = static_cast<WORD>(rest / (60 * kTicksPerSecond) % 60);
    st->wSecond = static_cast<WORD>(rest / kTicksPerSecond % 60);
    st->wMilliseconds = static_cast<WORD>(rest / 10'000 % 1000);
    return true;
}

std::int64_t NowTicks() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // tv_nsec / 100 converts nanoseconds to ticks, dropping anything below 100 ns.
    return static_cast<std::int64_t>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100 + kUnixEpochTicks;
}

}  // namespace platform::detail

using namespace platform::detail;

namespace {

// Ticks of the current zone's offset now, as FileTimeToLocalFileTime and its inverse use it.
std::int64_t CurrentOffsetTicks() {
    const std::int64_t now = NowTicks();
    // The offset is the one in force at the present moment, whatever time the FILETIME being
    // converted holds.
    const std::int64_t unixSeconds = (now - kUnixEpochTicks) / kTicksPerSecond;
    return static_cast<std::int64_t>(LocalOffsetAt(unixSeconds)) * kTicksPerSecond;
}

BOOL ShiftFileTime(const FILETIME* in, FILETIME* out, std::int64_t delta) {
    // Null pointers fail with ERROR_INVALID_PARAMETER and nothing is written.
    if (!in || !out) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Windows does the shift in plain 64-bit arithmetic; a result outside the range wraps and is caught
    // by the next FileTimeToSystemTime.
    FromUInt64(ToUInt64(*in) + static_cast<std::uint64_t>(delta), out);
    return TRUE;
}

}  // namespace

void WINAPI GetSystemTime(LPSYSTEMTIME st) {
    // A null pointer is ignored without setting an error.
    if (st) TicksToSystemTime(static_cast<std::uint64_t>(NowTicks()), st);
}

void WINAPI GetLocalTime(LPSYSTEMTIME st) {
    if (!st) return;
    const std::int64_t now = NowTicks();
    const std::int64_t unixSeconds = (now - kUnixEpochTicks) / kTicksPerSecond;
    // LocalOffsetAt gives seconds east of UTC, so adding it to UTC ticks yields local wall time.
    TicksToSystemTime(static_cast<std::uint64_t>(now + LocalOffsetAt(unixSeconds) * kTicksPerSecond), st);
}

void WINAPI GetSystemTimeAsFileTime(LPFILETIME ft) {
    if (ft) FromUInt64(static_cast<std::uint64_t>(NowTicks()), ft);
}

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
    std::int64_t ticks = 0;
    // Invalid fields fail like null pointers; the FILETIME is written only on success.
    if (!st || !ft || !SystemTimeToTicks(*st, &ticks)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    FromUInt64(static_cast<std::uint64_t>(ticks), ft);
    return TRUE;
}

BOOL WINAPI FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
    if (!ft || !st || !TicksToSystemTime(ToUInt64(*ft), st)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local) {
    return ShiftFileTime(ft, local, CurrentOffsetTicks());
}

BOOL WINAPI LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME ft) {
    // Negating the offset undoes FileTimeToLocalFileTime as long as the present offset is the same
    // at both calls.
    return ShiftFileTime(local, ft, -CurrentOffsetTicks());
}

LONG WINAPI CompareFileTime(const FILETIME* a, const FILETIME* b) {
    // A null pointer counts as a zero FILETIME, so it compares below any nonzero value.
    const std::uint64_t x = a ? ToUInt64(*a) : 0;
    const std::uint64_t y = b ? ToUInt64(*b) : 0;
    return x < y ? -1 : x > y ? 1 : 0;
}

// Truncated to 32 bits, the count wraps about every 49.7 days; GetTickCount64 keeps the full
// value.
DWORD WINAPI GetTickCount() { return static_cast<DWORD>(MonotonicMilliseconds()); }

ULONGLONG WINAPI GetTickCount64() { return MonotonicMilliseconds(); }

void WINAPI Sleep(DWORD milliseconds) {
    // Zero gives up the rest of the time slice instead of sleeping.
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    do {
        // INFINITE sleeps a day at a time and the outer loop repeats without end.
        timespec left{milliseconds == INFINITE ? 86'400 : static_cast<time_t>(milliseconds / 1000),
                      milliseconds == INFINITE ? 0 : static_cast<long>(milliseconds % 1000) * 1'000'000};
        // nanosleep writes the remaining time into left, so a signal interruption resumes with
        // what is left; other errors end the wait.
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    } while (milliseconds == INFINITE);
}
