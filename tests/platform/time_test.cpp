// SYSTEMTIME and FILETIME conversions, current time and tick counts.
#include <gtest/gtest.h>

#include "platform/kernel.h"
#include "platform/zone_env.h"

#include <cstring>
#include <ctime>

namespace {

constexpr DWORD kSentinel = 0xdeadbeef;

// Arguments come in calendar order with the day of week last, while SYSTEMTIME stores wDayOfWeek
// between month and day, hence the reordered initializer.
SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0, WORD dow = 0) {
    return SYSTEMTIME{y, mo, dow, d, h, mi, s, ms};
}

// Splits a 64-bit count of 100-nanosecond ticks into low and high halves; U64 below joins them
// back.
FILETIME Ft(std::uint64_t v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }

std::uint64_t U64(const FILETIME& ft) { return (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime; }

// Prints every field including the day of week, so comparing two Show strings compares whole
// structures and a failure prints readably.
std::string Show(const SYSTEMTIME& st) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u dow %u", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, st.wDayOfWeek);
    return buf;
}

TEST(SystemTimeToFileTime, ConvertsValidTimesIgnoringDayOfWeek) {
    struct Row {
        // 116444736000000000 is the tick count from 1601-01-01 to 1970-01-01. The rows with day of
        // week 6 and 9 (no such day) still convert, because only the date and time fields count.
        SYSTEMTIME st;
        std::uint64_t ticks;
    } rows[] = {
        {St(1601, 1, 1), 0},
        {St(1970, 1, 1), 116444736000000000ull},
        {St(2024, 2, 29, 12, 34, 56, 789, 6), 0x01da6b0bb3e67c50ull},
        {St(2026, 12, 15, 15, 4, 5, 0, 9), 0x01dd8ca586cc2080ull},
        {St(9999, 12, 31, 23, 59, 59, 999), 0x24c85a5ed1c018f0ull},
    };
    for (const Row& row : rows) {
        // Pre-filled so an overwrite is visible; the refusing test below uses the same values to
        // prove the output was left alone.
        FILETIME ft{1, 2};
        SetLastError(kSentinel);
        EXPECT_TRUE(SystemTimeToFileTime(&row.st, &ft)) << Show(row.st);
        EXPECT_EQ(U64(ft), row.ticks) << Show(row.st);
        EXPECT_EQ(GetLastError(), kSentinel) << Show(row.st);
    }
}

