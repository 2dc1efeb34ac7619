// Workstation facts against the layer's declared Windows, environment and registry.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include "common/Admin.h"
#include "common/Encoding.h"
#include "common/Numbers.h"
#include "common/OsVersion.h"
#include "common/SystemFolders.h"
#include "common/TspPolicy.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/Registry.h"
#include "support/test_root.h"

namespace {

// Declares the Windows of the root by its settings file.
void DeclareWindows(const std::string& lines) {
    // Writes settings.ini into the current system root and resets the platform's root state, so
    // that the calls that follow read the new declaration.
    ulko::test::WriteFile(std::string(platform::SystemRootDir()) + "/settings.ini", lines);
    platform::ResetSystemRootForTests();
}

// Each test in a root of its own: its settings, hives and cached folders are the test's.
class WinEnv : public testing::Test {
    ulko::test::TempRoot root_;
};

// Writes DefaultTSPURL under the given hive; a failed ASSERT returns only from this helper.
void SetTspPolicy(HKEY root, const std::string& url) {
    ASSERT_TRUE(RegistryWriteString(root, "SOFTWARE\\Policies\\Crypto-Pro\\TSP", "DefaultTSPURL", url));
}

}  // namespace

TEST_F(WinEnv, GetWinVersionCodes) {
    struct Row {
        const char* settings;
        int code;
        const char* servicePack;
    } rows[] = {
        {"windows.version = 5.2.3790\nwindows.product_type = 3\nwindows.service_pack = Service Pack 2\n", 521,
         "Service Pack 2"},
        {"windows.version = 5.2.3790\nwindows.product_type = 2\n", 520, "Service Pack 1"},
        {"windows.version = 5.1.2600\nwindows.service_pack = Service Pack 3\n", 510, "Service Pack 3"},
        {"windows.version = 6.1.7601\n", 610, "Service Pack 1"},
        {"windows.version = 6.0.6002\nwindows.product_type = 3\n", 601, "Service Pack 1"},
        {"windows.version = 4.0.1381\nwindows.versioninfoex = 0\n", 390, "Service Pack 1"},
        {"windows.version = 4.10.2222\nwindows.platform = 9x\n", 100, "untouched"},
    };
    for (const Row& row : rows) {
        DeclareWindows(row.settings);
        int code = -1;
        std::string servicePack = "untouched";
        ASSERT_TRUE(GetWinVersion(&code, &servicePack)) << row.settings;
        EXPECT_EQ(code, row.code) << row.settings;
        EXPECT_EQ(servicePack, row.servicePack) << row.settings;
    }
}

TEST_F(WinEnv, Is64BitWindowsFollowsTheNativeArchitecture) {
    // The answer follows windows.64bit in either direction after each redeclaration.
    DeclareWindows("windows.64bit = 1\n");
    EXPECT_TRUE(Is64BitWindows());
    DeclareWindows("windows.64bit = 0\n");
    EXPECT_FALSE(Is64BitWindows());
}

TEST_F(WinEnv, FoldersFromTheEnvironment) {
    // The order of steps matters: the miss comes first so that the retry can be seen, and WinDir
    // changes last, after its value has been kept.
    ASSERT_TRUE(SetEnvironmentVariableA("WinDir", nullptr));
    EXPECT_EQ(GetWinDir(), "");
    EXPECT_EQ(GetTarvoDir(), "");
    ASSERT_TRUE(SetEnvironmentVariableA("WinDir", "C:\\Windows"));
    EXPECT_EQ(GetWinDir(), "C:\\Windows");  // tried again after the miss
    // GetTarvoDir appends \Tarvo to the WinDir value and adds no trailing backslash.
    EXPECT_EQ(GetTarvoDir(), "C:\\Windows\\Tarvo");
    ASSERT_TRUE(SetEnvironmentVariableA("WinDir", "D:\\Other"));
    EXPECT_EQ(GetWinDir(), "C:\\Windows");  // cached once found

    ASSERT_TRUE(SetEnvironmentVariableA("AppData", "C:\\Users\\ivanov\\AppData\\Roaming"));
    // GetAppDataDir adds a trailing backslash to the AppData value.
    EXPECT_EQ(GetAppDataDir(), "C:\\Users\\ivanov\\AppData\\Roaming\\");
}

