// The demonstration authorisation module logs in its user as staff.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/Func_tarvo.h"
#include "common/Encoding.h"
#include "support/test_root.h"

// Mapped gives the local path behind a Windows name. The module is copied there so that
// GetLoginData, handed only the folder's Windows name, finds TarvoECPInfo.dll in that folder.
TEST(DemoModule, GivesTheDemonstrationUserAsStaff) {
    const std::string folder = "C:\\Windows\\Tarvo";
    std::string target = ulko::test::Mapped(folder + "\\TarvoECPInfo.dll");
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    std::filesystem::copy_file(ULKO_DEMO_MODULE, target);
    _TARVO_INFO rec;
    std::string err;
    ASSERT_TRUE(GetLoginData("", folder.c_str(), &rec, &err)) << err;
    EXPECT_EQ(rec.FIO, Cp1251("Демонстрационный Пользователь"));
    EXPECT_EQ(rec.ID, 1001);
    EXPECT_TRUE(rec.IsOmra);
    EXPECT_TRUE(rec.TestTARVO);
}