TEST(SystemTimeToFileTime, RefusesEveryFieldOutOfRange) {
    // Each row breaks exactly one field: year 1600 or 30828, month 0 or 13, day 0, February 29 of
    // 2023 and of 2100 (a century year that is not a leap year), February 30, April 31, hour 24,
    // minute or second 60, and 1000 milliseconds.
    const SYSTEMTIME rows[] = {
        St(1600, 12, 31),        St(30828, 1, 1),         St(2024, 0, 1),          St(2024, 13, 1),
        St(2024, 1, 0),          St(2023, 2, 29),         St(2024, 2, 30),         St(2024, 4, 31),
        St(2100, 2, 29),         St(2024, 1, 1, 24),      St(2024, 1, 1, 0, 60),   St(2024, 1, 1, 0, 0, 60),
        St(2024, 1, 1, 0, 0, 0, 1000),
    };
    for (const SYSTEMTIME& st : rows) {
        FILETIME ft{1, 2};
        SetLastError(kSentinel);
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << Show(st);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << Show(st);
        EXPECT_EQ(ft.dwLowDateTime, 1u) << Show(st);
        EXPECT_EQ(ft.dwHighDateTime, 2u) << Show(st);
    }
    SetLastError(kSentinel);
    // Null pointers are refused the same way instead of being dereferenced.
    EXPECT_FALSE(SystemTimeToFileTime(nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(FileTimeToSystemTime, ComputesFieldsAndDayOfWeek) {
    struct Row {
        std::uint64_t ticks;
        // Here the day of week is computed: 1601-01-01 is a Monday (1) and 1970-01-01 a Thursday
        // (4). Adding 9,999 ticks, just under the 10,000 of one millisecond, still gives 0
        // milliseconds, since partial milliseconds are dropped. The largest accepted count,
        // 0x7FFFFFFFFFFFFFFF, lands on 30828-09-14.
        SYSTEMTIME st;
    } rows[] = {
        {0, St(1601, 1, 1, 0, 0, 0, 0, 1)},
        {116444736000000000ull, St(1970, 1, 1, 0, 0, 0, 0, 4)},
        {0x01da6b0bb3e67c50ull, St(2024, 2, 29, 12, 34, 56, 789, 4)},
        {0x01dd8ca586cc2080ull + 9'999, St(2026, 12, 15, 15, 4, 5, 0, 2)},
        {0x7FFFFFFFFFFFFFFFull, St(30828, 9, 14, 2, 48, 5, 477, 4)},
    };
    for (const Row& row : rows) {
        SYSTEMTIME st{};
        FILETIME ft = Ft(row.ticks);
        SetLastError(kSentinel);
        EXPECT_TRUE(FileTimeToSystemTime(&ft, &st)) << row.ticks;
        EXPECT_EQ(Show(st), Show(row.st)) << row.ticks;
        EXPECT_EQ(GetLastError(), kSentinel) << row.ticks;
    }
}

TEST(FileTimeToSystemTime, RefusesValuesFromTheTopBitOn) {
    for (std::uint64_t ticks : {0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull}) {
        // Year 7 is a date no conversion produces, so the check below shows the structure was not
        // touched.
        SYSTEMTIME st = St(7, 7, 7);
        FILETIME ft = Ft(ticks);
        SetLastError(kSentinel);
        EXPECT_FALSE(FileTimeToSystemTime(&ft, &st)) << ticks;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << ticks;
        EXPECT_EQ(Show(st), Show(St(7, 7, 7))) << ticks;
    }
}

// glibc's gmtime is the second opinion: every day over four centuries, at an odd second of the day.
TEST(FileTimeToSystemTime, AgreesWithTheCLibraryAndRoundTrips) {
    // Ticks from 1601 to 1970, used to turn Unix seconds t into the tick count t * 10,000,000 +
    // kEpoch.
    const std::int64_t kEpoch = 116444736000000000LL;
    // Starts at 1601-01-01 12:34:56 (-11,644,473,600 is 1601 in Unix seconds, and 45,296 = 12*3600
    // + 34*60 + 56) and stops before 9999-12-31 23:59:59. Each step adds 37 days and 3,607
    // seconds, so the time of day drifts by an hour and seven seconds per step.
    for (std::int64_t t = -11'644'473'600LL + 45'296; t < 253'402'300'799LL; t += 86'400 * 37 + 3'607) {
        const time_t tt = static_cast<time_t>(t);
        tm g{};
        gmtime_r(&tt, &g);
        SYSTEMTIME st{};
        FILETIME ft = Ft(static_cast<std::uint64_t>(t * 10'000'000 + kEpoch));
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << t;
        // tm_wday counts from Sunday as 0, the same as wDayOfWeek, and milliseconds are 0 because
        // t is in whole seconds.
        ASSERT_EQ(Show(st), Show(St(static_cast<WORD>(g.tm_year + 1900), static_cast<WORD>(g.tm_mon + 1),
                                    static_cast<WORD>(g.tm_mday), static_cast<WORD>(g.tm_hour),
                                    static_cast<WORD>(g.tm_min), static_cast<WORD>(g.tm_sec), 0,
                                    static_cast<WORD>(g.tm_wday))))
            << t;
        FILETIME back{};
        // Converting the fields back must give exactly the tick count it started from.
        ASSERT_TRUE(SystemTimeToFileTime(&st, &back)) << t;
        ASSERT_EQ(U64(back), U64(ft)) << t;
    }
}

TEST(CompareFileTime, OrdersAsUnsigned64BitCounts) {
    struct Row {
        // Results are -1, 0 or 1 and flip sign when the arguments swap. 0x100000000 beats
        // 0xFFFFFFFF on the high word, and 0x8000000000000000 beats 1 because the counts compare
        // unsigned.
        std::uint64_t a, b;
        LONG result;
    } rows[] = {
        {0, 0, 0},
        {1, 2, -1},
        {0x100000000ull, 0xFFFFFFFFull, 1},
        {0x8000000000000000ull, 1, 1},
        {0x01dd8ca586cc2080ull, 0x01dd8ca586cc2080ull, 0},
    };
    for (const Row& row : rows) {
        FILETIME a = Ft(row.a), b = Ft(row.b);
        EXPECT_EQ(CompareFileTime(&a, &b), row.result) << row.a << " " << row.b;
        EXPECT_EQ(CompareFileTime(&b, &a), -row.result) << row.a << " " << row.b;
    }
}

// tzset makes a TZ just set by ScopedTz take effect; tm_gmtoff is the current offset east of UTC
// in seconds.
long CLibraryOffsetNow() {
    tzset();
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    return local.tm_gmtoff;
}

TEST(FileTimeToLocalFileTime, ShiftsByTheZonesOffsetNow) {
    for (const char* zone : {"Europe/Moscow", "Europe/Berlin", "UTC"}) {
        ulko::test::ScopedTz tz(zone);
        // The offset is taken now, not at the converted moment: for 2026-12-15 in Berlin the
        // expected shift is Berlin's offset today, summer or winter, in 100-ns ticks.
        const std::int64_t offset = CLibraryOffsetNow() * 10'000'000LL;
        const FILETIME utc = Ft(0x01dd8ca586cc2080ull);
        FILETIME local{}, back{};
        SetLastError(kSentinel);
        ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local)) << zone;
        // The unsigned difference cast to signed stays right for a negative shift as well.
        EXPECT_EQ(static_cast<std::int64_t>(U64(local) - U64(utc)), offset) << zone;
        ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back)) << zone;
        EXPECT_EQ(U64(back), U64(utc)) << zone;
        EXPECT_EQ(GetLastError(), kSentinel) << zone;
    }
}

