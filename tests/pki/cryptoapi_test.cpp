// Container names, installed CSPs and the provider parts of the CSP layer.
// Russian literals are UTF-8 here and reach the code under test through Cp1251.
#include "pki/Cryptoapi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/Encoding.h"
#include "common/LocalFree.h"
#include "platform/crypt_support.h"
#include "platform/win32.h"

namespace {

// Each row sets the reader and the mark expected from one name. The reader is the component after
// the leading "\\.\", and only when another backslash follows it, so "\\.\AKS Key 0" gives "". The
// mark is true only when the next component is exactly "SCARD", in upper case, and a further
// backslash comes after it. A bare trailing "SCARD" or a lower-case "scard" leaves the mark false.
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
        // The mark starts as the opposite of the expected value. The check below therefore shows
        // that GetReaderFromFQCN writes the flag in every row, the false rows included, and does
        // not leave it as it was.
        bool mark = !row.mark;
        EXPECT_EQ(GetReaderFromFQCN(row.name, &mark), row.reader) << row.name;
        EXPECT_EQ(mark, row.mark) << row.name;
    }
}

// The head is the text before the first backslash, but only when the name does not start with one.
// A name with no backslash at all ("SCARD") and a fully qualified "\\.\..." name both give "".
TEST(GetContainerNameHead, TextBeforeTheFirstBackslash) {
    EXPECT_EQ(GetContainerNameHead("SCARD\\AKSKey_0012\\0A\\c1"), "SCARD");
    EXPECT_EQ(GetContainerNameHead("SCARD"), "");
    EXPECT_EQ(GetContainerNameHead("\\\\.\\AKS Key 0\\c1"), "");
    EXPECT_EQ(GetContainerNameHead(""), "");
}

// With nothing registered, Enumerate still succeeds, with a count of zero. Any index outside
// 0..Count()-1, including 0 on the empty list, makes GetType throw std::out_of_range.
TEST(CCSPTypes, ListsTheRegisteredProvidersInOrder) {
    CCSPTypes none;
    std::string err;
    ASSERT_TRUE(none.Enumerate(&err)) << err;
    EXPECT_EQ(none.Count(), 0);
    EXPECT_THROW(none.GetType(0), std::out_of_range);

    // RegisterGostProviders adds three providers. The collected types are sorted before the
    // comparison, so this test fixes only the set {75, 80, 81} and not the order the enumeration
    // gives them in.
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
    // Both edges are checked: an index equal to Count() and a negative index each throw.
    EXPECT_THROW(types.GetType(3), std::out_of_range);
    EXPECT_THROW(types.GetType(-1), std::out_of_range);
    ASSERT_TRUE(platform::UnregisterGostProviders());
}

// IsCryptoProInstalled answers false with this fixed Cp1251 text when no provider is registered at
// all. It answers true with an empty text once the three GOST types are registered.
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
    // Every registration under Defaults\Provider except the type-81 one is deleted, so only type
    // 81 is left. Deleting subkeys needs KEY_ALL_ACCESS on the parent key. The same not-installed
    // text must come back afterwards.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider", 0,
                            KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    // The list is read before any deletion, so the subkey names passed to RegDeleteKeyA are the
    // provider names that CCSPTypes reports.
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
    // "Broken" is an empty subkey with no provider values, placed beside the real registrations.
    // Enumerating providers then fails on it. Both Enumerate and IsCryptoProInstalled must report
    // that failure with the CryptEnumProviders prefix rather than stop early with a shorter list.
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
    // err is cleared so that the second prefix check sees only the text written by
    // IsCryptoProInstalled.
    err.clear();
    EXPECT_FALSE(IsCryptoProInstalled(&err));
    EXPECT_EQ(err.rfind("ERROR - CryptEnumProviders", 0), 0u) << err;
}

namespace tk = platform::token;
using ulko::test::kPin;
using ulko::test::MakeContainer;

