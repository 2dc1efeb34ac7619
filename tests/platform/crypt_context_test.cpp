// Provider contexts: container names in every form, enumeration across the three types, flags and
// errors, two tokens, a token taken out between two calls, damaged container files.
#include <sys/stat.h>

#include "platform/crypt_support.h"

namespace {

using namespace ulko::test;

const DWORD kTypes[] = {PROV_GOST_2001_DH, PROV_GOST_2012_256, PROV_GOST_2012_512};

// Adds nothing to CspTest; the alias only gives these tests their own suite name, so every test
// below runs with whatever token and provider state CspTest prepares.
class CryptContext : public CspTest {};

// Three containers, one per provider type, plus one created with no key, are listed under each
// type and in each name form, and every listed name must open again.
TEST_F(CryptContext, EnumeratesEachTypesContainersInEveryNameForm) {
    platform::token::TokenInfo token = MakeTestToken("aks", "1001", kPin);
    // The token starts with no containers, so all three types must enumerate nothing before any
    // container is made.
    for (DWORD type : kTypes) EXPECT_TRUE(EnumContainers(type).empty()) << type;

    HCRYPTPROV a = MakeContainer("first", PROV_GOST_2001_DH);
    HCRYPTPROV b = MakeContainer("second", PROV_GOST_2012_256);
    // Only this container gets an AT_SIGNATURE key; the two above use MakeContainer's default key
    // spec.
    HCRYPTPROV c = MakeContainer("third", PROV_GOST_2012_512, AT_SIGNATURE);
    for (HCRYPTPROV p : {a, b, c}) CryptReleaseContext(p, 0);
    // "fresh" is created through the fully qualified reader path and never gets a key, so it shows
    // up under all three types in the checks below.
    HCRYPTPROV empty = Acquire("\\\\.\\" + token.reader + "\\fresh", PROV_GOST_2012_256, CRYPT_NEWKEYSET | CRYPT_SILENT);
    CryptReleaseContext(empty, 0);

    // A container with a key is listed under its key's type; one without a key under every type.
    const std::string fq = "\\\\.\\" + token.reader + "\\";
    // Flag 0 gives bare names, listed in name order: "fresh" comes before "second" under the
    // 2012-256 type even though it was created later.
    EXPECT_EQ(EnumContainers(PROV_GOST_2001_DH, 0), (std::vector<std::string>{"first", "fresh"}));
    EXPECT_EQ(EnumContainers(PROV_GOST_2012_256, CRYPT_FQCN), (std::vector<std::string>{fq + "fresh", fq + "second"}));
    // CRYPT_UNIQUE swaps the bare name for the token-qualified unique form, without the reader
    // prefix.
    EXPECT_EQ(EnumContainers(PROV_GOST_2012_512, CRYPT_UNIQUE),
              (std::vector<std::string>{"SCARD\\AKSKey_1001\\KEYS\\fresh", "SCARD\\AKSKey_1001\\KEYS\\third"}));
    // With no flags, EnumContainers gives the fully qualified prefix followed by the unique form,
    // so the default output joins the two forms checked above.
    EXPECT_EQ(EnumContainers(PROV_GOST_2012_512),
              (std::vector<std::string>{fq + "SCARD\\AKSKey_1001\\KEYS\\fresh", fq + "SCARD\\AKSKey_1001\\KEYS\\third"}));

    // Every listed name opens, and the context names its container the same ways.
    for (const std::string& name : EnumContainers(PROV_GOST_2012_256)) {
        HCRYPTPROV p = Acquire(name, PROV_GOST_2012_256);
        // Keeps the text after the last backslash. For fq + "SCARD\\AKSKey_1001\\KEYS\\second"
        // this gives "second". A name with no backslash stays whole, because npos + 1 wraps to 0.
        std::string own = name.substr(name.rfind('\\') + 1);
        EXPECT_EQ(ProvText(p, PP_CONTAINER), own);
        EXPECT_EQ(ProvText(p, PP_UNIQUE_CONTAINER), "SCARD\\AKSKey_1001\\KEYS\\" + own);
        EXPECT_EQ(ProvText(p, PP_NAME), "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider");
        // PP_PROVTYPE writes a DWORD, so size begins at sizeof type. A context acquired as
        // PROV_GOST_2012_256 is expected to report 80.
        DWORD type = 0, size = sizeof type;
        EXPECT_TRUE(CryptGetProvParam(p, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &size, 0));
        EXPECT_EQ(type, 80u);
        EXPECT_TRUE(CryptReleaseContext(p, 0));
    }
}

// Checks the PP_ENUMCONTAINERS size protocol. A null buffer asks for the longest name's size, a
// short buffer fails without moving the cursor, and after the last name CRYPT_NEXT keeps failing.
TEST_F(CryptContext, SizeQueryAnswersTheLongestNameAndEnumerationEnds) {
    platform::token::TokenInfo token = MakeTestToken("aktiv", "7", kPin);
    CryptReleaseContext(Acquire("\\\\.\\" + token.reader + "\\a", 80, CRYPT_NEWKEYSET | CRYPT_SILENT), 0);
    CryptReleaseContext(Acquire("\\\\.\\" + token.reader + "\\a-much-longer-name", 80, CRYPT_NEWKEYSET | CRYPT_SILENT), 0);
    // A verify context with an empty container name can only enumerate. It sees every container on
    // the inserted token.
    HCRYPTPROV prov = Acquire("", 80, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    DWORD size = 0;
    // A null buffer with CRYPT_FIRST asks for the size of the longest name plus its NUL: 18
    // characters + 1 = 19, the same as sizeof "a-much-longer-name".
    ASSERT_TRUE(CryptGetProvParam(prov, PP_ENUMCONTAINERS, nullptr, &size, CRYPT_FIRST));
    EXPECT_EQ(size, sizeof "a-much-longer-name");
    char small[2] = {'x', 'x'};
    // One byte is too small for "a" plus its NUL. The call must fail with ERROR_MORE_DATA, report
    // 2 and leave the buffer's bytes as they were.
    size = 1;
    SetLastError(kSentinel);
    EXPECT_FALSE(CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(small), &size, CRYPT_FIRST));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(small[0], 'x');
    char name[64];
    size = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &size, CRYPT_FIRST));
    EXPECT_STREQ(name, "a");  // the short buffer did not move the enumeration on
    size = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &size, CRYPT_NEXT));
    EXPECT_STREQ(name, "a-much-longer-name");
    // After the last name, CRYPT_NEXT fails with ERROR_NO_MORE_ITEMS. The second round shows the
    // cursor stays at the end instead of wrapping back to the first name.
    for (int again = 0; again < 2; ++again) {
        size = sizeof name;
        SetLastError(kSentinel);
        EXPECT_FALSE(CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &size, CRYPT_NEXT));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    }
    SetLastError(kSentinel);
    // An extra bit beside CRYPT_NEXT is rejected as NTE_BAD_FLAGS before any buffer or size check,
    // so the null buffer here does not matter.
    EXPECT_FALSE(CryptGetProvParam(prov, PP_ENUMCONTAINERS, nullptr, &size, CRYPT_NEXT | 0x100));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_FLAGS));
    CryptReleaseContext(prov, 0);
}

