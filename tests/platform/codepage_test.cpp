// Code-page conversions and ANSI case mapping: our tables against glibc's iconv and wide-character
// classes, and the argument and error rules of the two converters.
#include <gtest/gtest.h>

#include "platform/kernel.h"
#include "support/test_root.h"

#include <cstring>
#include <iconv.h>
#include <locale.h>
#include <string>
#include <wctype.h>

namespace {

// Pairs a Windows code-page number with the name iconv knows the same character set by, so that
// both conversion sweeps can ask iconv for the expected result of each byte or character.
struct CodePageName {
    UINT id;
    const char* iconvName;
};
// Each page here must also be accepted by IsValidCodePage (see the list checked in
// AnsiAndOemCodePagesAreInstallationSettings) and must be known to iconv under the given name, or
// the sweeps below fail on every byte.
const CodePageName kPages[] = {
    {1251, "CP1251"}, {866, "CP866"}, {20866, "KOI8-R"}, {1252, "CP1252"}, {28591, "ISO-8859-1"},
};

// One conversion through iconv; false when iconv refuses the input.
bool Iconv(const char* to, const char* from, const void* in, std::size_t inBytes, std::string* out) {
    // A new descriptor is opened for each call, so no conversion state carries over from one
    // character to the next; an unknown name makes iconv_open fail and the call return false.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    // Sixteen bytes are room for one converted character in either direction used here: one byte
    // of these single-byte pages gives two bytes of UTF-16LE, and one UTF-16 unit gives one byte
    // back.
    char buf[16];
    char* src = const_cast<char*>(static_cast<const char*>(in));
    char* dst = buf;
    std::size_t left = sizeof buf;
    // iconv moves src and dst forward and counts down inBytes and left, so the output length is
    // what it used of the buffer.
    std::size_t rc = iconv(cd, &src, &inBytes, &dst, &left);
    iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1) || rc != 0) return false;  // rc > 0: an inexact replacement
    // For one byte converted to UTF-16LE, left drops from 16 to 14, so out receives 2 bytes.
    out->assign(buf, sizeof buf - left);
    return true;
}

// Every nonzero byte of every listed page must convert to exactly one UTF-16 unit, even under the
// strict flag, and must equal iconv's answer wherever iconv has one.
TEST(CodePage, EveryByteMatchesIconv) {
    for (const CodePageName& page : kPages) {
        for (int b = 1; b < 256; ++b) {
            char byte = static_cast<char>(b);
            WCHAR wide = 0;
            // The sentinel lets the next check prove that a successful conversion leaves the last
            // error untouched.
            SetLastError(0xdeadbeef);
            // MB_ERR_INVALID_CHARS makes an undefined byte a failure, so this assertion requires
            // every byte from 1 to 255 to be defined in every page, including bytes iconv rejects.
            ASSERT_EQ(MultiByteToWideChar(page.id, MB_ERR_INVALID_CHARS, &byte, 1, &wide, 1), 1) << page.id << " " << b;
            EXPECT_EQ(GetLastError(), 0xdeadbeefu);
            std::string utf16;
            if (Iconv("UTF-16LE", page.iconvName, &byte, 1, &utf16)) {
                ASSERT_EQ(utf16.size(), 2u);
                // The two bytes are put together low byte first; bytes {0x10, 0x04} give the unit
                // 0x0410.
                char16_t expected = static_cast<char16_t>(static_cast<unsigned char>(utf16[0]) |
                                                          (static_cast<unsigned char>(utf16[1]) << 8));
                EXPECT_EQ(wide, expected) << page.id << " byte " << b;
            } else {
                // Bytes the standard leaves open keep their own value, as Windows maps them.
                EXPECT_EQ(wide, static_cast<WCHAR>(b)) << page.id << " byte " << b;
            }
        }
    }
}

