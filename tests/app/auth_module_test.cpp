// The authorisation module in the root's Windows\Tarvo: loading it, asking it, and its failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/Func_tarvo.h"
#include "common/Encoding.h"
#include "platform/kernel.h"
#include "support/test_root.h"

namespace {

// The code under test is given this unmapped path, while the files are placed through
// ulko::test::Mapped.
const std::string kFolder = "C:\\Windows\\Tarvo";

// Each test copies in the build it needs under the one file name the loader looks for, overwriting
// what an earlier test left there.
void InstallModule(const char* built) {
    std::string target = ulko::test::Mapped(kFolder + "\\TarvoECPInfo.dll");
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    std::filesystem::copy_file(built, target, std::filesystem::copy_options::overwrite_existing);
}

std::string CurrentDirectory() {
    char buffer[MAX_PATH + 1] = {};
    GetCurrentDirectoryA(sizeof buffer, buffer);
    return buffer;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(LoadAuthModule, LoadsAndRestoresTheCurrentDirectory) {
    InstallModule(ULKO_TESTLIB);
    std::string before = CurrentDirectory();
    std::string err;
    HMODULE module = LoadAuthModule(kFolder.c_str(), &err);
    ASSERT_NE(nullptr, module) << err;
    EXPECT_NE(nullptr, GetProcAddress(module, "GetLoginInfo"));
    EXPECT_EQ(before, CurrentDirectory());
    EXPECT_TRUE(FreeLibrary(module));
}

// The three failures are checked in order: a missing folder, a folder without the module, and a
// module that does not load. err is cleared between cases so that each check sees only the new
// text.
TEST(LoadAuthModule, Failures) {
    std::string err;
    EXPECT_EQ(nullptr, LoadAuthModule("C:\\Windows\\NoSuchFolder", &err));
    EXPECT_TRUE(Contains(err, Cp1251("Не удается установить каталог с файлами ТАРВО"))) << err;

    std::filesystem::create_directories(ulko::test::Mapped(kFolder));
    std::filesystem::remove(ulko::test::Mapped(kFolder + "\\TarvoECPInfo.dll"));
    std::string before = CurrentDirectory();
    err.clear();
    EXPECT_EQ(nullptr, LoadAuthModule(kFolder.c_str(), &err));
    EXPECT_TRUE(Contains(err, Cp1251("Модуль авторизации не найден: ") + kFolder + "\\TarvoECPInfo.dll")) << err;
    EXPECT_EQ(before, CurrentDirectory());

    // The file begins like an executable but is not a loadable module, so the load itself fails.
    // This gives the loading error rather than the not-found one.
    ulko::test::WriteFile(ulko::test::Mapped(kFolder + "\\TarvoECPInfo.dll"), "MZ not a module of this machine");
    err.clear();
    EXPECT_EQ(nullptr, LoadAuthModule(kFolder.c_str(), &err));
    EXPECT_TRUE(Contains(err, Cp1251("Ошибка загрузки ") + kFolder + "\\TarvoECPInfo.dll: ")) << err;
    EXPECT_EQ(before, CurrentDirectory());
}

// This expects the surrounding tabs and the doubled space in FIO to come back as single spaces,
// and expects ORG_ID 72879 to turn IsOmra 0 into true.
TEST(GetLoginData, FillsTheRecordFromTheModule) {
    InstallModule(ULKO_TESTLIB);
    setenv("ULKO_TEST_LOGIN_XML",
           "<Login><FIO> \tIvanov  Ivan\t </FIO><ID>77</ID><ORG_ID>72879</ORG_ID><IsOmra>0</IsOmra></Login>", 1);
    _TARVO_INFO rec;
    // orgType is set before the call and is expected to be unchanged afterwards.
    rec.orgType = 2;
    std::string err;
    ASSERT_TRUE(GetLoginData("host", kFolder.c_str(), &rec, &err)) << err;
    EXPECT_EQ("Ivanov Ivan", rec.FIO);
    EXPECT_EQ(77, rec.ID);
    EXPECT_EQ(2, rec.orgType);
    EXPECT_TRUE(rec.IsOmra) << "organisation 72879 counts as staff";
}

TEST(GetLoginData, SecondComboItemGrantsStaff) {
    InstallModule(ULKO_TESTLIB);
    setenv("ULKO_TEST_LOGIN_XML", "<L><FIO>A</FIO><ID>1</ID><ORG_ID>1</ORG_ID><IsOmra>0</IsOmra></L>", 1);
    _TARVO_INFO rec;
    // With orgType 1, ORG_ID 1 from the module is expected to become 118886 with the staff flag
    // set.
    rec.orgType = 1;
    std::string err;
    ASSERT_TRUE(GetLoginData("", kFolder.c_str(), &rec, &err)) << err;
    EXPECT_EQ(118886, rec.ORG_ID);
    EXPECT_TRUE(rec.IsOmra);
}

TEST(GetLoginData, ModuleRefusal) {
    InstallModule(ULKO_AUTH_FAILING);
    _TARVO_INFO rec;
    std::string err;
    EXPECT_FALSE(GetLoginData("", kFolder.c_str(), &rec, &err));
    // The fixed heading must start the text, and the module's own message must follow the label.
    EXPECT_EQ(0u, err.find(Cp1251("Ошибка получения данных из системы \"ТАРВО\"!")));
    EXPECT_TRUE(Contains(err, Cp1251("Текст ошибки ТАРВО: ")));
    EXPECT_TRUE(Contains(err, Cp1251("Неверный пароль"))) << err;
}

TEST(GetLoginData, NoTextFromTheModule) {
    InstallModule(ULKO_AUTH_FAILING);
    // With the value "0", the failure is reported as a parse error; with "5", it is reported as an
    // error carrying the label for the module's text.
    setenv("ULKO_TEST_AUTH_NULL", "0", 1);
    _TARVO_INFO rec;
    std::string err;
    EXPECT_FALSE(GetLoginData("", kFolder.c_str(), &rec, &err));
    EXPECT_EQ(0u, err.find(Cp1251("Ошибка парсинга данных логина."))) << err;

    setenv("ULKO_TEST_AUTH_NULL", "5", 1);
    err.clear();
    EXPECT_FALSE(GetLoginData("", kFolder.c_str(), &rec, &err));
    EXPECT_TRUE(Contains(err, Cp1251("Текст ошибки ТАРВО: "))) << err;
}

// The environment variables set by earlier tests stay in the process, so each test sets the ones
// it relies on.
TEST(GetLoginData, BadXmlAndMissingExport) {
    InstallModule(ULKO_TESTLIB);
    setenv("ULKO_TEST_LOGIN_XML", "this is not XML", 1);
    _TARVO_INFO rec;
    std::string err;
    EXPECT_FALSE(GetLoginData("", kFolder.c_str(), &rec, &err));
    EXPECT_EQ(0u, err.find(Cp1251("Ошибка парсинга данных логина."))) << err;

    // This build lacks the GetLoginInfo export, so the call fails while loading the function.
    InstallModule(ULKO_AUTH_NOEXPORT);
    err.clear();
    EXPECT_FALSE(GetLoginData("", kFolder.c_str(), &rec, &err));
    EXPECT_EQ(0u, err.find(Cp1251("Ошибка загрузки функции GetLoginInfo"))) << err;
}

}  // namespace
