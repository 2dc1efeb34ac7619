// Time zones from tzdata: the TZif reader, GetTimeZoneInformation and conversions with a zone's rule.
#include <gtest/gtest.h>

#include "kernel/internal.h"
#include "platform/kernel.h"
#include "platform/zone_env.h"
#include "support/test_root.h"

#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr DWORD kSentinel = 0xdeadbeef;
using platform::detail::LocalOffsetAt;

// Day of week and milliseconds are left 0; Show below ignores both.
SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0) {
    return SYSTEMTIME{y, mo, 0, d, h, mi, s, 0};
}

// A transition in Windows's day-in-month form: month, week (5 = last), day of week, hour.
SYSTEMTIME Rule(WORD month, WORD week, WORD dayOfWeek, WORD hour, WORD year = 0) {
    // wDay holds the week number and wDayOfWeek the weekday; with a nonzero year the same fields
    // give an absolute date in that year, as kBerlin2024Only below uses.
    return SYSTEMTIME{year, month, dayOfWeek, week, hour, 0, 0, 0};
}

std::string Show(const SYSTEMTIME& st) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond);
    return buf;
}

// Prints the rule fields in their raw roles, year, month, weekday, wDay, hour and minute, so two
// rules compare field by field.
std::string ShowRule(const SYSTEMTIME& st) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "y%u m%u dow%u day%u %02u:%02u", st.wYear, st.wMonth, st.wDayOfWeek, st.wDay,
                  st.wHour, st.wMinute);
    return buf;
}

// Gives UTC seconds since 1970 from a civil date through DaysFromCivil; the rows feed these values
// to LocalOffsetAt, gmtime_r and localtime_r.
std::int64_t Unix(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return platform::detail::DaysFromCivil(y, mo, d) * 86'400 + h * 3600 + mi * 60 + s;
}

TEST(ZoneTransitions, FollowTzdataHistory) {
    // Offsets are in seconds east of UTC, and rows come in pairs one second apart around each
    // change: in Berlin, 2024-03-31 00:59:59 UTC is still +1 hour and 01:00 is +2. The 2090 rows
    // lie past the transition table, so only the footer rule can answer them. In MSK-3 the sign is
    // reversed, so -3 means three hours east. Unknown or empty zones answer 0.
    struct Row {
        const char* zone;
        std::int64_t utc;
        int offset;
    } rows[] = {
        {"Europe/Moscow", Unix(2010, 1, 15), 3 * 3600},
        {"Europe/Moscow", Unix(2010, 7, 15), 4 * 3600},  // summer time of 2010
        {"Europe/Moscow", Unix(2011, 3, 26, 22, 59, 59), 3 * 3600},
        {"Europe/Moscow", Unix(2011, 3, 26, 23), 4 * 3600},  // permanent +4 from 2011
        {"Europe/Moscow", Unix(2012, 12, 15), 4 * 3600},
        {"Europe/Moscow", Unix(2014, 10, 25, 21, 59, 59), 4 * 3600},
        {"Europe/Moscow", Unix(2014, 10, 25, 22), 3 * 3600},  // back to +3 in late 2014
        {"Europe/Moscow", Unix(2100, 7, 1), 3 * 3600},
        {"Europe/Berlin", Unix(1890, 1, 1), 3208},  // local mean time before the first transition
        {"Europe/Berlin", Unix(2024, 3, 31, 0, 59, 59), 3600},
        {"Europe/Berlin", Unix(2024, 3, 31, 1), 7200},
        {"Europe/Berlin", Unix(2024, 10, 27, 0, 59, 59), 7200},
        {"Europe/Berlin", Unix(2024, 10, 27, 1), 3600},
        {"Europe/Berlin", Unix(2090, 3, 26, 0, 59, 59), 3600},  // beyond the table: the footer rule
        {"Europe/Berlin", Unix(2090, 3, 26, 1), 7200},
        {"Europe/Berlin", Unix(2090, 10, 29, 1), 3600},
        {"UTC", Unix(2024, 7, 1), 0},
        {"MSK-3", Unix(2012, 7, 1), 3 * 3600},  // a rule in TZ itself
        {"No/Such_Zone", Unix(2024, 7, 1), 0},
        {"", Unix(2024, 7, 1), 0},
    };
    for (const Row& row : rows) {
        ulko::test::ScopedTz tz(row.zone);
        EXPECT_EQ(LocalOffsetAt(row.utc), row.offset) << row.zone << " at " << row.utc;
    }
}

