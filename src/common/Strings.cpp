// Text, string and time helpers.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include "common/Strings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/LocalFree.h"

namespace {

// FILETIME counts ticks of 100 ns, so one second is ten million ticks.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerHour = 3600 * kTicksPerSecond;
constexpr std::int64_t kTicksPerDay = 24 * kTicksPerHour;
// A run of more than this many blanks in CleanupText ends the text at that point.
constexpr int kMaxBlankRun = 5;
// Buffer for the PATH variable in Path_To_Process; a longer PATH is refused.
constexpr DWORD kPathBufferSize = 40960;
constexpr int kFormatBufferSize = 512;

// The ASCII punctuation ranges: printable characters that are neither letters, digits nor the
// space.
bool IsAsciiPunct(unsigned char c) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

// Word ends of a personal name: a hyphen joins a double surname, so it is not one.
bool IsNameWordEnd(unsigned char c) { return c == ' ' || (IsAsciiPunct(c) && c != '-'); }

bool IsNameSeparator(unsigned char c) { return c == ' ' || IsAsciiPunct(c); }

bool IsControl(unsigned char c) { return c < 32 || c == 127; }

// The tick count is taken as signed, so differences between two times can be negative.
std::int64_t Signed(FILETIME ft) { return static_cast<std::int64_t>(FileTimeToUInt64(&ft)); }

std::int64_t Abs(std::int64_t v) { return v < 0 ? -v : v; }

}  // namespace

std::string BoolToString(bool value) { return value ? "1" : "0"; }

bool ParseDecimal(const char* text, int* out) {
    if (!text || !out) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    bool overflow = errno == ERANGE;
    if (*end != '\0') return false;
    // unsigned long is 64-bit here; the value must fit the 32 bits it has on Windows.
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    // strtoul negates the number after a '-', so 0UL - value recovers its magnitude. For example,
    // "-1" gives magnitude 1 and stores 0xFFFFFFFF, which is -1 as an int. "4294967296" has a
    // magnitude too large and gives false.
    unsigned long magnitude = *p == '-' ? 0UL - value : value;
    if (overflow || magnitude > 0xFFFFFFFFUL) return false;
    *out = static_cast<int>(static_cast<std::uint32_t>(value));
    return true;
}

std::vector<std::string> SplitString(const std::string& separator, const std::string& text, bool keepEmpty) {
    std::vector<std::string> parts;
    // A part between two adjacent separators, or at either end, is empty; it is kept only with
    // keepEmpty. For example, splitting "a..b" on "." gives {"a","b"}, or {"a","","b"} with
    // keepEmpty.
    auto add = [&](std::size_t from, std::size_t to) {
        if (from < to)
            parts.push_back(text.substr(from, to - from));
        else if (keepEmpty)
            parts.emplace_back();
    };
    std::size_t start = 0;
    // With an empty separator there is no split: the whole text is one part, or none when it is
    // empty and keepEmpty is false.
    if (!separator.empty()) {
        for (std::size_t pos = text.find(separator); pos != std::string::npos; pos = text.find(separator, start)) {
            add(start, pos);
            start = pos + separator.size();
        }
    }
    add(start, text.size());
    return parts;
}

std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to) {
    // An empty pattern matches at every position and would never advance, so the text is returned
    // unchanged.
    if (from.empty()) return text;
    std::string out;
    std::size_t start = 0;
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, start)) {
        out.append(text, start, pos - start).append(to);
        start = pos + from.size();
    }
    return out.append(text, start, std::string::npos);
}

void TrimChars(std::string& text, const std::string& set) {
    std::size_t first = text.find_first_not_of(set);
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    // The tail is erased first, so that first still indexes the same character when the head is
    // cut.
    text.erase(text.find_last_not_of(set) + 1);
    text.erase(0, first);
}

