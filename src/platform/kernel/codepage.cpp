// MultiByteToWideChar, WideCharToMultiByte and the code-page queries, from our own tables; the ANSI
// and OEM code pages are installation settings, never the machine's locale.
#include "kernel/internal.h"

#include <atomic>
#include <cstring>

namespace {

using platform::detail::SingleByteCodePage;

// Cached ANSI and OEM code pages. 0 means not yet read, so the next GetACP or GetOEMCP reads the
// setting again.
std::atomic<UINT> cachedAcp{0};
std::atomic<UINT> cachedOem{0};

// CodePageSetting registers this as a reset hook, so a reset makes both code pages come from the
// settings afresh.
void ForgetCodePages() {
    cachedAcp = 0;
    cachedOem = 0;
}

// A setting that names a code page we carry; anything else gives the table's default.
UINT CodePageSetting(std::atomic<UINT>& cache, const char* name) {
    // Relaxed order is enough: threads that miss the cache each work out a value from the setting
    // and store it, and a later load sees one of those stores.
    UINT cp = cache.load(std::memory_order_relaxed);
    if (cp != 0) return cp;
    platform::detail::RegisterResetHook(&ForgetCodePages);
    long value = platform::SettingInt(name);
    // Zero, a negative value, or a number with no carried table gives way to the setting's
    // default; a value naming a page outside the tables never reaches the cache.
    if (value <= 0 || !platform::detail::FindSingleByteCodePage(static_cast<UINT>(value)))
        value = platform::SettingIntDefault(name);
    cp = static_cast<UINT>(value);
    cache.store(cp, std::memory_order_relaxed);
    return cp;
}

// CP_ACP and CP_THREAD_ACP both become the installation's ANSI page and CP_OEMCP its OEM page.
// Every other number, CP_UTF8 included, passes through unchanged.
UINT ResolveCodePage(UINT codePage) {
    switch (codePage) {
    case CP_ACP:
    case CP_THREAD_ACP: return GetACP();
    case CP_OEMCP: return GetOEMCP();
    default: return codePage;
    }
}

// The argument checks both converters share, in Windows's order.
bool LengthsValid(const void* src, int srcLen, const void* dst, int dstLen) {
    // Rejects a null source, a source length of 0 or below -1, a negative destination size, and a
    // null destination with a nonzero size. The destination may be the source only in a size query
    // (dstLen 0).
    if (!src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (!dst && dstLen != 0) || (dstLen != 0 && src == dst)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

int Fail(DWORD error) {
    SetLastError(error);
    return 0;
}

// Counts UTF-16 units up to, not including, the terminating zero, so the text must be terminated.
std::size_t Utf16Length(LPCWSTR text) {
    std::size_t n = 0;
    while (text[n]) ++n;
    return n;
}

// Each byte becomes exactly one UTF-16 unit, so the result is n. With dstLen 0 only that count
// comes back and nothing is written.
int SingleByteToWide(const SingleByteCodePage& page, const unsigned char* src, std::size_t n, LPWSTR dst, int dstLen) {
    if (n > 0x7FFFFFFF) return Fail(ERROR_ARITHMETIC_OVERFLOW);
    if (dstLen == 0) return static_cast<int>(n);
    // The whole length is checked before any write, so a short buffer is left untouched.
    if (n > static_cast<std::size_t>(dstLen)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    const char16_t* table = page.ToUnicodeTable();
    for (std::size_t i = 0; i < n; ++i) dst[i] = table[src[i]];
    return static_cast<int>(n);
}

int Utf8ToWide(DWORD flags, const unsigned char* src, std::size_t n, LPWSTR dst, int dstLen) {
    std::size_t out = 0;
    std::size_t room = static_cast<std::size_t>(dstLen);
    for (std::size_t i = 0; i < n;) {
        // A byte below 0x80 is taken as it stands. Any other byte goes to DecodeUtf8, which moves
        // i past the sequence itself.
        char32_t cp = src[i] < 0x80 ? src[i++] : platform::detail::DecodeUtf8(src, n, &i);
        if (cp == platform::detail::kInvalidUtf8) {
            if (flags & MB_ERR_INVALID_CHARS) return Fail(ERROR_NO_UNICODE_TRANSLATION);
            cp = 0xFFFD;
        }
        // A code point above U+FFFF needs a surrogate pair. Everything else, U+FFFD included,
        // needs one unit.
        std::size_t units = cp >= 0x10000 ? 2 : 1;
        if (dstLen != 0) {
            // The buffer is checked per character here, so units before the one that does not fit
            // are already written when the call fails.
            if (out + units > room) return Fail(ERROR_INSUFFICIENT_BUFFER);
            if (units == 2) {
                // For U+1F600, subtracting 0x10000 gives 0xF600. 0xF600 >> 10 = 0x3D gives the
                // high unit 0xD83D, and 0xF600 & 0x3FF = 0x200 gives the low unit 0xDE00.
                dst[out] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
                dst[out + 1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                dst[out] = static_cast<char16_t>(cp);
            }
        }
        out += units;
        // The running count is checked in size queries too, since the result must fit an int.
        if (out > 0x7FFFFFFF) return Fail(ERROR_ARITHMETIC_OVERFLOW);
    }
    return static_cast<int>(out);
}

// The byte used for unmappable characters, and whether it was used; WideCharToMultiByte reports
// the flag through usedDefaultChar.
struct DefaultCharUse {
    unsigned char byte;
    bool used = false;
};

int WideToSingleByte(const SingleByteCodePage& page, DWORD flags, LPCWSTR src, std::size_t n, LPSTR dst, int dstLen,
                     DefaultCharUse* fallback) {
    if (n > 0x7FFFFFFF) return Fail(ERROR_ARITHMETIC_OVERFLOW);
    // With dstLen 0 the loop still runs, so the fallback flag is set even in a size query, but
    // nothing is written.
    if (dstLen != 0 && n > static_cast<std::size_t>(dstLen)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    const bool bestFit = !(flags & WC_NO_BEST_FIT_CHARS);
    const unsigned char* table = page.FromUnicodeTable();
    for (std::size_t i = 0; i < n; ++i) {
        char16_t ch = src[i];
        unsigned char b = table[ch];
        // A zero byte in the reverse table means no mapping, except for U+0000, which maps to byte
        // 0.
        if (b == 0 && ch != 0) {
            // Best fit applies unless WC_NO_BEST_FIT_CHARS is given. The default byte goes in only
            // when best fit is off or finds nothing.
            bool mapped = bestFit ? page.FromUnicodeBestFit(ch, &b) : false;
            if (!mapped) {
                b = fallback->byte;
                fallback->used = true;
            }
        }
        if (dstLen != 0) dst[i] = static_cast<char>(b);
    }
    return static_cast<int>(n);
}

bool IsHighSurrogate(char16_t ch) { return ch >= 0xD800 && ch <= 0xDBFF; }
bool IsLowSurrogate(char16_t ch) { return ch >= 0xDC00 && ch <= 0xDFFF; }

int WideToUtf8(DWORD flags, LPCWSTR src, std::size_t n, LPSTR dst, int dstLen) {
    std::size_t out = 0;
    std::size_t room = static_cast<std::size_t>(dstLen);
    unsigned char buf[4];
    for (std::size_t i = 0; i < n; ++i) {
        char32_t cp = src[i];
        // A high surrogate followed by a low one joins: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10)
        // + 0x200 = 0x1F600, and i skips the low unit.
        if (IsHighSurrogate(src[i]) && i + 1 < n && IsLowSurrogate(src[i + 1])) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i + 1] - 0xDC00);
            ++i;
        } else if (IsHighSurrogate(src[i]) || IsLowSurrogate(src[i])) {
            if (flags & WC_ERR_INVALID_CHARS) return Fail(ERROR_NO_UNICODE_TRANSLATION);
            cp = 0xFFFD;
        }
        int len = platform::detail::EncodeUtf8(cp, buf);
        if (dstLen != 0) {
            if (out + static_cast<std::size_t>(len) > room) return Fail(ERROR_INSUFFICIENT_BUFFER);
            std::memcpy(dst + out, buf, static_cast<std::size_t>(len));
        }
        out += static_cast<std::size_t>(len);
        if (out > 0x7FFFFFFF) return Fail(ERROR_ARITHMETIC_OVERFLOW);
    }
    return static_cast<int>(out);
}

// The flags a single-byte page accepts. UTF-8 accepts only MB_ERR_INVALID_CHARS or
// WC_ERR_INVALID_CHARS.
constexpr DWORD kMbSingleByteFlags = MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS;
constexpr DWORD kWcSingleByteFlags =
    WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS;

}  // namespace

UINT WINAPI GetACP() { return CodePageSetting(cachedAcp, "codepage.acp"); }

UINT WINAPI GetOEMCP() { return CodePageSetting(cachedOem, "codepage.oem"); }

// The number is looked up as given, without ResolveCodePage.
BOOL WINAPI IsValidCodePage(UINT codePage) {
    return codePage == CP_UTF8 || platform::detail::FindSingleByteCodePage(codePage) != nullptr;
}

int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst, int dstLen) {
    if (!LengthsValid(src, srcLen, dst, dstLen)) return 0;
    // Pseudo code pages are resolved before the flag checks, so CP_ACP is held to the flags of the
    // page it resolves to.
    UINT cp = ResolveCodePage(codePage);
    const SingleByteCodePage* page = nullptr;
    if (cp == CP_UTF8) {
        if (flags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) return Fail(ERROR_INVALID_FLAGS);
    } else {
        page = platform::detail::FindSingleByteCodePage(cp);
        if (!page) return Fail(ERROR_INVALID_PARAMETER);
        // MB_PRECOMPOSED and MB_COMPOSITE contradict each other and are rejected together.
        if ((flags & ~kMbSingleByteFlags) || ((flags & MB_PRECOMPOSED) && (flags & MB_COMPOSITE)))
            return Fail(ERROR_INVALID_FLAGS);
        // Decomposing into base letters and combining marks needs composition data we do not carry.
        if (flags & MB_COMPOSITE) return Fail(ERROR_INVALID_FLAGS);
    }
    // With a length of -1 the terminating NUL is converted too and counted in the result. An
    // explicit length converts exactly that many bytes and adds no terminator.
    std::size_t n = srcLen == -1 ? std::strlen(src) + 1 : static_cast<std::size_t>(srcLen);
    const auto* bytes = reinterpret_cast<const unsigned char*>(src);
    return page ? SingleByteToWide(*page, bytes, n, dst, dstLen) : Utf8ToWide(flags, bytes, n, dst, dstLen);
}

int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLen, LPSTR dst, int dstLen,
                               LPCSTR defaultChar, LPBOOL usedDefaultChar) {
    if (!LengthsValid(src, srcLen, dst, dstLen)) return 0;
    UINT cp = ResolveCodePage(codePage);
    std::size_t n = 0;
    if (cp == CP_UTF8) {
        // UTF-8 has no default character, so a non-null defaultChar or usedDefaultChar pointer is
        // an error.
        if (defaultChar || usedDefaultChar) return Fail(ERROR_INVALID_PARAMETER);
        if (flags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) return Fail(ERROR_INVALID_FLAGS);
        n = srcLen == -1 ? Utf16Length(src) + 1 : static_cast<std::size_t>(srcLen);
        return WideToUtf8(flags, src, n, dst, dstLen);
    }
    const SingleByteCodePage* page = platform::detail::FindSingleByteCodePage(cp);
    if (!page) return Fail(ERROR_INVALID_PARAMETER);
    if (flags & ~kWcSingleByteFlags) return Fail(ERROR_INVALID_FLAGS);
    n = srcLen == -1 ? Utf16Length(src) + 1 : static_cast<std::size_t>(srcLen);
    // Without a caller's default character, '?' is used. Only the first byte of the caller's text
    // is taken.
    DefaultCharUse fallback{defaultChar ? static_cast<unsigned char>(*defaultChar) : static_cast<unsigned char>('?')};
    int result = WideToSingleByte(*page, flags, src, n, dst, dstLen, &fallback);
    // usedDefaultChar is written only on success. A failed call leaves it as it was.
    if (result != 0 && usedDefaultChar) *usedDefaultChar = fallback.used ? TRUE : FALSE;
    return result;
}

// A null pointer gives 0 rather than a failure.
int WINAPI lstrlenA(LPCSTR text) { return text ? static_cast<int>(std::strlen(text)) : 0; }

int WINAPI lstrlenW(LPCWSTR text) { return text ? static_cast<int>(Utf16Length(text)) : 0; }
