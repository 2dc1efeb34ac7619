// Values: typed bytes, strings in UTF-16 converted for the A functions, the size-query protocol.
#include <cstring>

#include "platform/registry_support.h"

namespace ulko::test {
namespace {

// Builds a string of exactly n bytes, keeping embedded and trailing NULs from s.
std::string Bytes(const char* s, std::size_t n) { return std::string(s, n); }

// Lays each UTF-16 unit out low byte first, the form a W reader gets back; u'a' (0x61) becomes
// 0x61 0x00.
std::string Utf16Le(const std::u16string& text) {
    std::string out;
    for (char16_t ch : text) {
        out += static_cast<char>(ch & 0xFF);
        out += static_cast<char>(ch >> 8);
    }
    return out;
}

class RegistryValue : public testing::Test {
protected:
    // Each test gets its own key named after the test under Software\Test, so values from one test
    // never meet another's.
    void SetUp() override {
        const std::string path =
            std::string("Software\\Test\\") + testing::UnitTest::GetInstance()->current_test_info()->name();
        key_ = CreateKey(HKEY_CURRENT_USER, path.c_str());
    }
    void TearDown() override { RegCloseKey(key_); }

    // Queries into a 4096-byte buffer, records a failed call as a test failure, and returns
    // exactly as many bytes as the call reports in size; QueryW does the same through the W
    // function.
    std::string QueryA(const char* name, DWORD* type) {
        std::string buf(4096, '\0');
        DWORD size = static_cast<DWORD>(buf.size());
        EXPECT_EQ(RegQueryValueExA(key_, name, nullptr, type, reinterpret_cast<BYTE*>(buf.data()), &size),
                  ERROR_SUCCESS);
        return buf.substr(0, size);
    }
    std::string QueryW(const char16_t* name) {
        std::string buf(4096, '\0');
        DWORD size = static_cast<DWORD>(buf.size());
        EXPECT_EQ(RegQueryValueExW(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()), &size),
                  ERROR_SUCCESS);
        return buf.substr(0, size);
    }
    HKEY key_ = nullptr;
};

// Each row sets a value through the A function and compares three results: the return code, the
// bytes an A query returns and the bytes a W query returns. A refused set must leave no value
// behind.
TEST_F(RegistryValue, StoredAsWindowsStoresThem) {
    const DWORD dword = 0x01020304;
    const QWORD qword = 0x0102030405060708ull;
    struct Row {
        const char* what;
        DWORD type;
        std::string given;      // the A caller's bytes
        LONG result;
        std::string stored;     // what a W reader sees
        std::string readBack;   // what an A reader sees
    };
    // A string passed without its NUL still gets one: "abc" as 3 bytes is stored as four UTF-16
    // units (8 bytes) and read back as 4 ANSI bytes. A DWORD must be exactly 4 bytes and a QWORD
    // exactly 8, while binary keeps any bytes, none included.
    const Row rows[] = {
        {"string with NUL", REG_SZ, Bytes("abc", 4), ERROR_SUCCESS, Utf16Le(std::u16string(u"abc", 4)),
         Bytes("abc", 4)},
        {"string without NUL gets one", REG_SZ, "abc", ERROR_SUCCESS, Utf16Le(std::u16string(u"abc", 4)),
         Bytes("abc", 4)},
        {"empty string", REG_SZ, "", ERROR_SUCCESS, Utf16Le(std::u16string(1, u'\0')), Bytes("", 1)},
        {"Cyrillic in 1251", REG_SZ, Bytes("\xCF\xF0\xE8\xE2\xE5\xF2", 7), ERROR_SUCCESS,
         Utf16Le(std::u16string(u"Привет", 7)), Bytes("\xCF\xF0\xE8\xE2\xE5\xF2", 7)},
        {"expand string not expanded", REG_EXPAND_SZ, Bytes("%WinDir%\\x", 11), ERROR_SUCCESS,
         Utf16Le(std::u16string(u"%WinDir%\\x", 11)), Bytes("%WinDir%\\x", 11)},
        {"multi string", REG_MULTI_SZ, Bytes("a\0bc\0", 6), ERROR_SUCCESS, Utf16Le(std::u16string(u"a\0bc\0", 6)),
         Bytes("a\0bc\0", 6)},
        {"dword", REG_DWORD, Bytes(reinterpret_cast<const char*>(&dword), 4), ERROR_SUCCESS,
         Bytes("\x04\x03\x02\x01", 4), Bytes("\x04\x03\x02\x01", 4)},
        {"dword of 3 bytes", REG_DWORD, Bytes("\x01\x02\x03", 3), ERROR_INVALID_PARAMETER, "", ""},
        {"dword of 8 bytes", REG_DWORD, std::string(8, '\x01'), ERROR_INVALID_PARAMETER, "", ""},
        {"qword", REG_QWORD, Bytes(reinterpret_cast<const char*>(&qword), 8), ERROR_SUCCESS,
         Bytes(reinterpret_cast<const char*>(&qword), 8), Bytes(reinterpret_cast<const char*>(&qword), 8)},
        {"qword of 4 bytes", REG_QWORD, std::string(4, '\x01'), ERROR_INVALID_PARAMETER, "", ""},
        {"binary with NULs", REG_BINARY, Bytes("\0\xFF\0\x80", 4), ERROR_SUCCESS, Bytes("\0\xFF\0\x80", 4),
         Bytes("\0\xFF\0\x80", 4)},
        {"empty binary", REG_BINARY, "", ERROR_SUCCESS, "", ""},
    };
    for (const Row& r : rows) {
        SetLastError(kSentinel);
        // The value is deleted first, with its result ignored, so a refused set cannot be hidden
        // by a value left from an earlier run.
        RegDeleteValueA(key_, r.what);
        LONG rc = RegSetValueExA(key_, r.what, 0, r.type, reinterpret_cast<const BYTE*>(r.given.data()),
                                 static_cast<DWORD>(r.given.size()));
        EXPECT_EQ(rc, r.result) << r.what;
        EXPECT_EQ(GetLastError(), kSentinel) << r.what;
        if (rc != ERROR_SUCCESS) {
            EXPECT_EQ(RegQueryValueExA(key_, r.what, nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND)
                << r.what;
            continue;
        }
        DWORD type = kSentinel;
        EXPECT_EQ(QueryA(r.what, &type), r.readBack) << r.what;
        EXPECT_EQ(type, r.type) << r.what;
        // The row names are plain ASCII, so widening byte by byte gives the same name for the W
        // query.
        std::u16string wname(r.what, r.what + std::strlen(r.what));
        EXPECT_EQ(QueryW(wname.c_str()), r.stored) << r.what;
    }
}

// Walks RegQueryValueExA through its size-query cases on the string hello: size alone, nothing
// asked, exact, large, short and zero buffers, data without a size, and a missing value.
TEST_F(RegistryValue, SizeQueryProtocol) {
    SetString(key_, "s", "hello");  // 6 ANSI bytes with the NUL, 12 stored
    struct Row {
        const char* what;
        const char* name;
        bool withData;
        DWORD size;
        bool withSize;
        LONG result;
        DWORD sizeAfter;
        DWORD typeAfter;
        bool bufferWritten;
    };
    // A short or zero buffer returns ERROR_MORE_DATA with the needed size 6 and leaves the buffer
    // as it was. A missing value leaves size at its input 100 and type at the sentinel.
    const Row rows[] = {
        {"size only", "s", false, kSentinel, true, ERROR_SUCCESS, 6, REG_SZ, false},
        {"nothing asked", "s", false, 0, false, ERROR_SUCCESS, 0, REG_SZ, false},
        {"exact buffer", "s", true, 6, true, ERROR_SUCCESS, 6, REG_SZ, true},
        {"large buffer", "s", true, 100, true, ERROR_SUCCESS, 6, REG_SZ, true},
        {"short buffer", "s", true, 5, true, ERROR_MORE_DATA, 6, REG_SZ, false},
        {"zero buffer", "s", true, 0, true, ERROR_MORE_DATA, 6, REG_SZ, false},
        {"data without size", "s", true, 0, false, ERROR_INVALID_PARAMETER, 0, kSentinel, false},
        {"missing value", "none", true, 100, true, ERROR_FILE_NOT_FOUND, 100, kSentinel, false},
    };
    for (const Row& r : rows) {
        char buf[128];
        // Filling with 'x' lets the check below see whether any of the first 8 bytes was written.
        std::memset(buf, 'x', sizeof buf);
        DWORD size = r.size, type = kSentinel;
        SetLastError(kSentinel);
        LONG rc = RegQueryValueExA(key_, r.name, nullptr, &type, r.withData ? reinterpret_cast<BYTE*>(buf) : nullptr,
                                   r.withSize ? &size : nullptr);
        EXPECT_EQ(rc, r.result) << r.what;
        EXPECT_EQ(GetLastError(), kSentinel) << r.what;
        if (r.withSize) {
            EXPECT_EQ(size, r.sizeAfter) << r.what;
        }
        EXPECT_EQ(type, r.typeAfter) << r.what;
        if (r.bufferWritten) {
            EXPECT_STREQ(buf, "hello") << r.what;
        } else {
            EXPECT_EQ(std::string(buf, 8), "xxxxxxxx") << r.what << ": buffer untouched";
        }
    }
    // A non-null reserved pointer is refused even when it points at zero.
    DWORD reserved = 0, size = 0;
    EXPECT_EQ(RegQueryValueExA(key_, "s", &reserved, nullptr, nullptr, &size), ERROR_INVALID_PARAMETER);
}

// Value names ignore case, Cyrillic in the ANSI code page included, and the null and empty names
// both reach the default value.
TEST_F(RegistryValue, NamesAreCaseInsensitiveAndEmptyIsTheDefault) {
    SetDword(key_, "MixedName", 1);
    SetDword(key_, "MIXEDNAME", 2);  // the same value
    EXPECT_EQ(GetDword(key_, "mixedname"), 2);
    SetDword(key_, "\xC8\xEC\xFF", 3);  // Имя
    EXPECT_EQ(GetDword(key_, "\xE8\xCC\xDF"), 3);
    SetDword(key_, nullptr, 4);
    EXPECT_EQ(GetDword(key_, ""), 4);
    EXPECT_EQ(RegQueryValueExW(key_, u"", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    DWORD count = 0;
    ASSERT_EQ(RegQueryInfoKeyA(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    // Three values: MixedName, the Cyrillic name and the default. Writing MIXEDNAME replaced the
    // first value rather than adding one.
    EXPECT_EQ(count, 3u);
}

// Value names may be up to 16383 characters long. A 16384-character name is refused on set and
// simply not found on query.
TEST_F(RegistryValue, ValueNameLengthLimit) {
    const std::string longest(16383, 'v'), tooLong(16384, 'v');
    SetDword(key_, longest.c_str(), 1);
    EXPECT_EQ(GetDword(key_, longest.c_str()), 1);
    DWORD v = 1;
    EXPECT_EQ(RegSetValueExA(key_, tooLong.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExA(key_, tooLong.c_str(), nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
}

// A string set through the W function is read through A in the ANSI code page, with the name
// matched in another case. The A size counts one byte per character plus the NUL, so 10 characters
// give 11.
TEST_F(RegistryValue, WideAndAnsiMeetInTheMiddle) {
    const std::u16string text = u"Сертификат";
    // Copies size + 1 units so the NUL is part of the stored bytes: 11 units, 22 bytes.
    const std::u16string withNul(text.c_str(), text.size() + 1);
    ASSERT_EQ(RegSetValueExW(key_, u"Wide", 0, REG_SZ, reinterpret_cast<const BYTE*>(withNul.data()),
                             static_cast<DWORD>(withNul.size() * 2)),
              ERROR_SUCCESS);
    EXPECT_EQ(GetString(key_, "wide"), "\xD1\xE5\xF0\xF2\xE8\xF4\xE8\xEA\xE0\xF2");
    DWORD size = 0;
    ASSERT_EQ(RegQueryValueExA(key_, "Wide", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 11u) << "ANSI bytes with the NUL";
    // A null data pointer with a nonzero size is refused with ERROR_NOACCESS.
    EXPECT_EQ(RegSetValueExW(key_, u"Null", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
}

TEST_F(RegistryValue, DeleteValue) {
    SetDword(key_, "gone", 1);
    SetLastError(kSentinel);
    // The delete matches the name in another case, the second delete finds nothing, and none of
    // these calls changes the last error.
    EXPECT_EQ(RegDeleteValueA(key_, "GONE"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(key_, "gone"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetDword(key_, "gone"), -ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastError(), kSentinel);
}

// Later values overwrite earlier ones in full, type included.
TEST_F(RegistryValue, OverwriteChangesTypeAndSize) {
    // 19 characters as REG_SZ, then a 4-byte DWORD under the same name. The query returns only the
    // 4 little-endian bytes of 9.
    SetString(key_, "v", "a long string value");
    SetDword(key_, "v", 9);
    DWORD type = 0;
    EXPECT_EQ(QueryA("v", &type), Bytes("\x09\0\0\0", 4));
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
}

}  // namespace
}  // namespace ulko::test