// 600 containers split evenly over the three types. The limit of 700 leaves room for all of them,
// and MakeToken's 0 return means the token was made.
TEST_F(CryptContext, SixHundredContainersAcrossTheThreeTypes) {
    platform::token::MakeOptions options;
    options.pin = kPin;
    options.containerLimit = 700;
    ASSERT_EQ(platform::token::MakeToken(*platform::token::FindModel("aks"), "600", options, nullptr), 0u);
    for (int i = 0; i < 600; ++i) {
        char name[16];
        // "c%03d" gives c000 to c599, well within 16 bytes, and the zero padding makes name order
        // equal to creation order.
        std::snprintf(name, sizeof name, "c%03d", i);
        // i % 3 sends every third container to the same type, so each type gets 200. Its first
        // name is the lowest i with that remainder: c000, c001 or c002 for kTypes[0], [1] and [2].
        CryptReleaseContext(MakeContainer(name, kTypes[i % 3]), 0);
    }
    for (DWORD type : kTypes) {
        std::vector<std::string> names = EnumContainers(type, 0);
        ASSERT_EQ(names.size(), 200u) << type;
        EXPECT_EQ(names.front(), type == 75 ? "c000" : type == 80 ? "c001" : "c002");
    }
}

// Each row is a CryptAcquireContextA call that must fail with a given HRESULT and leave the
// caller's handle alone. After the table, a null handle pointer and a case-changed provider name
// are checked.
TEST_F(CryptContext, RefusesBadArgumentsWithWindowsErrors) {
    platform::token::TokenInfo token = MakeTestToken("aks", "55", kPin);
    CryptReleaseContext(MakeContainer("kept", 80), 0);
    const std::string fq = "\\\\.\\" + token.reader + "\\";
    // A null provider lets the type choose its provider. The container field covers bare names,
    // reader paths and unique paths.
    struct Row {
        const char* what;
        std::string container;
        const char* provider;
        DWORD type;
        DWORD flags;
        HRESULT error;
    } rows[] = {
        {"unknown flag", "kept", nullptr, 80, 0x4, NTE_BAD_FLAGS},
        {"new and delete", "x", nullptr, 80, CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET, NTE_BAD_FLAGS},
        {"verify and new", "", nullptr, 80, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET, NTE_BAD_FLAGS},
        {"type not installed", "kept", nullptr, 1, 0, NTE_PROV_TYPE_NOT_DEF},
        {"another type's provider", "kept", "Ulko GOST R 34.10-2001 Cryptographic Service Provider", 80, 0,
         NTE_PROV_TYPE_NO_MATCH},
        {"provider not installed", "kept", "No Such Provider", 80, 0, NTE_KEYSET_NOT_DEF},
        {"no such container", "missing", nullptr, 80, 0, NTE_BAD_KEYSET},
        {"no such reader", "\\\\.\\Nobody 9\\kept", nullptr, 80, 0, NTE_BAD_KEYSET},
        {"another host", "\\\\far\\" + token.reader + "\\kept", nullptr, 80, 0, NTE_BAD_KEYSET_PARAM},
        {"empty reader", "\\\\.\\\\kept", nullptr, 80, 0, NTE_BAD_KEYSET_PARAM},
        {"backslash in name", "a\\b", nullptr, 80, 0, NTE_BAD_KEYSET_PARAM},
        {"unique of another serial", "SCARD\\AKSKey_56\\KEYS\\kept", nullptr, 80, 0, NTE_BAD_KEYSET},
        {"unique of another type", "SCARD\\AktivKey_55\\KEYS\\kept", nullptr, 80, 0, NTE_BAD_KEYSET},
        {"unique cut short", "SCARD\\AKSKey_55\\kept", nullptr, 80, 0, NTE_BAD_KEYSET_PARAM},
        {"unique without serial", "SCARD\\AKSKey_\\KEYS\\kept", nullptr, 80, 0, NTE_BAD_KEYSET_PARAM},
        {"created twice", "kept", nullptr, 80, CRYPT_NEWKEYSET, NTE_EXISTS},
        {"name too long", std::string(200, 'n'), nullptr, 80, CRYPT_NEWKEYSET, NTE_BAD_KEYSET_PARAM},
        {"verify with a container", fq + "kept", nullptr, 80, CRYPT_VERIFYCONTEXT, NTE_BAD_KEYSET_PARAM},
        {"delete a missing one", "missing", nullptr, 80, CRYPT_DELETEKEYSET, NTE_BAD_KEYSET},
    };
    for (const Row& row : rows) {
        // The handle is preset to a value no acquire would give, so the check below can show that
        // a failed call does not write it.
        HCRYPTPROV prov = 0x1234;
        SetLastError(kSentinel);
        EXPECT_FALSE(CryptAcquireContextA(&prov, row.container.c_str(), row.provider, row.type, row.flags)) << row.what;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(row.error)) << row.what;
        EXPECT_EQ(prov, 0x1234u) << row.what;
    }
    SetLastError(kSentinel);
    // A null out-pointer is refused with ERROR_INVALID_PARAMETER instead of the NTE_ codes used
    // for bad names and flags.
    EXPECT_FALSE(CryptAcquireContextA(nullptr, "kept", nullptr, 80, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The provider's own name, in any case, is accepted.
    HCRYPTPROV prov = 0;
    EXPECT_TRUE(CryptAcquireContextA(&prov, "kept", "crypto-pro gost r 34.10-2012 cryptographic service provider", 80, 0));
    CryptReleaseContext(prov, 0);
}

// Once the GOST providers are unregistered, type 80 has no provider. Even a verify context, which
// needs no container, fails with NTE_PROV_TYPE_NOT_DEF.
TEST_F(CryptContext, AMachineWithoutTheProvidersHasNoType) {
    ASSERT_TRUE(platform::UnregisterGostProviders());
    HCRYPTPROV prov = 0;
    SetLastError(kSentinel);
    EXPECT_FALSE(CryptAcquireContextA(&prov, nullptr, nullptr, 80, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_PROV_TYPE_NOT_DEF));
}

TEST_F(CryptContext, DefaultContainerNewAndDeleteOnTheInsertedToken) {
    SetLastError(kSentinel);
    HCRYPTPROV prov = 0;
    // No token has been made yet, so creating the default container fails on the missing card, not
    // on the name.
    EXPECT_FALSE(CryptAcquireContextA(&prov, nullptr, nullptr, 80, CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_E_NO_SMARTCARD));

    MakeTestToken("aks", "31", kPin);
    // With an empty name and CRYPT_NEWKEYSET, the provider picks the name. The test checks only
    // that it is 36 characters long.
    HCRYPTPROV made = Acquire("", 80, CRYPT_NEWKEYSET);  // named by the provider
    std::string name = ProvText(made, PP_CONTAINER);
    EXPECT_EQ(name.size(), 36u);
    CryptReleaseContext(made, 0);
    // Opening with an empty name and no flags must find the container just made, so the token's
    // only container acts as its default.
    HCRYPTPROV opened = Acquire("", 80, 0);  // the default container
    EXPECT_EQ(ProvText(opened, PP_CONTAINER), name);
    CryptReleaseContext(opened, 0);

    // The container has no key, so it is listed under every type. Deleting it through type 75
    // therefore works, and a successful delete sets the handle to 0 instead of returning a
    // context.
    prov = 0x99;
    EXPECT_TRUE(CryptAcquireContextA(&prov, name.c_str(), nullptr, 75, CRYPT_DELETEKEYSET));
    EXPECT_EQ(prov, 0u);
    EXPECT_TRUE(EnumContainers(80).empty());
    SetLastError(kSentinel);
    // With the token empty again, the default container is gone and a plain open fails with
    // NTE_BAD_KEYSET.
    EXPECT_FALSE(CryptAcquireContextA(&prov, nullptr, nullptr, 80, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
}

// A token limited to one container accepts the first CRYPT_NEWKEYSET and refuses the second with
// NTE_TOKEN_KEYSET_STORAGE_FULL.
TEST_F(CryptContext, AFullTokenRefusesANewContainer) {
    platform::token::MakeOptions options;
    options.pin = kPin;
    options.containerLimit = 1;
    ASSERT_EQ(platform::token::MakeToken(*platform::token::FindModel("aks"), "77", options, nullptr), 0u);
    CryptReleaseContext(Acquire("one", 80, CRYPT_NEWKEYSET), 0);
    HCRYPTPROV prov = 0;
    SetLastError(kSentinel);
    EXPECT_FALSE(CryptAcquireContextA(&prov, "two", nullptr, 80, CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_TOKEN_KEYSET_STORAGE_FULL));
}

// With two tokens inserted, a bare name cannot say where a new container goes. A reader path can,
// and enumeration lists each container under its own reader and its own model's unique prefix.
TEST_F(CryptContext, TwoTokensInsertedAreTheirReadersEach) {
    platform::token::TokenInfo first = MakeTestToken("aks", "A1", kPin);
    platform::token::TokenInfo second = MakeTestToken("aktiv", "B2", kPin);
    HCRYPTPROV prov = 0;
    SetLastError(kSentinel);
    // A bare name with CRYPT_NEWKEYSET is ambiguous when two readers are present, so it is refused
    // as a bad parameter.
    EXPECT_FALSE(CryptAcquireContextA(&prov, "where", nullptr, 80, CRYPT_NEWKEYSET | CRYPT_SILENT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET_PARAM));
    CryptReleaseContext(Acquire("\\\\.\\" + first.reader + "\\on-first", 80, CRYPT_NEWKEYSET), 0);
    CryptReleaseContext(Acquire("\\\\.\\" + second.reader + "\\on-second", 80, CRYPT_NEWKEYSET), 0);
    // The first token's container comes first. Each name carries its own reader and a unique path
    // built from that token's model and serial.
    std::vector<std::string> names = EnumContainers(80);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "\\\\.\\" + first.reader + "\\SCARD\\AKSKey_A1\\KEYS\\on-first");
    EXPECT_EQ(names[1], "\\\\.\\" + second.reader + "\\SCARD\\AktivKey_B2\\KEYS\\on-second");
    // A plain name is found on whichever token holds it; a verify context of one reader lists its own.
    HCRYPTPROV p = Acquire("on-second", 80);
    EXPECT_EQ(ProvText(p, PP_SMARTCARD_READER), second.reader);
    CryptReleaseContext(p, 0);
    // A reader path with an empty container part gives a verify context limited to that reader, so
    // only "on-first" is listed.
    HCRYPTPROV v = Acquire("\\\\.\\" + first.reader + "\\", 80, CRYPT_VERIFYCONTEXT);
    char name[128];
    DWORD size = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(v, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &size, CRYPT_FIRST));
    EXPECT_STREQ(name, "on-first");
    size = sizeof name;
    EXPECT_FALSE(CryptGetProvParam(v, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &size, CRYPT_NEXT));
    CryptReleaseContext(v, 0);
}

// Removing the token invalidates contexts opened before removal. Every call on them fails with
// SCARD_W_REMOVED_CARD, and putting the token back does not revive them.
TEST_F(CryptContext, ATokenTakenOutBetweenTwoCallsIsGoneForTheContext) {
    MakeTestToken("aks", "R1", kPin);
    HCRYPTPROV prov = MakeContainer("here", 80);
    // SetInserted returns 0 on success. The context was made while the token was inserted.
    ASSERT_EQ(platform::token::SetInserted("R1", false), 0u);
    DWORD size = 0;
    SetLastError(kSentinel);
    EXPECT_FALSE(CryptGetProvParam(prov, PP_UNIQUE_CONTAINER, nullptr, &size, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_W_REMOVED_CARD));
    HCRYPTKEY key = 0;
    SetLastError(kSentinel);
    EXPECT_FALSE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_W_REMOVED_CARD));
    // With the token out, enumeration finds nothing instead of failing.
    EXPECT_TRUE(EnumContainers(80).empty());
    // Put back, the token is a new insertion: the old context stays gone, a new one works.
    ASSERT_EQ(platform::token::SetInserted("R1", true), 0u);
    SetLastError(kSentinel);
    EXPECT_FALSE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_W_REMOVED_CARD));
    // Releasing a context whose token was removed still succeeds, so the handle can always be
    // freed.
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
    HCRYPTPROV again = Acquire("here", 80);
    EXPECT_TRUE(CryptGetUserKey(again, AT_KEYEXCHANGE, &key));
    CryptDestroyKey(key);
    CryptReleaseContext(again, 0);
}

