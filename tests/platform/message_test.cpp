// FormatMessage over the system and module message tables, inserts, escapes, widths and buffers.
#include <gtest/gtest.h>

#include "kernel/internal.h"
#include "platform/kernel.h"

#include <cctype>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>

namespace {

// Asks FormatMessageA to allocate the buffer: the address of text is passed where the buffer would
// go, and the call stores a LocalAlloc'd block there. On failure n is 0, the result is empty, and
// text stays nullptr, which LocalFree accepts. Language 0 lets the table choose.
std::string SystemText(DWORD code, DWORD language = 0) {
    char* text = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                             nullptr, code, language, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string out = n ? std::string(text, n) : std::string();
    LocalFree(text);
    return out;
}

TEST(FormatMessage, EveryWin32AndHresultCodeHasARussianText) {
    const DWORD codes[] = {
        0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 24, 25, 29, 30, 31, 32, 33,
        38, 39, 50, 80, 82, 87, 109, 110, 111, 112, 120, 121, 122, 123, 126, 127, 131, 145, 161, 170, 183, 193, 203,
        206, 234, 259, 267, 317, 487, 534, 998, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012, 1013,
        1014, 1015, 1016, 1017, 1018, 1019, 1020, 1113, 1114, 1223, 1812, 1813, 1814, 1815, 1901,
        0x80004001, 0x80004002, 0x80004003, 0x80004004, 0x80004005, 0x8000FFFF, 0x80070005, 0x80070057,
        0x8007000E, 0x80040154, 0x80020005, 0x80020009, 0x80040064, 0x80040003, 0x8004000A, 0x800401F0,
        0x800401F3, 0x80010106, 0x80040110, 0x80040111, 0x8002801D,
    };
    // Beyond the listed codes, the two loops add every code from 1313 to 1337 (25 codes) and from
    // 1400 to 1460 (61 codes).
    std::vector<DWORD> all(std::begin(codes), std::end(codes));
    for (DWORD c = 1313; c <= 1337; ++c) all.push_back(c);
    for (DWORD c = 1400; c <= 1460; ++c) all.push_back(c);
    for (DWORD code : all) {
        std::string text = SystemText(code);
        // At least 4 bytes: some text plus the closing "\r\n" checked on the next line.
        ASSERT_GE(text.size(), 4u) << std::hex << code;
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << std::hex << code;
        EXPECT_GE(static_cast<unsigned char>(text[0]), 0xC0) << std::hex << code << " " << text;  // Cyrillic
        EXPECT_EQ(text.find('?'), std::string::npos) << std::hex << code;  // every letter in 1251
    }
    EXPECT_EQ(SystemText(2), "\xCD\xE5 \xF3\xE4\xE0\xE5\xF2\xF1\xFF \xED\xE0\xE9\xF2\xE8 \xF3\xEA\xE0\xE7\xE0\xED\xED\xFB\xE9 "
                             "\xF4\xE0\xE9\xEB.\r\n");  // Не удается найти указанный файл.
    // 0x80070002 has the Win32 facility 7 and low word 2, so its text must equal the text of code
    // 2.
    EXPECT_EQ(SystemText(0x80070002), SystemText(2));  // an HRESULT wrapping a Win32 error
}

// Every code that the provider, the token media and the readers can report, as their sources name it,
// has a Russian text of the system table: the user reads it in the program's error texts.
TEST(FormatMessage, EveryCodeOfTheProviderTokenAndReadersHasAText) {
    namespace fs = std::filesystem;
    // The source tree is found relative to the fixtures directory, two levels up and then into
    // src/platform.
    const fs::path src = fs::path(ULKO_FIXTURES) / ".." / ".." / "src" / "platform";
    // Calls found(match) for every match of pattern in the files under dir.
    auto scan = [](const fs::path& dir, const std::regex& pattern, auto found) {
        if (!fs::exists(dir)) return;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path());
            std::string text(std::istreambuf_iterator<char>(in), {});
            for (std::sregex_iterator m(text.begin(), text.end(), pattern), end; m != end; ++m) found(*m);
        }
    };
    std::map<std::string, std::string> defines;  // name -> value as written
    // Captures each #define's name and the first token of its value, skipping an optional
    // static_cast<T>( and opening parentheses. For #define X static_cast<DWORD>(0x80090016L) the
    // value kept is 0x80090016L. A define whose value is another name keeps that name.
    scan(src / "include", std::regex(R"(#define\s+([A-Z][A-Z0-9_]+)\s+(?:\(*static_cast<\w+>\()?\(*([0-9A-Za-z_]+))"),
         [&](const std::smatch& m) { defines[m[1]] = m[2]; });
    auto value = [&](std::string name) -> std::optional<DWORD> {
        // Follows a chain of defines at most 4 steps, so A defined as B, and B defined as 0x5,
        // resolves to 0x5. Values that don't start with a digit after that, such as a name never
        // defined, give nullopt.
        for (int depth = 0; depth < 4 && defines.count(name); ++depth) name = defines[name];
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) return std::nullopt;
        // Base 0 reads both 0x hex and decimal, and parsing stops at a suffix such as L or u.
        return static_cast<DWORD>(std::stoul(name, nullptr, 0));
    };
    std::set<std::string> names;
    // Collects every name with an NTE_, CRYPT_E_, SCARD_E_, SCARD_F_, SCARD_W_ or ERROR_ prefix in
    // the crypt, scard and token sources.
    for (const char* area : {"crypt", "scard", "token"})
        scan(src / area, std::regex(R"(\b((?:NTE|CRYPT_E|SCARD_[EFW]|ERROR)_[A-Z0-9_]+)\b)"),
             [&](const std::smatch& m) { names.insert(m[1]); });
    // More than 50 names shows that the path was right and the scan really read the sources.
    ASSERT_GT(names.size(), 50u) << src;
    for (const std::string& name : names) {
        std::optional<DWORD> v = value(name);
        if (!v || *v == 0) continue;  // ERROR_SUCCESS, and names of other things (ERROR_ prefixes in texts)
        std::string text = SystemText(*v);
        ASSERT_FALSE(text.empty()) << name << " 0x" << std::hex << *v;
        EXPECT_GE(static_cast<unsigned char>(text[0]), 0xC0) << name << " " << text;
    }
    EXPECT_EQ(SystemText(0x8010006B), "\xC2\xE2\xE5\xE4\xB8\xED \xED\xE5\xE2\xE5\xF0\xED\xFB\xE9 PIN-\xEA\xEE\xE4.\r\n");
}

