// Version information of PE files, of our own executable and of the root's winver.exe.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/kernel.h"
#include "platform/version.h"
#include "support/pe_builder.h"
#include "support/test_root.h"

namespace {

using ulko::test::Mapped;
using ulko::test::TempRoot;

// Written into handles, lengths and the last error before a call, so a test can tell a value the
// call wrote from one it left alone.
constexpr DWORD kSentinel = 0xdeadbeef;

// Wraps the built version block as the data of one resource (type 16, id 1, language 0x0419) in a
// PE image.
std::string VersionPe(const ulko::test::VersionBlock& block) {
    return ulko::test::BuildPe({{std::uint16_t(16), std::uint16_t(1), 0x0419, ulko::test::BuildVersionBlock(block)}});
}

// The three strings cover a plain ASCII value, a Cyrillic value that must come back converted to
// code page 1251, and an empty value that must still be found.
ulko::test::VersionBlock SampleBlock() {
    ulko::test::VersionBlock block;
    block.strings = {{u"CompanyName", u"ОАО Омра"}, {u"FileVersion", u"1.2.3.4"}, {u"Comments", u""}};
    return block;
}

// The whole block as GetFileVersionInfoA gives it; empty when the file has none.
std::vector<char> ReadVersion(const std::string& windowsPath) {
    // The handle starts as the sentinel so the check below proves GetFileVersionInfoSizeA writes 0
    // into it, even when it fails.
    DWORD handle = kSentinel;
    DWORD size = GetFileVersionInfoSizeA(windowsPath.c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    // A size of 0 means the file has no readable block; callers assert on the empty vector and
    // print the last error.
    if (!size) return {};
    std::vector<char> data(size);
    EXPECT_TRUE(GetFileVersionInfoA(windowsPath.c_str(), 0, size, data.data()));
    return data;
}

// Turns a failed query into the text "<fails N>" with the last error, so a table row can expect
// either a value or a failure as one string.
std::string QueryText(std::vector<char>& data, const char* path) {
    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(data.data(), path, &value, &length)) return "<fails " + std::to_string(GetLastError()) + ">";
    EXPECT_EQ(length, std::strlen(static_cast<char*>(value)) + 1) << path;
    return static_cast<char*>(value);
}

TEST(VersionInfo, ReadsFixedInfoTranslationAndAnsiTexts) {
    TempRoot root;
    ulko::test::WriteFile(Mapped("C:\\Windows\\System32\\zlib.dll"), VersionPe(SampleBlock()));
    std::vector<char> data = ReadVersion("C:\\Windows\\System32\\zlib.dll");
    ASSERT_FALSE(data.empty()) << GetLastError();

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root path "\\" answers with the fixed-size binary part of the block rather than with a
    // text.
    ASSERT_TRUE(VerQueryValueA(data.data(), "\\", reinterpret_cast<LPVOID*>(&fixed), &length));
    EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010002u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00030004u);

    DWORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&translation), &length));
    EXPECT_EQ(length, 4u);
    // The language 0x0419 is in the low word and the code page 0x04E3 (1251) in the high word; the
    // same pair, language first, forms the "041904E3" in the string paths below.
    EXPECT_EQ(*translation, 0x04E30419u);

    // Paths match without regard to case, an empty value is still found, and both an unknown
    // language/code-page table and an unknown key fail with the same error.
    struct Row {
        const char* path;
        std::string expected;
    } rows[] = {
        {"\\StringFileInfo\\041904E3\\FileVersion", "1.2.3.4"},
        {"\\stringfileinfo\\041904e3\\fileversion", "1.2.3.4"},
        {"\\StringFileInfo\\041904E3\\CompanyName", "\xCE\xC0\xCE \xCE\xEC\xF0\xE0"},  // 1251
        {"\\StringFileInfo\\041904E3\\Comments", ""},
        {"\\StringFileInfo\\040904B0\\FileVersion", "<fails 1813>"},
        {"\\StringFileInfo\\041904E3\\ProductName", "<fails 1813>"},
    };
    for (const Row& row : rows) EXPECT_EQ(QueryText(data, row.path), row.expected) << row.path;
    // A second query gives the same text from the same place.
    EXPECT_EQ(QueryText(data, rows[2].path), rows[2].expected);
}

