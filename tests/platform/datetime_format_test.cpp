// GetDateFormatA and GetTimeFormatA: pictures, flags, buffers and errors in the Russian locale.
#include <gtest/gtest.h>

#include "kernel/internal.h"
#include "platform/kernel.h"

#include <cstring>

namespace {

// Seeded before each call to tell a last error the call set apart from one it left alone.
constexpr DWORD kSentinel = 0xdeadbeef;
using platform::detail::AnsiToUtf8;
using platform::detail::Utf8ToAnsi;

// Leaves wDayOfWeek at 0. The rows that print day names still get the correct weekday, so the
// formatter works the weekday out from the date.
SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
    return SYSTEMTIME{y, mo, 0, d, h, mi, s, ms};
}

const SYSTEMTIME kDecember = St(2026, 12, 15, 15, 4, 5);  // a Tuesday
const SYSTEMTIME kMay = St(2009, 5, 7, 9, 5, 0);          // a Thursday

using FormatFn = int(WINAPI*)(LCID, DWORD, const SYSTEMTIME*, LPCSTR, LPSTR, int);

struct Row {
    const char* name;
    DWORD flags;
    const SYSTEMTIME* when;
    const char* picture;  // UTF-8, given to the call in code page 1251
    const char* expected;  // UTF-8; nullptr when the call fails with error
    DWORD error = 0;
};

// Each row's picture is converted to code page 1251 and formatted in locale 0x0419 into a buffer
// filled with 'x'. A success row must return the converted length plus its terminator. For
// example, "15 декабря 2026" is 15 single-byte characters, so the call returns 16. A failure row
// must return 0, set its error and leave the buffer unwritten.
void RunRows(FormatFn format, const Row* rows, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const Row& row = rows[i];
        // A null picture stays nullptr, which asks for the flags' default format. An empty string
        // is a separate case: an empty picture.
        const std::string picture = row.picture ? Utf8ToAnsi(row.picture) : "";
        char out[256];
        std::memset(out, 'x', sizeof out);
        SetLastError(kSentinel);
        const int n = format(0x0419, row.flags, row.when, row.picture ? picture.c_str() : nullptr, out, sizeof out);
        if (row.expected) {
            const std::string expected = Utf8ToAnsi(row.expected);
            EXPECT_EQ(n, static_cast<int>(expected.size()) + 1) << row.name;
            // The n > 0 guard keeps a failed call from converting the 'x'-filled buffer, which has
            // no terminator.
            EXPECT_EQ(AnsiToUtf8(n > 0 ? out : ""), row.expected) << row.name;
            EXPECT_EQ(GetLastError(), kSentinel) << row.name;
        } else {
            EXPECT_EQ(n, 0) << row.name;
            EXPECT_EQ(GetLastError(), row.error) << row.name;
            EXPECT_EQ(out[0], 'x') << row.name;
        }
    }
}

TEST(GetDateFormatA, FormatsRussianPictures) {
    const SYSTEMTIME leap = St(2024, 2, 29);
    const SYSTEMTIME early = St(2009, 3, 7);
    // Hour, minute, second, millisecond and the weekday of 9 are all out of range, yet the date
    // still formats.
    const SYSTEMTIME badTime = {2026, 12, 9, 15, 99, 99, 99, 9999};  // only the date counts
    // MMMM takes the genitive only when a day number (d or dd) appears in the picture; a dddd day
    // name does not count. ddddd prints like dddd, yyy and yyyyy print the full year, an
    // unterminated quote runs to the end of the picture, and letters used for time print as plain
    // text.
    const Row rows[] = {
        {"genitive month with a day", 0, &kDecember, "dd MMMM yyyy", "15 декабря 2026"},
        {"nominative month alone", 0, &kDecember, "MMMM", "декабрь"},
        {"nominative month and year", 0, &kDecember, "MMMM yyyy", "декабрь 2026"},
        {"day name is no day number", 0, &kDecember, "dddd, MMMM", "вторник, декабрь"},
        {"short genitive May", 0, &kMay, "d MMM yyyy", "7 мая 2009"},
        {"short May alone", 0, &kMay, "MMM", "май"},
        {"short month", 0, &kDecember, "dd MMM yyyy", "15 дек 2026"},
        {"day names", 0, &kDecember, "ddd dddd ddddd", "Вт вторник вторник"},
        {"numbers without zeros", 0, &early, "d/M/y", "7/3/9"},
        {"numbers with zeros", 0, &early, "dd/MM/yy", "07/03/09"},
        {"full year", 0, &early, "yyy yyyy yyyyy", "2009 2009 2009"},
        {"era", 0, &kDecember, "gg yyyy", "н.э. 2026"},
        {"leap day", 0, &leap, "dd.MM.yyyy", "29.02.2024"},
        {"quoted text", 0, &kDecember, "'Дата:' dd 'MM'", "Дата: 15 MM"},
        {"quote escapes", 0, &kDecember, "'it''s' '' d", "it's ' 15"},
        {"unterminated quote", 0, &kDecember, "d 'yyyy", "15 yyyy"},
        {"time letters are text", 0, &kDecember, "hh:mm:ss tt", "hh:mm:ss tt"},
        {"empty picture", 0, &kDecember, "", ""},
        {"time fields ignored", 0, &badTime, "d MMMM", "15 декабря"},
        {"short date", DATE_SHORTDATE, &kDecember, nullptr, "15.12.2026"},
        {"long date", DATE_LONGDATE, &kDecember, nullptr, "15 декабря 2026 г."},
        {"no flags: short date", 0, &kMay, nullptr, "07.05.2009"},
    };
    RunRows(&GetDateFormatA, rows, std::size(rows));
}