// The reverse sweep covers every BMP value except the surrogate range, which holds no characters
// on its own; with best fit off, a character either maps exactly, maps to an open byte of its own
// value below 0x100, or becomes the default character "#".
TEST(CodePage, EveryCharacterMatchesIconvWithoutBestFit) {
    for (const CodePageName& page : kPages) {
        for (unsigned u = 1; u < 0x10000; ++u) {
            if (u >= 0xD800 && u <= 0xDFFF) continue;
            WCHAR wide = static_cast<WCHAR>(u);
            char byte = 0;
            // 7 is neither TRUE nor FALSE, so each check on used also proves the converter wrote
            // the flag.
            BOOL used = 7;
            ASSERT_EQ(WideCharToMultiByte(page.id, WC_NO_BEST_FIT_CHARS, &wide, 1, &byte, 1, "#", &used), 1);
            std::string expected;
            // The WCHAR's two bytes are handed to iconv in memory order and named UTF-16LE, so
            // this holds only on a little-endian host.
            if (Iconv(page.iconvName, "UTF-16LE", &wide, 2, &expected)) {
                EXPECT_EQ(used, FALSE) << page.id << " U+" << std::hex << u;
                EXPECT_EQ(byte, expected[0]) << page.id << " U+" << std::hex << u;
            } else if (used == FALSE) {
                EXPECT_LT(u, 0x100u) << page.id << " U+" << std::hex << u;  // an open byte's own value
                EXPECT_EQ(static_cast<unsigned char>(byte), u) << page.id << " U+" << std::hex << u;
            } else {
                EXPECT_EQ(byte, '#') << page.id << " U+" << std::hex << u;
            }
        }
    }
}

TEST(CodePage, BestFitMapsAccentedLatinLettersToTheirBase) {
    const WCHAR text[] = u"Ämélie Łódź Œ";
    char out[32];
    BOOL used = 7;
    // Best fit is on and no default character is given; the 14 counts the 13 characters of the
    // text plus the terminator copied because the length is -1.
    int n = WideCharToMultiByte(1251, 0, text, -1, out, sizeof out, nullptr, &used);
    ASSERT_EQ(n, 14);
    EXPECT_STREQ(out, "Amelie Lodz ?");
    EXPECT_EQ(used, TRUE);  // Œ has no plain base letter

    used = 7;
    // With best fit off, each of Ä, é, Ł, ó, ź and Œ becomes the given "*", leaving only the plain
    // Latin letters and spaces.
    n = WideCharToMultiByte(1251, WC_NO_BEST_FIT_CHARS, text, -1, out, sizeof out, "*", &used);
    ASSERT_EQ(n, 14);
    EXPECT_STREQ(out, "*m*lie **d* *");
    EXPECT_EQ(used, TRUE);

    // 1252 carries é itself and best-fits only what it lacks.
    n = WideCharToMultiByte(1252, 0, text, -1, out, sizeof out, nullptr, nullptr);
    // The literal is split after \xF3 because a hex escape would otherwise also take the following
    // "d" as a hex digit.
    EXPECT_STREQ(out, "\xC4m\xE9lie L\xF3" "dz \x8C");
}

// One refused call, used by both converter tests: nullSrc passes NULL as the source, nullDst
// passes NULL as the target while dstLen still claims room, sameBuffer makes the target the
// source's own buffer, and error is the last error expected after a return of 0.
struct ArgRow {
    const char* name;
    UINT cp;
    DWORD flags;
    bool nullSrc;
    int srcLen;
    int dstLen;
    bool nullDst;
    bool sameBuffer;
    DWORD error;
};