TEST(VersionInfo, ABlockWithoutTranslationStillAnswersItsTexts) {
    TempRoot root;
    ulko::test::VersionBlock block = SampleBlock();
    block.translation = false;
    ulko::test::WriteFile(Mapped("C:\\Windows\\v.dll"), VersionPe(block));
    std::vector<char> data = ReadVersion("C:\\Windows\\v.dll");
    ASSERT_FALSE(data.empty());
    LPVOID value = nullptr;
    // On failure the length must keep the sentinel, not be zeroed.
    UINT length = kSentinel;
    SetLastError(kSentinel);
    EXPECT_FALSE(VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", &value, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
    EXPECT_EQ(length, kSentinel);
    // Lacking a translation table does not hide the string table: the text under the known
    // language/code-page key still answers.
    EXPECT_EQ(QueryText(data, "\\StringFileInfo\\041904E3\\FileVersion"), "1.2.3.4");
}

TEST(VersionInfo, FilesWithoutVersionsFailWithTheirReason) {
    TempRoot root;
    // Only used to build cut.dll, a valid image cut off partway through its version resource.
    std::string good = VersionPe(SampleBlock());
    ulko::test::WriteFile(Mapped("C:\\Windows\\none.dll"),
                          ulko::test::BuildPe({{std::uint16_t(10), std::uint16_t(1), 0, "data"}}));
    ulko::test::WriteFile(Mapped("C:\\Windows\\bare.dll"), ulko::test::BuildPe({}));
    ulko::test::WriteFile(Mapped("C:\\Windows\\text.txt"), "text");
    // Keeps the image up to ten bytes past where the UTF-16 text "VS_" first appears, so the
    // version resource ends partway into its block.
    ulko::test::WriteFile(Mapped("C:\\Windows\\cut.dll"), good.substr(0, ulko::test::OffsetOf(good, std::string("V\0S\0_\0", 6)) + 10));
    struct Row {
        const char* path;
        DWORD error;
    } rows[] = {
        {"C:\\Windows\\missing.dll", ERROR_FILE_NOT_FOUND},
        {"C:\\Windows\\none.dll", ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"C:\\Windows\\bare.dll", ERROR_RESOURCE_DATA_NOT_FOUND},
        {"C:\\Windows\\text.txt", ERROR_RESOURCE_DATA_NOT_FOUND},
        {"C:\\Windows\\cut.dll", ERROR_RESOURCE_DATA_NOT_FOUND},
    };
    // Each failing file must give size 0 with its own error, set the handle to 0, and leave the
    // caller's buffer unwritten by GetFileVersionInfoA.
    for (const Row& row : rows) {
        DWORD handle = kSentinel;
        SetLastError(kSentinel);
        EXPECT_EQ(GetFileVersionInfoSizeA(row.path, &handle), 0u) << row.path;
        EXPECT_EQ(GetLastError(), row.error) << row.path;
        EXPECT_EQ(handle, 0u) << row.path;
        char data[64] = "untouched";
        EXPECT_FALSE(GetFileVersionInfoA(row.path, 0, sizeof(data), data)) << row.path;
        EXPECT_STREQ(data, "untouched") << row.path;
    }
}

// Damage at any byte of the block may fail a query, never read outside it.
TEST(VersionInfo, CorruptBlocksNeverReadOutside) {
    TempRoot root;
    std::string block = ulko::test::BuildVersionBlock(SampleBlock());
    // Damages each byte of the block in turn and rebuilds the file each time.
    for (std::size_t at = 0; at < block.size(); ++at) {
        std::string bad = block;
        // XOR with 0xff flips every bit, so the damaged byte always differs from the original.
        bad[at] = static_cast<char>(bad[at] ^ 0xff);
        ulko::test::WriteFile(Mapped("C:\\Windows\\bad.dll"),
                              ulko::test::BuildPe({{std::uint16_t(16), std::uint16_t(1), 0, bad}}));
        // A null handle pointer is accepted here.
        DWORD size = GetFileVersionInfoSizeA("C:\\Windows\\bad.dll", nullptr);
        // Damage may make the file's block unreadable as a whole; that case is allowed and
        // skipped.
        if (!size) continue;
        std::vector<char> data(size);
        ASSERT_TRUE(GetFileVersionInfoA("C:\\Windows\\bad.dll", 0, size, data.data())) << at;
        for (const char* path : {"\\", "\\VarFileInfo\\Translation", "\\StringFileInfo\\041904E3\\CompanyName"}) {
            LPVOID value = nullptr;
            UINT length = 0;
            // A damaged block may refuse a query; only a query that succeeds is checked.
            if (!VerQueryValueA(data.data(), path, &value, &length)) continue;
            auto* p = static_cast<char*>(value);
            // Whatever a successful query returns must lie wholly inside the buffer the block was
            // copied to, start and length together.
            EXPECT_TRUE(p >= data.data() && p + length <= data.data() + data.size()) << at << " " << path;
        }
    }
}

// Half of the buffer holds the block, the other half its texts in ANSI: a short buffer keeps the
// block's start and answers only what lies there.
TEST(VersionInfo, AShortBufferKeepsTheStartOfTheBlock) {
    TempRoot root;
    ulko::test::WriteFile(Mapped("C:\\Windows\\v.dll"), VersionPe(SampleBlock()));
    DWORD size = GetFileVersionInfoSizeA("C:\\Windows\\v.dll", nullptr);
    ASSERT_GT(size, 0u);
    // Slightly more than half the reported size, filled with 'x' so no zero byte in the tail comes
    // from the buffer itself.
    std::vector<char> data(size / 2 + 8, 'x');
    ASSERT_TRUE(GetFileVersionInfoA("C:\\Windows\\v.dll", 0, static_cast<DWORD>(data.size()), data.data()));
    LPVOID fixed = nullptr;
    UINT length = 0;
    // The fixed info lies near the start of the block, so it is still answered from the shortened
    // copy.
    EXPECT_TRUE(VerQueryValueA(data.data(), "\\", &fixed, &length));
    EXPECT_EQ(QueryText(data, "\\StringFileInfo\\041904E3\\FileVersion"), "<fails 1813>");
    // Eight bytes are too few for the block, and the call must fail with
    // ERROR_INSUFFICIENT_BUFFER.
    char tiny[8];
    SetLastError(kSentinel);
    EXPECT_FALSE(GetFileVersionInfoA("C:\\Windows\\v.dll", 0, sizeof(tiny), tiny));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(VersionInfo, OurProgramCarriesItsVersionInItsExecutable) {
    TempRoot root;
    char self[MAX_PATH];
    // The module path of the running test is a Windows path seen through the root.
    ASSERT_GT(GetModuleFileNameA(nullptr, self, sizeof(self)), 0u);
    // Copying the running executable under the mapped root checks that the version is found in the
    // file itself, not only through the current module.
    std::filesystem::copy_file("/proc/self/exe", Mapped("C:\\Windows\\copy.exe"));
    for (const std::string& path : {std::string(self), std::string("C:\\Windows\\copy.exe")}) {
        SCOPED_TRACE(path);
        std::vector<char> data = ReadVersion(path);
        ASSERT_FALSE(data.empty()) << GetLastError();
        DWORD* translation = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&translation), &length));
        EXPECT_EQ(*translation, 0x04E30419u);
        std::string version = QueryText(data, "\\StringFileInfo\\041904E3\\FileVersion");
        // The file version and the product version texts must agree.
        EXPECT_EQ(version, QueryText(data, "\\StringFileInfo\\041904E3\\ProductVersion"));
        EXPECT_EQ(QueryText(data, "\\StringFileInfo\\041904E3\\ProductName"), "Ulko");
        VS_FIXEDFILEINFO* fixed = nullptr;
        ASSERT_TRUE(VerQueryValueA(data.data(), "\\", reinterpret_cast<LPVOID*>(&fixed), &length));
        unsigned a = 0, b = 0;
        // Only the first two numbers of the text are compared.
        ASSERT_EQ(std::sscanf(version.c_str(), "%u.%u", &a, &b), 2) << version;
        // "1.2" packs as 1 << 16 | 2 = 0x00010002, the expected dwFileVersionMS.
        EXPECT_EQ(fixed->dwFileVersionMS, a << 16 | b);
    }
}

