// The machine's time zone from tzdata: TZif files (v1, v2+ with the POSIX rule footer), the zone cache,
// and the zone as Windows describes it in TIME_ZONE_INFORMATION.
#include "kernel/internal.h"
#include "posix/posix.h"

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <vector>

namespace platform::detail {
namespace {

// One date of a POSIX rule: "Jn" (1..365, no Feb 29), "n" (0..365) or "Mm.w.d", and the local time of
// day in seconds, which may lie outside 0..24 h.
struct RuleDate {
    enum Kind { Julian1, Julian0, MonthWeekDay } kind = MonthWeekDay;
    int number = 0;
    int month = 0, week = 0, dayOfWeek = 0;
    int seconds = 7200;
};

struct LocalType {
    int offset = 0;  // seconds east of UTC
    bool isDst = false;
};

// "std offset [dst [offset] [,start[/time],end[/time]]]", offsets stored as seconds east of UTC.
struct PosixRule {
    std::string stdName, dstName;
    int stdOffset = 0, dstOffset = 0;
    bool hasDst = false;
    RuleDate start, end;
};

class RuleParser {
public:
    explicit RuleParser(std::string_view text) : s_(text) {}

    std::optional<PosixRule> Parse() {
        PosixRule r;
        if (!Name(&r.stdName) || !Offset(&r.stdOffset)) return std::nullopt;
        r.stdOffset = -r.stdOffset;
        if (AtEnd()) return r;
        if (!Name(&r.dstName)) return std::nullopt;
        r.hasDst = true;
        r.dstOffset = r.stdOffset + 3600;
        if (!AtEnd() && s_[i_] != ',') {
            if (!Offset(&r.dstOffset)) return std::nullopt;
            r.dstOffset = -r.dstOffset;
        }
        if (AtEnd()) {  // POSIX leaves the dates to the implementation; the usual default
            r.start = {RuleDate::MonthWeekDay, 0, 3, 2, 0, 7200};
            r.end = {RuleDate::MonthWeekDay, 0, 11, 1, 0, 7200};
            return r;
        }
        if (!Eat(',') || !Date(&r.start) || !Eat(',') || !Date(&r.end) || !AtEnd()) return std::nullopt;
        return r;
    }

private:
    bool AtEnd() const { return i_ >= s_.size(); }
    bool Eat(char c) {
        if (AtEnd() || s_[i_] != c) return false;
        ++i_;
        return true;
    }
    bool IsDigit() const { return !AtEnd() && s_[i_] >= '0' && s_[i_] <= '9'; }
    bool IsAlpha() const {
        return !AtEnd() && ((s_[i_] >= 'A' && s_[i_] <= 'Z') || (s_[i_] >= 'a' && s_[i_] <= 'z'));
    }

    bool Name(std::string* out) {
        const std::size_t from = i_;
        if (Eat('<')) {
            while (!AtEnd() && s_[i_] != '>') ++i_;
            if (!Eat('>')) return false;
            *out = std::string(s_.substr(from + 1, i_ - from - 2));
        } else {
            while (IsAlpha()) ++i_;
            *out = std::string(s_.substr(from, i_ - from));
        }
        return out->size() >= 3;
    }

    bool Number(int max, int* out) {
        if (!IsDigit()) return false;
        int v = 0;
        while (IsDigit()) {
            v = v * 10 + (s_[i_++] - '0');
            if (v > max) return false;
        }
        *out = v;
        return true;
    }

    // [+-]hh[:mm[:ss]] in seconds; hours up to 167 as rule times allow.
    bool Offset(int* seconds) {
        int sign = 1;
        if (Eat('-'))
            sign = -1;
        else
            Eat('+');
        int h = 0, m = 0, sec = 0;
        if (!Number(167, &h)) return false;
        if (Eat(':') && (!Number(59, &m) || (Eat(':') && !Number(59, &sec)))) return false;
        *seconds = sign * (h * 3600 + m * 60 + sec);
        return true;
    }

