// FormatMessageA/W over message tables kept per module (the system's own, and those that other areas
// register for the modules callers load as data files).
#include "kernel/internal.h"
#include "platform/ascii.h"
#include "kernel/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

using Table = std::unordered_map<DWORD, std::string>;

// One mutex guards every table. The map's keys are lower-case module base names. Each table maps a
// message code to its UTF-8 text. Lookup and RegisterMessages take the lock; AddLocked expects the
// caller to hold it.
struct Registry {
    std::mutex lock;
    std::map<std::string, Table> modules;  // "" is the system table
};

// A null name becomes the empty string, so registering under a null module name merges the texts
// into the system table.
std::string LowerAscii(const char* name) {
    return platform::AsciiLowerText(name ? name : "");
}

// operator[] creates the table when it is missing, so registering zero texts still makes the
// module known to Lookup. An existing code is overwritten, so a later duplicate wins, both within
// one call and across calls.
void AddLocked(Registry& r, const std::string& module, const platform::MessageText* texts, std::size_t count) {
    Table& table = r.modules[module];
    for (std::size_t i = 0; i < count; ++i) table[texts[i].code] = texts[i].text;
}

// The system texts are loaded on first use, so an area that registers codes before anyone formats a
// message still has its entries win over the built-in ones.
Registry& Messages() {
    // The static local is initialised once, even with concurrent first calls. It is never deleted,
    // so it stays usable during static destruction. The three tables load in order, so a code
    // present in more than one keeps the last table's text.
    static Registry* registry = [] {
        auto* r = new Registry;
        for (auto table : {platform::detail::Win32Messages(), platform::detail::HresultMessages(),
                           platform::detail::CryptMessages()})
            AddLocked(*r, "", table.texts, table.count);
        return r;
    }();
    return *registry;
}

// Reports separately whether the module has a table at all, so FindMessage can tell a module
// without messages from a missing code. *text is left alone on failure.
bool Lookup(const std::string& module, DWORD code, std::string* text, bool* moduleKnown) {
    Registry& r = Messages();
    std::lock_guard guard(r.lock);
    auto m = r.modules.find(module);
    *moduleKnown = m != r.modules.end();
    if (!*moduleKnown) return false;
    auto it = m->second.find(code);
    if (it == m->second.end()) return false;
    *text = it->second;
    return true;
}

// Our texts are Russian; a neutral, default or Russian language finds them, any other does not.
bool LanguageServed(DWORD language) {
    // Anything above 0xFFFF is rejected outright. Otherwise only the primary language counts:
    // 0x0419 has primary 0x19 (Russian) and is served, 0x0409 (English) is not, and 0 is neutral
    // and served.
    return language <= 0xFFFF && (PRIMARYLANGID(language) == LANG_NEUTRAL || PRIMARYLANGID(language) == LANG_RUSSIAN);
}

bool SystemLookup(DWORD code, std::string* text) {
    bool known = false;
    // Example: 0x80070005 is looked up as is first and, if absent, as plain code 5.
    if (Lookup("", code, text, &known)) return true;
    // An HRESULT that wraps a Win32 error reads as that error.
    if ((code & 0xFFFF0000u) == 0x80070000u) return Lookup("", code & 0xFFFF, text, &known);
    return false;
}