// A context with two references survives one release. After the last release its handle, 0 and an
// arbitrary value are all refused, each with the error code of the handle kind the call expects.
TEST_F(CryptContext, WrongAndReleasedHandlesAreRefused) {
    MakeTestToken("aks", "H1", kPin);
    HCRYPTPROV prov = MakeContainer("h", 80);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_GR3411_2012_256, 0, 0, &hash));
    // AddRef raises the count to two. The first release below leaves one, so PP_NAME still
    // answers, and the second release frees the context.
    EXPECT_TRUE(CryptContextAddRef(prov, nullptr, 0));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
    DWORD size = 0;
    EXPECT_TRUE(CryptGetProvParam(prov, PP_NAME, nullptr, &size, 0));  // one reference is left
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
    struct Row {
        const char* what;
        // All CryptoAPI handle types are ULONG_PTR, so one row type covers provider, key and hash
        // calls. The capture-less lambdas convert to plain function pointers.
        BOOL (*call)(ULONG_PTR);
        HRESULT error;
    } rows[] = {
        {"release", [](ULONG_PTR h) { return CryptReleaseContext(h, 0); }, NTE_BAD_UID},
        {"get param", [](ULONG_PTR h) { DWORD n = 4; return CryptGetProvParam(h, PP_NAME, nullptr, &n, 0); }, NTE_BAD_UID},
        {"set pin", [](ULONG_PTR h) { return CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("1"), 0); },
         NTE_BAD_UID},
        {"user key", [](ULONG_PTR h) { HCRYPTKEY k = 7; return CryptGetUserKey(h, AT_KEYEXCHANGE, &k); }, NTE_BAD_UID},
        {"gen key", [](ULONG_PTR h) { HCRYPTKEY k = 7; return CryptGenKey(h, AT_SIGNATURE, 0, &k); }, NTE_BAD_UID},
        {"create hash", [](ULONG_PTR h) { HCRYPTHASH k = 7; return CryptCreateHash(h, CALG_GR3411, 0, 0, &k); }, NTE_BAD_UID},
        {"random", [](ULONG_PTR h) { BYTE b[4]; return CryptGenRandom(h, 4, b); }, NTE_BAD_UID},
        {"destroy key", [](ULONG_PTR h) { return CryptDestroyKey(h); }, NTE_BAD_KEY},
        {"key param", [](ULONG_PTR h) { DWORD n = 4; return CryptGetKeyParam(h, KP_ALGID, nullptr, &n, 0); }, NTE_BAD_KEY},
        {"hash data", [](ULONG_PTR h) { return CryptHashData(h, reinterpret_cast<const BYTE*>("a"), 1, 0); }, NTE_BAD_HASH},
        {"sign", [](ULONG_PTR h) { DWORD n = 0; return CryptSignHashA(h, AT_KEYEXCHANGE, nullptr, 0, nullptr, &n); },
         NTE_BAD_HASH},
    };
    // 0 was never a handle, prov has just been fully released, and 0x7777 was never issued. All
    // three must be refused the same way for every row.
    for (ULONG_PTR bad : {ULONG_PTR{0}, prov, ULONG_PTR{0x7777}}) {
        for (const Row& row : rows) {
            SetLastError(kSentinel);
            EXPECT_FALSE(row.call(bad)) << row.what << " " << bad;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(row.error)) << row.what << " " << bad;
        }
    }
    // A hash outlives its context's release, as on Windows; a provider handle is no hash.
    EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("abc"), 3, 0));
    EXPECT_TRUE(CryptDestroyHash(hash));
    SetLastError(kSentinel);
    // A second destroy of the same hash fails with NTE_BAD_HASH, because the first destroy made
    // the handle unknown.
    EXPECT_FALSE(CryptDestroyHash(hash));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_HASH));
}