TEST(VersionInfo, WinverCarriesTheDeclaredWindowsVersion) {
    struct Row {
        const char* settings;
        const char* version;
    } rows[] = {
        {"", "6.1.7601.17514"},
        {"windows.version = 5.1.2600\nwindows.revision = 5512\n", "5.1.2600.5512"},
    };
    for (const Row& row : rows) {
        // Each row gets a new root, so its settings.ini is the only one seen.
        TempRoot root;
        // An empty settings file leaves the defaults in force; the second row sets both the
        // version and the revision.
        ulko::test::WriteFile(root.root() + "/settings.ini", row.settings);
        // Makes the system root be read again, so this row's settings take effect.
        platform::ResetSystemRootForTests();
        // The answers are taken from the block of the root's winver.exe.
        std::vector<char> data = ReadVersion("C:\\WINDOWS\\system32\\winver.exe");
        ASSERT_FALSE(data.empty()) << GetLastError();
        DWORD* translation = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&translation), &length));
        char path[64];
        // Builds the string key from the file's own translation: 0x04E30419 gives
        // "\\StringFileInfo\\041904E3\\FileVersion".
        std::snprintf(path, sizeof(path), "\\StringFileInfo\\%04X%04X\\FileVersion", *translation & 0xffff,
                      *translation >> 16);
        // The four-part text comes from the settings: version 5.1.2600 with revision 5512 gives
        // "5.1.2600.5512".
        EXPECT_EQ(QueryText(data, path), row.version);
    }
}