// Each row asks for a code in one language. The error column gives the last error expected on
// failure.
TEST(FormatMessage, LanguagesAndUnknownCodes) {
    struct Row {
        DWORD code;
        DWORD language;
        DWORD error;  // 0: found
    } rows[] = {
        {5, 0, 0},
        {5, 0x400, 0},
        {5, 0x800, 0},
        {5, 0x419, 0},
        {5, 0x19, 0},
        {5, 0x409, ERROR_RESOURCE_LANG_NOT_FOUND},
        {5, 0x407, ERROR_RESOURCE_LANG_NOT_FOUND},
        {0x1234567, 0, ERROR_MR_MID_NOT_FOUND},
        {0xC0001234, 0x400, ERROR_MR_MID_NOT_FOUND},
    };
    for (const Row& row : rows) {
        // The buffer is preset so that the failure rows can show nothing was written.
        char buf[256] = "untouched";
        SetLastError(0xdeadbeef);
        DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, row.code, row.language, buf, sizeof buf, nullptr);
        if (row.error == 0) {
            // The returned count is the number of characters stored, without the terminator.
            EXPECT_EQ(n, std::string(buf).size()) << row.code << "/" << row.language;
            EXPECT_EQ(GetLastError(), 0xdeadbeefu);
        } else {
            EXPECT_EQ(n, 0u) << row.code << "/" << row.language;
            EXPECT_EQ(GetLastError(), row.error) << row.code << "/" << row.language;
            EXPECT_STREQ(buf, "untouched");
        }
    }
}

