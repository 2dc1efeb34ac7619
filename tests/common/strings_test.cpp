// Text, string and time helpers.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include "common/DateTime.h"
#include "common/Encoding.h"
#include "common/Numbers.h"
#include "common/SystemFolders.h"
#include "common/Text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/test_root.h"

namespace {

// Splits a 64-bit count of 100 ns ticks into FILETIME's low and high DWORDs: 2^32 + 5 gives {5,
// 1}.
FILETIME FromTicks(std::uint64_t ticks) {
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

// One hour in FILETIME ticks: 3600 s × 10 000 000 ticks per second = 36 000 000 000.
constexpr std::uint64_t kHour = 36'000'000'000ULL;

std::string EnvPath() {
    char buffer[4096] = {};
    // n is the length without the terminator, and 0 when PATH is empty or unset, which gives an
    // empty string.
    DWORD n = GetEnvironmentVariableA("PATH", buffer, sizeof(buffer));
    return std::string(buffer, n);
}

}  // namespace

// A successful parse stores the value and a failed one leaves the output untouched. The full
// 32-bit unsigned range is accepted and wraps into int, so "4294967295" gives -1. Leading blanks
// and a sign are accepted, trailing blanks are refused, and an empty text succeeds with 0.
TEST(Strings, ParseDecimal) {
    struct Row {
        const char* text;
        bool ok;
        int value;
    } rows[] = {
        {"610", true, 610},
        {"61a", false, 0},
        {"", true, 0},
        {" 42", true, 42},
        {"+7", true, 7},
        {"-1", true, -1},  // strtoul wraps a negative number
        {"4294967295", true, -1},
        {"4294967296", false, 0},  // beyond 32 bits although unsigned long has 64 here
        {"-4294967296", false, 0},
        {"99999999999999999999999", false, 0},
        {"12 ", false, 0},
        {"  ", false, 0},
        {"+", false, 0},
    };
    for (const Row& row : rows) {
        // 12345 marks an output the parser did not touch.
        int value = 12345;
        bool ok = ParseDecimal(row.text, &value);
        EXPECT_EQ(ok, row.ok) << "'" << row.text << "'";
        EXPECT_EQ(value, row.ok ? row.value : 12345) << "'" << row.text << "' changed the output";
    }
    // A null output or a null text makes the parser return false.
    EXPECT_FALSE(ParseDecimal("5", nullptr));
    EXPECT_FALSE(ParseDecimal(nullptr, nullptr));
}

TEST(Strings, ParseDecimalIsNotFooledByAnEarlierRangeError) {
    // A stale ERANGE left in errno by earlier code must not make this in-range text fail.
    errno = ERANGE;
    int value = 0;
    EXPECT_TRUE(ParseDecimal("4294967295", &value));
    EXPECT_EQ(value, -1);
}

TEST(Strings, SplitString) {
    using V = std::vector<std::string>;
    // keepEmpty decides whether empty pieces are kept, including one after a trailing separator.
    // An empty text gives no pieces, or a single empty piece. A separator may be longer than one
    // character, and an empty separator leaves the text whole.
    struct Row {
        const char* sep;
        const char* text;
        bool keepEmpty;
        V expected;
    } rows[] = {
        {";", "a;b;", false, V{"a", "b"}},
        {";", "a;b;", true, V{"a", "b", ""}},
        {";", "a;;b", false, V{"a", "b"}},
        {";", "a;;b", true, V{"a", "", "b"}},
        {";", ";a", true, V{"", "a"}},
        {";", "", false, V{}},
        {";", "", true, V{""}},
        {"::", "x::y::z", false, V{"x", "y", "z"}},
        {".", "6.1.7601", false, V{"6", "1", "7601"}},
        {"", "abc", false, V{"abc"}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(SplitString(row.sep, row.text, row.keepEmpty), row.expected)
            << "'" << row.text << "' keepEmpty " << row.keepEmpty;
}

TEST(Strings, ReplaceAllResumesAfterTheInsertedTextAndRefusesAnEmptyPattern) {
    // The search resumes after the inserted text, so replacing "a" with "aa" in "aa" gives "aaaa"
    // instead of looping; an empty pattern returns the text unchanged.
    EXPECT_EQ(ReplaceAll("a.b.c", ".", ""), "abc");
    EXPECT_EQ(ReplaceAll("aa", "a", "aa"), "aaaa");
    EXPECT_EQ(ReplaceAll("\r\nx\r\n", "\r\n", " "), " x ");
    EXPECT_EQ(ReplaceAll("abc", "", "z"), "abc");
    EXPECT_EQ(ReplaceAll("", "a", "b"), "");
}

TEST(Strings, TrimAndCollapse) {
    std::string text = " \t x y \t";
    // Trims any of the listed characters from both ends in place; an all-blank text becomes empty.
    TrimChars(text, " \t");
    EXPECT_EQ(text, "x y");
    text = "    ";
    TrimChars(text, " ");
    EXPECT_EQ(text, "");
    // Each run of the listed characters becomes one copy of the replacement, and runs at either
    // end are dropped: "a\r\n\r\nb" becomes "a; b", and a text of separators alone becomes "".
    EXPECT_EQ(CollapseCharRuns("  a \t b  c ", " ", " \t"), "a b c");
    EXPECT_EQ(CollapseCharRuns("\r\n\r\n", " ", "\r\n"), "");
    EXPECT_EQ(CollapseCharRuns("a\r\n\r\nb", "; ", "\r\n"), "a; b");
}

TEST(Strings, ToUpperRussianMapsCyrillicOfCodePage1251) {
    // Cyrillic letters of code page 1251, ё included, are raised along with ASCII, and digits and
    // blanks stay as they are.
    EXPECT_EQ(ToUpperRussian(Cp1251("abc иванов ё 1")), Cp1251("ABC ИВАНОВ Ё 1"));
    EXPECT_EQ(ToUpperRussian(""), "");
}

TEST(Strings, CleanupText) {
    using enum CleanupChars;
    using enum CleanupBlanks;
    // In Collapse mode a run of six blanks ends the output there, while five become one blank.
    // Text mode drops control characters and '/', and DigitsOnly keeps digits alone. Drop removes
    // blanks so they never count toward a run, and no leading or trailing blank is left.
    struct Row {
        const char* text;
        CleanupChars chars;
        CleanupBlanks blanks;
        const char* expected;
    } rows[] = {
        {"  a   b", Text, Collapse, "a b"},
        {"a      b", Text, Collapse, "a"},  // six blanks end the input
        {"a     b", Text, Collapse, "a b"},  // five do not
        {"12/34 5", DigitsOnly, Collapse, "12345"},
        {"12/34 5", Text, Collapse, "1234 5"},
        {"a\tb\x7f" "c ", Text, Collapse, "abc"},
        {" a b ", Text, Drop, "ab"},
        {"1      2", DigitsOnly, Collapse, "1"},  // the blank run counts in digit mode too
        {"a      b", Text, Drop, "ab"},          // dropped blanks are not counted
        {"/ x", Text, Collapse, "x"},            // no leading blank from a dropped character
        {"", Text, Collapse, ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(CleanupText(row.text, row.chars, row.blanks), row.expected)
            << "'" << row.text << "' digits " << (row.chars == DigitsOnly) << " drop " << (row.blanks == Drop);
    // Cyrillic letters of 1251 pass through in Text mode, while the control byte between them is
    // dropped.
    EXPECT_EQ(CleanupText(Cp1251("Иван\x01ов").c_str(), Text, Collapse), Cp1251("Иванов"));
    EXPECT_EQ(CleanupText(nullptr, Text, Collapse), "");
}

TEST(Strings, GetSurnameWithInitials) {
    // The surname is followed by the first letters of at most three more words, each with one dot.
    // Commas, extra blanks and existing dots are absorbed, a hyphenated surname stays whole, and a
    // surname alone gives an empty result.
    struct Row {
        const char* name;
        const char* expected;
    } rows[] = {
        {"Иванов Иван Иванович", "Иванов И.И."},
        {"Иванов Иван", "Иванов И."},
        {"Иванов", ""},
        {"  Петрова-Водкина   Анна,  Сергеевна ", "Петрова-Водкина А.С."},
        {"Сидоров И. П.", "Сидоров И.П."},
        {"Смит Джон Пол Джордж Ринго", "Смит Д.П.Д."},
        {"Иванов ,", ""},
        {"", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(GetSurnameWithInitials(Cp1251(row.name)), Cp1251(row.expected)) << row.name;
}

TEST(Strings, CopyStringToBufferCutsAndTerminates) {
    // The size counts the terminator: size 4 copies "abc" plus NUL and leaves buffer[4] as it was,
    // and size 1 leaves only the terminator. A size of 0, a negative size or a null buffer writes
    // nothing.
    char buffer[8];
    std::memset(buffer, 'x', sizeof(buffer));
    CopyStringToBuffer(buffer, 4, "abcdef");
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(buffer[4], 'x');
    CopyStringToBuffer(buffer, 2, "z");
    EXPECT_STREQ(buffer, "z");
    CopyStringToBuffer(buffer, 1, "q");
    EXPECT_STREQ(buffer, "");
    std::memset(buffer, 'x', sizeof(buffer));
    CopyStringToBuffer(buffer, 0, "q");
    CopyStringToBuffer(buffer, -5, "q");
    EXPECT_EQ(buffer[0], 'x');
    CopyStringToBuffer(nullptr, 8, "q");
}

TEST(Strings, PathToProcessAddsAFolderOnceInAnyLetterCase) {
    // The folder must exist on the mapped drive. It is put in front of PATH with a ';', and left
    // out when PATH already lists it in any letter case and position. An empty PATH becomes the
    // folder followed by ';'.
    std::string folder = "C:\\Program Files\\Ulko";
    std::filesystem::create_directories(ulko::test::Mapped(folder));
    ASSERT_TRUE(SetEnvironmentVariableA("PATH", "C:\\Windows;C:\\Windows\\System32"));
    std::string err;
    ASSERT_TRUE(Path_To_Process(folder, &err)) << err;
    EXPECT_EQ(EnvPath(), folder + ";C:\\Windows;C:\\Windows\\System32");

    const char* listed[] = {"C:\\PROGRAM FILES\\ulko;C:\\Windows", "C:\\Windows;c:\\program files\\ulko"};
    for (const char* path : listed) {
        ASSERT_TRUE(SetEnvironmentVariableA("PATH", path));
        EXPECT_TRUE(Path_To_Process(folder, &err)) << err;
        EXPECT_EQ(EnvPath(), path);
    }
    ASSERT_TRUE(SetEnvironmentVariableA("PATH", ""));
    EXPECT_TRUE(Path_To_Process(folder, &err)) << err;
    EXPECT_EQ(EnvPath(), folder + ";");
}

TEST(Strings, PathToProcessRefusesAMissingFolder) {
    ASSERT_TRUE(SetEnvironmentVariableA("PATH", "C:\\Windows"));
    std::string err;
    // A missing folder fails with an error text that starts with the function name and the path,
    // and PATH stays as it was.
    EXPECT_FALSE(Path_To_Process("C:\\NoSuchFolder", &err));
    EXPECT_EQ(err.rfind(Cp1251("Path_To_Process. Путь не найден: C:\\NoSuchFolder"), 0), 0u) << err;
    EXPECT_EQ(EnvPath(), "C:\\Windows");
}

TEST(Strings, WideConversions) {
    // Conversions between code page 1251 and UTF-16 hold for Cyrillic letters, Ё included, and for
    // an empty text.
    EXPECT_EQ(StringToWString(Cp1251("Ёлка abc")), u"Ёлка abc");
    EXPECT_EQ(WStringToString(u"Ёлка abc"), Cp1251("Ёлка abc"));
    EXPECT_EQ(WStringToString(u""), "");
    EXPECT_EQ(StringToWString(""), u"");
}

TEST(Strings, LocalToUTCUsesTheZoneRules) {
    // Under Europe/Moscow, 10:30 local on 6 April 2021 must become 07:30 UTC on the same day, a
    // three-hour shift. A month of 13 with a day of 40 fails and fills the error text.
    setenv("TZ", "Europe/Moscow", 1);
    SYSTEMTIME local{2021, 4, 0, 6, 10, 30, 0, 0};
    SYSTEMTIME utc{};
    std::string err;
    ASSERT_EQ(LocalToUTC(&local, &utc, &err), 0) << err;
    EXPECT_EQ(utc.wHour, 7);
    EXPECT_EQ(utc.wMinute, 30);
    EXPECT_EQ(utc.wDay, 6);
    SYSTEMTIME invalid{2021, 13, 0, 40, 10, 0, 0, 0};
    EXPECT_NE(LocalToUTC(&invalid, &utc, &err), 0);
    EXPECT_FALSE(err.empty());
}

TEST(Strings, FileTimeToDateStringShowsTheTimeWithoutZoneShift) {
    setenv("TZ", "Asia/Vladivostok", 1);
    SYSTEMTIME st{2021, 4, 0, 6, 22, 0, 0, 0};  // the next day in Vladivostok
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    // The expected date is read straight from the stored fields; a conversion to the Vladivostok
    // zone set above would give 07.04.2021 and fail the check.
    EXPECT_EQ(FileTimeToDateString(ft, "dd.MM.yyyy"), "06.04.2021");
}

TEST(Strings, SystemTimeToStringJoinsDateAndTime) {
    SYSTEMTIME st{2021, 4, 2, 6, 13, 4, 5, 0};
    // The date is written with the Russian month name in the genitive and "г.", followed by the
    // time with two-digit fields; a null time gives "".
    EXPECT_EQ(SystemTimeToString(&st), Cp1251("06 апреля 2021 г. 13:04:05"));
    EXPECT_EQ(SystemTimeToString(nullptr), "");
}

// Reads text in the form of __DATE__, "Mmm dd yyyy" with a blank-padded day. An unknown month name
// gives month 0 while the day and the year still parse, and an empty text sets all three to 0.
TEST(Strings, ParseBuildDate) {
    struct Row {
        const char* text;
        int day, month, year;
    } rows[] = {
        {"Apr  6 2021", 6, 4, 2021},
        {"Dec 31 1999", 31, 12, 1999},
        {"Jan 1 2000", 1, 1, 2000},
        {"Foo 3 2001", 3, 0, 2001},
        {"", 0, 0, 0},
    };
    for (const Row& row : rows) {
        int day = -1, month = -1, year = -1;
        ParseBuildDate(row.text, &day, &month, &year);
        EXPECT_EQ(day, row.day) << row.text;
        EXPECT_EQ(month, row.month) << row.text;
        EXPECT_EQ(year, row.year) << row.text;
    }
}

TEST(Strings, FileTimeDifferences) {
    FILETIME early = FromTicks(0x01D72A0000000000ULL);
    FILETIME late = FromTicks(0x01D72A0000000000ULL + 36 * kHour);
    // FileTimeDiffDays counts whole days from the first time to the second, so 36 hours give 1, or
    // -1 when reversed unless the third argument asks for the absolute value. FileTimeDiffHours is
    // absolute in both orders.
    EXPECT_EQ(FileTimeDiffDays(early, late, false), 1);
    EXPECT_EQ(FileTimeDiffDays(late, early, false), -1);
    EXPECT_EQ(FileTimeDiffDays(late, early, true), 1);
    EXPECT_EQ(FileTimeDiffHours(late, early), 36);
    EXPECT_EQ(FileTimeDiffHours(early, late), 36);
    // FileTimeDiff100ms counts units of 100 ms, first minus second: 36 h = 129 600 s = 1 296 000
    // units.
    EXPECT_EQ(FileTimeDiff100ms(late, early), 36 * 3600 * 10);
    EXPECT_EQ(FileTimeDiff100ms(early, late), -36 * 3600 * 10);
    EXPECT_EQ(FileTimeDiff100ms(FromTicks(1'999'999), FromTicks(0)), 1);  // truncated toward zero
    EXPECT_EQ(FileTimeToUInt64(&late), 0x01D72A0000000000ULL + 36 * kHour);
    // A high word with its top bit set checks that the parts combine without sign extension.
    FILETIME high = {0, 0x80000001u};
    EXPECT_EQ(FileTimeToUInt64(&high), 0x8000000100000000ULL);
}