// Set characters at either end are dropped, and each inner run of them becomes one replacement.
// For example, "  a   b " with set " " and replacement "_" gives "a_b".
std::string CollapseCharRuns(const std::string& text, const std::string& replacement, const std::string& set) {
    std::string trimmed = text;
    TrimChars(trimmed, set);
    std::string out;
    bool inRun = false;
    for (char c : trimmed) {
        bool member = set.find(c) != std::string::npos;
        if (member && !inRun) out += replacement;
        if (!member) out += c;
        inRun = member;
    }
    return out;
}

std::string ToUpperRussian(const std::string& text) {
    std::string out = text;
    // The copy is converted in place; an empty text is skipped.
    if (!out.empty()) CharUpperBuffA(out.data(), static_cast<DWORD>(out.size()));
    return out;
}

// Blanks before the first other character are always skipped. With Collapse, each inner run of
// blanks becomes one space, except in DigitsOnly mode, which adds none; a run longer than
// kMaxBlankRun stops the scan. '/' and control characters are always dropped, though they still
// end a blank run. For example, "  Ivan   /Petrov " gives "Ivan Petrov".
std::string CleanupText(const char* text, CleanupChars chars, CleanupBlanks blanks) {
    const bool digitsOnly = chars == CleanupChars::DigitsOnly;
    const bool dropBlanks = blanks == CleanupBlanks::Drop;
    std::string out;
    if (!text) return out;
    int run = 0;
    bool seenOther = false;
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == ' ') {
            if (dropBlanks || !seenOther) continue;
            if (++run > kMaxBlankRun) break;
            if (run == 1 && !digitsOnly && !out.empty()) out += ' ';
            continue;
        }
        run = 0;
        seenOther = true;
        if (digitsOnly ? (c >= '0' && c <= '9') : (c != '/' && !IsControl(c))) out += static_cast<char>(c);
    }
    // A blank run at the very end, or one just before a stop, leaves a single space, which is cut
    // here.
    out.erase(out.find_last_not_of(' ') + 1);
    return out;
}

std::string GetSurnameWithInitials(const std::string& fullName) {
    try {
        std::string name = CleanupText(fullName.c_str(), CleanupChars::Text, CleanupBlanks::Collapse);
        auto isEnd = [&](std::size_t i) { return IsNameWordEnd(static_cast<unsigned char>(name[i])); };
        std::size_t i = 0;
        while (i < name.size() && !isEnd(i)) ++i;
        // A name of one word, with no end after the surname, gives an empty result.
        if (i == name.size()) return {};
        std::string result = name.substr(0, i);
        bool initialAdded = false;
        // Up to three initials follow the surname, the first after a space and the rest joined
        // directly. For example, "Ivanov Ivan Ivanovich" gives "Ivanov I.I.".
        for (int word = 0; word < 3; ++word) {
            while (i < name.size() && IsNameSeparator(static_cast<unsigned char>(name[i]))) ++i;
            if (i == name.size()) break;
            if (result.empty() || result.back() != '.') result += ' ';
            result += name[i];
            result += '.';
            initialAdded = true;
            while (i < name.size() && !isEnd(i)) ++i;
        }
        return initialAdded ? result : std::string();
    } catch (...) {
        return {};
    }
}

void CopyStringToBuffer(char* buffer, int size, const std::string& text) {
    if (!buffer || size <= 0) return;
    // At most size - 1 characters are copied, leaving room for the NUL. For example, size 4 and
    // "abcdef" give "abc".
    std::size_t count = std::min(static_cast<std::size_t>(size - 1), text.size());
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
}

