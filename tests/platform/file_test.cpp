// CreateFileA dispositions, sharing between handles and processes, and the calls on a file handle.
#include <gtest/gtest.h>

#include "platform/kernel.h"
#include "support/test_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

using ulko::test::Mapped;
// Both helpers act on the host file that Mapped gives for a Windows path, so content can be set up
// and checked apart from the calls under test.
std::string Slurp(const std::string& path) { return ulko::test::ReadFile(path); }
void Put(const std::string& path, const std::string& bytes) { ulko::test::WriteFile(path, bytes); }

// The file lives in C:\Windows\Temp, a folder the root provides.
const char kFile[] = "C:\\Windows\\Temp\\a.txt";

// Calls CreateFileA with no security attributes and no template file; flags default to 0.
HANDLE Open(const char* name, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
    return CreateFileA(name, access, share, nullptr, disposition, flags, nullptr);
}

// The rows run in order against one file, so each row's expected content follows from the rows
// before it. Once TRUNCATE_EXISTING empties "old", every later row expects an empty file.
TEST(CreateFile, DispositionsOnExistingAndMissingFiles) {
    ulko::test::TempRoot root;
    Put(Mapped(kFile), "old");
    // error is the last error after the call. An expected 0 on success means a successful open
    // clears the marker, while OPEN_ALWAYS and CREATE_ALWAYS on an existing file succeed yet
    // report ERROR_ALREADY_EXISTS. contentAfter is null where the content is not checked.
    struct Row {
        const char* name;
        DWORD access;
        DWORD disposition;
        bool opens;
        DWORD error;
        const char* contentAfter;
    } rows[] = {
        {kFile, GENERIC_WRITE, CREATE_NEW, false, ERROR_FILE_EXISTS, "old"},
        {kFile, GENERIC_READ, OPEN_EXISTING, true, 0, "old"},
        {kFile, GENERIC_READ, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "old"},
        {kFile, GENERIC_WRITE, TRUNCATE_EXISTING, true, 0, ""},
        {kFile, GENERIC_READ, TRUNCATE_EXISTING, false, ERROR_INVALID_PARAMETER, ""},
        {kFile, GENERIC_WRITE, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
        {kFile, GENERIC_READ, 0, false, ERROR_INVALID_PARAMETER, ""},
        {kFile, GENERIC_READ, 6, false, ERROR_INVALID_PARAMETER, ""},
        {"C:\\Windows\\Temp\\new1.txt", GENERIC_WRITE, CREATE_NEW, true, 0, ""},
        {"C:\\Windows\\Temp\\new2.txt", GENERIC_WRITE, CREATE_ALWAYS, true, 0, ""},
        {"C:\\Windows\\Temp\\new3.txt", GENERIC_READ, OPEN_ALWAYS, true, 0, ""},
        {"C:\\Windows\\Temp\\none.txt", GENERIC_READ, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
        {"C:\\Windows\\Temp\\none.txt", GENERIC_WRITE, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
        {"C:\\NoFolder\\x.txt", GENERIC_READ, OPEN_EXISTING, false, ERROR_PATH_NOT_FOUND, nullptr},
        {"C:\\NoFolder\\x.txt", GENERIC_WRITE, CREATE_NEW, false, ERROR_PATH_NOT_FOUND, nullptr},
        {"C:\\Windows", GENERIC_READ, OPEN_EXISTING, false, ERROR_ACCESS_DENIED, nullptr},
        {"C:\\Windows", GENERIC_READ, CREATE_NEW, false, ERROR_FILE_EXISTS, nullptr},
        {"", GENERIC_READ, OPEN_EXISTING, false, ERROR_PATH_NOT_FOUND, nullptr},
        {nullptr, GENERIC_READ, OPEN_EXISTING, false, ERROR_PATH_NOT_FOUND, nullptr},
        {"C:\\..\\etc\\passwd", GENERIC_READ, OPEN_EXISTING, false, ERROR_BAD_PATHNAME, nullptr},
        {"/etc/passwd", GENERIC_READ, OPEN_EXISTING, false, ERROR_BAD_PATHNAME, nullptr},
        {"\\\\host\\share\\f", GENERIC_READ, OPEN_EXISTING, false, ERROR_BAD_PATHNAME, nullptr},
        {"C:\\Windows\\a*b", GENERIC_WRITE, CREATE_ALWAYS, false, ERROR_INVALID_NAME, nullptr},
    };
    for (const Row& row : rows) {
        // The disposition number goes in the label because several rows share a name, and one row
        // has no name at all.
        std::string label = std::string(row.name ? row.name : "(null)") + " disposition " +
                            std::to_string(row.disposition);
        SetLastError(0xdeadbeef);
        // Both read and write sharing are given, and each handle is closed before the next row, so
        // no row is refused for sharing.
        HANDLE h = Open(row.name, row.access, FILE_SHARE_READ | FILE_SHARE_WRITE, row.disposition);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, row.opens) << label;
        EXPECT_EQ(GetLastError(), row.error) << label;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        // Content is checked only for rows that name kFile and expect a content, read from the
        // host file.
        if (row.contentAfter && row.name && std::string(row.name) == kFile) {
            EXPECT_EQ(Slurp(Mapped(kFile)), row.contentAfter) << label;
        }
    }
}

TEST(CreateFile, OversizeNamesAreRefused) {
    ulko::test::TempRoot root;
    // Three characters of drive prefix plus MAX_PATH letters is over the limit, so the open is
    // refused with ERROR_FILENAME_EXCED_RANGE.
    std::string longName = "C:\\" + std::string(MAX_PATH, 'a');
    std::string longComponent = "C:\\" + std::string(250, 'b');
    SetLastError(0xdeadbeef);
    EXPECT_EQ(Open(longName.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    // A relative name is resolved against the current directory. C:\Windows\Temp plus a separator
    // is 16 characters, so the 250-character name becomes a 266-character path, refused with
    // ERROR_PATH_NOT_FOUND rather than the range error above.
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\Windows\\Temp"));
    std::string deep(250, 'c');  // short itself, too long after the current directory
    SetLastError(0xdeadbeef);
    EXPECT_EQ(Open(deep.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // An absolute path of 253 characters is within the limit and is created at the top of the
    // drive.
    HANDLE h = Open(longComponent.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "a 250-character name fits";
    CloseHandle(h);
}

TEST(CreateFile, ReadOnlyHiddenAndDeleteOnClose) {
    ulko::test::TempRoot root;
    Put(Mapped(kFile), "keep");
    // With the read-only attribute set, every write open is refused with ERROR_ACCESS_DENIED,
    // CREATE_ALWAYS and TRUNCATE_EXISTING included. The content check below shows that none of
    // them emptied the file first.
    ASSERT_TRUE(SetFileAttributesA(kFile, FILE_ATTRIBUTE_READONLY));
    for (DWORD disposition : {OPEN_EXISTING, CREATE_ALWAYS, TRUNCATE_EXISTING, OPEN_ALWAYS}) {
        SetLastError(0xdeadbeef);
        EXPECT_EQ(Open(kFile, GENERIC_WRITE, 0, disposition), INVALID_HANDLE_VALUE) << disposition;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << disposition;
    }
    // A read open of a read-only file still succeeds.
    HANDLE reader = Open(kFile, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    CloseHandle(reader);
    EXPECT_EQ(Slurp(Mapped(kFile)), "keep");

    // SetFileAttributesA replaces the attributes, so the file is now hidden and no longer
    // read-only.
    ASSERT_TRUE(SetFileAttributesA(kFile, FILE_ATTRIBUTE_HIDDEN));
    SetLastError(0xdeadbeef);
    // CREATE_ALWAYS over a hidden file is refused unless the new attributes also ask for hidden.
    // Given hidden, it succeeds, and the file ends up hidden with the archive bit added.
    EXPECT_EQ(Open(kFile, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE h = Open(kFile, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributesA(kFile), static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));

    const char temp[] = "C:\\Windows\\Temp\\gone.tmp";
    // With FILE_FLAG_DELETE_ON_CLOSE the file exists while the handle is open and is gone once the
    // handle closes.
    h = Open(temp, GENERIC_WRITE, FILE_SHARE_DELETE, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(PathFileExistsA(temp));
    CloseHandle(h);
    EXPECT_FALSE(PathFileExistsA(temp));
}

TEST(CreateFile, NewFileTakesTheGivenAttributes) {
    ulko::test::TempRoot root;
    const char name[] = "C:\\Windows\\Temp\\ro.txt";
    // A new file made read-only still lets its creating handle write. Its attributes then read
    // back with the archive bit added.
    HANDLE h = Open(name, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, "x", 1, &written, nullptr)) << "the creating handle may write";
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributesA(name),
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE));
}

// Each row opens a first handle, then a second on the same file. The second opens only when each
// handle's share mode allows the other's access: {W, SR, R, SR} fails because the second shares no
// writing while the first writes. A handle with access 0 conflicts with neither side, as {0, 0, R,
// 0} and {R, SR, 0, 0} show. DELETE needs FILE_SHARE_DELETE from the first.
TEST(CreateFile, SharingBetweenHandlesOfThisProcess) {
    ulko::test::TempRoot root;
    Put(Mapped(kFile), "data");
    const DWORD R = GENERIC_READ, W = GENERIC_WRITE, D = DELETE;
    const DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
    struct Row {
        DWORD access1, share1, access2, share2;
        bool second;
    } rows[] = {
        {R, SR, R, SR, true},          {R, SR, W, SR, false},          {R, SR | SW, W, SR, true},
        {R, SR | SW, W, SR | SW, true}, {W, SR, R, SR, false},          {W, SR, R, SR | SW, true},
        {R, 0, R, SR, false},          {0, 0, R, 0, true},             {R, SR, 0, 0, true},             {R, SR, D, SR, false},
        {R, SR | SD, D, SR, true},     {R | W, SR | SW | SD, R | W, SR | SW | SD, true},
    };
    for (const Row& row : rows) {
        std::string label = std::to_string(row.access1) + "/" + std::to_string(row.share1) + " then " +
                            std::to_string(row.access2) + "/" + std::to_string(row.share2);
        HANDLE first = Open(kFile, row.access1, row.share1, OPEN_EXISTING);
        ASSERT_NE(first, INVALID_HANDLE_VALUE) << label;
        SetLastError(0xdeadbeef);
        HANDLE second = Open(kFile, row.access2, row.share2, OPEN_EXISTING);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, row.second) << label;
        // A successful second open sets the last error to 0; a refused one gives
        // ERROR_SHARING_VIOLATION.
        EXPECT_EQ(GetLastError(), row.second ? 0u : static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << label;
        if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
        // Both handles are closed before the next row, so no row inherits another's open handles.
        CloseHandle(first);
    }
    // A refused CREATE_ALWAYS must not have emptied the file first.
    HANDLE holder = Open(kFile, R, SR, OPEN_EXISTING);
    EXPECT_EQ(Open(kFile, W, SR, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(Slurp(Mapped(kFile)), "data");
    SetLastError(0xdeadbeef);
    // The holder does not share deletion, so DeleteFileA and MoveFileA are refused with
    // ERROR_SHARING_VIOLATION. Once the holder closes, the delete succeeds.
    EXPECT_FALSE(DeleteFileA(kFile));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(MoveFileA(kFile, "C:\\Windows\\Temp\\b.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(holder);
    EXPECT_TRUE(DeleteFileA(kFile));
}

// The child opens the file with share mode 0 and reports 'y' or 'n' through the ready pipe. It
// then holds the handle until the parent writes to the done pipe, and the parent's checks run only
// inside that window.
TEST(CreateFile, SharingReachesOtherProcesses) {
    ulko::test::TempRoot root;
    Put(Mapped(kFile), "data");
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HANDLE h = Open(kFile, GENERIC_READ, 0, OPEN_EXISTING);
        char c = h == INVALID_HANDLE_VALUE ? 'n' : 'y';
        // _exit skips the atexit handlers and static destructors the forked copy inherited from
        // the test binary. Exit status 2 marks a pipe failure.
        if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) != 1) _exit(2);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    SetLastError(0xdeadbeef);
    // A share mode held by another process refuses this open and the delete alike.
    EXPECT_EQ(Open(kFile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileA(kFile));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Releasing the child lets it exit without closing its handle, and waitpid makes sure it has
    // exited before the next open.
    ASSERT_EQ(write(done[1], "x", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    // After the child exits, a share-mode-0 open succeeds, so the child's sharing record ended
    // with the process.
    HANDLE h = Open(kFile, GENERIC_READ, 0, OPEN_EXISTING);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "the child's record went with it";
    CloseHandle(h);
    // The parent closes all four pipe ends; the child's copies closed when it exited.
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST(CreateFile, PosixSemanticsTakeTheNameAsSpelled) {
    ulko::test::TempRoot root;
    Put(Mapped(kFile), "lower");
    const std::string folder = Mapped("C:\\Windows\\Temp");
    // A host symlink in the mapped folder points outside the root. Both rows naming it are refused
    // with ERROR_BAD_PATHNAME, even with FILE_FLAG_OPEN_REPARSE_POINT.
    ASSERT_EQ(symlink("/etc/passwd", (folder + "/out.txt").c_str()), 0);
    struct Row {
        const char* name;
        DWORD disposition;
        DWORD flags;
        bool opens;
        DWORD error;
    } rows[] = {
        {"C:\\Windows\\Temp\\A.TXT", CREATE_NEW, 0, false, ERROR_FILE_EXISTS},
        {"C:\\Windows\\Temp\\A.TXT", OPEN_EXISTING, FILE_FLAG_POSIX_SEMANTICS, false, ERROR_FILE_NOT_FOUND},
        {"C:\\Windows\\Temp\\A.TXT", CREATE_NEW, FILE_FLAG_POSIX_SEMANTICS, true, 0},
        {"C:\\Windows\\Temp\\a.txt", CREATE_NEW, FILE_FLAG_POSIX_SEMANTICS, false, ERROR_FILE_EXISTS},
        {"C:\\Windows\\Temp\\out.txt", OPEN_EXISTING, FILE_FLAG_POSIX_SEMANTICS, false, ERROR_BAD_PATHNAME},
        {"C:\\Windows\\Temp\\out.txt", CREATE_NEW, FILE_FLAG_POSIX_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, false,
         ERROR_BAD_PATHNAME},
    };
    for (const Row& row : rows) {
        std::string label = std::string(row.name) + " disposition " + std::to_string(row.disposition) + " flags " +
                            std::to_string(row.flags);
        SetLastError(0xdeadbeef);
        HANDLE h = Open(row.name, GENERIC_WRITE, 0, row.disposition, row.flags);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, row.opens) << label;
        EXPECT_EQ(GetLastError(), row.error) << label;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    // The host folder ends up holding both files: a.txt untouched and A.TXT created empty.
    EXPECT_EQ(Slurp(folder + "/a.txt"), "lower");
    EXPECT_EQ(Slurp(folder + "/A.TXT"), "");

    // The share mode of a handle that has just made its file holds against every other handle.
    const char made[] = "C:\\Windows\\Temp\\made.tmp";
    // The handle is made with share mode 0, POSIX semantics and the reparse-point flag.
    HANDLE maker = Open(made, GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_POSIX_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    ASSERT_NE(maker, INVALID_HANDLE_VALUE);
    SetLastError(0xdeadbeef);
    // Another spelling of the name still finds the file. Even share mode 7 is refused while the
    // maker is open, and so is a rename.
    EXPECT_EQ(Open("C:\\Windows\\Temp\\MADE.TMP", GENERIC_READ, 7, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(MoveFileExA(made, "C:\\Windows\\Temp\\moved.tmp", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // The forked child's exit status is 0 only when its open is refused with
    // ERROR_SHARING_VIOLATION.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HANDLE h = Open(made, GENERIC_READ, 7, OPEN_EXISTING);
        _exit(h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0) << "another process is refused too";
    CloseHandle(maker);
    // With the maker closed, the same rename succeeds.
    EXPECT_TRUE(MoveFileExA(made, "C:\\Windows\\Temp\\moved.tmp", MOVEFILE_REPLACE_EXISTING));
}

TEST(FileHandle, ReadWriteAndAccess) {
    ulko::test::TempRoot root;
    HANDLE w = Open(kFile, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    DWORD n = 0xdeadbeef;
    char buffer[16] = "untouched";
    SetLastError(0xdeadbeef);
    // w can only write, so ReadFile on it fails with ERROR_ACCESS_DENIED, sets the count to 0 and
    // leaves the buffer untouched.
    EXPECT_FALSE(ReadFile(w, buffer, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(n, 0u);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_TRUE(WriteFile(w, "hello", 5, &n, nullptr));
    EXPECT_EQ(n, 5u);
    // A zero-length write succeeds and reports 0 bytes.
    EXPECT_TRUE(WriteFile(w, "", 0, &n, nullptr));
    EXPECT_EQ(n, 0u);

    HANDLE r = Open(kFile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    ASSERT_NE(r, INVALID_HANDLE_VALUE);
    SetLastError(0xdeadbeef);
    // r can only read, so WriteFile, SetEndOfFile and FlushFileBuffers on it fail, while flushing
    // the writer succeeds.
    EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(SetEndOfFile(r));
    EXPECT_FALSE(FlushFileBuffers(r));
    EXPECT_TRUE(FlushFileBuffers(w));
    // r has its own file pointer starting at 0, so it reads the five bytes w wrote. A second read
    // at end of file succeeds with 0 bytes.
    EXPECT_TRUE(ReadFile(r, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "hello");
    n = 0xdeadbeef;
    EXPECT_TRUE(ReadFile(r, buffer, sizeof buffer, &n, nullptr)) << "end of file is success";
    EXPECT_EQ(n, 0u);
    // Without an OVERLAPPED, a null count pointer is refused with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(ReadFile(r, buffer, 1, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(r);
    CloseHandle(w);

    // r is closed by now, so it joins null and INVALID_HANDLE_VALUE. Each is refused with
    // ERROR_INVALID_HANDLE, the count goes from 7 to 0, and GetFileSize returns INVALID_FILE_SIZE.
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, r}) {
        SetLastError(0xdeadbeef);
        n = 7;
        EXPECT_FALSE(ReadFile(bad, buffer, 1, &n, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(GetFileSize(bad, nullptr), INVALID_FILE_SIZE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
}

TEST(FileHandle, PointerSizeAndEnd) {
    ulko::test::TempRoot root;
    HANDLE h = Open(kFile, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    WriteFile(h, "0123456789", 10, &n, nullptr);
    // Rows move one file pointer in order, starting after the 10-byte write: 2 from the start,
    // then +3 to 5, then -1 from the end to 9. A move of -20 from 9 would go before the start, so
    // it fails with ERROR_NEGATIVE_SEEK. An expected error of 0xdeadbeef means a success left the
    // marker untouched.
    struct Row {
        LONG distance;
        bool withHigh;
        // With a high part, the two values make one 64-bit distance, and the new high half is
        // written back. High 1 with 0 lands at 4 GiB and hands back high 1. High 0 with low -1
        // lands at 0xFFFFFFFF, whose low half equals INVALID_SET_FILE_POINTER, so the call sets
        // the last error to 0 to show success. High -1 with -1 is -1 from the end, giving 9; with
        // -11 it falls before the start, and high keeps -1.
        LONG high;
        DWORD method;
        // Method 7 is refused with ERROR_INVALID_PARAMETER.
        DWORD result;
        DWORD error;
        LONG highAfter;
    } rows[] = {
        {2, false, 0, FILE_BEGIN, 2, 0xdeadbeef, 0},
        {3, false, 0, FILE_CURRENT, 5, 0xdeadbeef, 0},
        {-1, false, 0, FILE_END, 9, 0xdeadbeef, 0},
        {-20, false, 0, FILE_CURRENT, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK, 0},
        {1, false, 0, 7, INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER, 0},
        {0, true, 1, FILE_BEGIN, 0, 0xdeadbeef, 1},
        {-1, true, 0, FILE_BEGIN, INVALID_SET_FILE_POINTER, 0, 0},
        {-1, true, -1, FILE_END, 9, 0xdeadbeef, 0},
        {-11, true, -1, FILE_END, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK, -1},
    };
    for (const Row& row : rows) {
        std::string label = std::to_string(row.distance) + " high " + std::to_string(row.high) + " method " +
                            std::to_string(row.method);
        LONG high = row.high;
        SetLastError(0xdeadbeef);
        EXPECT_EQ(SetFilePointer(h, row.distance, row.withHigh ? &high : nullptr, row.method), row.result) << label;
        EXPECT_EQ(GetLastError(), row.error) << label;
        // Without a high pointer the local copy is never passed, so this check only bites for rows
        // that pass it.
        EXPECT_EQ(high, row.withHigh ? row.highAfter : row.high) << label;
    }
    LARGE_INTEGER move, position;
    move.QuadPart = 4;
    EXPECT_TRUE(SetFilePointerEx(h, move, &position, FILE_BEGIN));
    EXPECT_EQ(position.QuadPart, 4);
    // SetEndOfFile cuts the file at the pointer, 4, which GetFileSize reports with a high part of
    // 0.
    EXPECT_TRUE(SetEndOfFile(h));
    DWORD high = 0xdeadbeef;
    EXPECT_EQ(GetFileSize(h, &high), 4u);
    EXPECT_EQ(high, 0u);
    move.QuadPart = -5;
    position.QuadPart = 77;
    SetLastError(0xdeadbeef);
    // Moving -5 from 4 fails with ERROR_NEGATIVE_SEEK and leaves the output position at 77.
    EXPECT_FALSE(SetFilePointerEx(h, move, &position, FILE_CURRENT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    EXPECT_EQ(position.QuadPart, 77);
    // Past four gigabytes: the high part carries it.
    move.QuadPart = 0x100000005LL;
    EXPECT_TRUE(SetFilePointerEx(h, move, nullptr, FILE_BEGIN));
    // SetEndOfFile at 0x100000005 extends the file to 4 GiB plus 5 bytes, which GetFileSize splits
    // into low 5 and high 1.
    EXPECT_TRUE(SetEndOfFile(h));
    LARGE_INTEGER size;
    EXPECT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 0x100000005LL);
    EXPECT_EQ(GetFileSize(h, &high), 5u);
    EXPECT_EQ(high, 1u);
    SetLastError(0xdeadbeef);
    // Without a high pointer SetFilePointer cannot return that position, so it fails with
    // ERROR_INVALID_PARAMETER.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER) << "does not fit 32 bits";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(h);
}

TEST(FileHandle, TimesComeFromTheFile) {
    ulko::test::TempRoot root;
    Put(Mapped(kFile), "x");
    // The access time is the whole second, and the write time is 500 nanoseconds later.
    timespec times[2] = {{1000000000, 0}, {1000000000, 500}};  // 2001-09-09 01:46:40 UTC
    ASSERT_EQ(utimensat(AT_FDCWD, Mapped(kFile).c_str(), times, 0), 0);
    // Access 0 is enough for GetFileTime. The outputs are prefilled with 1 so a skipped write
    // would show, and the creation time pointer may be null.
    HANDLE h = Open(kFile, 0, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME access{1, 1}, write{1, 1};
    EXPECT_TRUE(GetFileTime(h, nullptr, &access, &write));
    // The Unix seconds plus the FILETIME epoch offset, counted in 100-nanosecond ticks; the write
    // time's 500 nanoseconds add 5 ticks.
    ULONGLONG expected = (1000000000ULL + 11644473600ULL) * 10000000ULL;
    EXPECT_EQ((static_cast<ULONGLONG>(access.dwHighDateTime) << 32) | access.dwLowDateTime, expected);
    EXPECT_EQ((static_cast<ULONGLONG>(write.dwHighDateTime) << 32) | write.dwLowDateTime, expected + 5);
    CloseHandle(h);
}

}  // namespace
