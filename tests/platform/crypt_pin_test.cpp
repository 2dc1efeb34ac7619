// PINs: the counter and the lock, the signature-size check, silent contexts, the prompt, the PIN change,
// and no PIN or private key in clear on the token.
#include <dirent.h>

#include <functional>

#include "token/token.h"
#include "platform/crypt_support.h"

namespace {

using namespace ulko::test;

// Each test gets a fresh token "P1" of model "aks" with PIN kPin and three tries, holding the
// container "keyed".
class CryptPin : public CspTest {
protected:
    void SetUp() override {
        CspTest::SetUp();
        platform::token::MakeOptions options;
        options.pin = kPin;
        // Three tries is the start every count in these tests runs down from.
        options.retriesMax = 3;
        ASSERT_EQ(platform::token::MakeToken(*platform::token::FindModel("aks"), "P1", options, &token_), 0u);
        // The creating context is released at once, so each test begins from a context it acquires
        // itself.
        CryptReleaseContext(MakeContainer("keyed", 80), 0);
    }

    // Reads the tries from the token's stored info rather than through a context; a failed read is
    // flagged but the info's value is still returned.
    DWORD RetriesLeft() {
        platform::token::TokenInfo info;
        EXPECT_EQ(platform::token::ReadToken("P1", &info), 0u);
        return info.retriesLeft;
    }

    // The signature-size query that callers use to check a PIN: FALSE with the error, or TRUE.
    static BOOL SizeQuery(HCRYPTPROV prov, DWORD* error) {
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(CryptCreateHash(prov, CALG_GR3411_2012_256, 0, 0, &hash));
        CryptHashData(hash, reinterpret_cast<const BYTE*>("0123456789"), 10, 0);
        DWORD size = 0;
        SetLastError(kSentinel);
        // A null signature buffer makes this a size query; it still needs a PIN that the token
        // accepts, which is why it serves as a PIN check.
        BOOL ok = CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &size);
        *error = ok ? 0 : GetLastError();
        if (ok) {
            EXPECT_EQ(size, 64u);
        }
        CryptDestroyHash(hash);
        return ok;
    }

    static BOOL SetPin(HCRYPTPROV prov, const char* pin) {
        SetLastError(kSentinel);
        // The PIN goes in as a C string with flags 0; the sentinel lets callers trust the error
        // they read afterwards.
        return CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(pin), 0);
    }

    // Filled by MakeToken; the prompt test takes the reader name from it.
    platform::token::TokenInfo token_;
};

