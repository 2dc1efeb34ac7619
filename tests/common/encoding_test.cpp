// Base64 as the CA expects it, the text probe and the code-page converters.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/Base64.h"
#include "common/Encoding.h"
#include "common/LocalFree.h"
#include "common/SystemFolders.h"
#include "platform/kernel.h"
#include "support/test_root.h"

namespace {

// Tests the Base64 encoder and in-place decoder, the text probe, and the converters between wide,
// UTF-8, ANSI and BSTR texts. Encode runs base64_encode, takes the returned text through
// TLocalFree and checks that success leaves the error text alone. Reference builds the unwrapped
// RFC 4648 text bit by bit as the expected value. Decode runs base64_decode on a copy and returns
// its count, its stop state and the decoded bytes. The last test switches the ANSI code page
// through the test root's settings file and shows that Cp1251 literals keep their bytes while
// run-time conversions follow the code page.
std::string Encode(const std::string& bytes, bool noWrap) {
    // A sentinel: a successful encode must not write the error text.
    std::string err = "untouched";
    TLocalFree<char> text(base64_encode(reinterpret_cast<const BYTE*>(bytes.data()),
                                        static_cast<unsigned>(bytes.size()), noWrap, &err));
    EXPECT_NE(text.Get(), nullptr);
    EXPECT_EQ(err, "untouched");
    return text.Get() ? std::string(text.Get()) : std::string();
}

// Bit by bit, the RFC 4648 way, one line.
std::string Reference(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0, value = 0;
    // Bits are gathered eight at a time and given out six at a time from the top of what is held.
    for (unsigned char c : bytes) {
        value = (value << 8) | c;
        bits += 8;
        while (bits >= 6) out += alphabet[(value >> (bits -= 6)) & 63];
    }
    // Worked: 'f' is 0x66; its top six bits give 'Z', and the two left over, 10, shifted up four
    // give 32, which is 'g'; two '=' then fill the group, giving Zg==.
    if (bits > 0) out += alphabet[(value << (6 - bits)) & 63];
    while (out.size() % 4) out += '=';
    return out;
}

std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

struct Decoded {
    int result;
    int stopState;
    std::string bytes;
};

// The buffer is taken by value because the decoder writes the bytes over the text. The stop state
// starts at -99 to show whether the decoder sets it, and the bytes are read only for a positive
// count.
Decoded Decode(std::string buffer) {
    Decoded d{};
    d.stopState = -99;
    d.result = base64_decode(buffer.data(), static_cast<int>(buffer.size()), &d.stopState);
    if (d.result > 0) d.bytes = buffer.substr(0, d.result);
    return d;
}

}  // namespace

