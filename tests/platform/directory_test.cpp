// Attributes, deleting, moving, copying, folders, temporary files and the current directory.
#include <gtest/gtest.h>

#include "platform/kernel.h"
#include "support/test_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

namespace {

using ulko::test::Mapped;

// Slurp and Put work on host paths, which the tests obtain from Windows paths through Mapped.
std::string Slurp(const std::string& path) { return ulko::test::ReadFile(path); }
void Put(const std::string& path, const std::string& bytes) { ulko::test::WriteFile(path, bytes); }

// Used both as Windows paths in API calls and, through Mapped, for direct host access.
const char kDir[] = "C:\\Windows\\Temp";
const char kFile[] = "C:\\Windows\\Temp\\a.txt";

TEST(FileAttributes, ReadAndSet) {
    ulko::test::TempRoot root;
    Put(Mapped(kFile), "x");
    // A host symlink to a folder, which the row below expects to read back as a directory with the
    // reparse-point bit.
    ASSERT_EQ(symlink(Mapped("C:\\Windows\\Tarvo").c_str(), Mapped("C:\\Windows\\Temp\\junction").c_str()), 0);
    struct Row {
        const char* name;
        DWORD attributes;
        DWORD error;
    } rows[] = {
        {kFile, FILE_ATTRIBUTE_ARCHIVE, 0xdeadbeef},
        {"c:\\WINDOWS\\temp\\A.TXT", FILE_ATTRIBUTE_ARCHIVE, 0xdeadbeef},
        {kDir, FILE_ATTRIBUTE_DIRECTORY, 0xdeadbeef},
        {"C:\\Windows\\Temp\\junction", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0xdeadbeef},
        {"C:\\Windows\\Temp\\none", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
        {"C:\\None\\none", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
        {nullptr, INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
        {"C:\\..\\x", INVALID_FILE_ATTRIBUTES, ERROR_BAD_PATHNAME},
    };
    // On success the sentinel last error must survive; on failure the rows expect FILE_NOT_FOUND
    // for a missing last name, PATH_NOT_FOUND for a missing folder or null, and BAD_PATHNAME for
    // ".." above the root. The second row checks that lookup ignores letter case.
    for (const Row& row : rows) {
        SetLastError(0xdeadbeef);
        EXPECT_EQ(GetFileAttributesA(row.name), row.attributes) << (row.name ? row.name : "(null)");
        EXPECT_EQ(GetLastError(), row.error) << (row.name ? row.name : "(null)");
    }
    struct Set {
        DWORD given;
        DWORD read;
        bool writable;
    } sets[] = {
        {FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY, false},
        {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, true},
        {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL, true},
        {FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_ARCHIVE,
         FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_ARCHIVE, true},
        {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE, true},
    };
    // Each set must read back as given, except that the directory bit given to a file is dropped.
    // Only READONLY clears the owner's write bit in the host mode.
    for (const Set& set : sets) {
        EXPECT_TRUE(SetFileAttributesA(kFile, set.given)) << set.given;
        EXPECT_EQ(GetFileAttributesA(kFile), set.read) << set.given;
        struct stat st;
        ASSERT_EQ(stat(Mapped(kFile).c_str(), &st), 0);
        EXPECT_EQ((st.st_mode & S_IWUSR) != 0, set.writable) << set.given;
    }
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(SetFileAttributesA("C:\\Windows\\Temp\\none", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(DeleteFile, WindowsRefusals) {
    ulko::test::TempRoot root;
    Put(Mapped("C:\\Windows\\Temp\\ro.txt"), "x");
    // Made read-only through the API, so the first row's refusal comes from that attribute.
    ASSERT_TRUE(SetFileAttributesA("C:\\Windows\\Temp\\ro.txt", FILE_ATTRIBUTE_READONLY));
    Put(Mapped(kFile), "x");
    struct Row {
        const char* name;
        BOOL result;
        DWORD error;
    } rows[] = {
        {"C:\\Windows\\Temp\\ro.txt", FALSE, ERROR_ACCESS_DENIED},
        {kDir, FALSE, ERROR_ACCESS_DENIED},
        {"C:\\Windows\\Temp\\none", FALSE, ERROR_FILE_NOT_FOUND},
        {"C:\\None\\none", FALSE, ERROR_PATH_NOT_FOUND},
        {"", FALSE, ERROR_PATH_NOT_FOUND},
        {nullptr, FALSE, ERROR_PATH_NOT_FOUND},
        {"C:\\WINDOWS\\TEMP\\A.TXT", TRUE, 0xdeadbeef},
    };
    // A read-only file and a folder are both denied, empty and null names give PATH_NOT_FOUND, and
    // the last row deletes kFile through a differently cased name.
    for (const Row& row : rows) {
        SetLastError(0xdeadbeef);
        EXPECT_EQ(DeleteFileA(row.name), row.result) << (row.name ? row.name : "(null)");
        EXPECT_EQ(GetLastError(), row.error) << (row.name ? row.name : "(null)");
    }
    EXPECT_FALSE(PathFileExistsA(kFile));
    EXPECT_TRUE(PathFileExistsA("C:\\Windows\\Temp\\ro.txt"));
}

TEST(Folders, CreateAndRemove) {
    ulko::test::TempRoot root;
    const char sub[] = "C:\\Windows\\Temp\\sub";
    SetLastError(0xdeadbeef);
    // A successful create leaves the last error untouched.
    EXPECT_TRUE(CreateDirectoryA(sub, nullptr));
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    struct Row {
        const char* name;
        DWORD error;
    } creates[] = {
        {sub, ERROR_ALREADY_EXISTS},
        {"C:\\", ERROR_ALREADY_EXISTS},
        {"C:\\None\\sub", ERROR_PATH_NOT_FOUND},
        {nullptr, ERROR_PATH_NOT_FOUND},
    };
    // An existing folder, including the drive root, gives ALREADY_EXISTS; a missing parent or null
    // gives PATH_NOT_FOUND.
    for (const Row& row : creates) {
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(CreateDirectoryA(row.name, nullptr)) << (row.name ? row.name : "(null)");
        EXPECT_EQ(GetLastError(), row.error) << (row.name ? row.name : "(null)");
    }
    // 3 + (260 - 14) = 249 characters with MAX_PATH at 260, a folder name the call must refuse as
    // too long.
    std::string longName = "C:\\" + std::string(MAX_PATH - 14, 'd');
    EXPECT_FALSE(CreateDirectoryA(longName.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));

    Put(Mapped(std::string(sub) + "\\f.txt"), "x");
    Put(Mapped("C:\\Target\\keep.txt"), "keep");
    // The link inside kDir points at C:\Target, whose file must survive removing the link.
    ASSERT_EQ(symlink(Mapped("C:\\Target").c_str(), (Mapped(kDir) + "/link").c_str()), 0);
    Row removes[] = {
        {sub, ERROR_DIR_NOT_EMPTY},
        {kFile, ERROR_FILE_NOT_FOUND},
        {"C:\\Windows\\Temp\\sub\\f.txt", ERROR_DIRECTORY},
        {"C:\\", ERROR_ACCESS_DENIED},
    };
    // A non-empty folder, a missing name, a file and the drive root are each refused with their
    // own error.
    for (const Row& row : removes) {
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(RemoveDirectoryA(row.name)) << row.name;
        EXPECT_EQ(GetLastError(), row.error) << row.name;
    }
    // Removing the link removes only the link itself.
    EXPECT_TRUE(RemoveDirectoryA("C:\\Windows\\Temp\\link"));
    EXPECT_EQ(Slurp(Mapped("C:\\Target\\keep.txt")), "keep") << "the link went, never its target";
    EXPECT_TRUE(DeleteFileA("C:\\Windows\\Temp\\sub\\f.txt"));
    EXPECT_TRUE(RemoveDirectoryA(sub));
    EXPECT_FALSE(PathFileExistsA(sub));
}

TEST(MoveFile, ReplaceRulesAndFolders) {
    ulko::test::TempRoot root;
    const char b[] = "C:\\Windows\\Temp\\b.txt";
    Put(Mapped(kFile), "a");
    Put(Mapped(b), "b");
    SetLastError(0xdeadbeef);
    // Neither MoveFileA nor MoveFileExA without MOVEFILE_REPLACE_EXISTING replaces an existing
    // target.
    EXPECT_FALSE(MoveFileA(kFile, b));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(MoveFileExA(kFile, b, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(MoveFileA("C:\\Windows\\Temp\\none", b));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(MoveFileA(kFile, "C:\\None\\x"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(MoveFileA(kFile, nullptr));
    // Even with leave to replace, an existing folder as target is denied.
    EXPECT_FALSE(MoveFileExA(kFile, "C:\\Windows", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(MoveFileExA(kFile, b, MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(Slurp(Mapped(b)), "a");
    EXPECT_FALSE(PathFileExistsA(kFile));

    // Renaming to a name differing only in letter case succeeds, and the host name takes the new
    // spelling.
    EXPECT_TRUE(MoveFileA(b, "C:\\Windows\\Temp\\B.TXT")) << "a change of letter case only";
    EXPECT_EQ(access((Mapped(kDir) + "/B.TXT").c_str(), F_OK), 0);

    Put(Mapped("C:\\Windows\\Temp\\dir\\in.txt"), "in");
    // A folder moves together with its contents.
    EXPECT_TRUE(MoveFileA("C:\\Windows\\Temp\\dir", "C:\\Windows\\Temp\\moved"));
    EXPECT_EQ(Slurp(Mapped("C:\\Windows\\Temp\\moved\\in.txt")), "in");
}

// A move onto a name that differs only in letter case from an existing file's meets that file, as on
// Windows: replaced with MOVEFILE_REPLACE_EXISTING (the name then spelled as asked), refused otherwise.
TEST(MoveFile, OntoAnotherLetterCaseOfAnExistingFile) {
    enum class Existing { File, ReadOnlyFile, Folder };
    struct Row {
        const char* what;
        const char* name;  // of what is in the folder before the move
        Existing kind;
        DWORD flags;
        DWORD error;                  // 0: moved
        std::set<std::string> after;  // the folder's names after the move
    } rows[] = {
        {"replaced", "Readme.txt", Existing::File, MOVEFILE_REPLACE_EXISTING, 0, {"README.TXT"}},
        {"replaced, copies allowed", "readme.TXT", Existing::File, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED, 0,
         {"README.TXT"}},
        {"without leave to replace", "Readme.txt", Existing::File, 0, ERROR_ALREADY_EXISTS, {"Readme.txt", "new.tmp"}},
        {"MoveFileA's flags", "Readme.txt", Existing::File, MOVEFILE_COPY_ALLOWED, ERROR_ALREADY_EXISTS,
         {"Readme.txt", "new.tmp"}},
        {"a read-only file", "Readme.txt", Existing::ReadOnlyFile, MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED,
         {"Readme.txt", "new.tmp"}},
        {"a folder", "Readme.TXT", Existing::Folder, MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED,
         {"Readme.TXT", "new.tmp"}},
    };
    // A fresh TempRoot for each row starts every case from an empty tree.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ulko::test::TempRoot root;
        const std::string folder = Mapped("C:\\Forms");
        const std::string existing = folder + "/" + row.name;
        if (row.kind == Existing::Folder) std::filesystem::create_directories(existing);
        else Put(existing, "old");
        if (row.kind == Existing::ReadOnlyFile) {
            // Mode 0444 is what FILE_ATTRIBUTE_READONLY produced in the attributes test, so the
            // file counts as read-only.
            ASSERT_EQ(0, chmod(existing.c_str(), 0444));
        }
        Put(folder + "/new.tmp", "new");
        SetLastError(0xdeadbeef);
        // The target README.TXT matches the existing name only in letter case.
        EXPECT_EQ(row.error == 0, MoveFileExA("C:\\Forms\\new.tmp", "C:\\Forms\\README.TXT", row.flags) != FALSE);
        EXPECT_EQ(row.error ? row.error : 0xdeadbeef, GetLastError());
        std::set<std::string> names;
        // The host listing shows the exact spelling, which tells a replaced file (README.TXT) from
        // the untouched original.
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
        EXPECT_EQ(row.after, names);
        // On failure new.tmp still holds "new"; on success README.TXT does.
        EXPECT_EQ("new", Slurp(folder + (row.error ? "/new.tmp" : "/README.TXT")));
    }
}

TEST(CopyFile, ExistingTargetsAndContent) {
    ulko::test::TempRoot root;
    const char b[] = "C:\\Windows\\Temp\\b.txt";
    Put(Mapped(kFile), std::string(200000, 'z'));
    Put(Mapped(b), "old");
    SetLastError(0xdeadbeef);
    // With bFailIfExists TRUE an existing target gives FILE_EXISTS and keeps its old content.
    EXPECT_FALSE(CopyFileA(kFile, b, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(Slurp(Mapped(b)), "old");
    EXPECT_FALSE(CopyFileA("C:\\Windows\\Temp\\none", b, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(CopyFileA(kDir, b, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // A file copied onto itself fails with a sharing violation rather than truncating the source.
    EXPECT_FALSE(CopyFileA(kFile, kFile, FALSE)) << "a file onto itself";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    // An open handle sharing only reads blocks overwriting b until it is closed.
    HANDLE reader = CreateFileA(b, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(CopyFileA(kFile, b, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(reader);

    EXPECT_TRUE(CopyFileA(kFile, b, FALSE));
    EXPECT_EQ(Slurp(Mapped(b)), std::string(200000, 'z'));
    // A read-only target refuses to be overwritten.
    ASSERT_TRUE(SetFileAttributesA(b, FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(CopyFileA(kFile, b, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // A copy of a read-only file keeps READONLY and gains ARCHIVE.
    EXPECT_TRUE(CopyFileA(b, "C:\\Windows\\Temp\\c.txt", TRUE));
    EXPECT_EQ(GetFileAttributesA("C:\\Windows\\Temp\\c.txt"),
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    // No temporary copy is left behind.
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA("C:\\Windows\\Temp\\*", &data);
    int entries = 0;
    // Counting only starts when the handle is valid; each FindNextFileA success adds one entry.
    for (BOOL more = find != INVALID_HANDLE_VALUE; more; more = FindNextFileA(find, &data)) ++entries;
    FindClose(find);
    EXPECT_EQ(entries, 5);  // ".", "..", a.txt, b.txt, c.txt
}

TEST(TempFiles, PathAndNames) {
    ulko::test::TempRoot root;
    std::string expected = "C:\\Users\\";
    char buffer[MAX_PATH];
    DWORD n = GetTempPathA(MAX_PATH, buffer);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(n, std::strlen(buffer));
    EXPECT_EQ(std::string(buffer).rfind(expected, 0), 0u) << buffer;
    EXPECT_EQ(std::string(buffer).substr(n - 20), "\\AppData\\Local\\Temp\\");
    EXPECT_EQ(buffer[n - 1], '\\');
    char small[4] = "abc";
    // A buffer too small, or none at all, returns the length needed including the NUL: n + 1.
    EXPECT_EQ(GetTempPathA(sizeof small, small), n + 1);
    EXPECT_EQ(GetTempPathA(0, nullptr), n + 1);
    // TMP takes over: "C:\Windows\Temp\" is 16 characters.
    ASSERT_TRUE(SetEnvironmentVariableA("TMP", "C:\\Windows\\Temp"));
    EXPECT_EQ(GetTempPathA(MAX_PATH, buffer), 16u);
    EXPECT_STREQ(buffer, "C:\\Windows\\Temp\\");

    char name[MAX_PATH] = "untouched";
    // A nonzero number is used only in its low 16 bits (0x1abcd becomes 0xabcd), written as
    // uppercase hex after the prefix's first three characters, and no file is created.
    EXPECT_EQ(GetTempFileNameA(kDir, "ulkoprefix", 0x1abcd, name), 0xabcdu);
    EXPECT_STREQ(name, "C:\\Windows\\Temp\\ulkABCD.tmp");
    EXPECT_FALSE(PathFileExistsA(name)) << "a given number makes no file";
    // A zero number makes the call pick one and create the file; a trailing backslash on the
    // folder is accepted.
    UINT unique = GetTempFileNameA("C:\\Windows\\Temp\\", "tst", 0, name);
    ASSERT_NE(unique, 0u);
    EXPECT_TRUE(PathFileExistsA(name));
    UINT second = GetTempFileNameA(kDir, "tst", 0, name);
    EXPECT_NE(second, unique);
    struct stat made {};
    ASSERT_EQ(lstat(Mapped(name).c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 0777, 0600u) << "a temporary file is its owner's alone";
    // Numbers nobody can foresee: not from the clock and the process, which give every empty folder the same.
    std::set<UINT> firsts;
    // Three new empty folders: their first numbers must not all be equal.
    for (const char* folder : {"C:\\T1", "C:\\T2", "C:\\T3"}) {
        ASSERT_TRUE(CreateDirectoryA(folder, nullptr));
        firsts.insert(GetTempFileNameA(folder, "tst", 0, name));
    }
    EXPECT_GT(firsts.size(), 1u);
    // Reset so every row can check that a failing call never writes the output buffer.
    std::strcpy(name, "untouched");
    struct Row {
        const char* path;
        LPSTR out;
        DWORD error;
    } rows[] = {
        {"C:\\None", name, ERROR_DIRECTORY},
        {kFile, name, ERROR_DIRECTORY},
        {nullptr, name, ERROR_INVALID_PARAMETER},
        {kDir, nullptr, ERROR_INVALID_PARAMETER},
    };
    // A missing folder or a file as folder gives ERROR_DIRECTORY; a null folder or a null output
    // gives INVALID_PARAMETER.
    for (const Row& row : rows) {
        SetLastError(0xdeadbeef);
        EXPECT_EQ(GetTempFileNameA(row.path, "tst", 0, row.out), 0u) << (row.path ? row.path : "(null)");
        EXPECT_EQ(GetLastError(), row.error) << (row.path ? row.path : "(null)");
        EXPECT_STREQ(name, "untouched");
    }
}

TEST(CurrentDirectory, FollowsSetAndResolvesRelativeNames) {
    ulko::test::TempRoot root;
    char buffer[MAX_PATH] = "untouched";
    // Starts at the drive root, 3 characters.
    EXPECT_EQ(GetCurrentDirectoryA(MAX_PATH, buffer), 3u);
    EXPECT_STREQ(buffer, "C:\\");
    Put(Mapped(kFile), "x");
    SetLastError(0xdeadbeef);
    // A missing folder gives FILE_NOT_FOUND, a file gives ERROR_DIRECTORY.
    EXPECT_FALSE(SetCurrentDirectoryA("C:\\None"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(SetCurrentDirectoryA(kFile));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    // A trailing backslash is accepted and dropped: later reads give the 15-character
    // "C:\Windows\Temp".
    EXPECT_TRUE(SetCurrentDirectoryA("C:\\Windows\\Temp\\"));
    char small[4] = "abc";
    // Too small: returns 16, the 15 characters plus the NUL, and leaves the buffer as it was.
    EXPECT_EQ(GetCurrentDirectoryA(sizeof small, small), 16u);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(GetCurrentDirectoryA(MAX_PATH, buffer), 15u);
    EXPECT_STREQ(buffer, "C:\\Windows\\Temp");
    // A relative name resolves against the directory just set.
    EXPECT_EQ(GetFileAttributesA("a.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));

    struct Row {
        const char* name;
        const char* full;
        const char* filePart;
    } rows[] = {
        {"a.txt", "C:\\Windows\\Temp\\a.txt", "a.txt"},
        {"..\\x\\.\\y. ", "C:\\Windows\\x\\y", "y"},
        {"\\Program Files", "C:\\Program Files", "Program Files"},
        {"C:\\..\\..\\etc", "C:\\etc", "etc"},
        {"d:/data/", "d:\\data\\", nullptr},
        {"C:", "C:\\", nullptr},
    };
    // Rows cover ".." going up a level, "." and trailing dots and spaces dropped, a leading
    // backslash meaning the drive root, ".." at the root staying there, slashes turned into
    // backslashes with a trailing separator kept, and a bare "C:"; the last two have no file part.
    for (const Row& row : rows) {
        char full[MAX_PATH] = {};
        // part is preset to a non-null pointer, so the null checks show the call wrote it.
        LPSTR part = small;
        EXPECT_EQ(GetFullPathNameA(row.name, MAX_PATH, full, &part), std::strlen(row.full)) << row.name;
        EXPECT_STREQ(full, row.full) << row.name;
        if (row.filePart) {
            EXPECT_STREQ(part, row.filePart) << row.name;
        } else {
            EXPECT_EQ(part, nullptr) << row.name;
        }
    }
    // A 5-byte buffer is too small: returns 22, the 21 characters of "C:\Windows\Temp\a.txt" plus
    // the NUL, without writing.
    EXPECT_EQ(GetFullPathNameA("a.txt", 5, small, nullptr), 22u);
    EXPECT_STREQ(small, "abc");
    SetLastError(0xdeadbeef);
    // An empty name fails with INVALID_NAME.
    EXPECT_EQ(GetFullPathNameA("", MAX_PATH, buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

}  // namespace