TEST(CodePage, MultiByteToWideCharRefusesBadArguments) {
    const ArgRow rows[] = {
        {"NULL source", 1251, 0, true, 3, 8, false, false, ERROR_INVALID_PARAMETER},
        {"zero source length", 1251, 0, false, 0, 8, false, false, ERROR_INVALID_PARAMETER},
        {"source length -2", 1251, 0, false, -2, 8, false, false, ERROR_INVALID_PARAMETER},
        {"negative target", 1251, 0, false, 3, -1, false, false, ERROR_INVALID_PARAMETER},
        {"NULL target with room", 1251, 0, false, 3, 8, true, false, ERROR_INVALID_PARAMETER},
        {"source is target", 1251, 0, false, 3, 8, false, true, ERROR_INVALID_PARAMETER},
        {"unknown code page", 1250, 0, false, 3, 8, false, false, ERROR_INVALID_PARAMETER},
        {"UTF-7 not carried", CP_UTF7, 0, false, 3, 8, false, false, ERROR_INVALID_PARAMETER},
        {"precomposed flag for UTF-8", CP_UTF8, MB_PRECOMPOSED, false, 3, 8, false, false, ERROR_INVALID_FLAGS},
        {"unknown flag", 1251, 0x100, false, 3, 8, false, false, ERROR_INVALID_FLAGS},
        {"composite and precomposed", 866, MB_PRECOMPOSED | MB_COMPOSITE, false, 3, 8, false, false,
         ERROR_INVALID_FLAGS},
        {"target too small", 1251, 0, false, 3, 2, false, false, ERROR_INSUFFICIENT_BUFFER},
        {"UTF-8 target too small", CP_UTF8, 0, false, 3, 2, false, false, ERROR_INSUFFICIENT_BUFFER},
    };
    for (const ArgRow& row : rows) {
        // buffer is the three-byte source "abc", so the too-small rows need three units and give
        // only two.
        char buffer[16] = "abc";
        WCHAR out[8] = {u'x', u'x', 0};
        // For sameBuffer the char source buffer is reinterpreted as the wide target, so source and
        // target overlap.
        LPWSTR dst = row.nullDst ? nullptr : row.sameBuffer ? reinterpret_cast<LPWSTR>(buffer) : out;
        SetLastError(0xdeadbeef);
        EXPECT_EQ(MultiByteToWideChar(row.cp, row.flags, row.nullSrc ? nullptr : buffer, row.srcLen, dst, row.dstLen), 0)
            << row.name;
        EXPECT_EQ(GetLastError(), row.error) << row.name;
        // Only the rows where the target is too small may have written part of it; every other
        // refusal must happen before anything is written.
        if (row.error != ERROR_INSUFFICIENT_BUFFER) {
            EXPECT_EQ(out[0], u'x') << row.name;
        }
        // The source stays unchanged in every row, including the one where it is also the target.
        EXPECT_STREQ(buffer, "abc") << row.name;
    }
}

// The source is three U+0416 characters: 1251 needs 3 bytes, so a target of 2 is too small, and
// UTF-8 needs 2 bytes each, 6 in all, so a target of 5 is too small.
TEST(CodePage, WideCharToMultiByteRefusesBadArguments) {
    const ArgRow rows[] = {
        {"NULL source", 1251, 0, true, 3, 8, false, false, ERROR_INVALID_PARAMETER},
        {"zero source length", 1251, 0, false, 0, 8, false, false, ERROR_INVALID_PARAMETER},
        {"source length -5", 1251, 0, false, -5, 8, false, false, ERROR_INVALID_PARAMETER},
        {"NULL target with room", CP_UTF8, 0, false, 3, 8, true, false, ERROR_INVALID_PARAMETER},
        {"source is target", 1251, 0, false, 3, 8, false, true, ERROR_INVALID_PARAMETER},
        {"unknown code page", 437, 0, false, 3, 8, false, false, ERROR_INVALID_PARAMETER},
        {"best-fit flag for UTF-8", CP_UTF8, WC_NO_BEST_FIT_CHARS, false, 3, 8, false, false, ERROR_INVALID_FLAGS},
        {"UTF-8 error flag for 1251", 1251, WC_ERR_INVALID_CHARS, false, 3, 8, false, false, ERROR_INVALID_FLAGS},
        {"target too small", 1251, 0, false, 3, 2, false, false, ERROR_INSUFFICIENT_BUFFER},
        {"UTF-8 target too small", CP_UTF8, 0, false, 3, 5, false, false, ERROR_INSUFFICIENT_BUFFER},
    };
    for (const ArgRow& row : rows) {
        WCHAR text[8] = u"\u0416\u0416\u0416";
        char out[8] = "xx";
        // As in the other direction, sameBuffer points the narrow target at the wide source text.
        LPSTR dst = row.nullDst ? nullptr : row.sameBuffer ? reinterpret_cast<LPSTR>(text) : out;
        SetLastError(0xdeadbeef);
        EXPECT_EQ(WideCharToMultiByte(row.cp, row.flags, row.nullSrc ? nullptr : text, row.srcLen, dst, row.dstLen,
                                      nullptr, nullptr),
                  0)
            << row.name;
        EXPECT_EQ(GetLastError(), row.error) << row.name;
        if (row.error != ERROR_INSUFFICIENT_BUFFER) {
            EXPECT_STREQ(out, "xx") << row.name;
        }
    }
}

