// Hashes, signatures and random bytes of the provider.
#include <openssl/rand.h>

#include <algorithm>

#include "crypt/csp.h"
#include "platform/kernel.h"

#ifndef NTE_BAD_HASH_STATE
// Defined here only when the platform headers do not provide it. CryptHashData returns it for a
// hash that is already finished.
#define NTE_BAD_HASH_STATE (static_cast<HRESULT>(0x8009000Cu))
#endif

namespace platform::crypt {
namespace {

// Repeat calls return 0 and keep the stored value, so a value set by CryptSetHashParam or read
// earlier is reused as it is. The buffer is sized from the context, then trimmed to what
// EVP_DigestFinal_ex reports.
DWORD Finish(HashObject& hash) {
    if (hash.finished) return 0;
    hash.value.assign(static_cast<std::size_t>(EVP_MD_CTX_get_size(hash.md)), 0);
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(hash.md, hash.value.data(), &size) != 1) return static_cast<DWORD>(NTE_FAIL);
    hash.value.resize(size);
    hash.finished = true;
    return 0;
}

// The signature of the hash with the container's key of that kind, in CryptoAPI's byte order. With
// sign false only the size is found, after the key has been opened all the same.
DWORD Sign(HashObject& hash, DWORD keyKind, bool sign, Bytes* signature) {
    // The provider's lock guards the container while the private key is opened. It is released
    // before hashing and signing, which use only the shared key and this hash.
    ProvContext& ctx = *hash.prov;
    std::unique_lock lock(ctx.lock);
    SharedPkey key;
    if (DWORD e = OpenPrivateKey(ctx, keyKind, lock, &key)) return e;
    const ProviderKind* kind = KindOfKey(key.get());
    // The hash size must match what the key's kind signs. For example, a PROV_GOST_2012_512 key
    // needs a 64-byte digest, so a GR 34.11-2012 256 hash (32 bytes) gets NTE_BAD_ALGID.
    if (!kind || static_cast<DWORD>(EVP_MD_CTX_get_size(hash.md)) != kind->digestSize)
        return static_cast<DWORD>(NTE_BAD_ALGID);
    // A size query returns signatureSize without finishing the hash, so more data can still be
    // hashed afterwards.
    if (!sign) {
        signature->resize(kind->signatureSize);
        return 0;
    }
    lock.unlock();
    if (DWORD e = Finish(hash)) return e;
    if (DWORD e = SignDigest(key.get(), hash.value, signature)) return e;
    // Reversing the whole buffer turns the engine's byte order into CryptoAPI's.
    std::reverse(signature->begin(), signature->end());
    return 0;
}

}  // namespace
}  // namespace platform::crypt

using namespace platform::crypt;

// Only gost-flagged hashes are accepted, even though kHashes also lists SHA and MD5. Keyed hashes
// are refused. A failure after the object is made returns without creating a handle for it.
BOOL WINAPI CryptCreateHash(HCRYPTPROV prov, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
    auto ctx = FindProv(prov);
    if (!ctx) return FALSE;
    if (!hash) return Fail(ERROR_INVALID_PARAMETER);
    if (flags) return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    const HashAlgorithm* algorithm_ = HashAlgorithmById(algorithm);
    if (!algorithm_ || !algorithm_->gost) return Fail(static_cast<DWORD>(NTE_BAD_ALGID));
    if (key) {
        OutputDebugStringA("crypt: CryptCreateHash: keyed hashes are not provided");
        return Fail(static_cast<DWORD>(NTE_BAD_KEY));
    }
    auto object = std::make_shared<HashObject>();
    object->prov = ctx;
    object->algorithm = algorithm_;
    object->md = EVP_MD_CTX_new();
    const EVP_MD* md = DigestOf(*algorithm_);
    // DigestOf may load the engine at this point, and it fails here if the engine cannot be
    // loaded.
    if (!object->md || !md || EVP_DigestInit_ex(object->md, md, nullptr) != 1) return Fail(static_cast<DWORD>(NTE_FAIL));
    *hash = AddHandle(object);
    return TRUE;
}

// A null data pointer is allowed only with a zero length, which succeeds and changes nothing. Once
// the value has been read or set, further data is refused.
BOOL WINAPI CryptHashData(HCRYPTHASH handle, const BYTE* data, DWORD dataLength, DWORD flags) {
    auto hash = FindHash(handle);
    if (!hash) return FALSE;
    if (flags) return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    if (!data && dataLength) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard guard(hash->lock);
    if (hash->finished) return Fail(static_cast<DWORD>(NTE_BAD_HASH_STATE));
    if (dataLength && EVP_DigestUpdate(hash->md, data, dataLength) != 1) return Fail(static_cast<DWORD>(NTE_FAIL));
    return TRUE;
}