TEST_F(WinEnv, AppDataKeepsAnExistingBackslashAndIsEmptyWhenMissing) {
    ASSERT_TRUE(SetEnvironmentVariableA("AppData", nullptr));
    EXPECT_EQ(GetAppDataDir(), "");
    ASSERT_TRUE(SetEnvironmentVariableA("AppData", "C:\\Data\\"));
    EXPECT_EQ(GetAppDataDir(), "C:\\Data\\");
}

TEST_F(WinEnv, ProgramFilesDir) {
    const char* key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
    // Both registry values are present, so the declared architecture alone picks one of them.
    ASSERT_TRUE(RegistryWriteString(HKEY_LOCAL_MACHINE, key, "ProgramFilesDir", "C:\\Program Files"));
    ASSERT_TRUE(RegistryWriteString(HKEY_LOCAL_MACHINE, key, "ProgramFilesDir (x86)", "C:\\Program Files (x86)"));
    std::string err;
    DeclareWindows("windows.64bit = 1\n");
    // With windows.64bit = 1 the (x86) value is returned; with 0 it is the plain value, for code 0
    // and for code 400 with WinDir set alike.
    EXPECT_EQ(ProgramFilesDir(510, &err), "C:\\Program Files (x86)") << err;
    DeclareWindows("windows.64bit = 0\n");
    EXPECT_EQ(ProgramFilesDir(0, &err), "C:\\Program Files") << err;
    ASSERT_TRUE(SetEnvironmentVariableA("WinDir", "C:\\WINNT"));
    EXPECT_EQ(ProgramFilesDir(400, &err), "C:\\Program Files") << err;
}

TEST_F(WinEnv, ProgramFilesDirFailures) {
    HKEY key = nullptr;
    // Deleting ProgramFilesDir leaves only the (x86) value, which a 32-bit declaration does not
    // use.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    RegDeleteValueA(key, "ProgramFilesDir");
    RegCloseKey(key);
    DeclareWindows("windows.64bit = 0\n");
    std::string err;
    EXPECT_EQ(ProgramFilesDir(600, &err), "");
    // Code 600 fails with a registry error text and an empty result.
    EXPECT_EQ(err.rfind(Cp1251("ProgramFilesDir. Не удается получить информацию из реестра ProgramFilesDir."), 0), 0u)
        << err;
    ASSERT_TRUE(SetEnvironmentVariableA("WinDir", nullptr));
    // err is cleared so that the prefix check reads the second message and not the first.
    err.clear();
    EXPECT_EQ(ProgramFilesDir(400, &err), "");
    EXPECT_EQ(err.rfind(Cp1251("ProgramFilesDir. Не удается получить ProgramFilesDir."), 0), 0u) << err;
}

TEST_F(WinEnv, IsAdminAnswersForTheCurrentUser) {
    // -1 shows whether IsAdmin wrote the flag, which must then be 0 or 1.
    int isAdmin = -1;
    std::string err;
    ASSERT_TRUE(IsAdmin(&isAdmin, &err)) << err;
    EXPECT_TRUE(isAdmin == 0 || isAdmin == 1);
}

TEST_F(WinEnv, WinverVersionAndFileVersionString) {
    DeclareWindows("windows.version = 5.1.2600\n");
    std::string text;
    // GetWinverVersion returns the code of the declared version, fills a text that starts with the
    // version, and accepts a null text.
    EXPECT_EQ(GetWinverVersion(&text), 510);
    EXPECT_EQ(text.rfind("5.1.2600", 0), 0u) << text;
    DeclareWindows("windows.version = 6.1.7601\n");
    EXPECT_EQ(GetWinverVersion(nullptr), 610);

    char version[8];
    char language[80];
    std::memset(version, 'x', sizeof(version));
    std::string winver = GetWinDir() + "\\system32\\winver.exe";
    // A version buffer of size 4 cuts the text to "6.1" plus NUL and leaves byte 4 alone; the
    // language text must not be empty.
    EXPECT_TRUE(GetFileVersionString(winver.c_str(), version, 4, language, sizeof(language)));
    EXPECT_STREQ(version, "6.1");
    EXPECT_EQ(version[4], 'x');
    EXPECT_GT(std::strlen(language), 0u);
    char tiny[3];
    // A 3-byte language buffer takes two characters and the NUL, and the call still succeeds.
    EXPECT_TRUE(GetFileVersionString(winver.c_str(), version, sizeof(version), tiny, sizeof(tiny)));
    EXPECT_EQ(std::strlen(tiny), 2u);
}

