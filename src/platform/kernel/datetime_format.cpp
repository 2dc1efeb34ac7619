// GetDateFormatA and GetTimeFormatA: date and time pictures in the Russian locale, output in code page 1251.
#include "kernel/internal.h"

#include <cstring>
#include <vector>

using namespace platform::detail;

namespace {

// The one specific locale accepted besides the neutral and default LCIDs.
constexpr LCID kLocaleRussian = 0x0419;
constexpr DWORD kNoUserOverride = 0x80000000u;
// Accepted in both flag sets and otherwise ignored. kNoUserOverride is refused only together with
// a caller's picture.
constexpr DWORD kUseCpAcp = 0x40000000u;

// The default pictures, kept as UTF-8 and converted once by Names. The long date ends in quoted
// text, which Tokenize copies verbatim.
const char* const kShortDate = "dd.MM.yyyy";
const char* const kLongDate = "d MMMM yyyy 'г.'";
const char* const kTimeFormat = "H:mm:ss";

// The locale's texts, converted once to code page 1251.
struct RussianNames {
    // Indexed by wMonth minus one. The genitive forms serve pictures that also hold a day number.
    std::string months[12], monthsGenitive[12], monthsShort[12], monthsShortGenitive[12];
    // Indexed directly by wDayOfWeek, starting at 0.
    std::string days[7], daysShort[7];
    std::string era, shortDate, longDate, timeFormat;
};

const RussianNames& Names() {
    // A function-local static is built once, on the first call, and the language makes that first
    // build thread-safe.
    static const RussianNames names = [] {
        static const char* const kMonths[12] = {"январь", "февраль", "март",     "апрель",  "май",    "июнь",
                                                "июль",   "август",  "сентябрь", "октябрь", "ноябрь", "декабрь"};
        static const char* const kGenitive[12] = {"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                                                  "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
        static const char* const kShort[12] = {"янв", "фев", "мар", "апр", "май", "июн",
                                               "июл", "авг", "сен", "окт", "ноя", "дек"};
        static const char* const kDays[7] = {"воскресенье", "понедельник", "вторник", "среда",
                                             "четверг",     "пятница",     "суббота"};
        static const char* const kDaysShort[7] = {"Вс", "Пн", "Вт", "Ср", "Чт", "Пт", "Сб"};
        RussianNames n;
        for (int i = 0; i < 12; ++i) {
            n.months[i] = Utf8ToAnsi(kMonths[i]);
            n.monthsGenitive[i] = Utf8ToAnsi(kGenitive[i]);
            n.monthsShort[i] = Utf8ToAnsi(kShort[i]);
            // Only May differs in the short genitive form.
            n.monthsShortGenitive[i] = i == 4 ? Utf8ToAnsi("мая") : n.monthsShort[i];
        }
        for (int i = 0; i < 7; ++i) {
            n.days[i] = Utf8ToAnsi(kDays[i]);
            n.daysShort[i] = Utf8ToAnsi(kDaysShort[i]);
        }
        n.era = Utf8ToAnsi("н.э.");
        n.shortDate = Utf8ToAnsi(kShortDate);
        n.longDate = Utf8ToAnsi(kLongDate);
        n.timeFormat = Utf8ToAnsi(kTimeFormat);
        return n;
    }();
    return names;
}

// Only the neutral, the two default LCIDs and the Russian one pass. Any other locale makes both
// functions fail with ERROR_INVALID_PARAMETER.
bool KnownLocale(LCID locale) {
    return locale == LOCALE_NEUTRAL || locale == LOCALE_USER_DEFAULT || locale == LOCALE_SYSTEM_DEFAULT ||
           locale == kLocaleRussian;
}

// A picture split into runs of one picture letter, quoted text and other characters.
struct Token {
    // A Literal holds one character and a Quoted token its unquoted text. A Field holds its letter
    // and run length in letter and count.
    enum Kind { Literal, Quoted, Field } kind;
    std::string text;
    char letter = 0;
    int count = 0;
};

// "dd.MM.yyyy" with letters "dMyg" gives Field d×2, Literal ".", Field M×2, Literal ".", Field
// y×4. Inside quotes a doubled quote is one quote, and an unclosed quote runs to the end of the
// picture.
std::vector<Token> Tokenize(std::string_view picture, std::string_view letters) {
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < picture.size();) {
        const char c = picture[i];
        if (c == '\'') {
            std::string text;
            for (++i; i < picture.size(); ++i) {
                if (picture[i] != '\'') {
                    text += picture[i];
                } else if (i + 1 < picture.size() && picture[i + 1] == '\'') {
                    text += '\'';
                    ++i;
                } else {
                    ++i;
                    break;
                }
            }
            // "''" on its own stands for one quote.
            tokens.push_back({Token::Quoted, text.empty() ? "'" : text});
        } else if (letters.find(c) != std::string_view::npos) {
            std::size_t run = i;
            while (run < picture.size() && picture[run] == c) ++run;
            tokens.push_back({Token::Field, "", c, static_cast<int>(run - i)});
            i = run;
        } else {
            tokens.push_back({Token::Literal, std::string(1, c)});
            ++i;
        }
    }
    return tokens;
}

// Pads with leading zeros to minDigits and never cuts digits: Number(5, 2) is "05" and Number(123,
// 2) is "123".
std::string Number(int value, int minDigits) {
    std::string s = std::to_string(value);
    while (static_cast<int>(s.size()) < minDigits) s.insert(s.begin(), '0');
    return s;
}

bool HasDayNumber(const std::vector<Token>& tokens) {
    for (const Token& t : tokens)
        if (t.kind == Token::Field && t.letter == 'd' && t.count <= 2) return true;
    return false;
}

// A count of 4 or more gives the full day or month name. For y, a count of 1 or 2 keeps the last
// two digits, so a year ending in 05 gives "5" for y and "05" for yy, while three or more letters
// give the whole year.
std::string DateField(const Token& t, const SYSTEMTIME& st, bool genitive) {
    const RussianNames& n = Names();
    const int month = st.wMonth - 1;
    switch (t.letter) {
    case 'd':
        if (t.count <= 2) return Number(st.wDay, t.count);
        return t.count == 3 ? n.daysShort[st.wDayOfWeek] : n.days[st.wDayOfWeek];
    case 'M':
        if (t.count <= 2) return Number(st.wMonth, t.count);
        if (t.count == 3) return genitive ? n.monthsShortGenitive[month] : n.monthsShort[month];
        return genitive ? n.monthsGenitive[month] : n.months[month];
    case 'y':
        return t.count <= 2 ? Number(st.wYear % 100, t.count) : Number(st.wYear, 1);
    // 'g' is the only other letter Tokenize passes in. It gives the era whatever its count.
    default:
        return n.era;
    }
}

// Any count of 2 or more gives two digits. With 'h', hours 0 and 12 both read 12 and hour 13 reads
// 1, unless force24 turns it into 'H'.
std::string TimeField(const Token& t, const SYSTEMTIME& st, bool force24) {
    const int digits = t.count >= 2 ? 2 : 1;
    switch (t.letter) {
    case 'h':
        if (!force24) return Number(st.wHour % 12 == 0 ? 12 : st.wHour % 12, digits);
        [[fallthrough]];
    case 'H': return Number(st.wHour, digits);
    case 'm': return Number(st.wMinute, digits);
    case 's': return Number(st.wSecond, digits);
    // 't', the marker letter, gives empty text.
    default: return "";  // the Russian locale has no AM/PM markers
    }
}

// Puts the tokens together. A dropped field takes with it the separators before it, or after it when
// nothing was written before, so that "H:mm:ss" without seconds reads "H:mm".
template <class FieldText, class Dropped>
std::string Render(const std::vector<Token>& tokens, FieldText fieldText, Dropped dropped) {
    // pending holds the literals since the last written field. With "H:mm:ss" and no seconds, the
    // ":" before ss is cleared. If the first field is dropped, the literals after it are skipped
    // until a field is written. Quoted text always flushes pending and is kept.
    std::string out, pending;
    bool wroteField = false, skipSeparators = false;
    for (const Token& t : tokens) {
        if (t.kind == Token::Literal) {
            if (!skipSeparators) pending += t.text;
        } else if (t.kind == Token::Quoted) {
            out += pending + t.text;
            pending.clear();
        } else if (dropped(t)) {
            pending.clear();
            skipSeparators = !wroteField;
        } else {
            out += pending + fieldText(t);
            pending.clear();
            wroteField = true;
            skipSeparators = false;
        }
    }
    // Literals after the last written field are kept.
    return out + pending;
}

// Size 0 asks for the length needed. Both that answer and a success count the terminating NUL.
int WriteResult(const std::string& text, LPSTR out, int size) {
    const int needed = static_cast<int>(text.size()) + 1;
    if (size == 0) return needed;
    if (size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, text.c_str(), static_cast<std::size_t>(needed));
    return needed;
}

int Fail(DWORD error) {
    SetLastError(error);
    return 0;
}

// A negative size, a null buffer with a nonzero size, or an unknown locale.
bool BadArguments(LCID locale, LPSTR out, int size) {
    return size < 0 || (size > 0 && !out) || !KnownLocale(locale);
}

// The caller's time, or the local time now when there is none.
const SYSTEMTIME* OrNow(const SYSTEMTIME* given, SYSTEMTIME* now) {
    if (given) return given;
    GetLocalTime(now);
    return now;
}

bool BadDateFlags(DWORD flags, LPCSTR picture) {
    const DWORD kinds = flags & (DATE_SHORTDATE | DATE_LONGDATE);
    if (flags & ~(DATE_SHORTDATE | DATE_LONGDATE | kNoUserOverride | kUseCpAcp)) return true;
    if (kinds == (DATE_SHORTDATE | DATE_LONGDATE)) return true;
    // DATE_SHORTDATE and DATE_LONGDATE exclude each other, and a caller's picture excludes both.
    // With neither and no picture the short date is used.
    return picture && (kinds || (flags & kNoUserOverride));
}

bool BadTimeFlags(DWORD flags, LPCSTR picture) {
    const DWORD known = TIME_NOMINUTESORSECONDS | TIME_NOSECONDS | TIME_NOTIMEMARKER | TIME_FORCE24HOURFORMAT |
                        kNoUserOverride | kUseCpAcp;
    return (flags & ~known) || (picture && (flags & kNoUserOverride));
}

// The date part of a SYSTEMTIME checked, its day of the week computed; the time part is not looked at.
bool NormalizeDate(const SYSTEMTIME& in, SYSTEMTIME* out) {
    // Only year, month and day are carried over, so the result's day of week comes from the date
    // itself and any wDayOfWeek the caller set is ignored.
    SYSTEMTIME date{in.wYear, in.wMonth, 0, in.wDay, 0, 0, 0, 0};
    std::int64_t ticks = 0;
    return SystemTimeToTicks(date, &ticks) && TicksToSystemTime(static_cast<std::uint64_t>(ticks), out);
}

bool ValidTime(const SYSTEMTIME& t) {
    return t.wHour <= 23 && t.wMinute <= 59 && t.wSecond <= 59 && t.wMilliseconds <= 999;
}

}  // namespace