BOOL WINAPI CryptGetHashParam(HCRYPTHASH handle, DWORD param, BYTE* data, DWORD* dataLength, DWORD flags) {
    auto hash = FindHash(handle);
    if (!hash) return FALSE;
    if (!dataLength) return Fail(ERROR_INVALID_PARAMETER);
    if (flags) return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    std::lock_guard guard(hash->lock);
    // The size comes from the digest context, so it is known before the hash is finished.
    DWORD size = static_cast<DWORD>(EVP_MD_CTX_get_size(hash->md));
    switch (param) {
        case HP_ALGID: return ReturnDword(hash->algorithm->algid, data, dataLength);
        case HP_HASHSIZE: return ReturnDword(size, data, dataLength);
        case HP_HASHVAL:
            // A size query leaves the hash open; reading the value closes it to more data.
            if (!data) return ReturnBytes(nullptr, size, nullptr, dataLength);
            // A buffer that is too short is answered like a size query, and the hash stays open.
            if (*dataLength < size) return ReturnBytes(nullptr, size, data, dataLength);
            if (DWORD e = Finish(*hash)) return Fail(e);
            return ReturnBytes(hash->value.data(), size, data, dataLength);
        default: return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
    }
}

// data must hold at least digest-size bytes, and exactly that many are copied: 32 for GR
// 34.11-2012 256. This replaces any value already computed, even on a finished hash.
BOOL WINAPI CryptSetHashParam(HCRYPTHASH handle, DWORD param, const BYTE* data, DWORD flags) {
    auto hash = FindHash(handle);
    if (!hash) return FALSE;
    if (flags) return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    if (param != HP_HASHVAL) return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
    if (!data) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard guard(hash->lock);
    // A value computed elsewhere, to be signed: the hash takes no more data after it.
    hash->value.assign(data, data + EVP_MD_CTX_get_size(hash->md));
    hash->finished = true;
    return TRUE;
}

BOOL WINAPI CryptDestroyHash(HCRYPTHASH hash) {
    if (!FindHash(hash)) return FALSE;
    platform::detail::HandleRemove(reinterpret_cast<HANDLE>(hash), HashObject::kType);
    return TRUE;
}

// A null signature pointer makes Sign only report the size. The two accepted flags change nothing
// else. The hash lock is held across Sign, which takes the provider's lock inside it, so locks are
// taken in the order hash first, then provider.
BOOL WINAPI CryptSignHashA(HCRYPTHASH handle, DWORD keyKind, LPCSTR description, DWORD flags, BYTE* signature,
                           DWORD* signatureLength) {
    auto hash = FindHash(handle);
    if (!hash) return FALSE;
    if (!signatureLength) return Fail(ERROR_INVALID_PARAMETER);
    if (flags & ~(CRYPT_NOHASHOID | CRYPT_X931_FORMAT)) return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    if (description) OutputDebugStringA("crypt: CryptSignHashA: the description is not signed, as on Windows since 2000");
    std::lock_guard guard(hash->lock);
    Bytes value;
    if (DWORD e = Sign(*hash, keyKind, signature != nullptr, &value)) return Fail(e);
    return ReturnBytes(value.data(), static_cast<DWORD>(value.size()), signature, signatureLength);
}

// The description is ignored. The signature length must equal the kind's signatureSize exactly,
// for example 64 bytes for PROV_GOST_2012_256. Verifying finishes the hash, and the bytes are
// reversed back into the engine's order before checking.
BOOL WINAPI CryptVerifySignatureA(HCRYPTHASH handle, const BYTE* signature, DWORD signatureLength, HCRYPTKEY publicKey,
                                  LPCSTR /*description*/, DWORD flags) {
    auto hash = FindHash(handle);
    if (!hash) return FALSE;
    auto key = FindKey(publicKey);
    if (!key) return FALSE;
    if (!signature) return Fail(ERROR_INVALID_PARAMETER);
    if (flags & ~(CRYPT_NOHASHOID | CRYPT_X931_FORMAT)) return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    std::lock_guard guard(hash->lock);
    if (static_cast<DWORD>(EVP_MD_CTX_get_size(hash->md)) != key->kind->digestSize)
        return Fail(static_cast<DWORD>(NTE_BAD_ALGID));
    if (signatureLength != key->kind->signatureSize) return Fail(static_cast<DWORD>(NTE_BAD_SIGNATURE));
    if (DWORD e = Finish(*hash)) return Fail(e);
    Bytes engineOrder(signature, signature + signatureLength);
    std::reverse(engineOrder.begin(), engineOrder.end());
    return VerifyDigest(key->publicKey.get(), hash->value, engineOrder) ? TRUE : Fail(static_cast<DWORD>(NTE_BAD_SIGNATURE));
}

// A zero length succeeds without touching the buffer.
BOOL WINAPI CryptGenRandom(HCRYPTPROV prov, DWORD length, BYTE* buffer) {
    if (!FindProv(prov)) return FALSE;
    if (!buffer && length) return Fail(ERROR_INVALID_PARAMETER);
    if (length && RAND_bytes(buffer, static_cast<int>(length)) != 1) return Fail(static_cast<DWORD>(NTE_FAIL));
    return TRUE;
}