TEST_F(CryptPin, WrongPinsCountDownAndLockTheToken) {
    HCRYPTPROV prov = Acquire("keyed", 80);
    EXPECT_FALSE(SetPin(prov, "00000000"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    // One wrong PIN takes the count from three to two.
    EXPECT_EQ(RetriesLeft(), 2u);
    // The size query must not pass after a wrong PIN, and it costs no further try.
    DWORD error = 0;
    EXPECT_FALSE(SizeQuery(prov, &error));
    EXPECT_EQ(error, static_cast<DWORD>(SCARD_W_WRONG_CHV));
    EXPECT_EQ(RetriesLeft(), 2u);
    // A right one restores the tries.
    EXPECT_TRUE(SetPin(prov, kPin));
    EXPECT_EQ(RetriesLeft(), 3u);
    EXPECT_TRUE(SizeQuery(prov, &error));

    // Rows run in order from three tries: "1" leaves 2, the empty string counts as a wrong try and
    // leaves 1, and the third wrong PIN leaves 0 with the blocked error instead of the wrong-PIN
    // one.
    struct Row {
        const char* pin;
        HRESULT error;
        DWORD left;
    } rows[] = {
        {"1", SCARD_W_WRONG_CHV, 2},
        {"", SCARD_W_WRONG_CHV, 1},
        {"87654321", SCARD_W_CHV_BLOCKED, 0},
        {kPin, SCARD_W_CHV_BLOCKED, 0},  // locked: the right PIN too is refused
    };
    for (const Row& row : rows) {
        EXPECT_FALSE(SetPin(prov, row.pin)) << row.pin;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(row.error)) << row.pin;
        EXPECT_EQ(RetriesLeft(), row.left) << row.pin;
    }
    // Once locked, the size query reports the lock, not a wrong PIN.
    EXPECT_FALSE(SizeQuery(prov, &error));
    EXPECT_EQ(error, static_cast<DWORD>(SCARD_W_CHV_BLOCKED));
    CryptReleaseContext(prov, 0);
}

TEST_F(CryptPin, SilentContextsAskNobody) {
    int asked = 0;
    // The handler counts its calls and would answer the right PIN, so a count of zero shows the
    // silent context never asked.
    platform::SetPinPromptHandler([&](const platform::PinPrompt&) {
        ++asked;
        return std::optional<std::string>(kPin);
    });
    HCRYPTPROV prov = Acquire("keyed", 80, CRYPT_SILENT);
    DWORD error = 0;
    EXPECT_FALSE(SizeQuery(prov, &error));
    EXPECT_EQ(error, static_cast<DWORD>(NTE_SILENT_CONTEXT));
    HCRYPTKEY key = 0;
    SetLastError(kSentinel);
    // Key generation is refused the same way, and the count stays at three, so no try was spent.
    EXPECT_FALSE(CryptGenKey(prov, AT_SIGNATURE, 0, &key));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_SILENT_CONTEXT));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(RetriesLeft(), 3u);
    CryptReleaseContext(prov, 0);
}

TEST_F(CryptPin, ThePromptIsAskedOnceAndItsAnswerCounts) {
    // Rows share one token in order: a cancel spends nothing, "wrong" takes 3 to 2, and "right"
    // then sees 2 before the prompt and restores 3.
    struct Row {
        const char* what;
        bool installed;
        std::optional<std::string> answer;
        HRESULT error;
        DWORD left;
    } rows[] = {
        {"no handler", false, std::nullopt, SCARD_W_CANCELLED_BY_USER, 3},
        {"cancelled", true, std::nullopt, SCARD_W_CANCELLED_BY_USER, 3},
        {"wrong", true, std::string("99"), SCARD_W_WRONG_CHV, 2},
        {"right", true, std::string(kPin), 0, 3},
    };
    for (const Row& row : rows) {
        std::vector<platform::PinPrompt> asked;
        if (row.installed) {
            platform::SetPinPromptHandler([&](const platform::PinPrompt& p) {
                asked.push_back(p);
                return row.answer;
            });
        } else {
            // The empty handler removes the one the previous row installed.
            platform::SetPinPromptHandler({});
        }
        // The container is named with its reader and acquired with flags 0, so a prompt is
        // allowed.
        HCRYPTPROV prov = Acquire("\\\\.\\" + token_.reader + "\\keyed", 80, 0);
        DWORD before = RetriesLeft();
        DWORD error = 0;
        // The result is not checked here; error holds the outcome, zero on success.
        SizeQuery(prov, &error);
        EXPECT_EQ(error, static_cast<DWORD>(row.error)) << row.what;
        EXPECT_EQ(RetriesLeft(), row.left) << row.what;
        ASSERT_EQ(asked.size(), row.installed ? 1u : 0u) << row.what;
        if (row.installed) {
            EXPECT_EQ(asked[0].reader, token_.reader);
            EXPECT_EQ(asked[0].container, "keyed");
            // The prompt shows the tries left before this attempt, 2 in the "right" row.
            EXPECT_EQ(asked[0].retriesLeft, before) << row.what;
        }
        if (row.error == 0) {
            EXPECT_TRUE(SizeQuery(prov, &error));  // the context keeps the PIN: no second prompt
            EXPECT_EQ(asked.size(), 1u);
        }
        CryptReleaseContext(prov, 0);
    }
}