time_t PreciseSeconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

TEST(GetLocalTime, MatchesTheCLibraryForTheZone) {
    for (const char* zone : {"Europe/Moscow", "Europe/Berlin", "UTC", ":Europe/Berlin"}) {
        ulko::test::ScopedTz tz(zone);
        tzset();
        // Up to three tries; if every try crosses a second, the loop ends with no checks made.
        for (int attempt = 0; attempt < 3; ++attempt) {
            // time() reads the coarse clock, which may trail the precise one by a tick near a second's end.
            const time_t before = PreciseSeconds();
            SYSTEMTIME st{};
            GetLocalTime(&st);
            // Comparing with localtime_r of before holds only when GetLocalTime ran within that
            // same second.
            if (PreciseSeconds() != before) continue;  // crossed a second: try again
            tm local{};
            localtime_r(&before, &local);
            EXPECT_EQ(st.wYear, local.tm_year + 1900) << zone;
            EXPECT_EQ(st.wMonth, local.tm_mon + 1) << zone;
            EXPECT_EQ(st.wDay, local.tm_mday) << zone;
            EXPECT_EQ(st.wDayOfWeek, local.tm_wday) << zone;
            EXPECT_EQ(st.wHour, local.tm_hour) << zone;
            EXPECT_EQ(st.wMinute, local.tm_min) << zone;
            EXPECT_EQ(st.wSecond, local.tm_sec) << zone;
            break;
        }
    }
}

TEST(GetSystemTime, AgreesWithTheFileTimeClock) {
    SYSTEMTIME st{};
    FILETIME ft{}, fromSt{};
    GetSystemTimeAsFileTime(&ft);
    GetSystemTime(&st);
    ASSERT_TRUE(SystemTimeToFileTime(&st, &fromSt));
    const std::int64_t delta = static_cast<std::int64_t>(U64(fromSt) - U64(ft));
    // fromSt comes from the later reading cut to whole milliseconds, so it may trail ft by less
    // than 10,000 ticks (1 ms) and should lead it by less than a second.
    EXPECT_GT(delta, -10'000);  // SYSTEMTIME keeps whole milliseconds
    EXPECT_LT(delta, 10'000'000);
    // Turns ft into Unix seconds to check it against time() within one second.
    const std::int64_t unixNow = (static_cast<std::int64_t>(U64(ft)) - 116444736000000000LL) / 10'000'000;
    EXPECT_LE(std::llabs(unixNow - static_cast<std::int64_t>(time(nullptr))), 1);
}

TEST(GetTickCount, CountsMillisecondsAndSleepWaits) {
    const ULONGLONG start64 = GetTickCount64();
    const DWORD start32 = GetTickCount();
    // The readings are taken one after the other, so the 32-bit count may be at most one
    // millisecond past the low half of the 64-bit one; unsigned subtraction stays right across a
    // 32-bit wrap.
    EXPECT_LE(start32 - static_cast<DWORD>(start64), 1u);  // the low 32 bits of the same clock
    Sleep(60);
    const DWORD elapsed32 = GetTickCount() - start32;
    const ULONGLONG elapsed64 = GetTickCount64() - start64;
    EXPECT_GE(elapsed32, 60u);
    EXPECT_GE(elapsed64, 60u);
    // The upper bound keeps a 60 ms sleep from passing with a far larger count.
    EXPECT_LT(elapsed64, 5'000u);
    // Sleep(0) is called only to see that it returns.
    Sleep(0);
}

}  // namespace