// For UTF-8 a used-default pointer and a default character are each refused on their own, before
// used or the target is written.
TEST(CodePage, Utf8RefusesDefaultCharArguments) {
    BOOL used = 7;
    char out[4] = "xx";
    SetLastError(0xdeadbeef);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, out, 4, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, out, 4, "?", nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(used, 7);
    EXPECT_STREQ(out, "xx");
}

TEST(CodePage, SizeQueryAndTerminator) {
    const char* ansi = "\xCF\xF0\xE8\xE2\xE5\xF2";  // Привет
    SetLastError(0xdeadbeef);
    // With -1 the terminator is counted (6 letters + 1 = 7); with an explicit 6 it is not.
    EXPECT_EQ(MultiByteToWideChar(1251, 0, ansi, -1, nullptr, 0), 7);
    EXPECT_EQ(MultiByteToWideChar(1251, 0, ansi, 6, nullptr, 0), 6);
    WCHAR wide[7];
    // CP_ACP converts like 1251 here, the ANSI page AnsiAndOemCodePagesAreInstallationSettings
    // expects by default; since -1 was passed, wide comes back terminated and can be read as a
    // string below.
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, ansi, -1, wide, 7), 7);
    EXPECT_EQ(std::u16string(wide), u"Привет");
    // Each of the six letters takes two bytes in UTF-8, and the terminator one more: 13.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr), 13);
    char utf8[13];
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8, 13, nullptr, nullptr), 13);
    EXPECT_STREQ(utf8, "Привет");
    // An explicit length of 6 gives 6 single bytes in the OEM page, with no terminator.
    EXPECT_EQ(WideCharToMultiByte(CP_OEMCP, 0, wide, 6, nullptr, 0, nullptr, nullptr), 6);
    char oem[6];
    ASSERT_EQ(WideCharToMultiByte(CP_OEMCP, 0, wide, 6, oem, 6, nullptr, nullptr), 6);
    EXPECT_EQ(std::string(oem, 6), "\x8F\xE0\xA8\xA2\xA5\xE2");
    // Every call in this test succeeded, so the sentinel set at the start must still be there.
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
}

// Rows give, for ill-formed UTF-8, how many U+FFFD each sequence becomes: a byte that can never
// start a sequence or that breaks a started one is replaced on its own ("\xE0\x80\xAF" gives
// three), while a correct but cut-short start is replaced once ("\xE2\x82" gives one).
TEST(CodePage, IllFormedUtf8) {
    struct Row {
        const char* name;
        std::string bytes;
        std::u16string text;
    } rows[] = {
        {"valid 4-byte", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"lone continuation", "a\x80z", u"a\uFFFDz"},
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong 3-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"truncated 3-byte at end", "\xE2\x82", u"\uFFFD"},
        {"truncated then ASCII", "\xE2\x82z", u"\uFFFDz"},
        {"invalid lead", "\xFF", u"\uFFFD"},
    };
    for (const Row& row : rows) {
        WCHAR out[16];
        // The explicit length passes no terminator, so n counts only the row's own units; the
        // valid 4-byte row gives a surrogate pair, n = 2.
        int len = static_cast<int>(row.bytes.size());
        int n = MultiByteToWideChar(CP_UTF8, 0, row.bytes.data(), len, out, 16);
        // The guard keeps a failed conversion's 0 or a negative value from being used as a length.
        EXPECT_EQ(std::u16string(out, n > 0 ? n : 0), row.text) << row.name;
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, row.bytes.data(), len, nullptr, 0), n) << row.name;
        // A row is valid exactly when its expected text has no U+FFFD; under MB_ERR_INVALID_CHARS
        // a valid row must give the same count and leave the last error alone, and any other row
        // must fail with ERROR_NO_UNICODE_TRANSLATION.
        bool valid = row.text.find(u'\uFFFD') == std::u16string::npos;
        SetLastError(0xdeadbeef);
        int strict = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, row.bytes.data(), len, out, 16);
        EXPECT_EQ(strict, valid ? n : 0) << row.name;
        EXPECT_EQ(GetLastError(), valid ? 0xdeadbeefu : static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION)) << row.name;
    }
}

