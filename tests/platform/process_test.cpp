// Programs of the root started as children: Linux executables run, Windows images do not.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/kernel.h"
#include "platform/shell.h"
#include "support/test_root.h"

namespace {

using ulko::test::Mapped;
using ulko::test::ReadFile;
using ulko::test::TempRoot;
using ulko::test::WriteFile;

// Set as the last error before a call, so a test can tell whether the call changed it.
constexpr DWORD kSentinel = 0xdeadbeef;

// A script that writes its arguments (one a line), its folder and two variables to out.txt beside it.
constexpr char kRecorder[] =
    "#!/bin/sh\n"
    "here=$(dirname \"$0\")\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$here/out.txt\"\n"
    "printf 'pwd=%s\\nwindir=%s\\nroot=%s\\n' \"$(pwd)\" \"$windir\" \"$ULKO_ROOT\" >> \"$here/out.txt\"\n"
    "exit 7\n";

// Zeroes info first, so a failed start leaves null handles that tests can check. line is taken by
// value because CreateProcessA may write into its command line. An empty line passes null, so
// application alone names the program.
BOOL Start(const char* application, std::string line, PROCESS_INFORMATION* info, const char* folder = nullptr) {
    STARTUPINFOA start{};
    start.cb = sizeof start;
    *info = {};
    return CreateProcessA(application, line.empty() ? nullptr : line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                          folder, &start, info);
}

// Waits up to ten seconds for exit, reads the exit code, and closes both handles; a timeout only
// records a failure and still goes on.
DWORD WaitAndClose(PROCESS_INFORMATION* info) {
    EXPECT_EQ(WaitForSingleObject(info->hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info->hProcess, &code));
    EXPECT_TRUE(CloseHandle(info->hThread));
    EXPECT_TRUE(CloseHandle(info->hProcess));
    return code;
}

TEST(CreateProcess, RunsAScriptWithWindowsArgumentsInTheRootsEnvironment) {
    TempRoot root;
    WriteFile(Mapped("C:\\Distr\\Tmp\\Install.exe"), kRecorder);  // no execute bit, as unpacked
    PROCESS_INFORMATION info;
    // Windows quoting rules apply: "two words" is one argument, three backslashes before a quote
    // give one backslash and a literal quote (a\"b), "" is an empty argument, and a backslash not
    // before a quote stays. C:\Distr becomes the working folder.
    ASSERT_TRUE(Start(nullptr, R"(C:\Distr\Tmp\Install.exe plain "two words" a\\\"b "" x\y)", &info, "C:\\Distr"));
    EXPECT_NE(info.dwProcessId, 0u);
    EXPECT_EQ(WaitAndClose(&info), 7u);
    // The child sees the working folder mapped into the root, windir as a Windows path, and
    // ULKO_ROOT as the test root.
    EXPECT_EQ(ReadFile(Mapped("C:\\Distr\\Tmp\\out.txt")),
              "plain\ntwo words\na\\\"b\n\nx\\y\npwd=" + Mapped("C:\\Distr") + "\nwindir=C:\\Windows\nroot=" +
                  root.root() + "\n");
}

TEST(CreateProcess, RunsAnElfImageAndAddsExeToABareName) {
    TempRoot root;
    std::filesystem::create_directories(Mapped("C:\\Tools"));
    // A real ELF program is stored under an .exe name, and the command line names it without the
    // extension, so .exe must be appended before the lookup. ran.txt lands in the working folder.
    std::filesystem::copy_file("/bin/sh", Mapped("C:\\Tools\\sh.exe"));
    PROCESS_INFORMATION info;
    ASSERT_TRUE(Start(nullptr, "C:\\Tools\\sh -c \"echo ran > ran.txt; exit 3\"", &info, "C:\\Tools"));
    EXPECT_EQ(WaitAndClose(&info), 3u);
    EXPECT_EQ(ReadFile(Mapped("C:\\Tools\\ran.txt")), "ran\n");
}

TEST(CreateProcess, RefusesWhatCannotRunHere) {
    TempRoot root;
    // An MZ header followed by zeros is a Windows image, and plain text is neither script nor ELF;
    // both are refused with ERROR_BAD_EXE_FORMAT, while a missing file gives ERROR_FILE_NOT_FOUND.
    WriteFile(Mapped("C:\\Distr\\setup.exe"), std::string("MZ\x90\0\3\0\0\0", 8) + std::string(120, '\0'));
    WriteFile(Mapped("C:\\Distr\\readme.exe"), "not a program\n");
    struct Row {
        const char* line;
        DWORD error;
    } rows[] = {
        {"C:\\Distr\\setup.exe /S", ERROR_BAD_EXE_FORMAT},
        {"C:\\Distr\\readme.exe", ERROR_BAD_EXE_FORMAT},
        {"C:\\Distr\\missing.exe", ERROR_FILE_NOT_FOUND},
    };
    for (const Row& row : rows) {
        PROCESS_INFORMATION info;
        SetLastError(kSentinel);
        EXPECT_FALSE(Start(nullptr, row.line, &info)) << row.line;
        EXPECT_EQ(GetLastError(), row.error) << row.line;
        // Start zeroed info, so a null hProcess shows that failure handed out no handle.
        EXPECT_EQ(info.hProcess, nullptr) << row.line;
    }
    SetLastError(kSentinel);
    // A null handle never counts as signalled, and the wait sets ERROR_INVALID_HANDLE.
    EXPECT_FALSE(WaitForSingleObject(nullptr, 0) == WAIT_OBJECT_0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(ShellExecute, OpensAProgramOfTheRootOrSaysWhyNot) {
    TempRoot root;
    WriteFile(Mapped("C:\\Test\\Quorbel.exe"), kRecorder);
    WriteFile(Mapped("C:\\Test\\setup.exe"), std::string("MZ", 2) + std::string(126, '\0'));
    struct Row {
        const char* verb;
        const char* file;
        INT_PTR result;  // 0: above 32
    } rows[] = {
        {"Open", "C:\\Test\\Quorbel.exe", 0},
        {"open", "C:\\Test\\setup.exe", ERROR_BAD_FORMAT},
        {nullptr, "C:\\Test\\none.exe", SE_ERR_FNF},
        {"print", "C:\\Test\\Quorbel.exe", SE_ERR_NOASSOC},
    };
    for (const Row& row : rows) {
        // The returned value is compared as a number: above 32 means success. "Open" in capitals
        // succeeds and a null verb opens, while "print" has no association.
        auto result = reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, row.verb, row.file, "-x", "", SW_SHOWNORMAL));
        if (row.result == 0)
            EXPECT_GT(result, 32) << row.file;
        else
            EXPECT_EQ(result, row.result) << row.file;
    }
    // The started recorder writes its file when it has run.
    std::string out = Mapped("C:\\Test\\out.txt");
    // ShellExecuteA returns no process handle, so the test polls up to 500 × 10 ms for the "root="
    // line, which the script writes last.
    for (int i = 0; i < 500 && (!std::filesystem::exists(out) || ReadFile(out).find("root=") == std::string::npos); ++i)
        Sleep(10);
    // The "-x" argument must come through as the first recorded line.
    EXPECT_EQ(ReadFile(out).substr(0, 3), "-x\n");
}

}  // namespace
