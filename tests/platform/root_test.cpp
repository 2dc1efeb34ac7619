// Windows paths onto the system root.
#include <gtest/gtest.h>

#include "platform/kernel.h"
#include "support/test_root.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "kernel/internal.h"
#include "platform/registry.h"

namespace {

// The first SystemRootDir call returns the TempRoot's root and creates the drive folder and these
// Windows folders under it.
TEST(SystemRoot, LaysOutWindowsFoldersOnFirstUse) {
    ulko::test::TempRoot root;
    std::string dir = platform::SystemRootDir();
    EXPECT_EQ(dir, root.root());
    for (const char* sub : {"/c/Windows/System32", "/c/Windows/Tarvo", "/c/Program Files/Common Files"}) {
        EXPECT_EQ(access((dir + sub).c_str(), F_OK), 0) << sub;
    }
}

// RegisterRootFolder, called after the layout exists, creates the folder at once. The second
// TempRoot shows that every root laid out later gets it too.
TEST(SystemRoot, FolderRegisteredByTheProgramIsInEveryRoot) {
    ulko::test::TempRoot root;
    std::string c = std::string(platform::SystemRootDir()) + "/c";
    platform::RegisterRootFolder("Vendor\\App");  // after the layout: made at once
    EXPECT_EQ(access((c + "/Windows/Vendor/App").c_str(), F_OK), 0);
    // A new TempRoot changes what SystemRootDir returns, so the check below looks at a fresh
    // layout.
    ulko::test::TempRoot next;
    EXPECT_EQ(access((std::string(platform::SystemRootDir()) + "/c/Windows/Vendor/App").c_str(), F_OK), 0);
}

// Drive letters and names match in any case and come out in the casing of the existing folders.
// ".." is resolved, and trailing dots, spaces and separators are dropped. A rooted or relative
// path lands under c. Another drive letter gets its own folder, and non-ASCII bytes in the Windows
// name come out converted in the host name.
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
        // The marker is not checked on success here; only the returned flag and out are.
        DWORD error = 0xdeadbeef;
        EXPECT_TRUE(platform::MapWindowsPath(row.windows, &out, &error)) << row.windows;
        EXPECT_EQ(out, row.linux) << row.windows;
    }
}

// Each of these fails, leaves out as it was and sets the listed error. The cases are climbing
// above the drive folder, a host absolute path, UNC forms in either case, a character Windows
// names may not hold, and the empty path.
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
        {"\\\\?\\UNC\\srv\\share\\f", ERROR_BAD_PATHNAME},
        {"\\\\?\\unc\\srv\\share\\f", ERROR_BAD_PATHNAME},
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