TEST_F(CryptPin, ThePinChangeKeepsTheKeys) {
    HCRYPTPROV prov = Acquire("keyed", 80);
    CRYPT_PIN_PARAM change{};
    change.type = CRYPT_PIN_PASSWD;
    change.dest.passwd = "24681357";
    SetLastError(kSentinel);
    EXPECT_FALSE(CryptSetProvParam(prov, PP_CHANGE_PIN, reinterpret_cast<const BYTE*>(&change), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_SILENT_CONTEXT));  // the current PIN is not known
    // With the current PIN given, a change is now possible.
    ASSERT_TRUE(SetPin(prov, kPin));
    CRYPT_PIN_PARAM empty = change;
    empty.dest.passwd = "";
    SetLastError(kSentinel);
    // An empty new PIN is refused as bad data.
    EXPECT_FALSE(CryptSetProvParam(prov, PP_CHANGE_PIN, reinterpret_cast<const BYTE*>(&empty), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));
    ASSERT_TRUE(CryptSetProvParam(prov, PP_CHANGE_PIN, reinterpret_cast<const BYTE*>(&change), 0));
    DWORD error = 0;
    // The key still signs in the same context after the change.
    EXPECT_TRUE(SizeQuery(prov, &error));
    CryptReleaseContext(prov, 0);

    // A new context shows the change was stored: the old PIN is refused, the new one accepted, and
    // the same key still signs.
    HCRYPTPROV again = Acquire("keyed", 80);
    EXPECT_FALSE(SetPin(again, kPin));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    EXPECT_TRUE(SetPin(again, "24681357"));
    EXPECT_TRUE(SizeQuery(again, &error)) << std::hex << error;
    CryptReleaseContext(again, 0);
}

// Every byte of every file under a folder.
void ForEachFile(const std::string& dir, const std::function<void(const std::string&, const std::string&)>& visit) {
    DIR* d = opendir(dir.c_str());
    // A folder that cannot be opened is passed over without error, so the caller's file count is
    // what shows the path was read.
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        // Subfolders are walked depth-first; every other entry is read whole and handed over with
        // its path.
        if (e->d_type == DT_DIR)
            ForEachFile(path, visit);
        else
            visit(path, ReadFile(path));
    }
    closedir(d);
}

TEST_F(CryptPin, NoPinAndNoPrivateKeyInClearOnTheToken) {
    HCRYPTPROV prov = Acquire("keyed", 80);
    ASSERT_TRUE(SetPin(prov, kPin));
    // The private key as the engine writes it, taken from the token with the PIN.
    platform::token::PinKey pinKey;
    // VerifyPin yields the PinKey that ReadPrivateKey needs to read the stored key back in clear.
    ASSERT_EQ(platform::token::VerifyPin("P1", kPin, &pinKey), 0u);
    platform::token::SecretBytes privateDer;
    ASSERT_EQ(platform::token::ReadPrivateKey(pinKey, "keyed", AT_KEYEXCHANGE, &privateDer), 0u);
    // More than 40 bytes keeps the 32-byte tail slice in range.
    ASSERT_GT(privateDer.bytes.size(), 40u);
    std::string secretTail(privateDer.bytes.end() - 32, privateDer.bytes.end());  // the key's own bytes
    // The reversed tail also catches the key bytes stored in the other byte order.
    std::string reversedTail(secretTail.rbegin(), secretTail.rend());
    int files = 0;
    ForEachFile(platform::token::TokenDir("P1"), [&](const std::string& path, const std::string& bytes) {
        ++files;
        EXPECT_EQ(bytes.find(kPin), std::string::npos) << path;
        EXPECT_EQ(bytes.find(secretTail), std::string::npos) << path;
        EXPECT_EQ(bytes.find(reversedTail), std::string::npos) << path;
    });
    // At least three files seen means the search covered the token store and not an empty or
    // missing folder.
    EXPECT_GE(files, 3);
    CryptReleaseContext(prov, 0);
}

}  // namespace
