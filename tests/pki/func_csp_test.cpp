// Token discovery and PINs over real token media.
// Russian literals are UTF-8 here and reach the code under test through Cp1251.
#include "pki/Func_csp.h"

#include <gtest/gtest.h>

#include "common/Encoding.h"
#include "platform/crypt_support.h"
#include "platform/win32.h"
#include "pki/Func_scard.h"

namespace {

// The third component from the end is split at its last underscore into type and serial, so "a__5"
// gives type "a_" and serial "5". Fewer than four components returns 1. A component with no
// underscore, or with nothing after it, returns 2. On either failure both outputs are emptied.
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
        // Both outputs start as "old", so the rows prove that they are overwritten in every case,
        // failures included.
        std::string serial = "old", type = "old";
        EXPECT_EQ(ParseUniqueContainerName(row.name, &serial, &type), row.result) << row.name;
        EXPECT_EQ(serial, row.serial) << row.name;
        EXPECT_EQ(type, row.type) << row.name;
    }
}

namespace tk = platform::token;
using ulko::test::Acquire;
using ulko::test::kPin;
using ulko::test::MakeContainer;

class TokenDiscovery : public ulko::test::CspTest {
protected:
    void MakeToken(const char* model, const std::string& serial) {
        tk::MakeOptions options;
        options.pin = kPin;
        ASSERT_EQ(tk::MakeToken(*tk::FindModel(model), serial, options, nullptr), 0u) << serial;
    }
    // Reads how many PIN tries the token has left, as the token media itself records it.
    DWORD RetriesLeft(const std::string& serial) {
        tk::TokenInfo info;
        EXPECT_EQ(tk::ReadToken(serial, &info), 0u);
        return info.retriesLeft;
    }
};

// With no token and a non-null flag, the flag is set, err stays empty and serial is cleared.
// Passing nullptr for the flag turns the same case into the warning text.
TEST_F(TokenDiscovery, NoTokenSetsTheFlagOrGivesTheText) {
    bool noToken = false;
    std::string serial = "x", type = "x", err;
    EXPECT_FALSE(GetTokenSerial(&noToken, &serial, &type, &err));
    EXPECT_TRUE(noToken);
    EXPECT_EQ(err, "");
    EXPECT_EQ(serial, "");
    EXPECT_FALSE(GetTokenSerial(nullptr, &serial, &type, &err));
    EXPECT_EQ(err, Cp1251("Внимание! Не найдено ни одного Token. Убедитесь, что Token вставлен и содержит контейнеры."));
}

// For a single token, the serial and type come from its container name. GetETokenSerial on an
// acquired context gives reader "SCARD". After the context is released, the same handle returns 1.
TEST_F(TokenDiscovery, SerialOfTheOneTokenAndRefusalOfTwo) {
    MakeToken("aks", "0012");
    CryptReleaseContext(MakeContainer("\\\\.\\AKS Key 0\\c1", 80), 0);
    bool noToken = true;
    std::string serial, type, err;
    EXPECT_TRUE(GetTokenSerial(&noToken, &serial, &type, &err)) << err;
    EXPECT_FALSE(noToken);
    EXPECT_EQ(serial, "0012");
    EXPECT_EQ(type, "AKSKey");

    HCRYPTPROV prov = Acquire("\\\\.\\AKS Key 0\\c1", 80);
    std::string reader;
    EXPECT_EQ(GetETokenSerial(prov, &serial, &type, &reader, &err), 0);
    EXPECT_EQ(reader, "SCARD");
    EXPECT_EQ(serial, "0012");
    CryptReleaseContext(prov, 0);
    EXPECT_EQ(GetETokenSerial(prov, &serial, &type, &reader, &err), 1);

    // A second token of another model makes GetTokenSerial refuse. noToken stays false, and the
    // text names both readers.
    MakeToken("aktiv", "77");
    CryptReleaseContext(MakeContainer("\\\\.\\Aktiv Key 0\\c2", 75), 0);
    EXPECT_FALSE(GetTokenSerial(&noToken, &serial, &type, &err));
    EXPECT_FALSE(noToken);
    EXPECT_EQ(err.rfind(Cp1251("Обнаружено два носителя на компьютере:\r\n-")), 0u) << err;
    EXPECT_NE(err.find("AKS Key 0"), std::string::npos);
    EXPECT_NE(err.find("Aktiv Key 0"), std::string::npos);
}