TEST(FormatMessage, WideTextAndBufferRules) {
    WCHAR wide[64];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, wide, 64, nullptr);
    EXPECT_EQ(std::u16string(wide, n), u"Доступ запрещен.\r\n");

    // Eight bytes can't hold the 18-character text of code 5 plus its terminator, so the call
    // fails with ERROR_INSUFFICIENT_BUFFER.
    char small[8] = "xx";
    SetLastError(0xdeadbeef);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, small, sizeof small, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    struct Row {
        const char* name;
        DWORD flags;
    } bad[] = {
        {"no source", 0},
        {"string with system", FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_SYSTEM},
        {"string with module", FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE},
    };
    for (const Row& row : bad) {
        SetLastError(0xdeadbeef);
        EXPECT_EQ(FormatMessageA(row.flags, "x", 5, 0, small, sizeof small, nullptr), 0u) << row.name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << row.name;
    }
    // An allocated buffer is at least the size asked for.
    char* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the size argument is a minimum. The block is 100 bytes
    // although "ab" needs 3.
    n = FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER, "ab", 0, 0,
                       reinterpret_cast<LPSTR>(&text), 100, nullptr);
    EXPECT_EQ(n, 2u);
    EXPECT_STREQ(text, "ab");
    EXPECT_EQ(LocalSize(text), 100u);
    EXPECT_EQ(LocalFree(text), nullptr);
}

// Passes a va_list instead of an argument array, so each insert reads its argument from the
// variadic list in the type its format names.
DWORD FormatV(LPSTR out, DWORD size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_STRING, format, 0, 0, out, size, &args);
    va_end(args);
    return n;
}

TEST(FormatMessage, InsertsAndEscapes) {
    const char16_t* wideArg = u"\u0416";
    // With FORMAT_MESSAGE_ARGUMENT_ARRAY, insert %n reads args[n-1]: %1 "one", %2 a narrow string,
    // %3 42, %4 -7 held as the 32-bit 0xFFFFFFF9, %5 255, and %6 a wide string.
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>("one"), reinterpret_cast<DWORD_PTR>("\xE4\xE2\xE0"), 42,
                        static_cast<DWORD_PTR>(static_cast<DWORD>(-7)), 255,
                        reinterpret_cast<DWORD_PTR>(wideArg)};
    struct Row {
        const char* format;
        DWORD flags;
        // Row by row: inserts may come in any order and repeat; !d! shows 0xFFFFFFF9 as -7, and
        // !04X! pads 255 to 00FF. Widths pad right by default, pad left with "-", and .2 cuts to
        // two characters. !S! converts a wide argument to the narrow code page. %n, %t, %%, %. and
        // %! give a line break, a tab, %, . and !, and %b gives a blank. %0 ends the output there.
        const char* expected;  // nullptr: ERROR_INVALID_PARAMETER
    } rows[] = {
        {"%1 and %2", 0, "one and \xE4\xE2\xE0"},
        {"%2%1", 0, "\xE4\xE2\xE0one"},
        {"%3!d! %4!d! %5!04X! %3!u!", 0, "42 -7 00FF 42"},
        {"[%1!5s!] [%1!-5s!] [%1!.2s!]", 0, "[  one] [one  ] [on]"},
        {"%6!S!", 0, "\xC6"},
        {"a%nb%tc%%d%.%!%b", 0, "a\r\nb\tc%d.! "},
        {"stop%0here", 0, "stop"},
        {"%1 %2!d!", FORMAT_MESSAGE_IGNORE_INSERTS, "%1 %2!d!"},
        {"%12", FORMAT_MESSAGE_IGNORE_INSERTS, "%12"},
        {"trailing %", 0, nullptr},
        {"%1!*d!", 0, nullptr},
        {"%1!q!", 0, nullptr},
        {"%1!s", 0, nullptr},
    };
    for (const Row& row : rows) {
        char out[128] = "untouched";
        SetLastError(0xdeadbeef);
        DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | row.flags, row.format, 0,
                                 0, out, sizeof out, args);
        if (row.expected) {
            EXPECT_EQ(std::string(out, n), row.expected) << row.format;
            EXPECT_EQ(GetLastError(), 0xdeadbeefu) << row.format;
        } else {
            EXPECT_EQ(n, 0u) << row.format;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << row.format;
        }
    }
    // Inserts without arguments, and from a va_list.
    char out[64];
    SetLastError(0xdeadbeef);
    // An insert with no arguments and no FORMAT_MESSAGE_IGNORE_INSERTS is an error, not left as
    // text.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING, "%1", 0, 0, out, sizeof out, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Inserts are numbered by position in the argument list, not in the format: %2 is 17, %1 is
    // "a" and %3 is 0xBEEF, giving "17-a-beef".
    DWORD n = FormatV(out, sizeof out, "%2!d!-%1!s!-%3!x!", "a", 17, 0xBEEFu);
    EXPECT_EQ(std::string(out, n), "17-a-beef");
}