TEST(CodePage, LoneSurrogatesToUtf8) {
    // 0xD800 is followed by "b" and 0xDC00 has no high half before it, so both are lone; 0xD83D
    // 0xDE00 is a proper pair.
    const WCHAR text[] = {u'a', 0xD800, u'b', 0xDC00, 0xD83D, 0xDE00, 0};
    char out[32];
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof out, nullptr, nullptr);
    // Each lone surrogate becomes the three bytes of U+FFFD and the pair becomes four: 1 + 3 + 1 +
    // 3 + 4 + terminator = 13.
    ASSERT_EQ(n, 13);
    EXPECT_STREQ(out, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xF0\x9F\x98\x80");
    SetLastError(0xdeadbeef);
    // With WC_ERR_INVALID_CHARS one lone surrogate fails the whole string.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, out, sizeof out, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    // A pair does not fit half-way into the target.
    WCHAR wide[1];
    SetLastError(0xdeadbeef);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, wide, 1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

// Defaults are read first; the settings file is then written and the reset follows, after which
// the ANSI page comes from the file while an OEM page outside the carried set leaves the default
// in place.
TEST(CodePage, AnsiAndOemCodePagesAreInstallationSettings) {
    ulko::test::TempRoot root;
    EXPECT_EQ(GetACP(), 1251u);
    EXPECT_EQ(GetOEMCP(), 866u);
    ulko::test::WriteFile(root.root() + "/settings.ini", "codepage.acp = 1252\ncodepage.oem = 437\n");
    platform::ResetSystemRootForTests();
    EXPECT_EQ(GetACP(), 1252u);
    EXPECT_EQ(GetOEMCP(), 866u);  // 437 is not a code page we carry
    WCHAR wide[2];
    // CP_THREAD_ACP follows the new ANSI page, so the byte converts by 1252 rather than by the
    // earlier 1251.
    ASSERT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, "\xE9", 1, wide, 2), 1);
    EXPECT_EQ(wide[0], u'é');
    // 65001 is CP_UTF8; the refused values match the unknown-page rows of the argument tests, and
    // 0 (CP_ACP) and 65000 (CP_UTF7) are not themselves valid pages.
    for (UINT cp : {1251u, 866u, 20866u, 1252u, 28591u, 65001u}) EXPECT_TRUE(IsValidCodePage(cp)) << cp;
    for (UINT cp : {0u, 1u, 437u, 1250u, 65000u}) EXPECT_FALSE(IsValidCodePage(cp)) << cp;
}

// glibc's wide-character classes, independent of the process's locale.
class Utf8Locale {
public:
    // newlocale gives a null handle when the locale cannot be made, which the test asserts against
    // before use.
    Utf8Locale() : loc_(newlocale(LC_ALL_MASK, "C.UTF-8", nullptr)) {}
    ~Utf8Locale() {
        if (loc_) freelocale(loc_);
    }
    locale_t get() const { return loc_; }

private:
    locale_t loc_;
};

// For each byte, glibc's case partner of its Unicode value is mapped back to 1251 with best fit
// off; when the partner has no byte in 1251 the byte must stay as it is, and the four classes must
// agree with glibc's.
TEST(CharCase, Cp1251MatchesGlibcCaseTables) {
    Utf8Locale loc;
    ASSERT_TRUE(loc.get());
    for (int b = 1; b < 256; ++b) {
        char byte = static_cast<char>(b);
        WCHAR u = 0;
        // The result is not checked; EveryByteMatchesIconv requires every byte of 1251 to convert.
        MultiByteToWideChar(1251, 0, &byte, 1, &u, 1);
        auto back = [](wint_t w) {
            WCHAR c = static_cast<WCHAR>(w);
            char out = 0;
            BOOL used = FALSE;
            WideCharToMultiByte(1251, WC_NO_BEST_FIT_CHARS, &c, 1, &out, 1, nullptr, &used);
            // '\0' stands for "no partner in 1251", which cannot clash with a real result since
            // byte 0 is never tested.
            return used ? '\0' : out;
        };
        char upper = back(towupper_l(u, loc.get()));
        char lower = back(towlower_l(u, loc.get()));
        char expectUpper = upper ? upper : byte;
        char expectLower = lower ? lower : byte;
        // The terminated buffer makes CharLowerA see a real pointer and convert a string in place.
        char buf[2] = {byte, 0};
        CharUpperBuffA(buf, 1);
        EXPECT_EQ(buf[0], expectUpper) << "byte " << b;
        buf[0] = byte;
        CharLowerA(buf);
        EXPECT_EQ(buf[0], expectLower) << "byte " << b;
        EXPECT_EQ(IsCharAlphaA(byte) != 0, iswalpha_l(u, loc.get()) != 0) << "byte " << b;
        EXPECT_EQ(IsCharUpperA(byte) != 0, iswupper_l(u, loc.get()) != 0) << "byte " << b;
        EXPECT_EQ(IsCharLowerA(byte) != 0, iswlower_l(u, loc.get()) != 0) << "byte " << b;
        EXPECT_EQ(IsCharAlphaNumericA(byte) != 0, iswalnum_l(u, loc.get()) != 0) << "byte " << b;
    }
}

