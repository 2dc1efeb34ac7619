// Keys: open and create by path, names without regard to case, handles, access, deletion, roots, seeds.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry_support.h"
#include "support/test_root.h"

namespace ulko::test {
namespace {

// Table of open and create cases under RegOpenKeyExA and RegCreateKeyExA. Each row names a root, a
// path, whether to create, and the expected return code and disposition. For every row the loop
// also checks that the call leaves the thread's last error alone and what it writes to the out
// handle.
TEST(RegistryKey, OpenAndCreateFollowWindowsRules) {
    // Every relative row hangs under this key, so the keys the rows create (A\B\C, the Cyrillic
    // name, the 255-character name) land in one place. The Key wrapper closes it when the test
    // ends.
    Key base(CreateKey(HKEY_CURRENT_USER, "Software\\Test\\Keys"));
    // Key names are limited to 255 characters: level255 is the longest accepted, and level256 must
    // fail with ERROR_INVALID_PARAMETER both when created and when opened.
    const std::string level255(255, 'k'), level256(256, 'k');
    // result is the expected return code. disposition is what a create call should write; it is
    // kSentinel for opens and failures, which leave it untouched.
    struct Row {
        const char* what;
        bool create;
        HKEY root;
        std::string path;
        LONG result;
        DWORD disposition;
    };
    // Rows run in order and depend on earlier ones. The lower-case a\b\c row only gets
    // REG_OPENED_EXISTING_KEY because the row before it created A\B\C. The trailing-backslash open
    // finds A\B for the same reason, and the second Cyrillic row reopens the key the first one
    // made. HKEY_USERS is refused as an invalid handle, like a made-up value.
    const Row rows[] = {
        {"missing key", false, base.get(), "Missing", ERROR_FILE_NOT_FOUND, kSentinel},
        {"missing in the middle", false, base.get(), "No\\Such\\Key", ERROR_FILE_NOT_FOUND, kSentinel},
        {"leading backslash, open", false, HKEY_CURRENT_USER, "\\Software", ERROR_BAD_PATHNAME, kSentinel},
        {"leading backslash, create", true, HKEY_CURRENT_USER, "\\Software\\X", ERROR_BAD_PATHNAME, kSentinel},
        {"every level made", true, base.get(), "A\\B\\C", ERROR_SUCCESS, REG_CREATED_NEW_KEY},
        {"other case opens it", true, base.get(), "a\\b\\c", ERROR_SUCCESS, REG_OPENED_EXISTING_KEY},
        {"trailing backslash", false, base.get(), "A\\B\\", ERROR_SUCCESS, kSentinel},
        {"Cyrillic created", true, base.get(), "\xCA\xEB\xFE\xF7", ERROR_SUCCESS, REG_CREATED_NEW_KEY},  // Ключ
        {"Cyrillic other case", true, base.get(), "\xEA\xCB\xDE\xD7", ERROR_SUCCESS, REG_OPENED_EXISTING_KEY},
        {"255 characters", true, base.get(), level255, ERROR_SUCCESS, REG_CREATED_NEW_KEY},
        {"256 characters, create", true, base.get(), level256, ERROR_INVALID_PARAMETER, kSentinel},
        {"256 characters, open", false, base.get(), level256, ERROR_INVALID_PARAMETER, kSentinel},
        {"HKEY_USERS", false, HKEY_USERS, "Software", ERROR_INVALID_HANDLE, kSentinel},
        {"made-up handle", false, reinterpret_cast<HKEY>(0x1234), "Software", ERROR_INVALID_HANDLE, kSentinel},
    };
    for (const Row& r : rows) {
        // The last error is set to the sentinel first, so the check after the call can tell
        // whether a Reg* function wrote it.
        SetLastError(kSentinel);
        // out starts as a non-null dummy, so a failing call is seen to reset it to NULL rather
        // than leave it as it was.
        HKEY out = reinterpret_cast<HKEY>(0x1);
        // Open calls take no disposition argument, so for open rows the variable must still hold
        // kSentinel afterwards, which is what those rows expect.
        DWORD disposition = kSentinel;
        LONG rc = r.create ? RegCreateKeyExA(r.root, r.path.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &out,
                                             &disposition)
                           : RegOpenKeyExA(r.root, r.path.c_str(), 0, KEY_READ, &out);
        EXPECT_EQ(rc, r.result) << r.what;
        EXPECT_EQ(GetLastError(), kSentinel) << r.what << ": Reg* functions leave the last error alone";
        EXPECT_EQ(disposition, r.disposition) << r.what;
        // Each handle a successful row returns is closed here, so the loop leaks no keys, and the
        // close itself must succeed.
        if (rc == ERROR_SUCCESS) {
            EXPECT_NE(out, nullptr) << r.what;
            EXPECT_EQ(RegCloseKey(out), ERROR_SUCCESS) << r.what;
        } else {
            EXPECT_EQ(out, nullptr) << r.what << ": a failed open leaves NULL";
        }
    }
}

// With a debug observer installed, a failed open of HKEY_USERS must emit exactly one trace line,
// and that line must mention HKEY_CURRENT_USER.
TEST(RegistryKey, UnprovidedRootSaysSoInOneTraceLine) {
    std::vector<std::string> lines;
    platform::SetDebugObserver([&](const std::string& line) { lines.push_back(line); });
    Key k;
    EXPECT_EQ(RegOpenKeyExA(HKEY_USERS, ".DEFAULT", 0, KEY_READ, k.out()), ERROR_INVALID_HANDLE);
    // The observer captures the local vector by reference, so it is removed before the ASSERT
    // below can return early and leave it pointing at a dead vector.
    platform::SetDebugObserver(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("HKEY_CURRENT_USER"), std::string::npos) << lines[0];
}

// Creating the same name in another case opens the first key instead of making a second one, and
// enumeration reports the spelling from the first create.
TEST(RegistryKey, NamesKeepTheCaseTheyWereCreatedWith) {
    Key base(CreateKey(HKEY_CURRENT_USER, "Software\\Test\\Case"));
    Key made(CreateKey(base.get(), "MixedCase"));
    // again is a second handle to the key made just above; each wrapper closes its own handle.
    Key again(CreateKey(base.get(), "MIXEDCASE"));
    char name[64];
    DWORD size = sizeof name;
    ASSERT_EQ(RegEnumKeyExA(base.get(), 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "MixedCase");
    // Index 1 must report ERROR_NO_MORE_ITEMS, proving the two creates left exactly one subkey.
    EXPECT_EQ(RegEnumKeyExA(base.get(), 1, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST(RegistryKey, EmptySubkeyOpensTheSameKeyAnew) {
    Key base(CreateKey(HKEY_CURRENT_USER, "Software\\Test\\Same"));
    SetDword(base.get(), "v", 7);
    // The cast makes the initializer list a list of const char*, so the null pointer and the empty
    // string run through the same body.
    for (const char* sub : {static_cast<const char*>(nullptr), ""}) {
        Key k;
        ASSERT_EQ(RegOpenKeyExA(base.get(), sub, 0, KEY_READ, k.out()), ERROR_SUCCESS);
        // A distinct handle value, so closing k at the end of each pass does not close base.
        EXPECT_NE(k.get(), base.get());
        EXPECT_EQ(GetDword(k.get(), "v"), 7);
    }
    HKEY same = nullptr;  // RegOpenKeyA gives back the handle itself
    ASSERT_EQ(RegOpenKeyA(base.get(), "", &same), ERROR_SUCCESS);
    // same is left unwrapped because it equals base, which already has an owner that closes it.
    EXPECT_EQ(same, base.get());
}

// A closed handle, a null handle and a predefined root are each checked. A stale handle fails
// every call with ERROR_INVALID_HANDLE, and none of these calls changes the last error.
TEST(RegistryKey, HandlesAreCheckedNeverTrusted) {
    // A raw HKEY rather than Key: the test closes it itself and then keeps using the stale value,
    // which a wrapper would close a second time at scope end.
    HKEY k = CreateKey(HKEY_CURRENT_USER, "Software\\Test\\Handles");
    ASSERT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    SetLastError(kSentinel);
    DWORD v = 1;
    EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegSetValueExA(k, "x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExA(k, "x", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);  // predefined keys close as a no-op
    EXPECT_EQ(GetLastError(), kSentinel);
}

// Each handle may do only what its mask grants. A KEY_READ handle cannot set or delete values or
// create subkeys. A KEY_SET_VALUE handle can set but cannot query or enumerate.
TEST(RegistryKey, AccessMaskIsEnforced) {
    // A temporary Key closes the new key at the end of the statement; only the key's existence
    // matters here.
    Key(CreateKey(HKEY_CURRENT_USER, "Software\\Test\\Access"));
    Key read, write;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Test\\Access", 0, KEY_READ, read.out()), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Test\\Access", 0, KEY_SET_VALUE, write.out()),
              ERROR_SUCCESS);
    DWORD v = 1;
    EXPECT_EQ(RegSetValueExA(read.get(), "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_ACCESS_DENIED);
    // The value v does not exist yet, and the result is still ERROR_ACCESS_DENIED rather than
    // ERROR_FILE_NOT_FOUND, so the access check comes before the lookup.
    EXPECT_EQ(RegDeleteValueA(read.get(), "v"), ERROR_ACCESS_DENIED);
    Key sub;
    EXPECT_EQ(RegCreateKeyExA(read.get(), "Sub", 0, nullptr, 0, KEY_READ, nullptr, sub.out(), nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueExA(write.get(), "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(write.get(), "v", nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
    char name[16];
    DWORD size = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(write.get(), 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
    // The value set through the write-only handle is read through the read handle, showing both
    // refer to one key.
    EXPECT_EQ(GetDword(read.get(), "v"), 1);
}

// Deletion rules: a key with subkeys, a missing key, a null name and a root are each refused with
// their own code. After a delete, every operation through an old handle reports ERROR_KEY_DELETED,
// even once a key of the same name exists again.
TEST(RegistryKey, DeletionAsWindowsDoesIt) {
    Key base(CreateKey(HKEY_CURRENT_USER, "Software\\Test\\Delete"));
    Key(CreateKey(base.get(), "Parent\\Child"));
    EXPECT_EQ(RegDeleteKeyA(base.get(), "Parent"), ERROR_ACCESS_DENIED) << "a key with subkeys stays";
    EXPECT_EQ(RegDeleteKeyA(base.get(), "Nothing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(base.get(), nullptr), ERROR_INVALID_PARAMETER);
    // An empty subkey name on a root asks to delete the root itself.
    EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, ""), ERROR_ACCESS_DENIED) << "a root cannot go";

    // Given in another case, this opens the existing Parent\Child rather than making a new key, so
    // child is a handle to the key deleted next.
    Key child(CreateKey(base.get(), "parent\\CHILD"));
    SetDword(child.get(), "v", 5);
    // Child has no subkeys, so this delete succeeds, while the handle child stays open for the
    // checks that follow.
    EXPECT_EQ(RegDeleteKeyA(base.get(), "Parent\\Child"), ERROR_SUCCESS);
    DWORD v = 1;
    char name[16];
    DWORD size = sizeof name;
    // Reads, writes, enumeration and creating a subkey all fail the same way through the old
    // handle.
    EXPECT_EQ(RegQueryValueExA(child.get(), "v", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(RegSetValueExA(child.get(), "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_KEY_DELETED);
    EXPECT_EQ(RegEnumValueA(child.get(), 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    Key under;
    EXPECT_EQ(RegCreateKeyExA(child.get(), "X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, under.out(), nullptr),
              ERROR_KEY_DELETED);
    // Made again under the same name, it is a new key: the old handle still sees a deleted one.
    Key reborn(CreateKey(base.get(), "Parent\\Child"));
    EXPECT_EQ(RegQueryValueExA(child.get(), "v", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    // The recreated key starts empty: v is simply not found there.
    EXPECT_EQ(RegQueryValueExA(reborn.get(), "v", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);

    // "" deletes the handle's own key, which needs DELETE access.
    Key self(CreateKey(base.get(), "Self", KEY_ALL_ACCESS));
    Key weak;
    // weak opens the same key with KEY_WRITE, whose mask does not include DELETE.
    ASSERT_EQ(RegOpenKeyExA(base.get(), "Self", 0, KEY_WRITE, weak.out()), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(weak.get(), ""), ERROR_ACCESS_DENIED);
    // KEY_ALL_ACCESS includes DELETE. After this call self is a handle to a deleted key, as the
    // flush shows.
    EXPECT_EQ(RegDeleteKeyA(self.get(), ""), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(self.get()), ERROR_KEY_DELETED);
}

// A key made under HKEY_CLASSES_ROOT is the same key as SOFTWARE\Classes under HKEY_LOCAL_MACHINE.
// The default value written through one is read through the other.
TEST(RegistryKey, ClassesRootIsMachineSoftwareClasses) {
    Key cls(CreateKey(HKEY_CLASSES_ROOT, ".ulko"));
    // The empty name writes the key's default value; the read below reaches the same value with a
    // null name.
    SetString(cls.get(), "", "Ulko.File");
    Key viaMachine;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\.ulko", 0, KEY_READ, viaMachine.out()),
              ERROR_SUCCESS);
    EXPECT_EQ(GetString(viaMachine.get(), nullptr), "Ulko.File");
}

// The machine hive comes with version values already present. Without 64-bit settings the (x86)
// folder value is absent, so GetString returns its error text for ERROR_FILE_NOT_FOUND.
TEST(RegistryKey, MachineHiveIsSeededWithWindowsFacts) {
    Key cv, nt;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", 0, KEY_READ,
                            cv.out()),
              ERROR_SUCCESS);
    EXPECT_EQ(GetString(cv.get(), "ProgramFilesDir"), "C:\\Program Files");
    EXPECT_EQ(GetString(cv.get(), "CommonFilesDir"), "C:\\Program Files\\Common Files");
    EXPECT_EQ(GetString(cv.get(), "ProgramFilesDir (x86)"), "<error 2>");
    // The path is given in lower case, so lookup must ignore case across every level.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\microsoft\\windows nt\\currentversion", 0, KEY_READ,
                            nt.out()),
              ERROR_SUCCESS);
    EXPECT_EQ(GetString(nt.get(), "CurrentVersion"), "6.1");
    EXPECT_EQ(GetString(nt.get(), "CurrentBuildNumber"), "7601");
    EXPECT_EQ(GetString(nt.get(), "CSDVersion"), "Service Pack 1");
    EXPECT_EQ(GetString(nt.get(), "ProductName"), "Windows 7 Professional");
}

// Settings in a fresh root change the seeded facts. The 64-bit flag adds the (x86) folder values,
// and the version and service pack lines change what the NT key reports, product name included.
TEST(RegistryKey, SixtyFourBitWindowsSeedsTheX86Folders) {
    // The test gets its own root, and settings.ini is written into it before the first registry
    // call of the test.
    TempRoot root;
    WriteFile(root.root() + "/settings.ini", "windows.64bit = 1\nwindows.version = 5.1.2600\n"
                                             "windows.service_pack = Service Pack 3\n");
    Key cv, nt;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", 0, KEY_READ,
                            cv.out()),
              ERROR_SUCCESS);
    EXPECT_EQ(GetString(cv.get(), "ProgramFilesDir (x86)"), "C:\\Program Files (x86)");
    EXPECT_EQ(GetString(cv.get(), "CommonFilesDir (x86)"), "C:\\Program Files (x86)\\Common Files");
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ,
                            nt.out()),
              ERROR_SUCCESS);
    EXPECT_EQ(GetString(nt.get(), "CurrentVersion"), "5.1");
    EXPECT_EQ(GetString(nt.get(), "CSDVersion"), "Service Pack 3");
    EXPECT_EQ(GetString(nt.get(), "ProductName"), "Microsoft Windows XP");
}

// Values do not carry over to a new root: after TempRoot the same path under HKEY_CURRENT_USER is
// missing.
TEST(RegistryKey, ANewRootHasNewHives) {
    {
        Key k(CreateKey(HKEY_CURRENT_USER, "Software\\Test\\Root"));
        SetDword(k.get(), "v", 1);
    }
    TempRoot fresh;
    Key k;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Test\\Root", 0, KEY_READ, k.out()), ERROR_FILE_NOT_FOUND);
}

void ExpectReadOnlyMachineHive(bool writerStillOpen);

// An ordinary user meets HKLM as a file it may read and not write.
TEST(RegistryKey, MachineHiveTheProcessCannotWriteDeniesWrites) {
    // Runs once while this process's own connection is still open and once after it is closed; the
    // child must meet a read-only hive in both cases.
    for (bool writerStillOpen : {true, false}) {
        SCOPED_TRACE(writerStillOpen ? "another connection open" : "no other connection");
        ExpectReadOnlyMachineHive(writerStillOpen);
    }
}

// Writes a marker as the owner, then makes the hive file and its side files read-only and the
// directories above it searchable. It forks a child that checks reads succeed and writes are
// refused. While the child waits, the parent writes a new marker, which the child must then read.
void ExpectReadOnlyMachineHive(bool writerStillOpen) {
    {
        Key k(CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorv\\PO"));
        SetString(k.get(), "Mark", "1");
    }
    namespace fs = std::filesystem;
    const std::string hive = std::string(platform::SystemRootDir()) + "/registry/hklm.db";
    // Walks up from the registry directory to the filesystem root, adding read and search
    // permission for others on each directory, so a child running under another uid can reach the
    // file.
    for (fs::path p = fs::path(hive).parent_path(); p.has_relative_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    // The hive and whichever of its -wal, -shm and .chg companions exist are set to read-only for
    // everyone, the owner included.
    for (const char* suffix : {"", "-wal", "-shm", ".chg"})
        if (fs::exists(hive + suffix))
            fs::permissions(hive + suffix, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    if (!writerStillOpen) platform::ResetSystemRootForTests();  // the same root: only the connections close
    // Two pipes form a handshake: the child signals it is ready, the parent writes, then the
    // parent signals back.
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Root is not bound by file modes, so a root child first switches to a non-root gid and
        // uid; exit code 90 marks a failed switch.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
        // code collects one bit per failed expectation, spelled out in the parent's failure
        // message.
        int code = 0;
        HKEY k = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorv\\PO", 0, KEY_READ, &k) != ERROR_SUCCESS) _exit(91);
        if (GetString(k, "Mark") != "1") code |= 1;
        DWORD v = 1;
        if (RegSetValueExA(k, "Mark", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != ERROR_ACCESS_DENIED) code |= 2;
        RegCloseKey(k);
        // Asking for write access at open time is refused too, not only the write itself.
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorv\\PO", 0, KEY_WRITE, &k) != ERROR_ACCESS_DENIED) code |= 4;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr) !=
            ERROR_ACCESS_DENIED)
            code |= 8;
        if (RegSetValueExA(HKEY_LOCAL_MACHINE, "x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) !=
            ERROR_ACCESS_DENIED)
            code |= 16;
        // RegOpenKeyA takes no mask and must still succeed on a hive the process cannot write;
        // this k is kept for the final read.
        if (RegOpenKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorv\\PO", &k) != ERROR_SUCCESS) code |= 32;
        char byte = 0;  // the administrator writes meanwhile: the next read sees it
        // Tells the parent the checks so far are done, then blocks until the parent has committed
        // Mark = 2.
        if (write(toParent[1], "w", 1) != 1 || read(toChild[0], &byte, 1) != 1) _exit(92);
        // This handle was opened before the parent's write, so a stale cached value would fail
        // here.
        if (GetString(k, "Mark") != "2") code |= 64;
        // _exit ends the forked copy without running the test framework's exit handlers or
        // destructors.
        _exit(code);
    }
    char byte = 0;
    ASSERT_EQ(read(toParent[0], &byte, 1), 1);
    {
        // The parent writes as the owner through its own connection while the child is blocked on
        // the pipe.
        Key k(CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorv\\PO"));
        SetString(k.get(), "Mark", "2");
    }
    ASSERT_EQ(write(toChild[1], "r", 1), 1);
    // The parent closes all four ends; the child never returns from its branch.
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 read, 2 set, 4 open for write, 8 create, 16 set on root, "
                                         "32 open with maximum access, 64 a later write unseen; 90 setuid, 91 open for read";
}

}  // namespace
}  // namespace ulko::test