bool Path_To_Process(const std::string& folder, std::string* err) {
    if (!PathFileExistsA(folder.c_str())) {
        SetErrorOrLog(err, Cp1251("Path_To_Process. Путь не найден: ") + folder);
        return false;
    }
    std::string path(kPathBufferSize, '\0');
    // Cleared so that a return of 0 can tell an empty PATH, where the error stays 0, from a
    // missing one, which is refused.
    SetLastError(0);
    DWORD length = GetEnvironmentVariableA("PATH", path.data(), kPathBufferSize);
    // A return of at least the buffer size is the size needed, meaning the buffer was too small.
    if (length >= kPathBufferSize || (length == 0 && GetLastError() != 0)) {
        SetErrorOrLog(err, Cp1251("Path_To_Process. Не удается получить текущие переменные окружения"));
        return false;
    }
    path.resize(length);
    std::string newPath = path;
    if (path.empty()) {
        newPath = folder + ";";
    } else {
        std::string wanted = ToUpperRussian(folder);
        bool listed = false;
        // The folder counts as listed when any entry equals it after upper-casing; it is then not
        // added again.
        for (const std::string& entry : SplitString(";", path, true)) listed = listed || ToUpperRussian(entry) == wanted;
        // The folder is put first, so it is searched before every other entry.
        if (!listed) newPath = folder + ";" + path;
    }
    if (!SetEnvironmentVariableA("PATH", newPath.c_str())) {
        SetErrorOrLog(err, Cp1251("Path_To_Process. Не удается установить текущие переменные окружения"));
        return false;
    }
    return true;
}

namespace {

using TzLocalToSystem = BOOL (*)(const TIME_ZONE_INFORMATION*, const SYSTEMTIME*, LPSYSTEMTIME);

}  // namespace

// LocalFileTimeToFileTime applies the zone's current bias, not the one in force at the given time.
// Results are 0, or 2, 3 or 4 for the step that failed.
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
    if (GetTimeZoneInformation(&tzi) == TIME_ZONE_ID_INVALID) {
        SetErrorOrLog(err, Cp1251("Невозможно получить время в UTC формате. Не задан часовой пояс."));
        return 2;
    }
    // kernel32 is loaded to look up TzSpecificLocalTimeToSystemTime at run time; the reference is
    // released at the end on both paths. Without that function, the FILETIME conversion is used.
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
    if (!FileTimeToSystemTime(&ft, &st)) return {};
    char buffer[kFormatBufferSize] = {};
    if (GetDateFormatA(0, 0, &st, picture, buffer, kFormatBufferSize) <= 0) return {};
    return buffer;
}

std::string SystemTimeToString(const SYSTEMTIME* st) {
    if (!st) return {};
    char date[kFormatBufferSize] = {};
    char time[kFormatBufferSize] = {};
    // The buffers start zeroed, so a failed format leaves its part empty instead of failing the
    // whole text.
    GetDateFormatA(0, 0, st, "dd MMMM yyyy", date, kFormatBufferSize);
    GetTimeFormatA(0, 0, st, "HH:mm:ss", time, kFormatBufferSize);
    return std::string(date) + Cp1251(" г. ") + time;
}

// Expects a three-letter English month name, then the day, then the year. An unknown month gives
// 0, and any field that does not parse stays 0; each NULL output is skipped.
void ParseBuildDate(const char* text, int* day, int* month, int* year) {
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char name[4] = {};
    int d = 0;
    int y = 0;
    if (text) std::sscanf(text, "%3s %i %i", name, &d, &y);
    int m = 0;
    for (int i = 0; i < 12 && m == 0; ++i)
        if (std::strcmp(name, kMonths[i]) == 0) m = i + 1;
    if (day) *day = d;
    if (month) *month = m;
    if (year) *year = y;
}

// One million ticks make 100 ms, so the result is in tenths of a second; division truncates toward
// zero.
std::int64_t FileTimeDiff100ms(FILETIME a, FILETIME b) { return (Signed(a) - Signed(b)) / 1'000'000; }

std::int64_t FileTimeDiffDays(FILETIME a, FILETIME b, bool absolute) {
    // Positive when b is later than a. For example, 36 hours apart gives 1 day, since division
    // truncates.
    std::int64_t diff = Signed(b) - Signed(a);
    return (absolute ? Abs(diff) : diff) / kTicksPerDay;
}

std::int64_t FileTimeDiffHours(FILETIME a, FILETIME b) { return Abs(Signed(b) - Signed(a)) / kTicksPerHour; }

std::uint64_t FileTimeToUInt64(const FILETIME* ft) {
    // A NULL pointer gives 0.
    if (!ft) return 0;
    return (static_cast<std::uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
}