TEST(CharCase, StringsAndSingleCharacters) {
    char text[] = "\xB8\xEB\xEA\xE0 \xBF\xB3\xA2 abc 123";  // ёлка їіў
    // CharUpperA converts in place and returns its own argument.
    EXPECT_EQ(CharUpperA(text), text);
    EXPECT_STREQ(text, "\xA8\xCB\xCA\xC0 \xAF\xB2\xA1 ABC 123");
    // Only the first four bytes are lowered, so the rest keeps the upper case the previous call
    // gave it.
    EXPECT_EQ(CharLowerBuffA(text, 4), 4u);
    EXPECT_STREQ(text, "\xB8\xEB\xEA\xE0 \xAF\xB2\xA1 ABC 123");
    // A pointer with its upper bits clear is one character.
    auto one = [](LPSTR (*f)(LPSTR), unsigned char c) {
        // The character is passed as the pointer value itself and the converted character comes
        // back in the low byte of the returned pointer.
        return static_cast<unsigned char>(reinterpret_cast<std::uintptr_t>(f(reinterpret_cast<LPSTR>(std::uintptr_t{c}))));
    };
    EXPECT_EQ(one(CharUpperA, 0xB8), 0xA8);
    EXPECT_EQ(one(CharLowerA, 0xC0), 0xE0);
    EXPECT_EQ(one(CharUpperA, 'q'), 'Q');
    EXPECT_EQ(one(CharUpperA, 0xB5), 0xB5);  // µ has no upper case in 1251
}

// Each row is checked in both orders, so swapping arguments must negate the result; ё sorts
// between е and ж although its byte 0xB8 is below both, so the order is not by byte value, and
// NULL sorts before any string.
TEST(CharCase, CaseInsensitiveOrder) {
    struct Row {
        const char* a;
        const char* b;
        int result;
    } rows[] = {
        {"abc", "ABC", 0},
        {"\xB8\xEB\xEA\xE0", "\xA8\xCB\xCA\xC0", 0},  // ёлка ЁЛКА
        {"\xE5", "\xB8", -1},                         // е before ё
        {"\xB8", "\xE6", -1},                         // ё before ж
        {"z", "\xE0", -1},                            // Latin before Cyrillic
        {"ab", "abc", -1},
        {"B", "a", 1},
        {"", "", 0},
        {nullptr, "a", -1},
        {nullptr, nullptr, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(lstrcmpiA(row.a, row.b), row.result) << (row.a ? row.a : "NULL") << " / " << (row.b ? row.b : "NULL");
        EXPECT_EQ(lstrcmpiA(row.b, row.a), -row.result) << (row.a ? row.a : "NULL") << " / " << (row.b ? row.b : "NULL");
    }
    // NULL has length 0; lstrlenA counts bytes and lstrlenW UTF-16 units.
    EXPECT_EQ(lstrlenA(nullptr), 0);
    EXPECT_EQ(lstrlenA("\xE0\xE1"), 2);
    EXPECT_EQ(lstrlenW(u"\u0416x"), 2);
    EXPECT_EQ(lstrlenW(nullptr), 0);
}

}  // namespace
