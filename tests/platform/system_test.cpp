// The declared Windows version, system information, ids, computer and user names.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/kernel.h"
#include "support/test_root.h"

namespace {

using ulko::test::TempRoot;

constexpr DWORD kSentinel = 0xdeadbeef;

// Writes the settings file into the temporary root and resets the cached system root, so the next
// call reads these lines and not what an earlier row left behind.
void UseSettings(const TempRoot& root, const std::string& lines) {
    ulko::test::WriteFile(root.root() + "/settings.ini", lines);
    platform::ResetSystemRootForTests();
}

TEST(GetVersionEx, AnswersTheDeclaredWindows) {
    // Each row pairs a settings text and a declared structure size with the expected answer; 156
    // and 148 are the sizes of OSVERSIONINFOEXA and OSVERSIONINFOA, so 100 and 160 always fail,
    // and with versioninfoex = 0 or platform = 9x only 148 is accepted. In the 9x row the build
    // field also carries the version in its high word: 0x040A08AE is 4, 10 (0x0A) and 2222
    // (0x08AE).
    struct Row {
        const char* settings;
        DWORD size;
        BOOL ok;
        DWORD major, minor, build, platform;
        const char* csd;
        WORD spMajor;
        BYTE productType;
    } rows[] = {
        {"", 156, TRUE, 6, 1, 7601, VER_PLATFORM_WIN32_NT, "Service Pack 1", 1, VER_NT_WORKSTATION},
        {"", 148, TRUE, 6, 1, 7601, VER_PLATFORM_WIN32_NT, "Service Pack 1", 0, 0},
        {"windows.version = 5.2.3790\nwindows.product_type = 3\nwindows.service_pack = Service Pack 2\n", 156, TRUE,
         5, 2, 3790, VER_PLATFORM_WIN32_NT, "Service Pack 2", 2, VER_NT_SERVER},
        {"windows.version = 5.1.2600\nwindows.service_pack =\n", 156, TRUE, 5, 1, 2600, VER_PLATFORM_WIN32_NT, "", 0,
         VER_NT_WORKSTATION},
        {"windows.versioninfoex = 0\n", 156, FALSE, 0, 0, 0, 0, nullptr, 0, 0},
        {"windows.versioninfoex = 0\n", 148, TRUE, 6, 1, 7601, VER_PLATFORM_WIN32_NT, "Service Pack 1", 0, 0},
        {"windows.platform = 9x\nwindows.version = 4.10.2222\nwindows.service_pack = A\n", 148, TRUE, 4, 10,
         0x040A08AE, VER_PLATFORM_WIN32_WINDOWS, "A", 0, 0},
        {"windows.platform = 9x\n", 156, FALSE, 0, 0, 0, 0, nullptr, 0, 0},
        {"", 100, FALSE, 0, 0, 0, 0, nullptr, 0, 0},
        {"", 160, FALSE, 0, 0, 0, 0, nullptr, 0, 0},
    };
    for (const Row& row : rows) {
        TempRoot root;
        UseSettings(root, row.settings);
        SCOPED_TRACE(std::string(row.settings) + " size " + std::to_string(row.size));
        OSVERSIONINFOEXA info;
        // The 0xcc fill marks every byte the call does not write, so the checks below can tell a
        // written zero from an untouched field.
        std::memset(&info, 0xcc, sizeof(info));
        info.dwOSVersionInfoSize = row.size;
        SetLastError(kSentinel);
        ASSERT_EQ(GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info)), row.ok);
        if (!row.ok) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
            // A refused call writes nothing: the major version still holds the fill pattern.
            EXPECT_EQ(info.dwMajorVersion, 0xccccccccu);
            continue;
        }
        // Success must leave the last error as it was before the call.
        EXPECT_EQ(GetLastError(), kSentinel);
        EXPECT_EQ(info.dwMajorVersion, row.major);
        EXPECT_EQ(info.dwMinorVersion, row.minor);
        EXPECT_EQ(info.dwBuildNumber, row.build);
        EXPECT_EQ(info.dwPlatformId, row.platform);
        EXPECT_STREQ(info.szCSDVersion, row.csd);
        if (row.size == 148) {
            EXPECT_EQ(info.wServicePackMajor, 0xccccu);  // past the plain structure: untouched
        } else {
            EXPECT_EQ(info.wServicePackMajor, row.spMajor);
            EXPECT_EQ(info.wProductType, row.productType);
        }
    }
}

