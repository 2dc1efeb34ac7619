// Container names, installed CSPs and the provider parts of the CSP layer.
// Russian literals are UTF-8 here and reach the code under test through Cp1251.
#include "pki/Cryptoapi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "common/Encoding.h"
#include "platform/win32.h"

namespace {

TEST(GetReaderFromFQCN, ReaderAndSmartCardMark) {
    struct Row {
        const char* name;
        const char* reader;
        bool mark;
    } rows[] = {
        {"\\\\.\\AKS Key 0\\SCARD\\AKSKey_0012\\0A\\c1", "AKS Key 0", true},
        {"\\\\.\\AKS Key 0\\SCARD\\rest", "AKS Key 0", true},
        {"\\\\.\\AKS Key 0\\SCARD", "AKS Key 0", false},
        {"\\\\.\\AKS Key 0\\REGISTRY\\rest", "AKS Key 0", false},
        {"\\\\.\\AKS Key 0\\scard\\rest", "AKS Key 0", false},
        {"\\\\.\\\\\\", "", false},
        {"\\\\.\\AKS Key 0", "", false},
        {"plain", "", false},
        {"", "", false},
    };
    for (const Row& row : rows) {
        bool mark = !row.mark;
        EXPECT_EQ(GetReaderFromFQCN(row.name, &mark), row.reader) << row.name;
        EXPECT_EQ(mark, row.mark) << row.name;
    }
}

TEST(GetContainerNameHead, TextBeforeTheFirstBackslash) {
    EXPECT_EQ(GetContainerNameHead("SCARD\\AKSKey_0012\\0A\\c1"), "SCARD");
    EXPECT_EQ(GetContainerNameHead("SCARD"), "");
    EXPECT_EQ(GetContainerNameHead("\\\\.\\AKS Key 0\\c1"), "");
    EXPECT_EQ(GetContainerNameHead(""), "");
}

TEST(CCSPTypes, ListsTheRegisteredProvidersInOrder) {
    CCSPTypes none;
    std::string err;
    ASSERT_TRUE(none.Enumerate(&err)) << err;
    EXPECT_EQ(none.Count(), 0);
    EXPECT_THROW(none.GetType(0), std::out_of_range);

    ASSERT_TRUE(platform::RegisterGostProviders());
    CCSPTypes types;
    ASSERT_TRUE(types.Enumerate(&err)) << err;
    ASSERT_EQ(types.Count(), 3);
    std::vector<DWORD> seen;
    for (int i = 0; i < types.Count(); ++i) {
        seen.push_back(types.GetType(i));
        EXPECT_FALSE(types.GetName(i).empty());
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<DWORD>{75, 80, 81}));
    EXPECT_THROW(types.GetType(3), std::out_of_range);
    EXPECT_THROW(types.GetType(-1), std::out_of_range);
    ASSERT_TRUE(platform::UnregisterGostProviders());
}

TEST(IsCryptoProInstalled, NeedsType75Or80) {
    const std::string notInstalled = Cp1251("В системе не установлен Крипто-Про");
    std::string err;
    EXPECT_FALSE(IsCryptoProInstalled(&err));
    EXPECT_EQ(err, notInstalled);

    ASSERT_TRUE(platform::RegisterGostProviders());
    err.clear();
    EXPECT_TRUE(IsCryptoProInstalled(&err));
    EXPECT_EQ(err, "");

    // Type 81 alone does not count: take the two others away.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider", 0,
                            KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    CCSPTypes types;
    ASSERT_TRUE(types.Enumerate(&err));
    for (int i = 0; i < types.Count(); ++i)
        if (types.GetType(i) != 81) {
            EXPECT_EQ(RegDeleteKeyA(key, types.GetName(i).c_str()), ERROR_SUCCESS) << types.GetName(i);
        }
    RegCloseKey(key);
    EXPECT_FALSE(IsCryptoProInstalled(&err));
    EXPECT_EQ(err, notInstalled);
}

// A damaged registration is an error, not the end of the list: a short list would read "not installed".
TEST(CCSPTypes, DamagedRegistrationIsAnErrorNotTheEnd) {
    ASSERT_TRUE(platform::RegisterGostProviders());
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Broken", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    CCSPTypes types;
    std::string err;
    EXPECT_FALSE(types.Enumerate(&err));
    EXPECT_EQ(err.rfind("ERROR - CryptEnumProviders", 0), 0u) << err;
    err.clear();
    EXPECT_FALSE(IsCryptoProInstalled(&err));
    EXPECT_EQ(err.rfind("ERROR - CryptEnumProviders", 0), 0u) << err;
}

}  // namespace