TEST(FormatMessage, WidthJoinsAndWrapsLines) {
    const char* text = "one two three\r\nfour%nfive";
    struct Row {
        DWORD width;
        // With width 0 the text keeps its line breaks. With the max-width mask, source line breaks
        // become blanks while %n still breaks. Width 9 wraps at blanks: "one two" is 7 characters,
        // but adding " three" would make 13. Width 3 also splits longer words, so "three" becomes
        // "thr" and "ee".
        const char* expected;
    } rows[] = {
        {0, "one two three\r\nfour\r\nfive"},
        {FORMAT_MESSAGE_MAX_WIDTH_MASK, "one two three four\r\nfive"},
        {9, "one two\r\nthree\r\nfour\r\nfive"},
        {3, "one\r\ntwo\r\nthr\r\nee\r\nfou\r\nr\r\nfiv\r\ne"},
    };
    for (const Row& row : rows) {
        char out[128];
        DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_STRING | row.width, text, 0, 0, out, sizeof out, nullptr);
        EXPECT_EQ(std::string(out, n), row.expected) << row.width;
    }
    // A system text with the width mask loses its closing line break to a blank.
    char out[128];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, 5, 0, out,
                             sizeof out, nullptr);
    EXPECT_EQ(std::string(out, n), "\xC4\xEE\xF1\xF2\xF3\xEF \xE7\xE0\xEF\xF0\xE5\xF9\xE5\xED. ");
}

TEST(FormatMessage, ModuleTablesRegisteredByOtherAreas) {
    HMODULE self = GetModuleHandleA(nullptr);
    // Module texts are registered under the program's base module name and found through its
    // handle.
    std::string name = platform::detail::ModuleBaseName(self);
    ASSERT_FALSE(name.empty());
    const platform::MessageText texts[] = {{0x80041234, "Код %1 из модуля."}, {5, "Свой текст."}};
    platform::RegisterMessages(name.c_str(), texts, 2);

    WCHAR out[64];
    // FormatMessageW reads the insert as a wide string.
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(u"X")};
    // Language 0x400 is accepted for a module table too.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, self, 0x80041234, 0x400,
                             out, 64, args);
    EXPECT_EQ(std::u16string(out, n), u"Код X из модуля.\r\n");
    n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, self, 5, 0, out, 64, nullptr);
    EXPECT_EQ(std::u16string(out, n), u"Свой текст.\r\n");  // the module before the system
    // Code 2 isn't in the module table, so with both sources set the lookup falls through to the
    // system table.
    n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, self, 2, 0, out, 64, nullptr);
    EXPECT_EQ(std::u16string(out, n), u"Не удается найти указанный файл.\r\n");
    SetLastError(0xdeadbeef);
    // With only the module as source, a code it lacks fails with ERROR_MR_MID_NOT_FOUND.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, self, 2, 0, out, 64, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));

    // A later registration replaces the earlier text; the system table takes additions too.
    const platform::MessageText system[] = {{0x80090016, "Набор ключей не существует."}};
    // A null module name registers into the system table.
    platform::RegisterMessages(nullptr, system, 1);
    n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x80090016, 0, out, 64, nullptr);
    EXPECT_EQ(std::u16string(out, n), u"Набор ключей не существует.\r\n");
}

}  // namespace