TEST(GetVersion, PacksTheDeclaredVersion) {
    // The packed value keeps the build in the high word, the minor version in bits 8 to 15 and the
    // major in the low byte: 5.1.2600 gives 0x0A28 (2600), 0x01 and 0x05, that is 0x0A280105. The
    // 9x row also sets the top bit of the high word, 0x88AE being 0x8000 | 2222.
    struct Row {
        const char* settings;
        DWORD packed;
    } rows[] = {
        {"", 0x1DB10106u},
        {"windows.version = 10.0.19045\n", (19045u << 16) | 0x000Au},
        {"windows.version = 5.1.2600\n", 0x0A280105u},
        {"windows.platform = 9x\nwindows.version = 4.10.2222\n", 0x88AE0A04u},
    };
    for (const Row& row : rows) {
        TempRoot root;
        UseSettings(root, row.settings);
        SetLastError(kSentinel);
        EXPECT_EQ(GetVersion(), row.packed) << row.settings;
        EXPECT_EQ(GetLastError(), kSentinel) << row.settings;
    }
}

TEST(SystemInfo, TheProgramIsA32BitProcessOnTheDeclaredMachine) {
    // The process itself reports an x86 processor under both settings, while the native view
    // reports AMD64 only when windows.64bit is 1.
    for (const char* win64 : {"0", "1"}) {
        TempRoot root;
        UseSettings(root, std::string("windows.64bit = ") + win64 + "\n");
        SYSTEM_INFO own, native;
        GetSystemInfo(&own);
        GetNativeSystemInfo(&native);
        EXPECT_EQ(own.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_INTEL) << win64;
        EXPECT_EQ(native.wProcessorArchitecture,
                  *win64 == '1' ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL);
        EXPECT_EQ(own.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
        EXPECT_GE(own.dwNumberOfProcessors, 1u);
        EXPECT_LE(own.dwNumberOfProcessors, 32u);
        // One mask bit per reported processor: 4 processors give (1 << 4) - 1 = 0b1111.
        EXPECT_EQ(own.dwActiveProcessorMask, (DWORD_PTR(1) << own.dwNumberOfProcessors) - 1);
    }
}

TEST(Ids, ProcessAndThreadIdsAreTheKernelsOwn) {
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
    // other is written by the second thread and read only after join, so the reference capture has
    // finished before the comparison.
    DWORD main = GetCurrentThreadId(), other = 0;
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_EQ(main, static_cast<DWORD>(getpid()));  // the main thread's id is the process's
    EXPECT_NE(other, main);

    // A forked child's one thread has a number of its own, though the forking thread had asked before.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    // The child sends its own id through the pipe and leaves with _exit, so the copied process
    // runs no exit handlers or test teardown of its own.
    if (child == 0) {
        DWORD own = GetCurrentThreadId();
        ssize_t ignored = write(fds[1], &own, sizeof own);
        (void)ignored;
        _exit(0);
    }
    DWORD childId = 0;
    EXPECT_EQ(read(fds[0], &childId, sizeof childId), static_cast<ssize_t>(sizeof childId));
    waitpid(child, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
    // The child's only thread must report the child's pid; a value kept from main's call before
    // the fork would show up here as main's id.
    EXPECT_EQ(childId, static_cast<DWORD>(child));
    EXPECT_EQ(GetCurrentThreadId(), main);
}

// Both names follow the size protocol: a short buffer says the size it needs, NUL included.
TEST(Names, ComputerAndUserNamesReportTheSizeTheyNeed) {
    char host[256] = {};
    // The zeroed buffer and the size less one keep a terminator even when the host name fills the
    // buffer.
    gethostname(host, sizeof(host) - 1);
    // The expected computer name is the host name up to its first dot, cut to 15 characters and
    // upper-cased: "build-box.local" becomes "BUILD-BOX".
    std::string computer(host, std::strcspn(host, "."));
    computer = computer.substr(0, 15);
    for (char& ch : computer) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string user = getpwuid(getuid())->pw_name;

    char buffer[64] = "untouched";
    // A size of 1 cannot hold any nonempty name plus its NUL, so the call must fail, leave the
    // buffer alone and write back the size it needs.
    DWORD size = 1;
    SetLastError(kSentinel);
    EXPECT_FALSE(GetComputerNameA(buffer, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    EXPECT_EQ(size, computer.size() + 1);
    EXPECT_STREQ(buffer, "untouched");
    // The second call reuses the size the failed call reported; on success the computer name's
    // size leaves out the NUL, while the user name's below counts it.
    EXPECT_TRUE(GetComputerNameA(buffer, &size));
    EXPECT_EQ(std::string(buffer), computer);
    EXPECT_EQ(size, computer.size());

    size = 0;
    SetLastError(kSentinel);
    // A null buffer with size 0 only asks for the size; the user name reports
    // ERROR_INSUFFICIENT_BUFFER where the computer name reported ERROR_BUFFER_OVERFLOW.
    EXPECT_FALSE(GetUserNameA(nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, user.size() + 1);
    EXPECT_TRUE(GetUserNameA(buffer, &size));
    EXPECT_EQ(std::string(buffer), user);
    EXPECT_EQ(size, user.size() + 1);
}

}  // namespace