// MakeToken asserts that token creation returns 0 and reports the serial if it fails.
// containerLimit is passed through unchanged, and the five-hundred test sets it to 700 so that the
// token can hold its 600 containers.
class CspLayer : public ulko::test::CspTest {
protected:
    void MakeToken(const char* model, const std::string& serial, DWORD containerLimit = 0) {
        tk::MakeOptions options;
        options.pin = kPin;
        options.containerLimit = containerLimit;
        ASSERT_EQ(tk::MakeToken(*tk::FindModel(model), serial, options, nullptr), 0u) << serial;
    }
};

// This plain TEST registers no provider, so acquiring the context fails. Because the third
// argument is false, the list is emptied before the failure, which is why "kept" is gone even
// though false is returned.
TEST(EnumKeyContainers, WithoutTheProviderIsAnError) {
    CONTLIST list{{"kept", 80}};
    std::string err;
    EXPECT_FALSE(EnumKeyContainers(80, &list, false, &err));
    EXPECT_EQ(err.rfind("EnumKeyContainers. Error during CryptAcquireContext!", 0), 0u) << err;
    EXPECT_TRUE(list.empty());
}

// With no containers, the third argument decides what happens to the list: true appends, so the
// existing item stays, and false empties the list first.
TEST_F(CspLayer, EnumKeyContainersAppendsEachTypeInOrder) {
    std::string err;
    CONTLIST list{{"kept", 1}};
    EXPECT_TRUE(EnumKeyContainers(75, &list, true, &err)) << err;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(EnumKeyContainers(75, &list, false, &err)) << err;
    EXPECT_TRUE(list.empty());

    MakeToken("aks", "0012");
    CryptReleaseContext(MakeContainer("\\\\.\\AKS Key 0\\k80", 80), 0);
    CryptReleaseContext(MakeContainer("\\\\.\\AKS Key 0\\k75", 75), 0);
    CryptReleaseContext(MakeContainer("\\\\.\\AKS Key 0\\k81", 81, AT_SIGNATURE), 0);
    // One appending call per type collects the containers in call order 75, 80, 81. Each name
    // comes back fully qualified: reader, "SCARD", model and serial ("AKSKey_0012"), "KEYS", then
    // the container name. GetReaderFromFQCN therefore recovers "AKS Key 0" with the smart-card
    // mark set.
    for (int type : {75, 80, 81}) EXPECT_TRUE(EnumKeyContainers(type, &list, true, &err)) << type << err;
    ASSERT_EQ(list.size(), 3u);
    const char* names[] = {"k75", "k80", "k81"};
    const int types[] = {75, 80, 81};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i].ContainerName, std::string("\\\\.\\AKS Key 0\\SCARD\\AKSKey_0012\\KEYS\\") + names[i]);
        EXPECT_EQ(list[i].ProvType, types[i]);
        bool mark = false;
        EXPECT_EQ(GetReaderFromFQCN(list[i].ContainerName, &mark), "AKS Key 0");
        EXPECT_TRUE(mark);
    }
}

// Every fetch gets a buffer for the longest name: a short name first must not shrink the next one's.
TEST_F(CspLayer, EnumKeyContainersSizesEveryFetchForTheLongestName) {
    // The containers are created shortest first, so the 100-character name comes last. Only the
    // last path component is kept, and the names are sorted, so the check does not depend on the
    // order the token lists them in.
    MakeToken("aktiv", "7");
    const std::string longName(100, 'z');
    for (const std::string& name : {std::string("a"), std::string("bb"), longName})
        ASSERT_EQ(tk::CreateContainer("7", name), 0u) << name;
    CONTLIST list;
    std::string err;
    ASSERT_TRUE(EnumKeyContainers(80, &list, false, &err)) << err;
    ASSERT_EQ(list.size(), 3u);
    std::vector<std::string> names;
    for (const ContListItem& item : list) names.push_back(item.ContainerName.substr(item.ContainerName.rfind('\\') + 1));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "bb", longName}));
}

