// Keys of a container: generation, the user's keys, their parameters and the certificate written
// into the container.
#include <openssl/x509.h>

#include "crypt/csp.h"
#include "platform/kernel.h"

namespace platform::crypt {
namespace {

// The low 16 flag bits CryptGenKey accepts. They are only checked against this mask, and none of
// them changes how the key is made here.
constexpr DWORD kGenKeyFlags = CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED | CRYPT_ARCHIVABLE |
                               CRYPT_FORCE_KEY_PROTECTION_HIGH;
// Upper bound on certificate DER length for DerLength: 64 KiB.
constexpr long kMaxCertificate = 64 * 1024;

// Any key kind other than AT_SIGNATURE maps to the exchange algorithm.
ALG_ID AlgIdOf(const ProviderKind& kind, DWORD keyKind) {
    return keyKind == AT_SIGNATURE ? kind.signature : kind.exchange;
}

// The key kind an algorithm asks CryptGenKey for, 0 when the provider type has no such key.
DWORD KindToMake(const ProviderKind& kind, ALG_ID algorithm) {
    // Accepts either the generic AT_ value or the kind's own ALG_ID. The exchange check comes
    // first.
    if (algorithm == AT_KEYEXCHANGE || algorithm == kind.exchange) return AT_KEYEXCHANGE;
    if (algorithm == AT_SIGNATURE || algorithm == kind.signature) return AT_SIGNATURE;
    return 0;
}

// The public key must be of one of the kKinds types, because its kind is used without a check. A
// keyKind of 0 gets the signature ALG_ID.
ULONG_PTR NewKeyHandle(std::shared_ptr<ProvContext> prov, DWORD keyKind, SharedPkey publicKey) {
    auto key = std::make_shared<KeyObject>();
    key->prov = std::move(prov);
    key->keyKind = keyKind;
    key->kind = KindOfKey(publicKey.get());
    key->algid = keyKind ? AlgIdOf(*key->kind, keyKind) : key->kind->signature;
    key->publicKey = std::move(publicKey);
    return AddHandle(key);
}

// The caller holds ctx.lock, which EnsurePin is given. The order of steps is: check the slot, get
// the PIN, generate, encode both halves, write, refresh the stamp, then keep the private key in
// ctx.privateKeys under keyKind. The handle gets only a public key decoded back from the written
// DER.
DWORD Generate(ProvContext& ctx, DWORD keyKind, std::unique_lock<std::mutex>& lock, SharedPkey* publicKey) {
    if (DWORD e = CheckPresent(ctx)) return e;
    // A key already made is never replaced: it may be the one a certificate was issued for. The write
    // decides that under the token's lock; asking first spares the user a PIN prompt for nothing.
    if (!ctx.pin) {
        DWORD mask = 0;
        if (DWORD e = token::KeyKinds(ctx.place.serial, ctx.name, &mask)) return ProviderError(e);
        if (mask & keyKind) return static_cast<DWORD>(NTE_EXISTS);
    }
    if (DWORD e = EnsurePin(ctx, lock)) return e;
    Pkey key;
    if (DWORD e = GenerateKey(*ctx.kind, &key)) return e;
    token::SecretBytes privateDer;
    Bytes publicDer;
    if (DWORD e = EncodePrivate(key.get(), &privateDer)) return e;
    if (DWORD e = EncodePublic(key.get(), &publicDer)) return e;
    DWORD written = token::WriteKey(*ctx.pin, ctx.name, keyKind, privateDer, publicDer, token::KeySlot::MustBeEmpty);
    if (DWORD e = ProviderError(written)) return e;
    // Refreshed after the write, so ctx.stamp reflects the token as it is after this change.
    ctx.stamp = token::StampOf(ctx.place.serial);
    Pkey publicOnly;
    if (DWORD e = DecodePublic(publicDer, &publicOnly)) return e;
    ctx.privateKeys[keyKind] = SharedPkey(key.release(), EVP_PKEY_free);
    *publicKey = SharedPkey(publicOnly.release(), EVP_PKEY_free);
    return 0;
}

// The length of one DER element from its header, 0 when it is not a certificate-sized SEQUENCE.
long DerLength(const BYTE* data) {
    if (data[0] != 0x30) return 0;
    if (data[1] < 0x80) return 2 + data[1];
    int count = data[1] & 0x7f;
    if (count < 1 || count > 3) return 0;
    long length = 0;
    for (int i = 0; i < count; ++i) length = length * 256 + data[2 + i];
    length += 2 + count;
    return length <= kMaxCertificate ? length : 0;
}

// Parsing is limited to the header's length and must consume it exactly. The certificate's key
// must equal this key. Then come the lock, the presence check, the PIN and the write. The stamp is
// refreshed whether or not the write succeeded.
DWORD WriteCertificate(KeyObject& key, const BYTE* data) {
    long length = DerLength(data);
    const unsigned char* p = data;
    std::unique_ptr<X509, decltype(&X509_free)> cert(length ? d2i_X509(nullptr, &p, length) : nullptr, X509_free);
    if (!cert || p != data + length) return static_cast<DWORD>(NTE_BAD_DATA);
    // The container's certificate is the one of its key; another would make the pair unusable.
    EVP_PKEY* certKey = X509_get0_pubkey(cert.get());
    if (!certKey || EVP_PKEY_eq(certKey, key.publicKey.get()) != 1) return static_cast<DWORD>(NTE_BAD_PUBLIC_KEY);
    ProvContext& ctx = *key.prov;
    std::unique_lock lock(ctx.lock);
    if (DWORD e = CheckPresent(ctx)) return e;
    // As on a card, writing into the container needs the user's PIN verified in this context: a refused
    // one leaves the container as it was.
    if (DWORD e = EnsurePin(ctx, lock)) return e;
    DWORD e = ProviderError(token::WriteCertificate(*ctx.pin, ctx.name, key.keyKind, Bytes(data, data + length)));
    if (e == static_cast<DWORD>(SCARD_W_WRONG_CHV)) ctx.pin.reset();  // the PIN was changed elsewhere
    ctx.stamp = token::StampOf(ctx.place.serial);
    return e;
}

}  // namespace
}  // namespace platform::crypt