// The module's own table is tried first, then the system table when FROM_SYSTEM is set. Any found
// text gets a trailing CRLF. The language check comes before everything, module lookups included.
DWORD FindMessage(DWORD flags, LPCVOID source, DWORD id, DWORD language, std::u16string* pattern) {
    if (!LanguageServed(language)) return ERROR_RESOURCE_LANG_NOT_FOUND;
    std::string text;
    DWORD error = ERROR_MR_MID_NOT_FOUND;
    if (flags & FORMAT_MESSAGE_FROM_HMODULE) {
        std::string module = platform::detail::ModuleBaseName(static_cast<HMODULE>(const_cast<void*>(source)));
        bool known = false;
        // module.empty() guards against an unknown handle falling through to the system table,
        // whose key is "".
        if (!module.empty() && Lookup(module, id, &text, &known)) {
            *pattern = platform::detail::Utf8ToUtf16(text) + u"\r\n";
            return ERROR_SUCCESS;
        }
        // An unknown handle gives ERROR_INVALID_HANDLE. A known module with no table gives
        // ERROR_RESOURCE_TYPE_NOT_FOUND. A table lacking the id keeps ERROR_MR_MID_NOT_FOUND.
        if (!known) error = module.empty() ? ERROR_INVALID_HANDLE : ERROR_RESOURCE_TYPE_NOT_FOUND;
    }
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) && SystemLookup(id, &text)) {
        *pattern = platform::detail::Utf8ToUtf16(text) + u"\r\n";
        return ERROR_SUCCESS;
    }
    // With FROM_SYSTEM set, a miss always reports ERROR_MR_MID_NOT_FOUND, whatever the module
    // lookup said.
    return (flags & FORMAT_MESSAGE_FROM_SYSTEM) ? ERROR_MR_MID_NOT_FOUND : error;
}