// There are 600 containers on the token, yet enumeration still reports success and returns exactly
// 500 entries.
TEST_F(CspLayer, EnumKeyContainersStopsAtFiveHundred) {
    MakeToken("aks", "600", 700);
    for (int i = 0; i < 600; ++i) ASSERT_EQ(tk::CreateContainer("600", "c" + std::to_string(1000 + i)), 0u) << i;
    CONTLIST list;
    std::string err;
    EXPECT_TRUE(EnumKeyContainers(81, &list, false, &err)) << err;
    EXPECT_EQ(list.size(), 500u);
}

// MyGetProvParam allocates the block and hands ownership to the caller, who frees it here through
// TLocalFree. The returned length counts the terminating NUL, so a 20-character name gives 21.
TEST_F(CspLayer, MyGetProvParamReadsIntoACallerBlock) {
    HCRYPTPROV prov = ulko::test::Acquire("", 80, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    BYTE* data = nullptr;
    DWORD length = 0;
    std::string err;
    ASSERT_EQ(MyGetProvParam(prov, PP_NAME, &data, &length, &err), 0) << err;
    TLocalFree<BYTE> owner(data);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data)), ulko::test::ProvText(prov, PP_NAME));
    EXPECT_EQ(length, std::strlen(reinterpret_cast<char*>(data)) + 1);

    // A bogus handle returns 1, leaves the pointer null and writes the CryptGetProvParam prefix
    // into err.
    BYTE* none = nullptr;
    EXPECT_EQ(MyGetProvParam(0x4711, PP_NAME, &none, &length, &err), 1);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(err.rfind("MyGetProvParam. CryptGetProvParam failed.", 0), 0u) << err;
    CryptReleaseContext(prov, 0);
}

// For each GOST type, a call with a null array and capacity 0 only counts the algorithms, and
// GetFirstHashAlgId returns that type's hash. Capacity count+1 shows that filled is the real
// count, not the capacity. Each szClass is 14 characters padded with spaces, so "Хэширование" (11
// letters) gets 3 spaces.
TEST_F(CspLayer, AlgorithmsAreCountedFilledUpToTheCapacityAndClassed) {
    const struct {
        DWORD type;
        ALG_ID hash;
    } rows[] = {{75, CALG_GR3411}, {80, CALG_GR3411_2012_256}, {81, CALG_GR3411_2012_512}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        HCRYPTPROV prov = ulko::test::Acquire("", row.type, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
        int count = 0;
        EnumProvAlgorithms(prov, nullptr, 0, &count);
        ASSERT_GT(count, 1);
        EXPECT_EQ(GetFirstHashAlgId(prov), row.hash);

        std::vector<_PROV_ENUMALGS_EX2> all(count + 1);
        int filled = 0;
        EnumProvAlgorithms(prov, all.data(), count + 1, &filled);
        EXPECT_EQ(filled, count);
        bool sawHash = false;
        for (int i = 0; i < filled; ++i) {
            EXPECT_NE(all[i].aiAlgid, 0u);
            EXPECT_EQ(std::strlen(all[i].szClass), 14u) << all[i].szName;
            if (GET_ALG_CLASS(all[i].aiAlgid) == ALG_CLASS_HASH) {
                sawHash = true;
                EXPECT_EQ(all[i].szClass, Cp1251("Хэширование   "));
            }
        }
        EXPECT_TRUE(sawHash);

        // A smaller array is never written past its end.
        std::vector<_PROV_ENUMALGS_EX2> one(2);
        // The element just past capacity 1 holds a sentinel. It must be unchanged after the call
        // to prove nothing was written past the end of the array.
        one[1].aiAlgid = 0x7777;
        EnumProvAlgorithms(prov, one.data(), 1, &filled);
        EXPECT_EQ(filled, 1);
        EXPECT_EQ(one[0].aiAlgid, all[0].aiAlgid);
        EXPECT_EQ(one[1].aiAlgid, 0x7777u);
        CryptReleaseContext(prov, 0);
    }
    // A bogus handle resets the count from 5 to 0, and GetFirstHashAlgId returns 0 for it.
    int count = 5;
    EnumProvAlgorithms(0x4711, nullptr, 0, &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(GetFirstHashAlgId(0x4711), 0u);
}

}  // namespace
