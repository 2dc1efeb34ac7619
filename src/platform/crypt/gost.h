// The GOST engine of OpenSSL and the algorithms of the three provider types. Private to the crypt area.
#pragma once
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "crypt/gost_engine.h"
#include "token/token.h"
#include "platform/crypt.h"

namespace platform::crypt {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using SharedPkey = std::shared_ptr<EVP_PKEY>;
using Bytes = std::vector<unsigned char>;

struct HashAlgorithm {
    ALG_ID algid;
    int nid;
    const char* oid;
    const char* name;      // as PP_ENUMALGS_EX gives them
    const char* longName;
    DWORD bits;
    bool gost;  // given by the engine
};
const HashAlgorithm* HashAlgorithmById(ALG_ID algid);
const HashAlgorithm* HashAlgorithmByOid(const char* oid);
const EVP_MD* DigestOf(const HashAlgorithm& hash);

// One provider type: its key algorithm and parameter set, its hash and its algorithm identifiers.
struct ProviderKind {
    DWORD type;
    int keyNid;
    const char* paramset;  // the engine's name of the parameter set
    ALG_ID hash;
    ALG_ID signature;
    ALG_ID exchange;
    DWORD keyBits;        // length of the public key, as CryptoAPI counts it
    DWORD signatureSize;  // bytes
    DWORD digestSize;     // bytes of the hash a key of this kind signs
};
const ProviderKind* KindOfType(DWORD type);
const ProviderKind* KindOfKey(const EVP_PKEY* key);
// The algorithms PP_ENUMALGS_EX lists for a provider type, its own hash first.
const std::vector<PROV_ENUMALGS_EX>& AlgorithmsOf(DWORD type);

DWORD GenerateKey(const ProviderKind& kind, Pkey* key);
DWORD EncodePrivate(EVP_PKEY* key, token::SecretBytes* der);
DWORD DecodePrivate(const token::SecretBytes& der, Pkey* key);
DWORD EncodePublic(EVP_PKEY* key, Bytes* der);  // SubjectPublicKeyInfo DER
DWORD DecodePublic(const Bytes& der, Pkey* key);
// The key of a certificate's CERT_PUBLIC_KEY_INFO; a Win32 error or NTE_ code on failure.
DWORD PublicKeyOfInfo(const CERT_PUBLIC_KEY_INFO& info, Pkey* key);
// The signature as the engine gives it (s|r, big-endian); its CryptoAPI form is this reversed.
DWORD SignDigest(EVP_PKEY* key, const Bytes& digest, Bytes* signature);
bool VerifyDigest(EVP_PKEY* key, const Bytes& digest, const Bytes& signature);

}  // namespace platform::crypt
