// The provider's handles: contexts on a token's container, keys and hashes. Private to the crypt area.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypt/gost.h"
#include "token/token.h"
#include "kit/kit.h"

namespace platform::crypt {

// Where a context's container lies: its token and its own name there.
struct TokenPlace {
    std::string serial;
    std::string reader;
    std::string typeTag;  // the model's token type, as the unique name carries it
    DWORD insertions = 0;
};

// One container in an enumeration snapshot.
struct ListedContainer {
    TokenPlace place;
    std::string name;
};

struct ProvContext : detail::HandleObject {
    static constexpr detail::HandleType kType = detail::HandleType::CryptProv;
    ProvContext() : HandleObject(kType) {}
    const ProviderKind* kind = nullptr;
    std::string providerName;
    bool verifyOnly = false;
    bool silent = false;
    bool onToken = false;
    TokenPlace place;   // when onToken
    std::string name;   // the container's own name; "" for a verify-only context
    std::string readerFilter;  // a verify-only context named by its reader lists that reader only

    std::mutex lock;
    int references = 1;
    token::MetaStamp stamp;   // the token's state last seen present
    std::optional<token::PinKey> pin;
    DWORD pinRefused = 0;     // the token's answer to the last PIN given, until another is given
    SharedPkey privateKeys[3];  // opened keys by key kind
    std::vector<ListedContainer> listed;
    std::size_t nextListed = 0;
    std::size_t nextAlgorithm = 0;
};

struct KeyObject : detail::HandleObject {
    static constexpr detail::HandleType kType = detail::HandleType::CryptKey;
    KeyObject() : HandleObject(kType) {}
    std::shared_ptr<ProvContext> prov;
    DWORD keyKind = 0;  // 0 for an imported public key
    ALG_ID algid = 0;
    const ProviderKind* kind = nullptr;
    SharedPkey publicKey;
};

struct HashObject : detail::HandleObject {
    static constexpr detail::HandleType kType = detail::HandleType::CryptHash;
    HashObject() : HandleObject(kType) {}
    ~HashObject() override { EVP_MD_CTX_free(md); }
    std::shared_ptr<ProvContext> prov;
    const HashAlgorithm* algorithm = nullptr;
    EVP_MD_CTX* md = nullptr;
    bool finished = false;
    Bytes value;
    std::mutex lock;
};

// The object behind a handle, or nullptr with the error Windows gives for a bad one of its kind.
std::shared_ptr<ProvContext> FindProv(HCRYPTPROV handle);
std::shared_ptr<KeyObject> FindKey(HCRYPTKEY handle);
std::shared_ptr<HashObject> FindHash(HCRYPTHASH handle);
ULONG_PTR AddHandle(std::shared_ptr<detail::HandleObject> object);

// FALSE with the last error set; error codes of the token media are made the provider's here.
BOOL Fail(DWORD error);
DWORD ProviderError(DWORD tokenError);
// The size protocol of the Get*Param calls for a fixed value.
BOOL ReturnBytes(const void* value, DWORD size, BYTE* data, DWORD* dataLength);
inline BOOL ReturnDword(DWORD value, BYTE* data, DWORD* dataLength) {
    return ReturnBytes(&value, sizeof value, data, dataLength);
}
// A parameter the provider does not have: one trace line, and NTE_BAD_TYPE as Windows answers.
BOOL NotProvided(const char* call, DWORD param);

// 0 while the context's token is the one inserted when the context was made; SCARD_W_REMOVED_CARD
// once it was taken out (also when it went back in since). The caller holds the context's lock.
DWORD CheckPresent(ProvContext& ctx);
// The verified PIN key of the context's token: the one given, else asked through the prompt when the
// context may show one. The caller holds lock, which is let go while the prompt runs.
DWORD EnsurePin(ProvContext& ctx, std::unique_lock<std::mutex>& lock);
// The container's private key of that kind, opened with the PIN (kept open for the context).
// PP_KEYEXCHANGE_PIN / PP_SIGNATURE_PIN: the PIN checked on the token at once (a wrong one spends a try).
DWORD GivePin(ProvContext& ctx, std::string_view pin);
// The PIN change: the current PIN as EnsurePin finds it, then every key sealed anew under the new one.
DWORD ChangeTokenPin(ProvContext& ctx, std::string_view newPin, std::unique_lock<std::mutex>& lock);
DWORD OpenPrivateKey(ProvContext& ctx, DWORD keyKind, std::unique_lock<std::mutex>& lock, SharedPkey* key);
DWORD OpenPublicKey(const ProvContext& ctx, DWORD keyKind, SharedPkey* key);
// The unique name: "SCARD\<type>_<serial>\KEYS\<name>".
std::string UniqueName(const TokenPlace& place, const std::string& name);
// Whether a container belongs to the provider type's list: its key is of that type, or it has none.
bool FitsType(const TokenPlace& place, const std::string& name, const ProviderKind& kind);
TokenPlace PlaceOf(const token::TokenInfo& info);
// The key of a certificate's public-key information; NTE_BAD_PUBLIC_KEY when it is no GOST key.
DWORD PublicKeyOfInfo(const CERT_PUBLIC_KEY_INFO& info, Pkey* key);
// Appends the DER of one element: tag, length, contents.
void DerElement(unsigned char tag, const Bytes& contents, Bytes* out);

}  // namespace platform::crypt