// GetKeySpec returns 0 with the kind of key the container holds. It returns 2 with a message for a
// container without keys. For a bogus handle it returns 1 and leaves the kind untouched, which the
// sentinel shows.
TEST_F(TokenDiscovery, KeySpecOfTheContainer) {
    MakeToken("aks", "5");
    HCRYPTPROV exchange = MakeContainer("\\\\.\\AKS Key 0\\x", 80, AT_KEYEXCHANGE);
    HCRYPTPROV signature = MakeContainer("\\\\.\\AKS Key 0\\s", 80, AT_SIGNATURE);
    HCRYPTPROV empty = Acquire("\\\\.\\AKS Key 0\\e", 80, CRYPT_NEWKEYSET | CRYPT_SILENT);
    DWORD kind = 0;
    std::string err;
    EXPECT_EQ(GetKeySpec(exchange, &kind, &err), 0);
    EXPECT_EQ(kind, static_cast<DWORD>(AT_KEYEXCHANGE));
    EXPECT_EQ(GetKeySpec(signature, &kind, &err), 0);
    EXPECT_EQ(kind, static_cast<DWORD>(AT_SIGNATURE));
    kind = 0xdeadbeef;
    EXPECT_EQ(GetKeySpec(empty, &kind, &err), 2);
    EXPECT_EQ(err, Cp1251("GetKeySpec. Не найдено ключевой информации в контейнере"));
    EXPECT_EQ(GetKeySpec(0x4711, &kind, &err), 1);
    EXPECT_EQ(kind, 0xdeadbeefu);
    for (HCRYPTPROV p : {exchange, signature, empty}) CryptReleaseContext(p, 0);
}

// A wrong PIN makes CheckPIN return 3 with a text that never repeats that PIN. A bogus handle
// fails at creating the hash, with code 1, which shows that the check signs with a real hash.
TEST_F(TokenDiscovery, CheckPinByARealSignatureAndThePinChange) {
    MakeToken("aks", "9");
    CryptReleaseContext(MakeContainer("\\\\.\\AKS Key 0\\c", 80), 0);
    std::string err;
    {
        HCRYPTPROV prov = Acquire("\\\\.\\AKS Key 0\\c", 80);
        SetPIN(prov, AT_KEYEXCHANGE, "00000000");
        EXPECT_EQ(CheckPIN(prov, AT_KEYEXCHANGE, &err), 3);
        EXPECT_FALSE(err.empty());
        EXPECT_EQ(err.find("00000000"), std::string::npos);
        CryptReleaseContext(prov, 0);
    }
    // The tries are read after the wrong PIN. Setting the right PIN on a fresh context already
    // raises the count, before CheckPIN runs.
    const DWORD before = RetriesLeft("9");
    HCRYPTPROV prov = Acquire("\\\\.\\AKS Key 0\\c", 80);
    SetPIN(prov, AT_KEYEXCHANGE, kPin);
    EXPECT_GT(RetriesLeft("9"), before);  // a right PIN restores the tries
    err.clear();
    EXPECT_EQ(CheckPIN(prov, AT_KEYEXCHANGE, &err), 0) << err;
    EXPECT_TRUE(ChangePIN(prov, "87654321", &err)) << err;
    CryptReleaseContext(prov, 0);

    // A fresh context must accept the new PIN, which shows that ChangePIN changed the PIN stored
    // on the token.
    prov = Acquire("\\\\.\\AKS Key 0\\c", 80);
    SetPIN(prov, AT_KEYEXCHANGE, "87654321");
    EXPECT_EQ(CheckPIN(prov, AT_KEYEXCHANGE, &err), 0) << err;
    CryptReleaseContext(prov, 0);

    EXPECT_EQ(CheckPIN(0x4711, AT_KEYEXCHANGE, &err), 1);
    EXPECT_EQ(err.rfind("CreateHash. Unknown hash algorithm for asked provider.", 0), 0u) << err;
    EXPECT_FALSE(ChangePIN(0x4711, "1", &err));
    EXPECT_EQ(err.rfind("Error during CHANGE_PIN.", 0), 0u) << err;
}

}  // namespace