TEST(Base64Encode, MatchesRfc4648Vectors) {
    const struct {
        const char* in;
        const char* out;
    } rows[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
                {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& row : rows) {
        EXPECT_EQ(Encode(row.in, false), row.out) << row.in;
        EXPECT_EQ(Encode(row.in, true), row.out) << row.in;
    }
}

// Lengths around the 117-byte blocks of two lines and the 78-character line: the text without its
// breaks is the RFC text, and the breaks stand after every 78th character, the very end included.
TEST(Base64Encode, BreaksEvery78CharactersAtAnyLength) {
    for (std::size_t n = 0; n <= 400; ++n) {
        const std::string bytes = RandomBytes(n, static_cast<unsigned>(n));
        const std::string plain = Reference(bytes);
        // Without wrapping, the text must equal the reference exactly.
        ASSERT_EQ(Encode(bytes, true), plain) << n;
        std::string expected;
        for (std::size_t i = 0; i < plain.size(); ++i) {
            expected += plain[i];
            // A break follows every 78th character, including the last one when the length is a
            // multiple of 78.
            if ((i + 1) % 78 == 0) expected += "\r\n";
        }
        ASSERT_EQ(Encode(bytes, false), expected) << n;
    }
}

TEST(Base64Encode, LineBreakEdgeCases) {
    // 57 bytes give 76 characters, less than one line, so no break.
    EXPECT_EQ(Encode(std::string(57, 'x'), false).size(), 76u);
    const std::string sixty = Encode(std::string(60, 'x'), false);
    // 60 bytes give 80 characters: 78, then CR LF, then 2.
    ASSERT_EQ(sixty.size(), 82u);
    EXPECT_EQ(sixty.substr(78, 2), "\r\n");
    EXPECT_EQ(sixty.find('\r'), 78u);
    // 117 bytes give exactly two lines of 78, each ended by CR LF.
    const std::string two = Encode(std::string(117, 'x'), false);
    ASSERT_EQ(two.size(), 160u);
    EXPECT_EQ(two.substr(78, 2), "\r\n");
    EXPECT_EQ(two.substr(158, 2), "\r\n");
}

TEST(Base64Encode, NullDataWithLengthIsAnErrorNotACrash) {
    std::string err;
    SetLastError(0xdeadbeef);
    // Null data with a length fails, sets ERROR_INVALID_PARAMETER and puts an error text with the
    // function's prefix into err.
    EXPECT_EQ(base64_encode(nullptr, 5, false, &err), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(err.rfind("zqbase64_encode. ", 0), 0u);
    // Null with length zero is not an error: it gives an empty allocated text, and a null error
    // pointer is accepted.
    TLocalFree<char> empty(base64_encode(nullptr, 0, true, nullptr));
    ASSERT_NE(empty.Get(), nullptr);
    EXPECT_STREQ(empty.Get(), "");
}

TEST(Base64Decode, Table) {
    const struct {
        const char* name;
        std::string buffer;
        int result;
        int stopState;
        std::string bytes;
    } rows[] = {
        {"plain group", "Zm9v", 3, 0, "foo"},
        {"blank and CR LF inside", std::string("Zm \r\n9v"), 3, 0, "foo"},
        {"NUL bytes after", std::string("Zm9v\0\0\0\0\0\0", 10), 3, 0, "foo"},
        {"one fill", "Zm9vYmE=", 5, 0, "fooba"},
        {"two fills", "Zm9vYg==", 4, 0, "foob"},
        {"fill then more", "Zg==Zm9v", 1, 0, "f"},
        {"star in first group of long buffer", "Zm*vZm9vZm9vZm9v", -1, 2, ""},
        {"star in last three bytes", "Zm9vZm9vZ*", 6, 1, "foofoo"},
        {"truncated last group", "Zm9vZm9", 3, 3, "foo"},
        {"byte >= 0x80 early", "\xC0m9vZm9vZm9v", -1, 0, ""},
        {"byte >= 0x80 at the end", "Zm9v\xFF", 3, 0, "foo"},
        {"fill too early", "Z=9v", 0, 1, ""},
        {"wrapped two lines", Encode(std::string(117, 'q'), false), 117, 0, std::string(117, 'q')},
    };
    for (const auto& row : rows) {
        const Decoded d = Decode(row.buffer);
        EXPECT_EQ(d.result, row.result) << row.name;
        EXPECT_EQ(d.stopState, row.stopState) << row.name;
        // Bytes are compared only where the count is positive; the other rows pin just the count
        // and the stop state.
        if (row.result > 0) {
            EXPECT_EQ(d.bytes, row.bytes) << row.name;
        }
    }
}

TEST(Base64Decode, RoundTripsWrappedAndUnwrapped) {
    // The lengths lie around one group, one wrapped line and the 117-byte block.
    for (std::size_t n : {1u, 2u, 3u, 58u, 116u, 117u, 118u, 1000u, 4099u}) {
        const std::string bytes = RandomBytes(n, static_cast<unsigned>(n) * 7);
        for (bool noWrap : {false, true}) {
            const Decoded d = Decode(Encode(bytes, noWrap));
            EXPECT_EQ(d.result, static_cast<int>(n)) << n << " noWrap " << noWrap;
            EXPECT_EQ(d.bytes, bytes) << n << " noWrap " << noWrap;
        }
    }
}

TEST(Base64Decode, EmptyOrNullBufferGivesMinusOne) {
    int stop = 5;
    EXPECT_EQ(base64_decode(nullptr, 10, &stop), -1);
    // A null buffer still sets the stop state, to 0.
    EXPECT_EQ(stop, 0);
    char one[1] = {'A'};
    EXPECT_EQ(base64_decode(one, 0, &stop), -1);
}

TEST(IsTextBuffer, LooksOnlyAtTheGivenBytes) {
    // No NUL anywhere in the array: the probe must stop at its length.
    const char text[4] = {'M', 'I', 'I', 'B'};
    EXPECT_TRUE(IsTextBuffer(text, 4));
    const char der[4] = {0x30, 0x00, 0x01, 0x02};
    // The NUL at index 1 makes the four bytes binary; with length 1 only the leading byte is
    // looked at.
    EXPECT_FALSE(IsTextBuffer(der, 4));
    EXPECT_TRUE(IsTextBuffer(der, 1));
    EXPECT_FALSE(IsTextBuffer(nullptr, 4));
}

TEST(LocalAllocCopy, RawAndWideModes) {
    TLocalFree<char> raw(LocalAllocCopy("ab\0cd", 5, 0));
    ASSERT_NE(raw.Get(), nullptr);
    // Mode 0 copies the bytes as they are, the inner NUL included, and adds a terminating NUL: 5 +
    // 1 bytes.
    EXPECT_EQ(LocalSize(raw.Get()), 6u);
    EXPECT_EQ(std::string(raw.Get(), 6), std::string("ab\0cd\0", 6));

    const WCHAR wide[] = u"Привет";
    // Mode 1 converts wide characters to ANSI; the count is in characters, so 3 keeps the first
    // three letters.
    TLocalFree<char> whole(LocalAllocCopy(wide, 6, 1));
    ASSERT_NE(whole.Get(), nullptr);
    EXPECT_STREQ(whole.Get(), "\xCF\xF0\xE8\xE2\xE5\xF2");
    TLocalFree<char> cut(LocalAllocCopy(wide, 3, 1));
    ASSERT_NE(cut.Get(), nullptr);
    EXPECT_STREQ(cut.Get(), "\xCF\xF0\xE8");

    EXPECT_EQ(LocalAllocCopy(nullptr, 4, 0), nullptr);
    EXPECT_EQ(LocalAllocCopy("x", -1, 0), nullptr);
}

TEST(WideToAnsiAlloc, ConvertsAndRefusesEmpty) {
    TLocalFree<char> text(WideToAnsiAlloc(u"Ключ 1"));
    ASSERT_NE(text.Get(), nullptr);
    EXPECT_STREQ(text.Get(), "\xCA\xEB\xFE\xF7 1");
    // An empty wide text gives null, not an empty allocation.
    EXPECT_EQ(WideToAnsiAlloc(u""), nullptr);
    EXPECT_EQ(WideToAnsiAlloc(nullptr), nullptr);
}

TEST(Utf8ToAnsiAlloc, ConvertsWholeAndCountedTexts) {
    // A length of -1 converts up to the NUL; otherwise the length counts UTF-8 bytes.
    TLocalFree<char> whole(Utf8ToAnsiAlloc("Ёж ok", -1));
    ASSERT_NE(whole.Get(), nullptr);
    EXPECT_STREQ(whole.Get(), "\xA8\xE6 ok");
    TLocalFree<char> counted(Utf8ToAnsiAlloc("Ёж ok", 4));  // two letters of two bytes each
    ASSERT_NE(counted.Get(), nullptr);
    EXPECT_STREQ(counted.Get(), "\xA8\xE6");
    EXPECT_EQ(Utf8ToAnsiAlloc(nullptr, -1), nullptr);
}

TEST(AnsiToBSTR, ConvertsWithLength) {
    int wideLength = -1;
    BSTR text = AnsiBufToBSTR("\xC0\xC1z", 3, &wideLength);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(wideLength, 3);
    EXPECT_EQ(SysStringLen(text), 3u);
    EXPECT_EQ(std::u16string(text, 3), u"АБz");
    SysFreeString(text);

    BSTR whole = AnsiToBSTR("\xDF abc");
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(std::u16string(whole, SysStringLen(whole)), u"Я abc");
    SysFreeString(whole);

    // Unlike the ANSI allocators, an empty text gives a real BSTR of length 0; only null gives
    // null.
    BSTR empty = AnsiToBSTR("");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    SysFreeString(empty);
    EXPECT_EQ(AnsiToBSTR(nullptr), nullptr);
}

TEST(Cp1251, ConvertsSourceLiterals) {
    EXPECT_EQ(Cp1251("Ошибка"), "\xCE\xF8\xE8\xE1\xEA\xE0");
    EXPECT_EQ(Cp1251(""), "");
}

// The literals are the same bytes under any ANSI code page, in the helper and in the texts built with it;
// only the conversions of run-time texts follow the code page.
TEST(Cp1251, LiteralsKeepTheirBytesUnderAnyAnsiCodePage) {
    struct Row {
        const char* acp;
        UINT expected;
        const char* ansiOfUtf8;  // "Ошибка" through Utf8ToAnsiAlloc
    } rows[] = {
        {"1251", 1251, "\xCE\xF8\xE8\xE1\xEA\xE0"},
        {"1252", 1252, "??????"},
        {"20866", 20866, "\xEF\xDB\xC9\xC2\xCB\xC1"},
    };
    for (const Row& row : rows) {
        ulko::test::TempRoot root;
        ulko::test::WriteFile(root.root() + "/settings.ini", std::string("codepage.acp = ") + row.acp + "\n");
        // Each row writes the code page into a fresh settings file and resets the system root so
        // that GetACP reads it.
        platform::ResetSystemRootForTests();
        ASSERT_EQ(GetACP(), row.expected) << row.acp;
        // Cp1251 gives the same bytes whatever GetACP returns.
        EXPECT_EQ(Cp1251("Ошибка"), "\xCE\xF8\xE8\xE1\xEA\xE0") << row.acp;
        std::string err;
        EXPECT_FALSE(Path_To_Process("C:\\no such folder", &err));
        // The error text built by Path_To_Process starts with the same 1251 bytes under each code
        // page.
        EXPECT_EQ(err.rfind("Path_To_Process. \xCF\xF3\xF2\xFC \xED\xE5 \xED\xE0\xE9\xE4\xE5\xED: ", 0), 0u)
            << row.acp << ": " << err;
        TLocalFree<char> ansi(Utf8ToAnsiAlloc("Ошибка", -1));
        ASSERT_NE(ansi.Get(), nullptr) << row.acp;
        // A run-time conversion follows the active code page: 1252 has no Cyrillic letters, so
        // each one becomes '?'.
        EXPECT_STREQ(ansi.Get(), row.ansiOfUtf8) << row.acp;
    }
}
