// Windows paths onto the system root.
#include <gtest/gtest.h>

#include "platform/kernel.h"
#include "support/test_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include "kernel/internal.h"

namespace {

TEST(SystemRoot, LaysOutWindowsFoldersOnFirstUse) {
    ulko::test::TempRoot root;
    std::string dir = platform::SystemRootDir();
    EXPECT_EQ(dir, root.root());
    for (const char* sub : {"/c/Windows/System32", "/c/Windows/Tarvo", "/c/Program Files/Common Files"}) {
        EXPECT_EQ(access((dir + sub).c_str(), F_OK), 0) << sub;
    }
}

TEST(SystemRoot, MapsPathsCaseInsensitively) {
    ulko::test::TempRoot root;
    std::string c = root.root() + "/c";
    struct Row {
        const char* windows;
        std::string linux;
    } rows[] = {
        {"C:\\WINDOWS\\system32", c + "/Windows/System32"},
        {"c:/windows/tarvo/x.dll", c + "/Windows/Tarvo/x.dll"},
        {"C:\\Windows\\..\\Program Files\\", c + "/Program Files"},
        {"C:\\Windows\\Tarvo\\a.txt. ", c + "/Windows/Tarvo/a.txt"},
        {"\\Windows", c + "/Windows"},
        {"Windows\\System32", c + "/Windows/System32"},
        {"D:\\data", root.root() + "/d/data"},
        {"C:\\\xCF\xF0\xE8\xEC\xE5\xF0", c + "/\xD0\x9F\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80"},
    };
    for (const Row& row : rows) {
        std::string out;
        DWORD error = 0xdeadbeef;
        EXPECT_TRUE(platform::MapWindowsPath(row.windows, &out, &error)) << row.windows;
        EXPECT_EQ(out, row.linux) << row.windows;
    }
}

TEST(SystemRoot, RefusesPathsThatLeaveTheRoot) {
    ulko::test::TempRoot root;
    struct Row {
        const char* windows;
        DWORD error;
    } rows[] = {
        {"C:\\..\\etc\\passwd", ERROR_BAD_PATHNAME},
        {"C:\\Windows\\..\\..\\x", ERROR_BAD_PATHNAME},
        {"/etc/passwd", ERROR_BAD_PATHNAME},
        {"\\\\server\\share\\x", ERROR_BAD_PATHNAME},
        {"C:\\a|b", ERROR_INVALID_NAME},
        {"", ERROR_PATH_NOT_FOUND},
    };
    for (const Row& row : rows) {
        std::string out = "untouched";
        DWORD error = 0xdeadbeef;
        EXPECT_FALSE(platform::MapWindowsPath(row.windows, &out, &error)) << row.windows;
        EXPECT_EQ(error, row.error) << row.windows;
        EXPECT_EQ(out, "untouched") << row.windows;
    }
}

TEST(Settings, FileOverridesDefaults) {
    ulko::test::TempRoot root;
    EXPECT_EQ(platform::Setting("windows.version"), "6.1.7601");
    ulko::test::WriteFile(root.root() + "/settings.ini", "# comment\nwindows.version = 5.1.2600\nx=1\n");
    platform::ResetSystemRootForTests();
    EXPECT_EQ(platform::Setting("windows.version"), "5.1.2600");
    EXPECT_EQ(platform::SettingInt("x", 7), 1);
    EXPECT_EQ(platform::SettingInt("missing", 7), 7);
    EXPECT_EQ(platform::Setting("missing"), "");
}

}  // namespace

namespace {

TEST(SystemRoot, RuntimeFolderOfAnotherUserIsNotUsed) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    ulko::test::TempRoot root;
    std::string foreign = root.base() + "/foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0777), 0);
    ASSERT_EQ(mkdir((foreign + "/ulko").c_str(), 0777), 0);
    ASSERT_EQ(chown((foreign + "/ulko").c_str(), 65534, 65534), 0);
    setenv("XDG_RUNTIME_DIR", foreign.c_str(), 1);
    std::string dir = platform::detail::UserRuntimeDir();
    EXPECT_EQ(dir.rfind(root.base() + "/config/", 0), 0u) << dir;
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