using namespace platform::crypt;

// The upper 16 flag bits give the key length: 0, or exactly the kind's keyBits, such as 512<<16
// for PROV_GOST_2012_256. Verify-only contexts are refused. The lock is released before the handle
// is made.
BOOL WINAPI CryptGenKey(HCRYPTPROV prov, ALG_ID algorithm, DWORD flags, HCRYPTKEY* key) {
    auto ctx = FindProv(prov);
    if (!ctx) return FALSE;
    if (!key) return Fail(ERROR_INVALID_PARAMETER);
    DWORD keyKind = KindToMake(*ctx->kind, algorithm);
    if (!keyKind) return Fail(static_cast<DWORD>(NTE_BAD_ALGID));
    DWORD bits = flags >> 16;
    if ((flags & 0xFFFF & ~kGenKeyFlags) || (bits && bits != ctx->kind->keyBits)) return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    if (ctx->verifyOnly) return Fail(static_cast<DWORD>(NTE_PERM));
    std::unique_lock lock(ctx->lock);
    SharedPkey publicKey;
    if (DWORD e = Generate(*ctx, keyKind, lock, &publicKey)) return Fail(e);
    lock.unlock();
    *key = NewKeyHandle(ctx, keyKind, std::move(publicKey));
    return TRUE;
}

// Only AT_KEYEXCHANGE and AT_SIGNATURE are accepted. The token is checked and the public key
// opened under the provider's lock, and failures are reported only after the lock is released.
BOOL WINAPI CryptGetUserKey(HCRYPTPROV prov, DWORD keyKind, HCRYPTKEY* key) {
    auto ctx = FindProv(prov);
    if (!ctx) return FALSE;
    if (!key) return Fail(ERROR_INVALID_PARAMETER);
    if (keyKind != AT_KEYEXCHANGE && keyKind != AT_SIGNATURE) return Fail(static_cast<DWORD>(NTE_NO_KEY));
    std::unique_lock lock(ctx->lock);
    if (DWORD e = CheckPresent(*ctx)) return Fail(e);
    SharedPkey publicKey;
    DWORD e = OpenPublicKey(*ctx, keyKind, &publicKey);
    lock.unlock();
    if (e) return Fail(e);
    *key = NewKeyHandle(ctx, keyKind, std::move(publicKey));
    return TRUE;
}

BOOL WINAPI CryptDestroyKey(HCRYPTKEY key) {
    if (!FindKey(key)) return FALSE;
    platform::detail::HandleRemove(reinterpret_cast<HANDLE>(key), KeyObject::kType);
    return TRUE;
}

// KP_ALGID and KP_KEYLEN are answered from the handle alone. KP_CERTIFICATE reads the token on
// every call, under the provider's lock.
BOOL WINAPI CryptGetKeyParam(HCRYPTKEY handle, DWORD param, BYTE* data, DWORD* dataLength, DWORD flags) {
    auto key = FindKey(handle);
    if (!key) return FALSE;
    if (!dataLength) return Fail(ERROR_INVALID_PARAMETER);
    if (flags) return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    switch (param) {
        case KP_ALGID: return ReturnDword(key->algid, data, dataLength);
        case KP_KEYLEN: return ReturnDword(key->kind->keyBits, data, dataLength);
        case KP_CERTIFICATE: {
            // A handle with no key kind has no container slot to read.
            if (!key->keyKind) return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
            ProvContext& ctx = *key->prov;
            std::lock_guard guard(ctx.lock);
            if (DWORD e = CheckPresent(ctx)) return Fail(e);
            Bytes der;
            if (DWORD e = platform::token::ReadCertificate(ctx.place.serial, ctx.name, key->keyKind, &der))
                return Fail(ProviderError(e));
            return ReturnBytes(der.data(), static_cast<DWORD>(der.size()), data, dataLength);
        }
        default:
            return NotProvided("CryptGetKeyParam", param);
    }
}

// Only KP_CERTIFICATE is handled. data must start with a DER certificate, checked by
// WriteCertificate.
BOOL WINAPI CryptSetKeyParam(HCRYPTKEY handle, DWORD param, const BYTE* data, DWORD flags) {
    auto key = FindKey(handle);
    if (!key) return FALSE;
    if (!data) return Fail(ERROR_INVALID_PARAMETER);
    if (flags) return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    if (param != KP_CERTIFICATE) {
        return NotProvided("CryptSetKeyParam", param);
    }
    if (!key->keyKind) return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
    DWORD e = WriteCertificate(*key, data);
    return e ? Fail(e) : TRUE;
}