// An ANSI argument or pattern read in the process's code page, as FormatMessageA reads it.
std::u16string AcpToUtf16(const char* text) {
    // The first pass measures the length including the terminator, because the length argument is
    // -1.
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    // On failure (n <= 0) a single NUL is kept, so the result comes out empty instead of erroring.
    std::u16string out(static_cast<std::size_t>(n > 0 ? n : 1), u'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), n);
    // Drops the terminator that the conversion wrote.
    out.resize(out.size() - 1);
    return out;
}

// The inserts' values: from an array, or read one pointer-sized slot per insert from a va_list.
class Arguments {
public:
    // source is either a ULONG_PTR array or a pointer to a va_list. Indexes are 1-based and at
    // most 99, as parsed by Expand.
    Arguments(void* source, bool isArray) : source_(source), isArray_(isArray) {}

    bool Get(int index, ULONG_PTR* value) {
        // A null argument source makes every insert fail, which Expand turns into
        // ERROR_INVALID_PARAMETER.
        if (!source_) return false;
        if (isArray_) {
            *value = static_cast<ULONG_PTR*>(source_)[index - 1];
            return true;
        }
        // va_list values can only be read forward, so every slot up to the wanted index is read
        // and cached. Reading %3 first pulls 1, 2 and 3, and a repeated %1 reuses the cached
        // value.
        auto* list = static_cast<va_list*>(source_);
        while (static_cast<int>(read_.size()) < index) read_.push_back(va_arg(*list, ULONG_PTR));
        *value = read_[static_cast<std::size_t>(index - 1)];
        return true;
    }

private:
    void* source_;
    bool isArray_;
    std::vector<ULONG_PTR> read_;
};

// The default conversion 's' makes a bare %1 a string insert.
struct InsertSpec {
    std::string flags;  // printf flags, width and precision
    std::string size;   // "", "h", "l", "ll", "I64", "w"
    char conversion = 's';
};

// Parses "!fmt!" after an insert number; only the printf forms that take one argument each.
bool ParseSpec(const std::u16string& f, std::size_t* i, InsertSpec* insert) {
    // With no '!' after the number, the default spec is kept and *i is not moved.
    if (*i >= f.size() || f[*i] != u'!') return true;
    std::size_t end = f.find(u'!', *i + 1);
    // A missing closing '!', a non-ASCII character, a '*' or a bad conversion rejects the whole
    // pattern. Example: "!-10.3s!" gives flags "-10.3", no size and conversion 's'.
    if (end == std::u16string::npos) return false;
    std::string s;
    for (std::size_t k = *i + 1; k < end; ++k) {
        if (f[k] > 0x7F) return false;
        s += static_cast<char>(f[k]);
    }
    *i = end + 1;
    std::size_t p = s.find_first_not_of("-+ #0123456789.");
    // p == npos means the text is only flags with no conversion letter.
    if (p == std::string::npos || s.find('*') != std::string::npos) return false;
    insert->flags = s.substr(0, p);
    std::string rest = s.substr(p);
    // "I64" and "ll" are tried before "l" so a two-letter size is not taken as "l" plus a stray
    // letter. "hh" leaves "hd", which fails the length check.
    for (const char* size : {"I64", "ll", "h", "l", "w"}) {
        if (rest.rfind(size, 0) == 0) {
            insert->size = size;
            rest = rest.substr(insert->size.size());
            break;
        }
    }
    if (rest.size() != 1 || std::strchr("sSdiuxXoc", rest[0]) == nullptr) return false;
    insert->conversion = rest[0];
    return true;
}

// Each byte becomes one UTF-16 unit; this is right only for ASCII such as snprintf's digits.
std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::u16string FormatString(const InsertSpec& insert, ULONG_PTR value, bool wide) {
    // 's' reads the caller's character width and 'S' the other one. 'h' then forces narrow, and
    // 'l' or 'w' forces wide. Narrow strings are read in the ANSI code page.
    bool argWide = insert.conversion == 'S' ? !wide : wide;
    if (insert.size == "h") argWide = false;
    if (insert.size == "l" || insert.size == "w") argWide = true;
    std::u16string text;
    if (!value) text = u"(null)";
    else if (argWide) text = reinterpret_cast<const char16_t*>(value);
    else text = AcpToUtf16(reinterpret_cast<const char*>(value));
    // Precision truncates in UTF-16 units. Width pads with blanks, on the right when '-' is
    // present. Example: "!5.2s!" with "abc" gives "ab" and then "   ab".
    std::size_t dot = insert.flags.find('.');
    if (dot != std::string::npos) {
        std::size_t precision = std::strtoul(insert.flags.c_str() + dot + 1, nullptr, 10);
        if (text.size() > precision) text.resize(precision);
    }
    // The search skips '0', so in "05" the width starts at '5' and is 5. Padding is blanks even
    // with the '0' flag.
    std::size_t digits = insert.flags.find_first_of("123456789");
    std::size_t width = digits < dot ? std::strtoul(insert.flags.c_str() + digits, nullptr, 10) : 0;
    if (text.size() < width) {
        std::u16string pad(width - text.size(), u' ');
        text = insert.flags.find('-') != std::string::npos ? text + pad : pad + text;
    }
    return text;
}

std::u16string FormatInsert(const InsertSpec& insert, ULONG_PTR value, bool wide) {
    if (insert.conversion == 's' || insert.conversion == 'S') return FormatString(insert, value, wide);
    if (insert.conversion == 'c') {
        // Chooses the character width like strings, except that only 'c' exists. A narrow
        // character is one byte converted from the ANSI code page.
        bool argWide = insert.size == "l" || insert.size == "w" || (wide && insert.size != "h");
        if (argWide) return std::u16string(1, static_cast<char16_t>(value));
        char byte[2] = {static_cast<char>(value), 0};
        return AcpToUtf16(byte);
    }
    bool is64 = insert.size == "I64" || insert.size == "ll";
    bool isSigned = insert.conversion == 'd' || insert.conversion == 'i';
    // Without I64 or ll the value is cut to 32 bits, sign-extended for d and i and zero-extended
    // otherwise. Example: 0xFFFFFFFF prints as -1 with !d! and 4294967295 with !u!.
    long long number = is64 ? static_cast<long long>(value)
                            : isSigned ? static_cast<long long>(static_cast<std::int32_t>(value))
                                       : static_cast<long long>(static_cast<std::uint32_t>(value));
    // The size letter is replaced by "ll" so the one long long argument always matches. Example:
    // "!08x!" becomes "%08llx".
    std::string format = "%" + insert.flags + "ll" + insert.conversion;
    char buf[128];
    std::snprintf(buf, sizeof buf, format.c_str(), number);
    return Widen(buf);
}

// Expands inserts and escapes. Regular line breaks become blanks when a width is asked for.
DWORD Expand(const std::u16string& f, DWORD flags, Arguments& args, bool wide, std::u16string* out) {
    const bool ignoreInserts = flags & FORMAT_MESSAGE_IGNORE_INSERTS;
    // Any width bits, including the all-ones value, turn literal line breaks into one blank each.
    // %n output is added later and is not affected.
    const bool joinLines = (flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) != 0;
    for (std::size_t i = 0; i < f.size();) {
        char16_t c = f[i];
        if (c == u'\r' || c == u'\n') {
            // CRLF counts as one break, as does a lone CR or LF.
            std::size_t len = (c == u'\r' && i + 1 < f.size() && f[i + 1] == u'\n') ? 2 : 1;
            *out += joinLines ? std::u16string(u" ") : f.substr(i, len);
            i += len;
            continue;
        }
        if (c != u'%') {
            *out += c;
            ++i;
            continue;
        }
        // A '%' at the very end of the pattern is an error.
        if (++i >= f.size()) return ERROR_INVALID_PARAMETER;
        c = f[i];
        if (c >= u'1' && c <= u'9') {
            std::size_t start = i - 1;
            int index = c - u'0';
            ++i;
            // At most two digits are read, so "%123" is insert 12 followed by a literal "3".
            if (i < f.size() && f[i] >= u'0' && f[i] <= u'9') index = index * 10 + (f[i++] - u'0');
            InsertSpec insert;
            // The spec is parsed even when inserts are ignored, so a malformed "!...!" fails
            // either way.
            if (!ParseSpec(f, &i, &insert)) return ERROR_INVALID_PARAMETER;
            if (ignoreInserts) {
                *out += f.substr(start, i - start);
                continue;
            }
            ULONG_PTR value = 0;
            if (!args.Get(index, &value)) return ERROR_INVALID_PARAMETER;
            *out += FormatInsert(insert, value, wide);
            continue;
        }
        ++i;
        // %0 ends the output on the spot, dropping the rest, including the CRLF that FindMessage
        // appended. Any other unlisted character is copied, so "%%" gives "%" and "%!" gives "!".
        switch (c) {
        case u'0': return ERROR_SUCCESS;
        case u'n': *out += u"\r\n"; break;
        case u'r': *out += u'\r'; break;
        case u't': *out += u'\t'; break;
        case u'b': *out += u' '; break;
        default: *out += c; break;
        }
    }
    return ERROR_SUCCESS;
}

// Breaks each line at blanks so that no line is longer than width where a word allows.
std::u16string Wrap(const std::u16string& text, std::size_t width) {
    // The text is split at CRLF, and each piece is cut at the last blank at or before width. That
    // blank is dropped. Without a blank, or with one only at position 0, the cut is hard at width.
    // Example: width 10, "hello world again" gives "hello", "world", "again".
    std::u16string out;
    std::size_t pos = 0;
    // Using <= lets a text ending in CRLF close with an empty final line, so the break is kept.
    while (pos <= text.size()) {
        std::size_t eol = text.find(u"\r\n", pos);
        std::u16string line = text.substr(pos, eol == std::u16string::npos ? std::u16string::npos : eol - pos);
        while (line.size() > width) {
            std::size_t cut = line.rfind(u' ', width);
            std::size_t next = cut == std::u16string::npos || cut == 0 ? width : cut + 1;
            if (cut == std::u16string::npos || cut == 0) cut = width;
            out += line.substr(0, cut) + u"\r\n";
            line = line.substr(next);
        }
        out += line;
        if (eol == std::u16string::npos) break;
        out += u"\r\n";
        pos = eol + 2;
    }
    return out;
}

enum class Chars { Ansi, Wide };  // FormatMessageA's or FormatMessageW's source and arguments
DWORD FormatCore(DWORD flags, LPCVOID source, DWORD id, DWORD language, void* arguments, Chars chars,
                 std::u16string* out) {
    const bool wide = chars == Chars::Wide;
    // FROM_STRING must stand alone. FROM_HMODULE and FROM_SYSTEM may be combined, and at least one
    // source is required.
    const DWORD from = flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM);
    if (from == 0 || ((from & FORMAT_MESSAGE_FROM_STRING) && from != FORMAT_MESSAGE_FROM_STRING))
        return ERROR_INVALID_PARAMETER;
    std::u16string pattern;
    if (from == FORMAT_MESSAGE_FROM_STRING) {
        if (!source) return ERROR_INVALID_PARAMETER;
        // A string pattern is read in the caller's character width: UTF-16 for W, the ANSI code
        // page for A.
        pattern = wide ? std::u16string(static_cast<const char16_t*>(source)) : AcpToUtf16(static_cast<const char*>(source));
    } else if (DWORD error = FindMessage(flags, source, id, language, &pattern)) {
        return error;
    }
    Arguments args(arguments, flags & FORMAT_MESSAGE_ARGUMENT_ARRAY);
    if (DWORD error = Expand(pattern, flags, args, wide, out)) return error;
    DWORD width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
    // The all-ones value (0xFF) only joins lines. Widths 1 to 254 also wrap.
    if (width != 0 && width != FORMAT_MESSAGE_MAX_WIDTH_MASK) *out = Wrap(*out, width);
    return ERROR_SUCCESS;
}