// The key files of one container are overwritten with junk. The container must still be listed,
// opened and deleted, while reading or using its key fails with NTE_KEYSET_ENTRY_BAD.
TEST_F(CryptContext, DamagedContainerFilesGiveAClearError) {
    MakeTestToken("aks", "D1", kPin);
    CryptReleaseContext(MakeContainer("broken", 80), 0);
    CryptReleaseContext(MakeContainer("whole", 80), 0);
    std::string dir = platform::token::TokenDir("D1") + "/containers/62726f6b656e";  // "broken"
    struct stat st;
    // Checks that the container directory exists under the token, so the writes below replace its
    // key files instead of creating stray ones.
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    WriteFile(dir + "/exchange.pub", "not a key");
    WriteFile(dir + "/exchange.key", std::string(40, '\x01'));

    EXPECT_EQ(EnumContainers(80, 0), (std::vector<std::string>{"broken", "whole"}));
    EXPECT_EQ(EnumContainers(75, 0), (std::vector<std::string>{"broken"}));  // listed under every type
    HCRYPTPROV prov = Acquire("broken", 80);
    HCRYPTKEY key = 5;
    SetLastError(kSentinel);
    // The damaged key is reported as NTE_KEYSET_ENTRY_BAD, and the caller's key handle keeps its
    // old value 5.
    EXPECT_FALSE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD));
    EXPECT_EQ(key, 5u);
    // The PIN is accepted and a hash is made first, so the signing failure below can only come
    // from the damaged key entry.
    ASSERT_TRUE(CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_GR3411_2012_256, 0, 0, &hash));
    DWORD size = 0;
    SetLastError(kSentinel);
    EXPECT_FALSE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD));
    CryptDestroyHash(hash);
    CryptReleaseContext(prov, 0);
    // Deleting it still works.
    HCRYPTPROV gone = 0;
    EXPECT_TRUE(CryptAcquireContextA(&gone, "broken", nullptr, 80, CRYPT_DELETEKEYSET));
}

}  // namespace