TEST_F(WinEnv, FileVersionStringOfAFileWithoutVersionIsEmpty) {
    ulko::test::WriteFile(ulko::test::Mapped("C:\\plain.dll"), "no resource here");
    char version[16] = "stale";
    char language[16] = "stale";
    // A file without a version resource fails and empties both buffers.
    EXPECT_FALSE(GetFileVersionString("C:\\plain.dll", version, sizeof(version), language, sizeof(language)));
    EXPECT_STREQ(version, "");
    EXPECT_STREQ(language, "");
    EXPECT_FALSE(GetFileVersionString("C:\\missing.dll", version, sizeof(version), language, sizeof(language)));
    // A missing file and null arguments fail as well.
    EXPECT_FALSE(GetFileVersionString(nullptr, nullptr, 0, nullptr, 0));
    ASSERT_TRUE(SetEnvironmentVariableA("WinDir", nullptr));
    // With WinDir unset, GetWinverVersion gives 0.
    EXPECT_EQ(GetWinverVersion(nullptr), 0);
}

TEST_F(WinEnv, GetPKIurl) {
    struct Row {
        const char* url;
        int result;
        const char* host;
    } rows[] = {
        {"http://tsp.ca.example.ru/tsp/tsp.srf", 0, "ca.example.ru"},
        {"https://tsp.ca.example.ru/tsp", 0, "ca.example.ru"},
        {"http://tsp.ca.example", 0, "ca.example"},
        {"http://tspca.example.ru/tsp", 0, "tspca.example.ru"},
        {"http://pki.example.ru:8080/tsp", 0, "pki.example.ru:8080"},
        {"http://a.b/", 0, "a.b"},
        {"http://ab/tsp/tsp.srf", 3, "stale"},
        {"http:///tsp/tsp.srf", 3, "stale"},
        {"", 3, "stale"},
    };
    for (const Row& row : rows) {
        SetTspPolicy(HKEY_LOCAL_MACHINE, row.url);
        std::string host = "stale";
        std::string err;
        EXPECT_EQ(GetPKIurl(&host, &err), row.result) << row.url << ": " << err;
        EXPECT_EQ(host, row.host) << row.url;
        if (row.result == 3) {
            EXPECT_EQ(err.rfind(Cp1251("GetPKIurl. Невозможно получить адресс службы TSP из ") + row.url, 0), 0u)
                << err;
        }
    }
}

TEST_F(WinEnv, TspPolicyFromTheUserWhenTheMachineHasNone) {
    std::string url;
    std::string err;
    // With no policy in either hive, GetDefaultTSPURL returns 1 with an error text, and GetPKIurl
    // passes that 1 on and leaves the host untouched; a value under HKEY_CURRENT_USER alone then
    // gives 0.
    EXPECT_EQ(GetDefaultTSPURL(&url, &err), 1);
    EXPECT_EQ(err.rfind(Cp1251("GetPKIurl. Не удается получить доступ к политикам безопаности (TSP: DefaultTSPURL)"),
                        0),
              0u)
        << err;
    std::string host = "stale";
    EXPECT_EQ(GetPKIurl(&host, &err), 1);
    EXPECT_EQ(host, "stale");
    SetTspPolicy(HKEY_CURRENT_USER, "http://tsp.user.example/tsp");
    EXPECT_EQ(GetDefaultTSPURL(&url, &err), 0);
    EXPECT_EQ(url, "http://tsp.user.example/tsp");
}

TEST_F(WinEnv, SplitUrl) {
    struct Row {
        const char* url;
        bool ok;
        const char* host;
        const char* path;
    } rows[] = {
        {"http://host.ru/install/page.asp", true, "host.ru", "install/page.asp"},
        {"https://h/", true, "h", ""},
        {"http://host.ru", false, "", ""},
        {"host.ru/x", false, "", ""},
    };
    for (const Row& row : rows) {
        std::string host, path;
        EXPECT_EQ(SplitUrl(row.url, &host, &path), row.ok) << row.url;
        EXPECT_EQ(host, row.host) << row.url;
        EXPECT_EQ(path, row.path) << row.url;
    }
    EXPECT_EQ(MinFloat(1.5f, 2.0f), 1.5f);
    EXPECT_EQ(MaxFloat(1.5f, 2.0f), 2.0f);
}