// Hands the text to the caller: into its buffer, or into a LocalAlloc'd one it frees with LocalFree.
template <class Char>
DWORD Deliver(DWORD flags, const std::basic_string<Char>& text, Char* buffer, DWORD size) {
    if (!buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // needed counts the terminator. Without allocation, size must cover it, so a 5-character text
    // needs size 6.
    const std::size_t needed = text.size() + 1;
    Char* target = buffer;
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // When allocating, size is a minimum, and buffer actually points at the Char* that
        // receives the new block.
        std::size_t chars = needed > size ? needed : size;
        target = static_cast<Char*>(LocalAlloc(LMEM_FIXED, chars * sizeof(Char)));
        // A failed LocalAlloc returns 0 without setting an error here.
        if (!target) return 0;
    } else if (needed > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(target, text.c_str(), needed * sizeof(Char));
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) *reinterpret_cast<Char**>(buffer) = target;
    // The count excludes the terminator.
    return static_cast<DWORD>(text.size());
}

}  // namespace

namespace platform {

void RegisterMessages(const char* module, const MessageText* texts, std::size_t count) {
    Registry& r = Messages();
    std::lock_guard guard(r.lock);
    // Messages() runs before this adds anything, so the system texts are already loaded and
    // registered codes overwrite them. A second call for the same module merges into its table.
    AddLocked(r, LowerAscii(module), texts, count);
}

}  // namespace platform

DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                            void* arguments) {
    std::u16string text;
    if (DWORD error = FormatCore(flags, source, messageId, languageId, arguments, Chars::Wide, &text)) {
        SetLastError(error);
        return 0;
    }
    // The returned count is in UTF-16 units.
    return Deliver<char16_t>(flags, text, buffer, size);
}

DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                            void* arguments) {
    std::u16string text;
    // Inserts are read as narrow strings; the whole result is built in UTF-16 and converted to the
    // ANSI code page only at the end.
    if (DWORD error = FormatCore(flags, source, messageId, languageId, arguments, Chars::Ansi, &text)) {
        SetLastError(error);
        return 0;
    }
    std::string ansi;
    // An empty result skips conversion, and Deliver writes just the terminator.
    if (!text.empty()) {
        int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
        ansi.resize(static_cast<std::size_t>(n));
        WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), ansi.data(), n, nullptr, nullptr);
    }
    return Deliver<char>(flags, ansi, buffer, size);
}