int WINAPI GetDateFormatA(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCSTR picture, LPSTR out, int size) {
    if (BadArguments(locale, out, size)) return Fail(ERROR_INVALID_PARAMETER);
    if (BadDateFlags(flags, picture)) return Fail(ERROR_INVALID_FLAGS);
    SYSTEMTIME now{};
    date = OrNow(date, &now);
    SYSTEMTIME st{};
    // st comes from the conversion, not from the caller. Its time part is never used, because date
    // fields read only the day, month, year and day of week.
    if (!NormalizeDate(*date, &st)) return Fail(ERROR_INVALID_PARAMETER);
    const RussianNames& n = Names();
    const std::string_view pic = picture ? std::string_view(picture)
                                 : (flags & DATE_LONGDATE) ? std::string_view(n.longDate)
                                                           : std::string_view(n.shortDate);
    const std::vector<Token> tokens = Tokenize(pic, "dMyg");
    // Month names take the genitive form when the picture has d or dd, as the long date picture
    // does.
    const bool genitive = HasDayNumber(tokens);
    const std::string text = Render(
        tokens, [&](const Token& t) { return DateField(t, st, genitive); }, [](const Token&) { return false; });
    return WriteResult(text, out, size);
}

int WINAPI GetTimeFormatA(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCSTR picture, LPSTR out, int size) {
    if (BadArguments(locale, out, size)) return Fail(ERROR_INVALID_PARAMETER);
    if (BadTimeFlags(flags, picture)) return Fail(ERROR_INVALID_FLAGS);
    SYSTEMTIME now{};
    time = OrNow(time, &now);
    // Only the time part is checked; the date fields of the given SYSTEMTIME are ignored.
    if (!ValidTime(*time)) return Fail(ERROR_INVALID_PARAMETER);
    const std::vector<Token> tokens = Tokenize(picture ? std::string_view(picture) : Names().timeFormat, "hHmst");
    const bool noMinutes = flags & TIME_NOMINUTESORSECONDS;
    // TIME_NOMINUTESORSECONDS implies no seconds too, so both the minutes and seconds fields drop.
    const bool noSeconds = noMinutes || (flags & TIME_NOSECONDS);
    const bool noMarker = flags & TIME_NOTIMEMARKER;
    const bool force24 = flags & TIME_FORCE24HOURFORMAT;
    const std::string text = Render(
        tokens, [&](const Token& t) { return TimeField(t, *time, force24); },
        [&](const Token& t) {
            return (t.letter == 'm' && noMinutes) || (t.letter == 's' && noSeconds) || (t.letter == 't' && noMarker);
        });
    return WriteResult(text, out, size);
}