TEST(VerLanguageName, NamesLanguagesInTheAnsiCodePage) {
    struct Row {
        DWORD language;
        DWORD size;
        DWORD result;
        std::string text;
    } rows[] = {
        {0x0419, 80, 7, "\xD0\xF3\xF1\xF1\xEA\xE8\xE9"},
        {0x0409, 80, 16, "\xC0\xED\xE3\xEB\xE8\xE9\xF1\xEA\xE8\xE9 (\xD1\xD8\xC0)"},
        {0x0000, 80, 16, "\xCD\xE5\xE9\xF2\xF0\xE0\xEB\xFC\xED\xFB\xE9 \xFF\xE7\xFB\xEA"},
        {0x7777, 80, 16, "\xCD\xE5\xE9\xF2\xF0\xE0\xEB\xFC\xED\xFB\xE9 \xFF\xE7\xFB\xEA"},
        {0x0419, 8, 7, "\xD0\xF3\xF1\xF1\xEA\xE8\xE9"},
        {0x0419, 7, 8, "\xD0\xF3\xF1\xF1\xEA\xE8"},  // cut: the size a whole copy needs
        {0x0419, 0, 8, "untouched"},
    };
    // When the name fits, the result counts characters without the NUL; with size 7 a
    // seven-character name is cut to six plus NUL and the result is 8, and with size 0 the buffer
    // is untouched and the result is still 8.
    for (const Row& row : rows) {
        char buffer[80] = "untouched";
        SetLastError(kSentinel);
        EXPECT_EQ(VerLanguageNameA(row.language, buffer, row.size), row.result) << row.language << "/" << row.size;
        EXPECT_EQ(std::string(buffer), row.text) << row.language << "/" << row.size;
        // VerLanguageNameA never sets the last error, even when it cuts the name.
        EXPECT_EQ(GetLastError(), kSentinel);
    }
}

}  // namespace
