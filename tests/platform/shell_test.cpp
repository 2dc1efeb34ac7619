// Special folders as item lists and the folder picker's handler.
#include <gtest/gtest.h>

#include "platform/kernel.h"
#include "platform/shell.h"
#include "support/test_root.h"

#include <cstring>
#include <string>

namespace {

// The pidl is seeded with 0x1 so that a call which fails without writing shows up. The item list
// is released with CoTaskMemFree once it has been turned into a path.
std::string PathOfFolder(int csidl) {
    LPITEMIDLIST pidl = reinterpret_cast<LPITEMIDLIST>(0x1);
    EXPECT_EQ(SHGetSpecialFolderLocation(nullptr, csidl, &pidl), S_OK) << csidl;
    char path[MAX_PATH] = {};
    EXPECT_TRUE(SHGetPathFromIDListA(pidl, path)) << csidl;
    CoTaskMemFree(pidl);
    return path;
}

TEST(Shell, SpecialFolders) {
    ulko::test::TempRoot root;
    char user[64] = {};
    // The expected per-user paths are built from the USERNAME variable.
    GetEnvironmentVariableA("USERNAME", user, sizeof user);
    struct Row {
        int csidl;
        std::string path;
    } rows[] = {
        {CSIDL_DESKTOP, std::string("C:\\Users\\") + user + "\\Desktop"},
        {CSIDL_APPDATA, std::string("C:\\Users\\") + user + "\\AppData\\Roaming"},
        {CSIDL_PROGRAM_FILES, "C:\\Program Files"},
        {CSIDL_WINDOWS, "C:\\Windows"},
        {CSIDL_SYSTEM, "C:\\Windows\\system32"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(PathOfFolder(row.csidl), row.path) << row.csidl;
        // Each folder must exist under the temporary root, with exactly the directory attribute
        // and nothing else.
        EXPECT_EQ(GetFileAttributesA(row.path.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY)) << row.csidl;
    }
    LPITEMIDLIST pidl = reinterpret_cast<LPITEMIDLIST>(0x1);
    // An unknown folder id gives E_INVALIDARG and sets the output to nullptr; a null output
    // pointer gives E_INVALIDARG as well.
    EXPECT_EQ(SHGetSpecialFolderLocation(nullptr, 0x7777, &pidl), E_INVALIDARG);
    EXPECT_EQ(pidl, nullptr);
    EXPECT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_WINDOWS, nullptr), E_INVALIDARG);
    char path[MAX_PATH] = "untouched";
    EXPECT_FALSE(SHGetPathFromIDListA(nullptr, path));
    // An item list this platform did not make is refused, and the path buffer is left as it was.
    // CoTaskMemFree of nullptr is allowed.
    unsigned char foreign[8] = {6, 0, 'X', 'Y', 'Z', 'W', 0, 0};
    EXPECT_FALSE(SHGetPathFromIDListA(reinterpret_cast<LPCITEMIDLIST>(foreign), path));
    EXPECT_STREQ(path, "untouched");
    CoTaskMemFree(nullptr);
}

// With no handler set, or with a null BROWSEINFOA, the dialog counts as cancelled and returns
// nullptr.
TEST(Shell, BrowseForFolderGoesThroughTheHandler) {
    ulko::test::TempRoot root;
    LPITEMIDLIST desktop = nullptr;
    ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_DESKTOP, &desktop), S_OK);
    char display[MAX_PATH] = "untouched";
    BROWSEINFOA info{};
    info.pidlRoot = desktop;
    info.pszDisplayName = display;
    info.lpszTitle = "\xc2\xfb\xe1\xe5\xf0\xe8\xf2\xe5";
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT | BIF_EDITBOX | BIF_NEWDIALOGSTYLE;

    platform::SetFolderPickerHandler(nullptr);
    EXPECT_EQ(SHBrowseForFolderA(&info), nullptr) << "no handler: cancelled";
    EXPECT_EQ(SHBrowseForFolderA(nullptr), nullptr);

    std::string seenTitle, seenRoot;
    std::string answer;
    // The handler gets the title and the root as a path string, and returns an empty string to
    // cancel. On cancel, pszDisplayName is left as it was.
    platform::SetFolderPickerHandler([&](HWND, const std::string& title, const std::string& rootPath) {
        seenTitle = title;
        seenRoot = rootPath;
        return answer;
    });
    EXPECT_EQ(SHBrowseForFolderA(&info), nullptr) << "the user cancelled";
    EXPECT_STREQ(display, "untouched");
    EXPECT_EQ(seenTitle, info.lpszTitle);
    char desktopPath[MAX_PATH];
    SHGetPathFromIDListA(desktop, desktopPath);
    EXPECT_EQ(seenRoot, desktopPath);

    // A chosen path comes back as an item list that converts back to the same path, and the
    // display name receives only its last component.
    answer = "C:\\Windows\\Tarvo";
    LPITEMIDLIST chosen = SHBrowseForFolderA(&info);
    ASSERT_NE(chosen, nullptr);
    char path[MAX_PATH] = {};
    EXPECT_TRUE(SHGetPathFromIDListA(chosen, path));
    EXPECT_STREQ(path, "C:\\Windows\\Tarvo");
    EXPECT_STREQ(display, "Tarvo");
    CoTaskMemFree(chosen);
    CoTaskMemFree(desktop);
    // The handler is cleared because it captures this test's local variables.
    platform::SetFolderPickerHandler(nullptr);
}

}  // namespace
