// ANSI case mapping, character classes and case-insensitive comparison in the ANSI code page, from
// our own tables.
#include "kernel/internal.h"

namespace {

using platform::detail::SingleByteCodePage;

const SingleByteCodePage& AnsiPage() {
    const SingleByteCodePage* page = platform::detail::FindSingleByteCodePage(GetACP());
    return page ? *page : platform::detail::Cp1251Table();
}

// A letter whose other case has no byte in the code page keeps its byte.
unsigned char MapByte(const SingleByteCodePage& page, unsigned char byte, char16_t (*map)(char16_t)) {
    unsigned char out = byte;
    return page.FromUnicode(map(page.ToUnicode(byte)), &out) ? out : byte;
}

DWORD MapBuffer(LPSTR text, DWORD length, char16_t (*map)(char16_t)) {
    if (!text) return 0;
    const SingleByteCodePage& page = AnsiPage();
    for (DWORD i = 0; i < length; ++i)
        text[i] = static_cast<char>(MapByte(page, static_cast<unsigned char>(text[i]), map));
    return length;
}

// Windows takes a pointer whose upper bits are zero as one character in its low byte.
LPSTR MapString(LPSTR text, char16_t (*map)(char16_t)) {
    auto value = reinterpret_cast<std::uintptr_t>(text);
    if ((value >> 16) == 0) {
        unsigned char mapped = MapByte(AnsiPage(), static_cast<unsigned char>(value & 0xFF), map);
        return reinterpret_cast<LPSTR>(static_cast<std::uintptr_t>(mapped));
    }
    std::size_t n = 0;
    while (text[n]) ++n;
    MapBuffer(text, static_cast<DWORD>(n), map);
    return text;
}

char16_t Unicode(CHAR ch) { return AnsiPage().ToUnicode(static_cast<unsigned char>(ch)); }

bool IsLowerUnicode(char16_t u) {
    // Letters with no upper-case form of their own are still lower case.
    return platform::detail::UnicodeToUpper(u) != u || u == 0x00DF || u == 0x0138 || u == 0x0149;
}

// Sort weight of a folded character: code point order, except that Ё/ё follows Е/е as in Russian.
unsigned Weight(char16_t lower) {
    if (lower == 0x0451) return 0x0435u * 2 + 1;
    return static_cast<unsigned>(lower) * 2;
}

}  // namespace

LPSTR WINAPI CharUpperA(LPSTR text) { return MapString(text, &platform::detail::UnicodeToUpper); }

LPSTR WINAPI CharLowerA(LPSTR text) { return MapString(text, &platform::detail::UnicodeToLower); }

DWORD WINAPI CharUpperBuffA(LPSTR text, DWORD length) {
    return MapBuffer(text, length, &platform::detail::UnicodeToUpper);
}

DWORD WINAPI CharLowerBuffA(LPSTR text, DWORD length) {
    return MapBuffer(text, length, &platform::detail::UnicodeToLower);
}

BOOL WINAPI IsCharAlphaA(CHAR ch) { return platform::detail::UnicodeIsAlpha(Unicode(ch)) ? TRUE : FALSE; }

BOOL WINAPI IsCharAlphaNumericA(CHAR ch) {
    return (ch >= '0' && ch <= '9') || platform::detail::UnicodeIsAlpha(Unicode(ch)) ? TRUE : FALSE;
}

BOOL WINAPI IsCharUpperA(CHAR ch) {
    char16_t u = Unicode(ch);
    return platform::detail::UnicodeToLower(u) != u ? TRUE : FALSE;
}

BOOL WINAPI IsCharLowerA(CHAR ch) { return IsLowerUnicode(Unicode(ch)) ? TRUE : FALSE; }

// Case-insensitive order of two ANSI texts: -1, 0 or 1. A NULL text sorts before any other.
int WINAPI lstrcmpiA(LPCSTR a, LPCSTR b) {
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    const SingleByteCodePage& page = AnsiPage();
    for (std::size_t i = 0;; ++i) {
        unsigned wa = Weight(platform::detail::UnicodeToLower(page.ToUnicode(static_cast<unsigned char>(a[i]))));
        unsigned wb = Weight(platform::detail::UnicodeToLower(page.ToUnicode(static_cast<unsigned char>(b[i]))));
        if (wa != wb) return wa < wb ? -1 : 1;
        if (a[i] == 0) return 0;
    }
}
