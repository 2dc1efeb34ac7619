// Token discovery and PINs over real token media.
#include "pki/Func_csp.h"

#include <gtest/gtest.h>

#include "platform/win32.h"

namespace {

TEST(ParseUniqueContainerName, TakesTheThirdComponentFromTheEndApart) {
    struct Row {
        const char* name;
        int result;
        const char* serial;
        const char* type;
    } rows[] = {
        {"SCARD\\alpha_beta_0012\\0A00\\c1", 0, "0012", "alpha_beta"},
        {"SCARD\\AKSKey_0012\\0A00\\c1", 0, "0012", "AKSKey"},
        {"x\\SCARD\\AKSKey_77\\0A00\\c1", 0, "77", "AKSKey"},
        {"SCARD\\_0012\\0A00\\c1", 0, "0012", ""},
        {"SCARD\\a__5\\x\\y", 0, "5", "a_"},
        {"\\AKSKey_1\\\\", 0, "1", "AKSKey"},
        {"SCARD\\AKSKey_0012\\c1", 1, "", ""},
        {"", 1, "", ""},
        {"SCARD\\AKSKey0012\\0A00\\c1", 2, "", ""},
        // An empty serial is no serial: it would read as "no token".
        {"SCARD\\_\\0A00\\c1", 2, "", ""},
        {"SCARD\\AKSKey_\\0A00\\c1", 2, "", ""},
    };
    for (const Row& row : rows) {
        std::string serial = "old", type = "old";
        EXPECT_EQ(ParseUniqueContainerName(row.name, &serial, &type), row.result) << row.name;
        EXPECT_EQ(serial, row.serial) << row.name;
        EXPECT_EQ(type, row.type) << row.name;
    }
}

}  // namespace