// Links planted inside the root, as another program or an unpacked archive could leave them.
TEST(SystemRoot, LinksAndMountsInsideTheRootDoNotLeadOut) {
    // root() lies inside base(), so the "outside" folder made in base() is outside the mapped
    // root.
    ulko::test::TempRoot root;
    std::string c = root.root() + "/c";
    // Lays out the root so that c exists before the links are planted in it.
    platform::SystemRootDir();
    ulko::test::WriteFile(root.base() + "/outside/secret.txt", "secret");
    ulko::test::WriteFile(c + "/Inside/kept.txt", "kept");
    // These links lead out of c: an absolute one, a relative "..", a climb through a real folder,
    // an absolute one to a folder outside, a dangling one whose target would be outside, and a
    // link to itself. Only "near" and "absolute" resolve inside c.
    ASSERT_EQ(symlink("/etc", (c + "/link").c_str()), 0);
    ASSERT_EQ(symlink("..", (c + "/up").c_str()), 0);
    ASSERT_EQ(symlink("Inside/../..", (c + "/climb").c_str()), 0);
    ASSERT_EQ(symlink((root.base() + "/outside").c_str(), (c + "/away").c_str()), 0);
    ASSERT_EQ(symlink((root.base() + "/outside/new.txt").c_str(), (c + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink("Inside", (c + "/near").c_str()), 0);
    ASSERT_EQ(symlink((c + "/Inside").c_str(), (c + "/absolute").c_str()), 0);
    ASSERT_EQ(symlink("loop", (c + "/loop").c_str()), 0);
    struct Row {
        const char* windows;
        bool maps;
    } rows[] = {
        {"C:\\link\\passwd", false},  {"C:\\up\\tokens", false},   {"C:\\climb\\x", false},
        {"C:\\away\\secret.txt", false}, {"C:\\dangling", false},    {"C:\\loop\\x", false},
        {"C:\\near\\kept.txt", true}, {"C:\\absolute\\kept.txt", true}, {"C:\\Inside\\new.txt", true},
        // The same links reached through another spelling of their names.
        {"C:\\AWAY\\secret.txt", false}, {"C:\\Link\\passwd", false}, {"C:\\DANGLING", false},
        {"C:\\inside\\..\\UP\\x", false}, {"C:\\NEAR\\kept.txt", true}, {"C:\\INSIDE\\KEPT.TXT", true},
    };
    // A mapping that passes through a link out of the root, a dangling link or a loop must fail
    // with ERROR_BAD_PATHNAME. On success the error must keep its marker value.
    for (const Row& row : rows) {
        std::string out = "untouched";
        DWORD error = 0xdeadbeef;
        EXPECT_EQ(platform::MapWindowsPath(row.windows, &out, &error), row.maps) << row.windows;
        EXPECT_EQ(error, row.maps ? 0xdeadbeef : static_cast<DWORD>(ERROR_BAD_PATHNAME)) << row.windows;
    }

    // The refusal also holds in the file API. Opening through an outside link fails, and creating
    // through the dangling link makes no file at its target.
    SetLastError(0xdeadbeef);
    EXPECT_EQ(CreateFileA("C:\\away\\secret.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_PATHNAME));
    EXPECT_EQ(CreateFileA("C:\\dangling", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(std::filesystem::exists(root.base() + "/outside/new.txt"));
    // c/up points at c's parent, which is root(). A copy through it would therefore land at
    // root()/copied.txt, which must not exist.
    EXPECT_EQ(CopyFileA("C:\\Inside\\kept.txt", "C:\\up\\copied.txt", FALSE), FALSE);
    EXPECT_FALSE(std::filesystem::exists(root.root() + "/copied.txt"));
    // The link itself is the root's: it can be looked at and removed, what it points at stays.
    EXPECT_NE(GetFileAttributesA("C:\\away") & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_TRUE(RemoveDirectoryA("C:\\away"));
    EXPECT_TRUE(DeleteFileA("C:\\dangling"));
    EXPECT_EQ(ulko::test::ReadFile(root.base() + "/outside/secret.txt"), "secret");

    // Another file system mounted inside the root is refused as well.
    std::filesystem::create_directories(c + "/Mounted");
    // Mounting needs privilege. Without it, only the mount check is skipped, and everything above
    // has already run.
    if (mount("none", (c + "/Mounted").c_str(), "tmpfs", 0, nullptr) != 0) GTEST_SKIP() << "no mount here";
    std::string out;
    DWORD error = 0;
    EXPECT_FALSE(platform::MapWindowsPath("C:\\Mounted\\x", &out, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BAD_PATHNAME));
    // MNT_DETACH detaches the tmpfs even if something still holds it.
    umount2((c + "/Mounted").c_str(), MNT_DETACH);
}

// What one mapping found is not taken for the next: a folder swapped for a link, or the drive's folder
// itself replaced, between two mappings of the same path.
TEST(SystemRoot, AFolderSwappedBetweenTwoMappingsIsLookedAtAgain) {
    // The link check must run on every mapping. A result remembered from an earlier call must not
    // let a swapped path through.
    ulko::test::TempRoot root;
    std::string c = root.root() + "/c";
    platform::SystemRootDir();
    ulko::test::WriteFile(root.base() + "/outside/deep/x.txt", "secret");
    std::filesystem::create_directories(c + "/Work/deep");
    std::string out;
    DWORD error = 0xdeadbeef;
    ASSERT_TRUE(platform::MapWindowsPath("C:\\Work\\deep\\x.txt", &out, &error));
    EXPECT_EQ(out, c + "/Work/deep/x.txt");

    // After the rename and the link, the same Windows path leads outside, and the second mapping
    // must refuse it.
    std::filesystem::rename(c + "/Work", c + "/Work-old");
    ASSERT_EQ(symlink((root.base() + "/outside").c_str(), (c + "/Work").c_str()), 0);
    EXPECT_FALSE(platform::MapWindowsPath("C:\\Work\\deep\\x.txt", &out, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BAD_PATHNAME));

    // The drive's folder replaced by another that holds a link where the folder stood.
    std::filesystem::rename(c, root.root() + "/c-old");
    std::filesystem::create_directories(c + "/Work-old");
    ASSERT_EQ(symlink((root.base() + "/outside/deep").c_str(), (c + "/Work-old/deep").c_str()), 0);
    error = 0xdeadbeef;
    EXPECT_FALSE(platform::MapWindowsPath("C:\\Work-old\\deep\\x.txt", &out, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BAD_PATHNAME));
    std::filesystem::remove_all(c);
    std::filesystem::rename(root.root() + "/c-old", c);
    EXPECT_TRUE(platform::MapWindowsPath("C:\\Work-old\\deep\\x.txt", &out, &error));
    EXPECT_EQ(out, c + "/Work-old/deep/x.txt");
}

TEST(SystemRoot, RootHkcuAndHivesAreTheOwnersAlone) {
    ulko::test::TempRoot root;
    // With umask 022, new files would be readable by everyone. The 0700 and 0600 checks below
    // therefore show the code sets these modes itself.
    mode_t saved = ::umask(022);  // the usual one, which leaves new files readable by all
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Probe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // lstat reads a link's own mode rather than its target's. A missing path yields -1, which
    // fails any mode check.
    auto mode = [](const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    };
    EXPECT_EQ(mode(root.root()), 0700);
    EXPECT_EQ(mode(root.base() + "/config/ulko"), 0700);
    for (std::string hive : {root.root() + "/registry/hklm.db", root.base() + "/config/ulko/hkcu.db"}) {
        // Each hive and its -wal, -shm and .chg companions must be 0600 after the two keys above
        // are written.
        for (const char* suffix : {"", "-wal", "-shm", ".chg"}) EXPECT_EQ(mode(hive + suffix), 0600) << hive << suffix;
    }
    ::umask(saved);
}

// A root made before the program ran, as a script's mkdir makes it, is closed to others at start.
TEST(SystemRoot, ARootThatWasThereIsClosedToOthersAtStart) {
    // The root exists beforehand with mode 0755 and a subfolder. ResetSystemRootForTests makes the
    // next SystemRootDir take it up again as at program start. It must keep the same path and
    // tighten the mode to 0700.
    ulko::test::TempRoot root;
    std::filesystem::create_directories(root.root() + "/print");
    ASSERT_EQ(chmod(root.root().c_str(), 0755), 0);
    platform::ResetSystemRootForTests();
    EXPECT_EQ(platform::SystemRootDir(), root.root());
    struct stat st {};
    ASSERT_EQ(lstat(root.root().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace

namespace {

TEST(SystemRoot, RuntimeFolderOfAnotherUserIsNotUsed) {
    // Only uid 0 can hand a folder to another owner.
    if (getuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    ulko::test::TempRoot root;
    std::string foreign = root.base() + "/foreign";
    // foreign is open to all, and its ulko folder is given to uid and gid 65534, which is not the
    // running user. XDG_RUNTIME_DIR then points at foreign.
    ASSERT_EQ(mkdir(foreign.c_str(), 0777), 0);
    ASSERT_EQ(mkdir((foreign + "/ulko").c_str(), 0777), 0);
    ASSERT_EQ(chown((foreign + "/ulko").c_str(), 65534, 65534), 0);
    setenv("XDG_RUNTIME_DIR", foreign.c_str(), 1);
    std::string dir = platform::detail::UserRuntimeDir();
    // rfind at position 0 is a prefix test: the result must lie under base()/config/ instead of
    // foreign.
    EXPECT_EQ(dir.rfind(root.base() + "/config/", 0), 0u) << dir;
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