TEST(GetDateFormatA, RefusesBadFlagsAndDates) {
    // Each date is invalid in just one field: month 13, February 30, year 1600 or day 0.
    const SYSTEMTIME rows13 = St(2026, 13, 1), feb30 = St(2026, 2, 30), y1600 = St(1600, 12, 31), day0 = St(2026, 1, 0);
    const Row rows[] = {
        {"picture and short date", DATE_SHORTDATE, &kDecember, "dd", nullptr, ERROR_INVALID_FLAGS},
        {"picture and long date", DATE_LONGDATE, &kDecember, "dd", nullptr, ERROR_INVALID_FLAGS},
        {"short and long", DATE_SHORTDATE | DATE_LONGDATE, &kDecember, nullptr, nullptr, ERROR_INVALID_FLAGS},
        {"unknown flag", 0x100, &kDecember, nullptr, nullptr, ERROR_INVALID_FLAGS},
        {"month 13", 0, &rows13, "dd", nullptr, ERROR_INVALID_PARAMETER},
        {"february 30", 0, &feb30, "dd", nullptr, ERROR_INVALID_PARAMETER},
        {"year 1600", 0, &y1600, "dd", nullptr, ERROR_INVALID_PARAMETER},
        {"day 0", 0, &day0, "dd", nullptr, ERROR_INVALID_PARAMETER},
    };
    RunRows(&GetDateFormatA, rows, std::size(rows));
}

TEST(GetTimeFormatA, FormatsPicturesAndFlags) {
    // Hour 0 prints as 12 on the 12-hour clock, so "hh:mm" gives "12:07".
    const SYSTEMTIME midnight = St(2026, 1, 1, 0, 7, 9);
    const SYSTEMTIME noon = St(2026, 1, 1, 12, 0, 0);
    // Year 0, month 99, weekday 9 and day 99 are all invalid, yet the time still formats.
    const SYSTEMTIME badDate = {0, 99, 9, 99, 15, 4, 5, 0};  // only the time counts
    // The Russian locale has no AM/PM marker, so tt and t print nothing. TIME_NOTIMEMARKER also
    // drops the space next to the marker, whether the marker comes before or after the time.
    // TIME_NOSECONDS drops ss but keeps the quoted text after it. h turns hour 15 into 3.
    const Row rows[] = {
        {"24-hour", 0, &kDecember, "HH:mm:ss", "15:04:05"},
        {"no zeros", 0, &kMay, "H:m:s", "9:5:0"},
        {"12-hour", 0, &kDecember, "h:mm", "3:04"},
        {"12-hour midnight", 0, &midnight, "hh:mm", "12:07"},
        {"12-hour noon", 0, &noon, "h", "12"},
        {"no markers in Russian", 0, &kDecember, "h:mm tt|t", "3:04 |"},
        {"force 24", TIME_FORCE24HOURFORMAT, &kDecember, "hh:mm", "15:04"},
        {"no seconds", TIME_NOSECONDS, &kDecember, "HH:mm:ss", "15:04"},
        {"no minutes or seconds", TIME_NOMINUTESORSECONDS, &kDecember, "HH:mm:ss", "15"},
        {"no marker", TIME_NOTIMEMARKER, &kDecember, "h:mm:ss tt", "3:04:05"},
        {"no leading marker", TIME_NOTIMEMARKER, &kDecember, "tt h:mm", "3:04"},
        {"quoted text stays", TIME_NOSECONDS, &kDecember, "H 'ч' mm 'мин' ss 'с'", "15 ч 04 мин с"},
        {"date letters are text", 0, &kDecember, "dd.MM HH", "dd.MM 15"},
        {"default picture", 0, &kMay, nullptr, "9:05:00"},
        {"default without seconds", TIME_NOSECONDS, &kDecember, nullptr, "15:04"},
        {"date fields ignored", 0, &badDate, "HH:mm", "15:04"},
    };
    RunRows(&GetTimeFormatA, rows, std::size(rows));
}

