// Installed providers: registration in HKLM and the two enumerations over it.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/registry_support.h"
#include "platform/win32.h"

namespace {

using ulko::test::kSentinel;

// One enumerated entry: the name and the type the call gave with it.
struct Listed {
    std::string name;
    DWORD type;
};

// Every entry through the size query and a fetch, as callers do.
template <class Enum>
std::vector<Listed> ListAll(Enum enumerate) {
    // Indexes run from 0; each is first queried with a null name for its size, then fetched into a
    // buffer of that size.
    std::vector<Listed> out;
    for (DWORD i = 0;; ++i) {
        DWORD type = 0, size = 0;
        SetLastError(kSentinel);
        // Only a failed size query ends the list, and its error must be ERROR_NO_MORE_ITEMS rather
        // than any other.
        if (!enumerate(i, nullptr, 0, &type, nullptr, &size)) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS)) << i;
            return out;
        }
        // The 'x' fill means strlen shortens the name only where the call wrote a terminating zero
        // inside the reported size.
        std::string name(size, 'x');
        EXPECT_TRUE(enumerate(i, nullptr, 0, &type, name.data(), &size)) << i;
        EXPECT_EQ(name.size(), size) << i;
        name.resize(std::strlen(name.c_str()));
        out.push_back({name, type});
    }
}

TEST(CryptProviders, AMachineWithoutThemListsNone) {
    DWORD type = 77, size = 77;
    SetLastError(kSentinel);
    // With nothing registered, index 0 already ends the list.
    EXPECT_FALSE(CryptEnumProvidersA(0, nullptr, 0, &type, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    // Type and size keep their 77, so a failing call writes neither.
    EXPECT_EQ(type, 77u);
    EXPECT_EQ(size, 77u);
    SetLastError(kSentinel);
    EXPECT_FALSE(CryptEnumProviderTypesA(0, nullptr, 0, &type, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
}

TEST(CryptProviders, RegisteredProvidersAndTypesAreListed) {
    ASSERT_TRUE(platform::RegisterGostProviders());
    // The second registration must leave three providers, not six.
    ASSERT_TRUE(platform::RegisterGostProviders());  // again: nothing doubles
    auto providers = ListAll(CryptEnumProvidersA);
    ASSERT_EQ(providers.size(), 3u);
    std::map<DWORD, std::string> byType;
    for (const Listed& p : providers) byType[p.type] = p.name;
    // Three map entries prove no two providers share a type.
    ASSERT_EQ(byType.size(), 3u);
    EXPECT_EQ(byType[80], "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider");
    EXPECT_EQ(byType.count(75), 1u);
    EXPECT_EQ(byType.count(81), 1u);

    auto types = ListAll(CryptEnumProviderTypesA);
    ASSERT_EQ(types.size(), 3u);
    // Types come back in ascending order: 75, 80, then 81.
    EXPECT_EQ(types[0].type, 75u);
    EXPECT_EQ(types[1].type, 80u);
    EXPECT_EQ(types[2].type, 81u);
    for (const Listed& t : types) EXPECT_FALSE(t.name.empty()) << t.type;

    // The default provider of each type is the registered one.
    ulko::test::Key key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider Types\\Type 080", 0,
                            KEY_READ, key.out()),
              ERROR_SUCCESS);
    // The registered name for type 80 is also its default.
    EXPECT_EQ(ulko::test::GetString(key.get(), "Name"), byType[80]);

    ASSERT_TRUE(platform::UnregisterGostProviders());
    // Unregistering empties both enumerations.
    EXPECT_TRUE(ListAll(CryptEnumProvidersA).empty());
    EXPECT_TRUE(ListAll(CryptEnumProviderTypesA).empty());
}

TEST(CryptProviders, ArgumentsShortBuffersAndABadEntry) {
    ASSERT_TRUE(platform::RegisterGostProviders());
    DWORD reserved = 0;
    // Each row breaks one argument and is run against both enumerations; type must stay 77 each
    // time.
    struct Row {
        const char* what;
        DWORD index;
        DWORD* reserved;
        DWORD flags;
        bool withSize;
        DWORD error;
    } rows[] = {
        {"reserved given", 0, &reserved, 0, true, ERROR_INVALID_PARAMETER},
        {"flags given", 0, nullptr, 1, true, static_cast<DWORD>(NTE_BAD_FLAGS)},
        {"no size", 0, nullptr, 0, false, ERROR_INVALID_PARAMETER},
        {"past the end", 3, nullptr, 0, true, ERROR_NO_MORE_ITEMS},
    };
    for (auto enumerate : {CryptEnumProvidersA, CryptEnumProviderTypesA}) {
        for (const Row& row : rows) {
            DWORD type = 77, size = 77;
            SetLastError(kSentinel);
            EXPECT_FALSE(enumerate(row.index, row.reserved, row.flags, &type, nullptr, row.withSize ? &size : nullptr))
                << row.what;
            EXPECT_EQ(GetLastError(), row.error) << row.what;
            EXPECT_EQ(type, 77u) << row.what;
        }
    }
    DWORD type = 0, size = 0;
    ASSERT_TRUE(CryptEnumProvidersA(0, nullptr, 0, &type, nullptr, &size));
    std::string name(size, 'x');
    DWORD shortSize = size - 1;
    SetLastError(kSentinel);
    // One byte short fails with ERROR_MORE_DATA, sets shortSize to the full size and leaves the
    // 'x' fill untouched.
    EXPECT_FALSE(CryptEnumProvidersA(0, nullptr, 0, &type, name.data(), &shortSize));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(shortSize, size);
    EXPECT_EQ(name, std::string(size, 'x'));

    // A provider entry without its type is an error, not an end.
    ulko::test::Key bad(ulko::test::CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\AAA"));
    SetLastError(kSentinel);
    // Index 0 now fails with NTE_FAIL rather than ending the list.
    EXPECT_FALSE(CryptEnumProvidersA(0, nullptr, 0, &type, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_FAIL));
}

}  // namespace
