// FindFirstFileA with Windows wildcards over a small tree.
#include <gtest/gtest.h>

#include "platform/kernel.h"
#include "support/test_root.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using ulko::test::Mapped;

// Every name FindFirstFileA/FindNextFileA give for a pattern, in their order; the error when none.
std::vector<std::string> Names(const char* pattern, DWORD* error = nullptr) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    SetLastError(0xdeadbeef);
    HANDLE find = FindFirstFileA(pattern, &data);
    // A failed first call returns no names and passes its error out when the caller asks for it.
    if (find == INVALID_HANDLE_VALUE) {
        if (error) *error = GetLastError();
        return names;
    }
    do names.push_back(data.cFileName);
    while (FindNextFileA(find, &data));
    // The loop ends when FindNextFileA fails, and that failure must be ERROR_NO_MORE_FILES.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES)) << pattern;
    EXPECT_TRUE(FindClose(find));
    return names;
}

// TempRoot is a member, so it is built before SetUp adds files and torn down after the test.
class FindTest : public testing::Test {
protected:
    void SetUp() override {
        // Six files of five bytes, two more whose host names are non-ASCII UTF-8 bytes, and the
        // folder Sub.
        for (const char* name : {"Report.TXT", "b.txt", "noext", "a.b.c", "file1", "file12"})
            ulko::test::WriteFile(Mapped("C:\\Tree") + "/" + name, "12345");
        ulko::test::WriteFile(Mapped("C:\\Tree") + "/\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.doc", "");
        ulko::test::WriteFile(Mapped("C:\\Tree") + "/\xE2\x82\xAC\xE4\xB8\xAD.txt", "");  // euro sign, CJK
        mkdir((Mapped("C:\\Tree") + "/Sub").c_str(), 0755);
    }
    ulko::test::TempRoot root;
};

// Names come back with "." and ".." first, then sorted without regard to case. The two non-ASCII
// names come back through the A call as the byte strings listed, not as their host UTF-8 bytes.
TEST_F(FindTest, WildcardsMatchAsOnWindows) {
    using V = std::vector<std::string>;
    struct Row {
        const char* pattern;
        V names;
    } rows[] = {
        {"C:\\Tree\\*.txt", {"b.txt", "Report.TXT", "\x88?.txt"}},
        {"C:\\tree\\*.TXT", {"b.txt", "Report.TXT", "\x88?.txt"}},
        {"C:\\Tree\\*.*", {".", "..", "a.b.c", "b.txt", "file1", "file12", "noext", "Report.TXT", "Sub",
                           "\xEF\xF0\xE8\xEC\xE5\xF0.doc", "\x88?.txt"}},
        {"C:\\Tree\\*.", {".", "..", "file1", "file12", "noext", "Sub"}},
        {"C:\\Tree\\file?", {"file1"}},
        {"C:\\Tree\\file??", {"file1", "file12"}},
        {"C:\\Tree\\?.txt", {"b.txt"}},
        {"C:\\Tree\\noext.*", {"noext"}},
        {"C:\\Tree\\a.*.c", {"a.b.c"}},
        {"C:\\Tree\\REPORT.txt", {"Report.TXT"}},
        {"C:\\Tree\\\xcf\xd0\xc8\xcc\xc5\xd0.*", {"\xEF\xF0\xE8\xEC\xE5\xF0.doc"}},
        {"C:\\Tree\\sub", {"Sub"}},
        {"C:\\*", {"Program Files", "ProgramData", "Tree", "Users", "Windows"}},
    };
    for (const Row& row : rows) EXPECT_EQ(Names(row.pattern), row.names) << row.pattern;
}

TEST_F(FindTest, ErrorsAndUntouchedOutputs) {
    // No match gives ERROR_FILE_NOT_FOUND, and so does a pattern ending in a separator. A missing
    // folder, a file used as a folder, an empty pattern and a null pattern give
    // ERROR_PATH_NOT_FOUND. Leaving the root gives ERROR_BAD_PATHNAME.
    struct Row {
        const char* pattern;
        DWORD error;
    } rows[] = {
        {"C:\\Tree\\*.xyz", ERROR_FILE_NOT_FOUND},
        {"C:\\Tree\\", ERROR_FILE_NOT_FOUND},
        {"C:\\None\\*", ERROR_PATH_NOT_FOUND},
        {"C:\\Tree\\b.txt\\*", ERROR_PATH_NOT_FOUND},
        {"", ERROR_PATH_NOT_FOUND},
        {nullptr, ERROR_PATH_NOT_FOUND},
        {"C:\\..\\*", ERROR_BAD_PATHNAME},
    };
    for (const Row& row : rows) {
        WIN32_FIND_DATAA data;
        // Both fields are prefilled with markers so the checks below show that a failed call wrote
        // nothing.
        data.cFileName[0] = 'U';
        data.dwFileAttributes = 0xdeadbeef;
        SetLastError(0xdeadbeef);
        EXPECT_EQ(FindFirstFileA(row.pattern, &data), INVALID_HANDLE_VALUE) << (row.pattern ? row.pattern : "(null)");
        EXPECT_EQ(GetLastError(), row.error) << (row.pattern ? row.pattern : "(null)");
        EXPECT_EQ(data.cFileName[0], 'U');
        EXPECT_EQ(data.dwFileAttributes, 0xdeadbeefu);
    }
    // A null output is refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(FindFirstFileA("C:\\Tree\\*", nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    WIN32_FIND_DATAA data;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(FindNextFileA(nullptr, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    HANDLE file = CreateFileA("C:\\Tree\\b.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // FindClose refuses a live file handle, which CloseHandle then closes.
    EXPECT_FALSE(FindClose(file)) << "a file handle is no find handle";
    EXPECT_TRUE(CloseHandle(file));
}

TEST_F(FindTest, EntriesCarrySizeTimeAndAttributes) {
    timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    // b.txt gets a known write time and read-only plus hidden attributes. It is looked up as B.TXT
    // and reported under its stored spelling, with no short name.
    ASSERT_EQ(utimensat(AT_FDCWD, (Mapped("C:\\Tree") + "/b.txt").c_str(), times, 0), 0);
    ASSERT_TRUE(SetFileAttributesA("C:\\Tree\\b.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA("C:\\Tree\\B.TXT", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(data.cFileName, "b.txt");
    EXPECT_STREQ(data.cAlternateFileName, "");
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    ULONGLONG write = (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                      data.ftLastWriteTime.dwLowDateTime;
    // The Unix seconds plus the FILETIME epoch offset, counted in 100-nanosecond ticks.
    EXPECT_EQ(write, (1000000000ULL + 11644473600ULL) * 10000000ULL);
    FindClose(find);
    find = FindFirstFileA("C:\\Tree\\Sub", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    // A folder entry carries only the directory attribute and a size of 0.
    EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(data.nFileSizeLow, 0u);
    FindClose(find);
}

}  // namespace
