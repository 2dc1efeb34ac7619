// The Windows environment block: values from the root, size rules, setting and expanding.
#include <gtest/gtest.h>

#include "platform/kernel.h"
#include "support/test_root.h"

#include <cstring>
#include <string>

namespace {

// Reads a variable through a 1024-byte buffer and keeps as many characters as the call reports. A
// result of 0 becomes the marker "<absent>", so here an empty variable and a missing one read
// alike.
std::string Get(const char* name) {
    char buffer[1024] = {};
    DWORD n = GetEnvironmentVariableA(name, buffer, sizeof buffer);
    return n ? std::string(buffer, n) : "<absent>";
}

// The expected per-user folders are built from this value, so they follow whatever user name the
// block holds.
std::string UserName() { return Get("USERNAME"); }

// A fresh TempRoot fills the block, and each row is read back by name, with the name as the
// failure label.
TEST(Environment, FilledFromTheRoot) {
    ulko::test::TempRoot root;
    const std::string user = UserName();
    // Asserted rather than expected, since six of the rows below splice the user name into their
    // paths.
    ASSERT_NE(user, "<absent>");
    struct Row {
        const char* name;
        std::string value;
    } rows[] = {
        {"WinDir", "C:\\Windows"},
        {"SYSTEMROOT", "C:\\Windows"},
        {"SystemDrive", "C:"},
        {"AppData", "C:\\Users\\" + user + "\\AppData\\Roaming"},
        {"LocalAppData", "C:\\Users\\" + user + "\\AppData\\Local"},
        {"UserProfile", "C:\\Users\\" + user},
        {"HomeDrive", "C:"},
        {"HomePath", "\\Users\\" + user},
        {"ProgramFiles", "C:\\Program Files"},
        {"CommonProgramFiles", "C:\\Program Files\\Common Files"},
        {"ProgramFiles(x86)", "<absent>"},
        {"Temp", "C:\\Users\\" + user + "\\AppData\\Local\\Temp"},
        {"tmp", "C:\\Users\\" + user + "\\AppData\\Local\\Temp"},
        {"Path", "C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem"},
        {"OS", "Windows_NT"},
        {"ALLUSERSPROFILE", "C:\\ProgramData"},
        {"Public", "C:\\Users\\Public"},
        {"PROCESSOR_ARCHITECTURE", "x86"},
        {"HOME", "<absent>"},  // the Linux environment stays apart
    };
    for (const Row& row : rows) EXPECT_EQ(Get(row.name), row.value) << row.name;
    // The computer name is not fixed, so only its form is checked: at most 15 characters and no
    // lower-case ASCII letter.
    std::string computer = Get("COMPUTERNAME");
    EXPECT_LE(computer.size(), 15u);
    for (char ch : computer) EXPECT_FALSE(ch >= 'a' && ch <= 'z') << computer;
    // std::stoi throws on "<absent>" or any other non-numeric text, and gtest reports that as a
    // failure of this test.
    EXPECT_GT(std::stoi(Get("NUMBER_OF_PROCESSORS")), 0);
    // Every folder the block names exists in the root.
    for (const char* name : {"WinDir", "AppData", "LocalAppData", "UserProfile", "ProgramFiles",
                             "CommonProgramFiles", "Temp", "ALLUSERSPROFILE", "Public"})
        EXPECT_EQ(GetFileAttributesA(Get(name).c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY)) << name;
}

// Each row gets its own root and settings.ini. ResetSystemRootForTests comes after the file is
// written, so the rebuilt block sees those settings.
TEST(Environment, DeclaredWindowsChoosesTheLayout) {
    struct Row {
        const char* settings;
        const char* name;
        std::string value;  // "<user>" stands for the user name
    } rows[] = {
        {"windows.version = 5.1.2600\n", "AppData", "C:\\Documents and Settings\\<user>\\Application Data"},
        {"windows.version = 5.1.2600\n", "Temp", "C:\\Documents and Settings\\<user>\\Local Settings\\Temp"},
        {"windows.version = 5.1.2600\n", "ALLUSERSPROFILE", "C:\\Documents and Settings\\All Users"},
        {"windows.version = 5.1.2600\n", "LocalAppData", "<absent>"},
        {"windows.64bit = 1\n", "ProgramFiles(x86)", "C:\\Program Files (x86)"},
        {"windows.64bit = 1\n", "CommonProgramFiles(x86)", "C:\\Program Files (x86)\\Common Files"},
        {"windows.64bit = 1\n", "ProgramW6432", "C:\\Program Files"},
        {"windows.64bit = 1\n", "PROCESSOR_ARCHITEW6432", "AMD64"},
    };
    for (const Row& row : rows) {
        ulko::test::TempRoot root;
        ulko::test::WriteFile(root.root() + "/settings.ini", row.settings);
        platform::ResetSystemRootForTests();
        std::string expected = row.value;
        // Six is the length of "<user>". Only the first occurrence is replaced, and no row holds
        // more than one.
        if (auto at = expected.find("<user>"); at != std::string::npos) expected.replace(at, 6, UserName());
        EXPECT_EQ(Get(row.name), expected) << row.settings << row.name;
        if (expected.rfind("C:\\", 0) == 0) {
            EXPECT_EQ(GetFileAttributesA(expected.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY)) << row.name;
        }
    }
}

TEST(Environment, GetSizeRules) {
    ulko::test::TempRoot root;
    char buffer[16] = "untouched";
    SetLastError(0xdeadbeef);
    // With room for 10, "Windows_NT" plus its NUL does not fit, so the call returns the 11 it
    // needs and leaves the buffer as it was. With room for 11 it copies the value and returns 10,
    // the length without the NUL.
    EXPECT_EQ(GetEnvironmentVariableA("OS", buffer, 10), 11u) << "Windows_NT and its NUL need 11";
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(GetEnvironmentVariableA("OS", buffer, 11), 10u);
    EXPECT_STREQ(buffer, "Windows_NT");
    // A null buffer of size 0 is a size query: it returns 11 and leaves the last error untouched.
    EXPECT_EQ(GetEnvironmentVariableA("OS", nullptr, 0), 11u);
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    // A missing name, an empty name and a null name all give 0 with ERROR_ENVVAR_NOT_FOUND. The
    // marker is set again for each, so a stale error cannot pass.
    for (const char* name : {"NoSuchVariable", "", static_cast<const char*>(nullptr)}) {
        SetLastError(0xdeadbeef);
        EXPECT_EQ(GetEnvironmentVariableA(name, buffer, sizeof buffer), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
    }
    WCHAR wide[16] = u"untouched";
    // The wide call matches names without regard to case and counts UTF-16 units. A buffer of 5 is
    // too small, so it returns 11 and leaves the buffer untouched.
    EXPECT_EQ(GetEnvironmentVariableW(u"os", wide, 5), 11u);
    EXPECT_EQ(std::u16string(wide), u"untouched");
    EXPECT_EQ(GetEnvironmentVariableW(u"os", wide, 16), 10u);
    EXPECT_EQ(std::u16string(wide), u"Windows_NT");
    // A value stored through the A call as three bytes reads back through the W call as three
    // UTF-16 units, counted without the NUL.
    ASSERT_TRUE(SetEnvironmentVariableA("Cyr", "\xcf\xf0\xe8"));
    EXPECT_EQ(GetEnvironmentVariableW(u"CYR", wide, 16), 3u);
    EXPECT_EQ(std::u16string(wide), u"\u041f\u0440\u0438");
}

TEST(Environment, SetDeleteAndReset) {
    ulko::test::TempRoot root;
    EXPECT_TRUE(SetEnvironmentVariableA("MyVar", "one"));
    EXPECT_EQ(Get("MYVAR"), "one");
    // Names match without regard to case, so setting "myvar" replaces the value stored as "MyVar".
    EXPECT_TRUE(SetEnvironmentVariableA("myvar", "two"));
    EXPECT_EQ(Get("MyVar"), "two");
    EXPECT_TRUE(SetEnvironmentVariableA("Empty", ""));
    char buffer[4] = "x";
    SetLastError(0xdeadbeef);
    // An empty value also returns 0, but the call sets the last error to 0. That is how a caller
    // tells it from an absent one, which Get above cannot do.
    EXPECT_EQ(GetEnvironmentVariableA("Empty", buffer, sizeof buffer), 0u);
    EXPECT_EQ(GetLastError(), 0u) << "empty, not absent";
    // A null value deletes the variable, and deleting it a second time still succeeds.
    EXPECT_TRUE(SetEnvironmentVariableA("MYVAR", nullptr));
    EXPECT_EQ(Get("MyVar"), "<absent>");
    EXPECT_TRUE(SetEnvironmentVariableA("MYVAR", nullptr)) << "deleting an absent variable";
    // An empty name, a name holding '=' and a null name are each refused with
    // ERROR_INVALID_PARAMETER.
    for (const char* bad : {"", "a=b", static_cast<const char*>(nullptr)}) {
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(SetEnvironmentVariableA(bad, "v"));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_TRUE(SetEnvironmentVariableA("Path", "C:\\Tools;C:\\Windows"));
    // Resetting the system root rebuilds the block, which drops the change made to Path just
    // above.
    platform::ResetSystemRootForTests();
    EXPECT_EQ(Get("Path"), "C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem") << "a new root refills";
}

TEST(Environment, Expand) {
    ulko::test::TempRoot root;
    // A is set to x so the rows can show that names match without regard to case.
    ASSERT_TRUE(SetEnvironmentVariableA("A", "x"));
    struct Row {
        const char* src;
        const char* out;
    } rows[] = {
        {"%WinDir%\\Tarvo", "C:\\Windows\\Tarvo"},
        {"%a%%A%", "xx"},
        {"%Unknown%", "%Unknown%"},
        {"%Unknown%A%", "%Unknownx"},  // the closing "%" of an unknown name opens the next
        {"%Unknown%%A%", "%Unknown%x"},
        {"100%", "100%"},
        {"%%", "%%"},
        {"", ""},
    };
    for (const Row& row : rows) {
        char out[64] = {};
        // The count includes the terminating NUL, so "xx" gives 3.
        EXPECT_EQ(ExpandEnvironmentStringsA(row.src, out, sizeof out), std::strlen(row.out) + 1) << row.src;
        EXPECT_STREQ(out, row.out) << row.src;
    }
    char small[4] = "abc";
    // %WinDir% expands to C:\Windows, 10 characters, so the call returns 11 and leaves the 4-byte
    // buffer untouched.
    EXPECT_EQ(ExpandEnvironmentStringsA("%WinDir%", small, sizeof small), 11u);
    EXPECT_STREQ(small, "abc");
    SetLastError(0xdeadbeef);
    // A null source gives 0 with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(ExpandEnvironmentStringsA(nullptr, small, sizeof small), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
