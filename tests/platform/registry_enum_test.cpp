// Enumeration of subkeys and values, and the key summary.
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry_support.h"

namespace ulko::test {
namespace {

std::vector<std::string> SubKeys(HKEY key) {
    std::vector<std::string> out;
    for (DWORD i = 0;; ++i) {
        char name[300];
        DWORD size = sizeof name;
        LONG rc = RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(rc, ERROR_SUCCESS);
        if (rc != ERROR_SUCCESS) break;
        EXPECT_EQ(size, std::strlen(name)) << name;
        out.push_back(name);
    }
    return out;
}

TEST(RegistryEnum, SubKeysInFoldedNameOrder) {
    Key base(CreateKey(HKEY_CURRENT_USER, "Software\\Test\\Enum"));
    for (const char* n : {"beta", "Alpha", "\xC1\xF3\xEA\xE2\xE0", "gamma", "\xE0\xE7"})  // Буква, аз
        Key(CreateKey(base.get(), n));
    const std::vector<std::string> expected = {"Alpha", "beta", "gamma", "\xE0\xE7", "\xC1\xF3\xEA\xE2\xE0"};
    EXPECT_EQ(SubKeys(base.get()), expected);
}

TEST(RegistryEnum, SubKeyBuffersAndTimes) {
    Key base(CreateKey(HKEY_CURRENT_USER, "Software\\Test\\EnumBuf"));
    Key(CreateKey(base.get(), "Name"));
    char name[8];
    std::memset(name, 'x', sizeof name);
    DWORD size = 4;  // "Name" needs 5 with the NUL
    SetLastError(kSentinel);
    EXPECT_EQ(RegEnumKeyExA(base.get(), 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(name[0], 'x');
    EXPECT_EQ(RegEnumKeyExA(base.get(), 0, nullptr, &size, nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    FILETIME ft{kSentinel, kSentinel};
    char cls[4] = "zz";
    DWORD clsSize = sizeof cls;
    size = 5;
    EXPECT_EQ(RegEnumKeyExA(base.get(), 0, name, &size, nullptr, cls, &clsSize, &ft), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Name");
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(clsSize, 0u);
    EXPECT_STREQ(cls, "");
    EXPECT_GT(ft.dwHighDateTime, 0x01D00000u) << "a FILETIME of this century";
    EXPECT_NE(ft.dwHighDateTime, kSentinel);
    EXPECT_EQ(RegEnumKeyExA(base.get(), 1, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(GetLastError(), kSentinel);
}

TEST(RegistryEnum, ValuesWithTheirData) {
    Key k(CreateKey(HKEY_CURRENT_USER, "Software\\Test\\EnumValues"));
    SetString(k.get(), "Str", "text");
    SetDword(k.get(), "Num", 42);
    SetDword(k.get(), "", 1);
    struct Expect {
        const char* name;
        DWORD type;
        std::string data;
    };
    const Expect rows[] = {
        {"", REG_DWORD, std::string("\x01\0\0\0", 4)},
        {"Num", REG_DWORD, std::string("\x2A\0\0\0", 4)},
        {"Str", REG_SZ, std::string("text", 5)},
    };
    for (DWORD i = 0; i < 3; ++i) {
        char name[32], data[32];
        DWORD nameSize = sizeof name, dataSize = sizeof data, type = 0;
        ASSERT_EQ(RegEnumValueA(k.get(), i, name, &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(data),
                                &dataSize),
                  ERROR_SUCCESS)
            << i;
        EXPECT_STREQ(name, rows[i].name) << i;
        EXPECT_EQ(nameSize, std::strlen(rows[i].name)) << i;
        EXPECT_EQ(type, rows[i].type) << i;
        EXPECT_EQ(std::string(data, dataSize), rows[i].data) << i;
    }
    char name[32] = "untouched", data[2];
    DWORD nameSize = sizeof name, dataSize = sizeof data;
    EXPECT_EQ(RegEnumValueA(k.get(), 2, name, &nameSize, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &dataSize),
              ERROR_MORE_DATA);
    EXPECT_EQ(dataSize, 5u);
    EXPECT_STREQ(name, "untouched");
    nameSize = 3;  // "Str" needs 4
    EXPECT_EQ(RegEnumValueA(k.get(), 2, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    nameSize = sizeof name;
    EXPECT_EQ(RegEnumValueA(k.get(), 3, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST(RegistryEnum, QueryInfoKeySummarises) {
    Key k(CreateKey(HKEY_CURRENT_USER, "Software\\Test\\Info"));
    Key(CreateKey(k.get(), "ab"));
    Key(CreateKey(k.get(), "abcdef"));
    SetString(k.get(), "seven77", "0123456789");  // 22 bytes stored
    SetDword(k.get(), "x", 1);
    DWORD subKeys = kSentinel, maxSub = kSentinel, maxClass = kSentinel, values = kSentinel, maxName = kSentinel,
          maxData = kSentinel, clsSize = 10;
    char cls[10] = "zz";
    FILETIME before{}, after{};
    ASSERT_EQ(RegQueryInfoKeyA(k.get(), cls, &clsSize, nullptr, &subKeys, &maxSub, &maxClass, &values, &maxName,
                               &maxData, nullptr, &before),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 2u);
    EXPECT_EQ(maxSub, 6u);
    EXPECT_EQ(maxClass, 0u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxName, 7u);
    EXPECT_GE(maxData, 11u) << "enough for the A reader";
    EXPECT_EQ(clsSize, 0u);
    SetDword(k.get(), "y", 2);
    ASSERT_EQ(RegQueryInfoKeyA(k.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, &after),
              ERROR_SUCCESS);
    auto ticks = [](const FILETIME& f) { return (static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    EXPECT_GE(ticks(after), ticks(before)) << "a write moves the key's time on";
}

}  // namespace
}  // namespace ulko::test