// Writes the low bytes of v, most significant first, as TZif stores its numbers: Be(0x0102, 2)
// gives the bytes 0x01 0x02.
std::string Be(std::uint64_t v, int bytes) {
    std::string s;
    for (int k = bytes - 1; k >= 0; --k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
    return s;
}

// Builds a TZif file in memory. Version '\0' gives a version-1 file with only 32-bit times; any
// other version repeats the same data in a second block with 64-bit times, followed by the footer
// rule between newlines. Each entry of index names the type that the transition at the same
// position in times switches to, and each type is an offset in seconds plus a daylight flag.
struct Tzif {
    char version = '2';
    std::vector<std::int64_t> times;
    std::vector<std::uint8_t> index;
    std::vector<std::pair<std::int32_t, bool>> types;
    std::string footer;

    std::string Block(int timeBytes) const {
        std::string s = "TZif" + std::string(1, version) + std::string(15, '\0');
        // The six header counts come in the format's order: UT indicators, standard indicators,
        // leap seconds, transitions, types and 4 bytes of abbreviation text; the first three are
        // always 0 here.
        for (std::size_t n : {std::size_t{0}, std::size_t{0}, std::size_t{0}, times.size(), types.size(), std::size_t{4}})
            s += Be(n, 4);
        for (std::int64_t t : times) s += Be(static_cast<std::uint64_t>(t), timeBytes);
        for (std::uint8_t i : index) s += static_cast<char>(i);
        // Each type takes six bytes: the offset, the daylight flag and abbreviation index 0 into
        // "ABC".
        for (const auto& [offset, dst] : types) s += Be(static_cast<std::uint32_t>(offset), 4) + char(dst) + '\0';
        return s + std::string("ABC\0", 4);
    }
    std::string Bytes() const {
        if (version == '\0') return Block(4);
        return Block(4) + Block(8) + "\n" + footer + "\n";
    }
};

TEST(ZoneTransitions, ReadsTzifVersionsFromTzdir) {
    ulko::test::TempRoot root;
    const std::string dir = root.base() + "/zones";
    // V1 switches to type 1 (+3 h, daylight) at 1,000,000,000 and back to type 0 at 1,100,000,000,
    // and time 0, before both, is expected to read type 0. V2 and V3 have one transition at 0 and
    // rely on their footer after it: at 100, V2 gives the footer's +5 hours rather than the
    // table's +4, while -1 still uses the table.
    Tzif v1{'\0', {1'000'000'000, 1'100'000'000}, {1, 0}, {{7200, false}, {10800, true}}, ""};
    Tzif v2{'2', {0}, {0}, {{14400, false}}, "<+05>-5"};
    Tzif v3{'3', {0}, {0}, {{3600, false}}, "CET-1CEST,M3.5.0,M10.5.0/3"};
    ulko::test::WriteFile(dir + "/Test/V1", v1.Bytes());
    ulko::test::WriteFile(dir + "/Test/V2", v2.Bytes());
    ulko::test::WriteFile(dir + "/Test/V3", v3.Bytes());
    // For the test's lifetime TZDIR points zone lookups at this folder, so the names below resolve
    // to the files just written.
    ulko::test::ScopedEnv tzdir("TZDIR", dir.c_str());
    struct Row {
        const char* zone;
        std::int64_t utc;
        int offset;
    } rows[] = {
        {"Test/V1", 0, 7200},               {"Test/V1", 1'000'000'000, 10800}, {"Test/V1", 1'050'000'000, 10800},
        {"Test/V1", 1'200'000'000, 7200},  {"Test/V2", -1, 14400},            {"Test/V2", 100, 18000},
        {":Test/V2", 100, 18000},          {"Test/V3", Unix(2024, 7, 1), 7200}, {"Test/V3", Unix(2024, 1, 1), 3600},
    };
    for (const Row& row : rows) {
        ulko::test::ScopedTz tz(row.zone);
        EXPECT_EQ(LocalOffsetAt(row.utc), row.offset) << row.zone << " at " << row.utc;
    }
    // Without a rule the bias is the last standard time, even when the table ends in daylight time.
    Tzif endsInDst{'\0', {1'000'000'000}, {1}, {{7200, false}, {10800, true}}, ""};
    ulko::test::WriteFile(dir + "/Test/EndsInDst", endsInDst.Bytes());
    ulko::test::ScopedTz tz("Test/EndsInDst");
    TIME_ZONE_INFORMATION tzi{};
    EXPECT_EQ(GetTimeZoneInformation(&tzi), static_cast<DWORD>(TIME_ZONE_ID_UNKNOWN));
    EXPECT_EQ(tzi.Bias, -120);
    EXPECT_EQ(std::u16string(tzi.StandardName), u"Test/EndsInDst");
}

TEST(ZoneTransitions, MalformedZoneFilesGiveUtc) {
    ulko::test::TempRoot root;
    const std::string dir = root.base() + "/zones";
    Tzif good{'2', {0}, {0}, {{14400, false}}, "<+04>-4"};
    const std::string bytes = good.Bytes();
    Tzif badIndex = good;
    // Type index 5 points past the file's only type.
    badIndex.index = {5};
    Tzif badFooter = good;
    badFooter.footer = "garbage,";
    struct Row {
        // Truncated drops the last 20 bytes, Header stops at 30 bytes inside the 44-byte header,
        // and Magic breaks the first four bytes; every one of these files must read as UTC with
        // bias 0.
        const char* name;
        std::string bytes;
    } rows[] = {
        {"Bad/Truncated", bytes.substr(0, bytes.size() - 20)},
        {"Bad/Header", bytes.substr(0, 30)},
        {"Bad/Magic", "TZix" + bytes.substr(4)},
        {"Bad/Index", badIndex.Bytes()},
        {"Bad/Footer", badFooter.Bytes()},
        {"Bad/Empty", ""},
    };
    for (const Row& row : rows) ulko::test::WriteFile(dir + "/" + row.name, row.bytes);
    // A good +4 hour file sits one level above TZDIR, so a lookup of "../Evil" that left the
    // folder would give 14,400 instead of 0.
    ulko::test::WriteFile(root.base() + "/Evil", bytes);
    ulko::test::ScopedEnv tzdir("TZDIR", dir.c_str());
    for (const Row& row : rows) {
        ulko::test::ScopedTz tz(row.name);
        EXPECT_EQ(LocalOffsetAt(100), 0) << row.name;
        TIME_ZONE_INFORMATION tzi{};
        EXPECT_EQ(GetTimeZoneInformation(&tzi), static_cast<DWORD>(TIME_ZONE_ID_UNKNOWN)) << row.name;
        EXPECT_EQ(tzi.Bias, 0) << row.name;
    }
    ulko::test::ScopedTz parent("../Evil");  // no way out of the zone folder
    EXPECT_EQ(LocalOffsetAt(100), 0);
}

TEST(ZoneTransitions, EveryCutOfARealZoneFileReadsSafely) {
    ulko::test::TempRoot root;
    const std::string dir = root.base() + "/zones";
    // Needs the system's tzdata copy of Berlin; the assertion stops the test when it is missing or
    // too small to be a real zone file.
    const std::string berlin = ulko::test::ReadFile("/usr/share/zoneinfo/Europe/Berlin");
    ASSERT_GT(berlin.size(), 1000u);
    ulko::test::ScopedEnv tzdir("TZDIR", dir.c_str());
    // Every fifth prefix length, from empty to just short of the whole file, is written as its own
    // zone. Whatever the reader makes of a cut, July 2024 must come out as one of Berlin's offsets
    // or the UTC fallback.
    for (std::size_t cut = 0; cut < berlin.size(); cut += 5) {
        const std::string name = "Cut/" + std::to_string(cut);
        ulko::test::WriteFile(dir + "/" + name, berlin.substr(0, cut));
        ulko::test::ScopedTz tz(name.c_str());
        const int offset = LocalOffsetAt(Unix(2024, 7, 1));
        EXPECT_TRUE(offset == 0 || offset == 3600 || offset == 7200) << cut << ": " << offset;
    }
}

// Copies the WCHAR string up to its terminator, so names compare as UTF-16 strings.
std::u16string Name(const WCHAR* name) { return std::u16string(name); }

TEST(GetTimeZoneInformation, DescribesZonesAsWindowsDoes) {
    tzset();
    // Known zones carry localized names, others repeat the zone string in both names. Zones
    // without daylight time have empty rules, DaylightBias 0 and return TIME_ZONE_ID_UNKNOWN.
    // Berlin's Rule(10, 5, 0, 3) is the last Sunday of October at 03:00, New York's Rule(3, 2, 0,
    // 2) the second Sunday of March at 02:00, and "<+0330>-3:30" gives Bias -(3*60 + 30) = -210.
    struct Row {
        const char* zone;
        LONG bias, daylightBias;
        SYSTEMTIME standardDate, daylightDate;
        const char* standardName;
        const char* daylightName;
    } rows[] = {
        {"UTC", 0, 0, {}, {}, "Всемирное время", "Всемирное время"},
        {"Europe/Moscow", -180, 0, {}, {}, "Москва, стандартное время", "Москва, летнее время"},
        {"Europe/Berlin", -60, -60, Rule(10, 5, 0, 3), Rule(3, 5, 0, 2), "Берлин, стандартное время",
         "Берлин, летнее время"},
        {"America/New_York", 300, -60, Rule(11, 1, 0, 2), Rule(3, 2, 0, 2), "America/New_York", "America/New_York"},
        {"Australia/Sydney", -600, -60, Rule(4, 1, 0, 3), Rule(10, 1, 0, 2), "Australia/Sydney", "Australia/Sydney"},
        {"<+0330>-3:30", -210, 0, {}, {}, "<+0330>-3:30", "<+0330>-3:30"},
    };
    for (const Row& row : rows) {
        ulko::test::ScopedTz tz(row.zone);
        tzset();
        const time_t now = time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        const bool hasDst = row.daylightDate.wMonth != 0;
        // Whether standard or daylight is returned depends on today's date, so the expectation
        // comes from the C library's tm_isdst for the same zone now.
        const DWORD expected =
            !hasDst ? TIME_ZONE_ID_UNKNOWN : local.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
        TIME_ZONE_INFORMATION tzi;
        // 0xAB in every byte exposes any field left unwritten.
        std::memset(&tzi, 0xAB, sizeof tzi);
        SetLastError(kSentinel);
        EXPECT_EQ(GetTimeZoneInformation(&tzi), expected) << row.zone;
        EXPECT_EQ(GetLastError(), kSentinel) << row.zone;
        EXPECT_EQ(tzi.Bias, row.bias) << row.zone;
        EXPECT_EQ(tzi.StandardBias, 0) << row.zone;
        EXPECT_EQ(tzi.DaylightBias, row.daylightBias) << row.zone;
        EXPECT_EQ(ShowRule(tzi.StandardDate), ShowRule(row.standardDate)) << row.zone;
        EXPECT_EQ(ShowRule(tzi.DaylightDate), ShowRule(row.daylightDate)) << row.zone;
        EXPECT_EQ(Name(tzi.StandardName), platform::detail::Utf8ToUtf16(row.standardName)) << row.zone;
        EXPECT_EQ(Name(tzi.DaylightName), platform::detail::Utf8ToUtf16(row.daylightName)) << row.zone;
    }
    SetLastError(kSentinel);
    // A null structure gives TIME_ZONE_ID_INVALID instead of a zone id.
    EXPECT_EQ(GetTimeZoneInformation(nullptr), TIME_ZONE_ID_INVALID);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// DaylightBias is -60 whenever a daylight rule is given and 0 otherwise, matching what
// GetTimeZoneInformation reported above.
TIME_ZONE_INFORMATION Tzi(LONG bias, SYSTEMTIME standardDate = {}, SYSTEMTIME daylightDate = {}) {
    TIME_ZONE_INFORMATION tzi{};
    tzi.Bias = bias;
    tzi.StandardDate = standardDate;
    tzi.DaylightDate = daylightDate;
    tzi.DaylightBias = daylightDate.wMonth ? -60 : 0;
    return tzi;
}

const TIME_ZONE_INFORMATION kBerlin = Tzi(-60, Rule(10, 5, 0, 3), Rule(3, 5, 0, 2));
const TIME_ZONE_INFORMATION kSydney = Tzi(-600, Rule(4, 1, 0, 3), Rule(10, 1, 0, 2));
// With wYear 2024 both rules are absolute dates, daylight from 2024-03-31 02:00 to 2024-10-27
// 03:00, and in other years they do not apply.
const TIME_ZONE_INFORMATION kBerlin2024Only = Tzi(-60, Rule(10, 27, 0, 3, 2024), Rule(3, 31, 0, 2, 2024));
const TIME_ZONE_INFORMATION kFixed = Tzi(-180);

struct ConversionRow {
    const char* name;
    const TIME_ZONE_INFORMATION* tzi;
    SYSTEMTIME in, out;
};

using ConvertFn = BOOL(WINAPI*)(const TIME_ZONE_INFORMATION*, const SYSTEMTIME*, LPSYSTEMTIME);

// N is deduced from the array, so each test passes its rows without a count.
template <std::size_t N>
void RunConversions(ConvertFn convert, const ConversionRow (&rows)[N]) {
    for (const ConversionRow& row : rows) {
        SYSTEMTIME out{};
        SetLastError(kSentinel);
        EXPECT_TRUE(convert(row.tzi, &row.in, &out)) << row.name;
        EXPECT_EQ(Show(out), Show(row.out)) << row.name;
        EXPECT_EQ(GetLastError(), kSentinel) << row.name;
    }
}

TEST(SystemTimeToTzSpecificLocalTime, AppliesTheStructuresRule) {
    // Berlin's daylight starts at 02:00 local standard time, which is 01:00 UTC, so 00:59:59 UTC
    // still shows 01:59:59 and 01:00 UTC jumps to 03:00; it ends at 03:00 local daylight time,
    // again 01:00 UTC, shown as 02:00. Sydney's bias -600 plus DaylightBias -60 gives +11 hours in
    // January; the first Sunday of April 2024 is April 7, so its 03:00 change falls at 16:00 UTC
    // on April 6. Under the 2024-only rule, 2025 stays at +1.
    const ConversionRow rows[] = {
        {"berlin winter", &kBerlin, St(2024, 1, 1, 0, 30), St(2024, 1, 1, 1, 30)},
        {"berlin new year", &kBerlin, St(2023, 12, 31, 23, 30), St(2024, 1, 1, 0, 30)},
        {"berlin before spring", &kBerlin, St(2024, 3, 31, 0, 59, 59), St(2024, 3, 31, 1, 59, 59)},
        {"berlin spring", &kBerlin, St(2024, 3, 31, 1), St(2024, 3, 31, 3)},
        {"berlin summer", &kBerlin, St(2024, 7, 1, 12), St(2024, 7, 1, 14)},
        {"berlin before autumn", &kBerlin, St(2024, 10, 27, 0, 59, 59), St(2024, 10, 27, 2, 59, 59)},
        {"berlin autumn", &kBerlin, St(2024, 10, 27, 1), St(2024, 10, 27, 2)},
        {"sydney summer", &kSydney, St(2024, 1, 15), St(2024, 1, 15, 11)},
        {"sydney before end", &kSydney, St(2024, 4, 6, 15, 59, 59), St(2024, 4, 7, 2, 59, 59)},
        {"sydney end", &kSydney, St(2024, 4, 6, 16), St(2024, 4, 7, 2)},
        {"sydney winter", &kSydney, St(2024, 7, 1), St(2024, 7, 1, 10)},
        {"sydney before start", &kSydney, St(2024, 10, 5, 15, 59, 59), St(2024, 10, 6, 1, 59, 59)},
        {"sydney start", &kSydney, St(2024, 10, 5, 16), St(2024, 10, 6, 3)},
        {"absolute in its year", &kBerlin2024Only, St(2024, 7, 1, 12), St(2024, 7, 1, 14)},
        {"absolute edge", &kBerlin2024Only, St(2024, 10, 27, 1), St(2024, 10, 27, 2)},
        {"absolute other year", &kBerlin2024Only, St(2025, 7, 1, 12), St(2025, 7, 1, 13)},
        {"no daylight", &kFixed, St(2024, 7, 1, 22), St(2024, 7, 2, 1)},
    };
    RunConversions(&SystemTimeToTzSpecificLocalTime, rows);
}

TEST(TzSpecificLocalTimeToSystemTime, AppliesTheStructuresRule) {
    // Local times in the skipped spring hour and in the repeated autumn hour are both read as
    // daylight time, so 02:30 less two hours gives 00:30 UTC in each case; 03:00 after autumn is
    // standard time, 02:00 UTC.
    const ConversionRow rows[] = {
        {"before spring", &kBerlin, St(2024, 3, 31, 1, 59, 59), St(2024, 3, 31, 0, 59, 59)},
        {"skipped hour counts as daylight", &kBerlin, St(2024, 3, 31, 2, 30), St(2024, 3, 31, 0, 30)},
        {"after spring", &kBerlin, St(2024, 3, 31, 3), St(2024, 3, 31, 1)},
        {"repeated hour counts as daylight", &kBerlin, St(2024, 10, 27, 2, 30), St(2024, 10, 27, 0, 30)},
        {"after autumn", &kBerlin, St(2024, 10, 27, 3), St(2024, 10, 27, 2)},
        {"sydney summer", &kSydney, St(2024, 1, 15, 11), St(2024, 1, 15)},
        {"sydney winter", &kSydney, St(2024, 7, 1, 10), St(2024, 7, 1)},
        {"no daylight", &kFixed, St(2024, 1, 1, 1), St(2023, 12, 31, 22)},
    };
    RunConversions(&TzSpecificLocalTimeToSystemTime, rows);
}

TEST(SystemTimeToTzSpecificLocalTime, NullZoneIsTheCurrentZoneRule) {
    ulko::test::ScopedTz tz("Europe/Moscow");
    // Windows applies the zone's present rule to every year, 2012 (+4 in tzdata) included.
    for (const SYSTEMTIME& utc : {St(2024, 1, 1), St(2012, 7, 1)}) {
        SYSTEMTIME local{}, back{};
        ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) << Show(utc);
        EXPECT_EQ(local.wHour, 3) << Show(utc);
        // Converting back with the same null zone must return the UTC time it started from.
        ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &local, &back)) << Show(utc);
        EXPECT_EQ(Show(back), Show(utc));
    }
}

TEST(SystemTimeToTzSpecificLocalTime, RefusesInvalidTimesAndRules) {
    // Each broken structure spoils one rule field: week 6, past the fifth (last) week; a rule hour
    // of 24; and absolute day 32.
    TIME_ZONE_INFORMATION badWeek = kBerlin;
    badWeek.DaylightDate.wDay = 6;
    TIME_ZONE_INFORMATION badHour = kBerlin;
    badHour.StandardDate.wHour = 24;
    TIME_ZONE_INFORMATION badAbsolute = kBerlin2024Only;
    badAbsolute.StandardDate.wDay = 32;
    struct Row {
        const char* name;
        const TIME_ZONE_INFORMATION* tzi;
        SYSTEMTIME in;
    } rows[] = {
        {"month 13", &kBerlin, St(2024, 13, 1)},
        {"february 30", &kBerlin, St(2024, 2, 30)},
        {"hour 24", &kBerlin, St(2024, 1, 1, 24)},
        {"year 1600", &kBerlin, St(1600, 1, 1)},
        {"week 6", &badWeek, St(2024, 1, 1)},
        {"rule hour 24", &badHour, St(2024, 1, 1)},
        {"absolute day 32", &badAbsolute, St(2024, 1, 1)},
    };
    for (const Row& row : rows) {
        for (ConvertFn convert : {&SystemTimeToTzSpecificLocalTime, &TzSpecificLocalTimeToSystemTime}) {
            // Both directions must refuse every row with ERROR_INVALID_PARAMETER and leave the
            // marker date 0007-07-07 in the output.
            SYSTEMTIME out = St(7, 7, 7);
            SetLastError(kSentinel);
            EXPECT_FALSE(convert(row.tzi, &row.in, &out)) << row.name;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << row.name;
            EXPECT_EQ(Show(out), Show(St(7, 7, 7))) << row.name;
        }
    }
    const SYSTEMTIME valid = St(2024, 1, 1);
    SetLastError(kSentinel);
    // A null output is refused too.
    EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(&kBerlin, &valid, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The structure GetTimeZoneInformation gives reproduces tzdata, hour by hour, for the year the zone's clock
// shows and a month either side of it, including rules that need the absolute form (times past midnight)
// and southern zones. Taken now and at fixed moments around New Year, where the local year is already
// the next one while the UTC year is not (and the other way round west of Greenwich).
TEST(SystemTimeToTzSpecificLocalTime, CurrentZoneRuleMatchesTzdataThisYear) {
    // Besides now, the fixed moments sit around New Year: at 2026-12-31 23:00 UTC Moscow and
    // Jerusalem already show 2027, at 21:30 UTC Jerusalem still shows 2026, and at 2027-01-01
    // 03:00 UTC New York still shows 2026. 2028-02-29 adds a leap day.
    const std::int64_t moments[] = {static_cast<std::int64_t>(time(nullptr)), Unix(2026, 12, 31, 23),
                                    Unix(2026, 12, 31, 21, 30), Unix(2027, 1, 1, 3), Unix(2028, 2, 29, 12)};
    for (const std::int64_t moment : moments) {
        for (const char* zone : {"Europe/Berlin", "Europe/Moscow", "America/New_York", "Australia/Sydney",
                                 "America/Santiago", "Asia/Jerusalem"}) {
            ulko::test::ScopedTz tz(zone);
            tzset();
            TIME_ZONE_INFORMATION tzi{};
            platform::detail::ZoneInformationAt(moment, &tzi);
            const time_t at = static_cast<time_t>(moment);
            tm localNow{};
            localtime_r(&at, &localNow);
            // The year to check is the local year at the moment, read from localtime_r, not the
            // UTC year.
            const int year = localNow.tm_year + 1900;
            const std::string what = std::string(zone) + " taken at " + std::to_string(moment);
            int mismatches = 0;
            // Walks every hour from December 1 of the year before to February 1 of the year after
            // and compares the structure's conversion with localtime_r; minutes count too, so a
            // half-hour offset would show.
            for (std::int64_t t = Unix(year - 1, 12, 1); t < Unix(year + 1, 2, 1); t += 3600) {
                const time_t tt = static_cast<time_t>(t);
                tm g{}, l{};
                gmtime_r(&tt, &g);
                localtime_r(&tt, &l);
                const SYSTEMTIME utc = St(static_cast<WORD>(g.tm_year + 1900), static_cast<WORD>(g.tm_mon + 1),
                                          static_cast<WORD>(g.tm_mday), static_cast<WORD>(g.tm_hour));
                const SYSTEMTIME expected = St(static_cast<WORD>(l.tm_year + 1900), static_cast<WORD>(l.tm_mon + 1),
                                               static_cast<WORD>(l.tm_mday), static_cast<WORD>(l.tm_hour),
                                               static_cast<WORD>(l.tm_min));
                SYSTEMTIME local{};
                ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&tzi, &utc, &local)) << what;
                // Only the first three mismatches are printed; the count checked after the loop
                // still includes them all.
                if (Show(local) != Show(expected) && ++mismatches < 4)
                    ADD_FAILURE() << what << " " << Show(utc) << ": " << Show(local) << " != " << Show(expected);
            }
            EXPECT_EQ(mismatches, 0) << what;
        }
    }
}

// A rule date with no day-in-month form (Israel's Friday before the last Sunday, "M3.4.4/26") makes both
// dates absolute ones of the local year: an hour after midnight of New Year in Jerusalem, 2027's.
TEST(GetTimeZoneInformation, GivesAnAbsoluteRuleForTheLocalYear) {
    ulko::test::ScopedTz tz("Asia/Jerusalem");
    // At 2026-12-31 23:00 UTC Jerusalem's clock reads 01:00 on 2027-01-01, so the dates are
    // 2027's; at 21:30 UTC it reads 23:30 and they are still 2026's.
    struct Row {
        std::int64_t moment;
        SYSTEMTIME daylight, standard;
    } rows[] = {
        {Unix(2026, 12, 31, 23), St(2027, 3, 26, 2), St(2027, 10, 31, 2)},
        {Unix(2026, 12, 31, 21, 30), St(2026, 3, 27, 2), St(2026, 10, 25, 2)},
    };
    for (const Row& row : rows) {
        TIME_ZONE_INFORMATION tzi{};
        // Both moments fall in winter, so the zone is in standard time, and Bias -120 is
        // Jerusalem's +2 hours.
        EXPECT_EQ(platform::detail::ZoneInformationAt(row.moment, &tzi), static_cast<DWORD>(TIME_ZONE_ID_STANDARD));
        EXPECT_EQ(tzi.Bias, -120);
        EXPECT_EQ(Show(tzi.DaylightDate), Show(row.daylight)) << row.moment;
        EXPECT_EQ(Show(tzi.StandardDate), Show(row.standard)) << row.moment;
        // Both dates must name the same year, since an absolute rule holds only within its one
        // year.
        EXPECT_EQ(tzi.DaylightDate.wYear, tzi.StandardDate.wYear) << row.moment;
    }
}

}  // namespace