TEST(GetTimeFormatA, RefusesBadFlagsAndTimes) {
    // Each time has just one field out of range: hour 24, minute 60, second 60 or millisecond
    // 1000.
    const SYSTEMTIME h24 = St(2026, 1, 1, 24), m60 = St(2026, 1, 1, 0, 60), s60 = St(2026, 1, 1, 0, 0, 60),
                     ms1000 = St(2026, 1, 1, 0, 0, 0, 1000);
    const Row rows[] = {
        {"user override with picture", 0x80000000u, &kDecember, "HH", nullptr, ERROR_INVALID_FLAGS},
        {"unknown flag", 0x100, &kDecember, nullptr, nullptr, ERROR_INVALID_FLAGS},
        {"hour 24", 0, &h24, "HH", nullptr, ERROR_INVALID_PARAMETER},
        {"minute 60", 0, &m60, "HH", nullptr, ERROR_INVALID_PARAMETER},
        {"second 60", 0, &s60, "HH", nullptr, ERROR_INVALID_PARAMETER},
        {"millisecond 1000", 0, &ms1000, "HH", nullptr, ERROR_INVALID_PARAMETER},
    };
    RunRows(&GetTimeFormatA, rows, std::size(rows));
}

// Checks the size protocol for both calls. A size of 0 returns the needed count without writing,
// even when a buffer is given. One byte short returns 0 with ERROR_INSUFFICIENT_BUFFER, and again
// nothing is written.
TEST(DateTimeFormat, BufferProtocolAndLocales) {
    for (FormatFn format : {FormatFn(&GetDateFormatA), FormatFn(&GetTimeFormatA)}) {
        const char* picture = format == FormatFn(&GetDateFormatA) ? "dd.MM.yyyy" : "HH:mm:ss";
        // Every field in these pictures prints as many characters as its letters: "dd.MM.yyyy"
        // gives "15.12.2026", 10 characters, so needed is 11, and "HH:mm:ss" gives 9.
        const int needed = static_cast<int>(std::strlen(picture)) + 1;  // both give as many characters
        char out[32];
        std::memset(out, 'x', sizeof out);
        SetLastError(kSentinel);
        EXPECT_EQ(format(0, 0, &kDecember, picture, nullptr, 0), needed) << picture;
        EXPECT_EQ(format(0, 0, &kDecember, picture, out, 0), needed) << picture;
        EXPECT_EQ(out[0], 'x') << picture;
        EXPECT_EQ(format(0, 0, &kDecember, picture, out, needed - 1), 0) << picture;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER)) << picture;
        EXPECT_EQ(out[0], 'x') << picture;
        // Each of these four locales is accepted. The call writes exactly needed bytes, so
        // out[needed] is still 'x'.
        for (LCID locale : {LCID{0}, LCID{LOCALE_USER_DEFAULT}, LCID{LOCALE_SYSTEM_DEFAULT}, LCID{0x0419}}) {
            std::memset(out, 'x', sizeof out);
            SetLastError(kSentinel);
            EXPECT_EQ(format(locale, 0, &kDecember, picture, out, needed), needed) << picture << " " << locale;
            EXPECT_EQ(out[needed - 1], '\0') << picture << " " << locale;
            EXPECT_EQ(out[needed], 'x') << picture << " " << locale;
            EXPECT_EQ(GetLastError(), kSentinel) << picture << " " << locale;
        }
        struct Bad {
            LCID locale;
            LPSTR out;
            int size;
        } bad[] = {{0x0409, out, 32}, {0x12345, out, 32}, {0, out, -1}, {0, nullptr, 5}};
        for (const Bad& b : bad) {
            SetLastError(kSentinel);
            EXPECT_EQ(format(b.locale, 0, &kDecember, picture, b.out, b.size), 0) << picture << " " << b.locale;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << picture << " " << b.locale;
        }
    }
}

// A null time means the current local time. The check is retried up to three times, and if every
// attempt straddles a second boundary, the test ends without comparing.
TEST(DateTimeFormat, NullTimeIsNow) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        SYSTEMTIME before{}, after{};
        GetLocalTime(&before);
        char date[64], time[64], expectedDate[64], expectedTime[64];
        ASSERT_GT(GetDateFormatA(0, 0, nullptr, "dd.MM.yyyy", date, sizeof date), 0);
        ASSERT_GT(GetTimeFormatA(0, 0, nullptr, "HH:mm:ss", time, sizeof time), 0);
        GetLocalTime(&after);
        // If the second changed between the two readings, the output could match either one, so
        // the attempt is skipped. Within a single second the date cannot change either, which is
        // why formatting before is a fair expectation.
        if (before.wSecond != after.wSecond) continue;
        GetDateFormatA(0, 0, &before, "dd.MM.yyyy", expectedDate, sizeof expectedDate);
        GetTimeFormatA(0, 0, &before, "HH:mm:ss", expectedTime, sizeof expectedTime);
        EXPECT_STREQ(date, expectedDate);
        EXPECT_STREQ(time, expectedTime);
        return;
    }
}

}  // namespace