    bool Date(RuleDate* d) {
        if (Eat('J')) {
            d->kind = RuleDate::Julian1;
            if (!Number(365, &d->number) || d->number < 1) return false;
        } else if (Eat('M')) {
            d->kind = RuleDate::MonthWeekDay;
            if (!Number(12, &d->month) || d->month < 1 || !Eat('.') || !Number(5, &d->week) || d->week < 1 ||
                !Eat('.') || !Number(6, &d->dayOfWeek))
                return false;
        } else {
            d->kind = RuleDate::Julian0;
            if (!Number(365, &d->number)) return false;
        }
        d->seconds = 7200;
        return !Eat('/') || Offset(&d->seconds);
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// Unix seconds of the rule date's local wall time in a year, counted as if it were UTC.
std::int64_t RuleWallSeconds(const RuleDate& d, int year) {
    std::int64_t days = DaysFromCivil(year, 1, 1);
    switch (d.kind) {
    case RuleDate::Julian1: days += d.number - 1 + (IsLeapYear(year) && d.number >= 60 ? 1 : 0); break;
    case RuleDate::Julian0: days += d.number; break;
    case RuleDate::MonthWeekDay:
        days = DaysFromCivil(year, d.month, NthWeekdayOfMonth(year, d.month, d.week, d.dayOfWeek));
        break;
    }
    return days * 86'400 + d.seconds;
}

int YearOfUnixSeconds(std::int64_t seconds) {
    SYSTEMTIME st{};
    TicksToSystemTime(static_cast<std::uint64_t>(seconds * kTicksPerSecond + kUnixEpochTicks), &st);
    return st.wYear;
}

LocalType RuleAt(const PosixRule& r, std::int64_t t) {
    if (!r.hasDst) return {r.stdOffset, false};
    const int year = YearOfUnixSeconds(t + r.stdOffset);
    // The start is given in standard time, the end in daylight time.
    const std::int64_t start = RuleWallSeconds(r.start, year) - r.stdOffset;
    const std::int64_t end = RuleWallSeconds(r.end, year) - r.dstOffset;
    const bool dst = start < end ? (start <= t && t < end) : !(end <= t && t < start);
    return dst ? LocalType{r.dstOffset, true} : LocalType{r.stdOffset, false};
}

struct Zone {
    std::string name;
    std::vector<std::int64_t> transitions;
    std::vector<std::uint8_t> typeOf;
    std::vector<LocalType> types;
    std::optional<PosixRule> rule;

    LocalType At(std::int64_t t) const {
        if (transitions.empty() || t >= transitions.back()) {
            if (rule) return RuleAt(*rule, t);
            if (transitions.empty()) return types.empty() ? LocalType{} : types[0];
        }
        if (t < transitions.front()) return types[0];
        const auto it = std::upper_bound(transitions.begin(), transitions.end(), t);
        return types[typeOf[static_cast<std::size_t>(it - transitions.begin()) - 1]];
    }

    // The standard time in force at t, or last before it, for files without a rule.
    LocalType StandardAt(std::int64_t t) const {
        auto it = std::upper_bound(transitions.begin(), transitions.end(), t);
        while (it != transitions.begin()) {
            --it;
            const LocalType& type = types[typeOf[static_cast<std::size_t>(it - transitions.begin())]];
            if (!type.isDst) return type;
        }
        return types.empty() ? LocalType{} : types[0];
    }
};

// Big-endian fields of a TZif file; any read past the end marks the reader failed.
class TzifReader {
public:
    explicit TzifReader(const std::string& data) : d_(data) {}
    bool ok() const { return ok_; }
    std::size_t pos() const { return pos_; }
    bool Skip(std::size_t n) {
        if (n > d_.size() - pos_) return ok_ = false;
        pos_ += n;
        return true;
    }
    std::uint64_t Read(int bytes) {
        if (!Skip(static_cast<std::size_t>(bytes))) return 0;
        std::uint64_t v = 0;
        for (int k = 0; k < bytes; ++k) v = (v << 8) | static_cast<unsigned char>(d_[pos_ - bytes + k]);
        return v;
    }
    std::int64_t ReadSigned(int bytes) {
        const std::uint64_t v = Read(bytes);
        return bytes == 4 ? static_cast<std::int32_t>(v) : static_cast<std::int64_t>(v);
    }
    std::string_view Rest() const { return std::string_view(d_).substr(pos_); }

private:
    const std::string& d_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

struct TzifCounts {
    std::uint64_t isut, isstd, leap, time, type, chars;
};

bool ReadHeader(TzifReader& r, char* version, TzifCounts* c) {
    if (r.Rest().substr(0, 4) != "TZif" || !r.Skip(4)) return false;
    *version = static_cast<char>(r.Read(1));
    r.Skip(15);
    c->isut = r.Read(4);
    c->isstd = r.Read(4);
    c->leap = r.Read(4);
    c->time = r.Read(4);
    c->type = r.Read(4);
    c->chars = r.Read(4);
    return r.ok() && c->type >= 1 && c->type <= 256 && c->chars >= 1;
}

std::uint64_t BlockSize(const TzifCounts& c, int timeBytes) {
    return c.time * (timeBytes + 1) + c.type * 6 + c.chars + c.leap * (timeBytes + 4) + c.isstd + c.isut;
}

bool ReadBlock(TzifReader& r, const TzifCounts& c, int timeBytes, Zone* z) {
    if (BlockSize(c, timeBytes) > r.Rest().size()) return false;
    z->transitions.resize(c.time);
    z->typeOf.resize(c.time);
    for (auto& t : z->transitions) t = r.ReadSigned(timeBytes);
    for (auto& i : z->typeOf) {
        i = static_cast<std::uint8_t>(r.Read(1));
        if (i >= c.type) return false;
    }
    z->types.resize(c.type);
    for (auto& t : z->types) {
        t.offset = static_cast<int>(r.ReadSigned(4));
        t.isDst = r.Read(1) != 0;
        if (r.Read(1) >= c.chars) return false;
    }
    r.Skip(c.chars + c.leap * (timeBytes + 4) + c.isstd + c.isut);
    return r.ok() && std::is_sorted(z->transitions.begin(), z->transitions.end());
}

bool ParseTzif(const std::string& data, Zone* z) {
    TzifReader r(data);
    char version = 0;
    TzifCounts c{};
    if (!ReadHeader(r, &version, &c)) return false;
    if (version == 0) return ReadBlock(r, c, 4, z);
    if (!r.Skip(BlockSize(c, 4)) || !ReadHeader(r, &version, &c) || !ReadBlock(r, c, 8, z)) return false;
    const std::string_view rest = r.Rest();
    if (rest.size() >= 2 && rest[0] == '\n') {
        const std::size_t endLine = rest.find('\n', 1);
        if (endLine == std::string_view::npos) return false;
        if (endLine > 1) {
            z->rule = RuleParser(rest.substr(1, endLine - 1)).Parse();
            if (!z->rule) return false;
        }
    }
    return true;
}

bool LoadZoneFile(const std::string& path, Zone* z) {
    std::string data;
    return posix::ReadWholeFile(path, SIZE_MAX, &data) == 0 && ParseTzif(data, z);
}

Zone UtcZone() {
    Zone z;
    z.name = "UTC";
    z.types.push_back({});
    z.rule = PosixRule{"UTC", "", 0, 0, false, {}, {}};
    return z;
}

std::string ZoneDir() {
    const char* dir = std::getenv("TZDIR");
    return dir && *dir ? dir : "/usr/share/zoneinfo";
}

// The zone name of /etc/localtime: the part of its link target below a "zoneinfo" folder.
std::string SystemZoneName() {
    char target[4096];
    const ssize_t n = readlink("/etc/localtime", target, sizeof target - 1);
    if (n <= 0) return "localtime";
    const std::string link(target, static_cast<std::size_t>(n));
    const std::size_t at = link.rfind("zoneinfo/");
    return at == std::string::npos ? "localtime" : link.substr(at + 9);
}

bool HasParentStep(const std::string& name) {
    return name == ".." || name.starts_with("../") || name.find("/../") != std::string::npos ||
           name.ends_with("/..");
}

// TZ names a zone file (relative to the zone folder, or absolute) or is a POSIX rule itself.
Zone ZoneFromTz(std::string tz) {
    if (!tz.empty() && tz[0] == ':') tz.erase(0, 1);
    Zone z;
    if (tz.empty()) return UtcZone();
    const std::string path = tz[0] == '/' ? tz : ZoneDir() + "/" + tz;
    if (!HasParentStep(tz) && LoadZoneFile(path, &z)) {
        z.name = tz;
        return z;
    }
    z = Zone{};
    z.rule = RuleParser(tz).Parse();
    if (!z.rule) return UtcZone();
    z.name = tz;
    z.types.push_back({z.rule->stdOffset, false});
    return z;
}

Zone LoadCurrentZone(const char* tz) {
    if (tz) return ZoneFromTz(tz);
    Zone z;
    if (!LoadZoneFile("/etc/localtime", &z)) return UtcZone();
    z.name = SystemZoneName();
    return z;
}

// The zone is read again whenever TZ or TZDIR changes.
std::shared_ptr<const Zone> CurrentZone() {
    static std::mutex mutex;
    static std::string cachedKey;
    static std::shared_ptr<const Zone> cached;
    const char* tz = std::getenv("TZ");
    const char* dir = std::getenv("TZDIR");
    std::string key = (tz ? std::string("1") + tz : std::string("0")) + '\n' + (dir ? dir : "");
    std::lock_guard<std::mutex> lock(mutex);
    if (!cached || key != cachedKey) {
        cached = std::make_shared<const Zone>(LoadCurrentZone(tz));
        cachedKey = std::move(key);
    }
    return cached;
}

std::int64_t NowUnixSeconds() { return (NowTicks() - kUnixEpochTicks) / kTicksPerSecond; }

}  // namespace

int LocalOffsetAt(std::int64_t unixSeconds) { return CurrentZone()->At(unixSeconds).offset; }

}  // namespace platform::detail

using namespace platform::detail;

namespace {

struct ZoneNames {
    const char* zone;
    const char* standard;
    const char* daylight;
};

const ZoneNames kZoneNames[] = {
    {"UTC", "Всемирное время", "Всемирное время"},
    {"Etc/UTC", "Всемирное время", "Всемирное время"},
    {"Etc/Universal", "Всемирное время", "Всемирное время"},
    {"Universal", "Всемирное время", "Всемирное время"},
    {"Europe/Moscow", "Москва, стандартное время", "Москва, летнее время"},
    {"Europe/Berlin", "Берлин, стандартное время", "Берлин, летнее время"},
};

void CopyName(const std::string& utf8, WCHAR* out) {
    const std::u16string name = Utf8ToUtf16(utf8).substr(0, 31);
    std::copy(name.begin(), name.end(), out);
    out[name.size()] = 0;
}

void SetNames(const std::string& zone, TIME_ZONE_INFORMATION* tzi) {
    for (const ZoneNames& n : kZoneNames) {
        if (zone == n.zone) {
            CopyName(n.standard, tzi->StandardName);
            CopyName(n.daylight, tzi->DaylightName);
            return;
        }
    }
    CopyName(zone, tzi->StandardName);
    CopyName(zone, tzi->DaylightName);
}

bool FitsDayInMonth(const RuleDate& d) {
    return d.kind == RuleDate::MonthWeekDay && d.seconds >= 0 && d.seconds < 86'400;
}

// A rule date in Windows's day-in-month form, or as its absolute date in the given year.
SYSTEMTIME WindowsTransition(const RuleDate& d, bool absolute, int year) {
    SYSTEMTIME st{};
    if (absolute) {
        const std::int64_t wall = RuleWallSeconds(d, year);
        TicksToSystemTime(static_cast<std::uint64_t>(wall * kTicksPerSecond + kUnixEpochTicks), &st);
        return st;
    }
    st.wMonth = static_cast<WORD>(d.month);
    st.wDayOfWeek = static_cast<WORD>(d.dayOfWeek);
    st.wDay = static_cast<WORD>(d.week);
    st.wHour = static_cast<WORD>(d.seconds / 3600);
    st.wMinute = static_cast<WORD>(d.seconds / 60 % 60);
    st.wSecond = static_cast<WORD>(d.seconds % 60);
    return st;
}

// The rule is that of the year the user's clock shows. When one of its dates has no day-in-month form,
// both are given as absolute dates of that year: a pair of one year keeps, before and after it, the state
// its ends have (so the next January is right however near New Year the rule was taken), where an
// absolute date beside a yearly one would put a whole other year on the wrong side.
DWORD DescribeZone(const Zone& zone, std::int64_t now, TIME_ZONE_INFORMATION* tzi) {
    *tzi = TIME_ZONE_INFORMATION{};
    const LocalType current = zone.At(now);
    SetNames(zone.name, tzi);
    if (!zone.rule) {
        tzi->Bias = -zone.StandardAt(now).offset / 60;
        return TIME_ZONE_ID_UNKNOWN;
    }
    const PosixRule& r = *zone.rule;
    tzi->Bias = -r.stdOffset / 60;
    if (!r.hasDst) return TIME_ZONE_ID_UNKNOWN;
    const int year = YearOfUnixSeconds(now + current.offset);
    const bool absolute = !FitsDayInMonth(r.start) || !FitsDayInMonth(r.end);
    tzi->DaylightBias = -(r.dstOffset - r.stdOffset) / 60;
    tzi->DaylightDate = WindowsTransition(r.start, absolute, year);
    tzi->StandardDate = WindowsTransition(r.end, absolute, year);
    return current.isDst ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

bool ValidTransition(const SYSTEMTIME& d) {
    if (d.wMonth == 0) return true;
    if (d.wMonth > 12 || d.wHour > 23 || d.wMinute > 59 || d.wSecond > 59 || d.wMilliseconds > 999) return false;
    if (d.wYear == 0) return d.wDayOfWeek <= 6 && d.wDay >= 1 && d.wDay <= 5;
    return d.wDay >= 1 && d.wDay <= DaysInMonth(d.wYear, d.wMonth);
}

// Local wall-clock ticks of a transition in a year; an absolute date keeps its own year.
std::int64_t TransitionTicks(const SYSTEMTIME& d, int year) {
    int day = d.wDay;
    if (d.wYear != 0)
        year = d.wYear;
    else
        day = NthWeekdayOfMonth(year, d.wMonth, d.wDay, d.wDayOfWeek);
    const std::int64_t seconds =
        DaysFromCivil(year, d.wMonth, day) * 86'400 + d.wHour * 3600 + d.wMinute * 60 + d.wSecond;
    return seconds * kTicksPerSecond + d.wMilliseconds * 10'000 + kUnixEpochTicks;
}

constexpr std::int64_t kTicksPerMinute = 60 * kTicksPerSecond;

// The bias (minutes, UTC = local + bias) in force at a time given as UTC or as local wall time. The
// daylight date is in standard time and the standard date in daylight time, as Windows keeps them.
LONG BiasAt(const TIME_ZONE_INFORMATION& tzi, std::int64_t ticks, bool isUtc) {
    if (tzi.StandardDate.wMonth == 0 || tzi.DaylightDate.wMonth == 0) return tzi.Bias;
    SYSTEMTIME yearOf{};
    TicksToSystemTime(static_cast<std::uint64_t>(isUtc ? ticks - tzi.Bias * kTicksPerMinute : ticks), &yearOf);
    std::int64_t start = TransitionTicks(tzi.DaylightDate, yearOf.wYear);
    std::int64_t end = TransitionTicks(tzi.StandardDate, yearOf.wYear);
    if (isUtc) {
        start += (tzi.Bias + tzi.StandardBias) * kTicksPerMinute;
        end += (tzi.Bias + tzi.DaylightBias) * kTicksPerMinute;
    }
    const bool dst = start < end ? (start <= ticks && ticks < end) : !(end <= ticks && ticks < start);
    return tzi.Bias + (dst ? tzi.DaylightBias : tzi.StandardBias);
}

BOOL ConvertWithZone(const TIME_ZONE_INFORMATION* tzi, const SYSTEMTIME* in, LPSYSTEMTIME out, bool fromUtc) {
    TIME_ZONE_INFORMATION current;
    if (!tzi) {
        DescribeZone(*CurrentZone(), NowUnixSeconds(), &current);
        tzi = &current;
    }
    std::int64_t ticks = 0;
    if (!in || !out || !SystemTimeToTicks(*in, &ticks) || !ValidTransition(tzi->StandardDate) ||
        !ValidTransition(tzi->DaylightDate)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::int64_t shift = BiasAt(*tzi, ticks, fromUtc) * kTicksPerMinute;
    SYSTEMTIME result{};
    const std::int64_t converted = fromUtc ? ticks - shift : ticks + shift;
    if (converted < 0 || !TicksToSystemTime(static_cast<std::uint64_t>(converted), &result)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *out = result;
    return TRUE;
}

}  // namespace

DWORD platform::detail::ZoneInformationAt(std::int64_t unixSeconds, TIME_ZONE_INFORMATION* tzi) {
    return DescribeZone(*CurrentZone(), unixSeconds, tzi);
}

DWORD WINAPI GetTimeZoneInformation(LPTIME_ZONE_INFORMATION tzi) {
    if (!tzi) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return TIME_ZONE_ID_INVALID;
    }
    return platform::detail::ZoneInformationAt(NowUnixSeconds(), tzi);
}

BOOL WINAPI SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* tzi, const SYSTEMTIME* utc,
                                            LPSYSTEMTIME local) {
    return ConvertWithZone(tzi, utc, local, true);
}

BOOL WINAPI TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* tzi, const SYSTEMTIME* local,
                                            LPSYSTEMTIME utc) {
    return ConvertWithZone(tzi, local, utc, false);
}
