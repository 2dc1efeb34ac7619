// Signatures of signed DER (certificates, revocation lists, requests) checked with a public key, and the
// comparison of encoded names, as a list's issuer is matched to a certificate's.
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "crypt/csp.h"
#include "crypt/der.h"
#include "platform/crypt32.h"

namespace {

using platform::der::Element;
using platform::der::Reader;

// The signed part (tag and all), the signature algorithm's OID and the signature's bytes of a
// SEQUENCE { tbs, AlgorithmIdentifier, BIT STRING }.
struct SignedParts {
    Element tbs;
    std::string oid;
    Element bits;
};

// Returns S_OK or the first error found; on success the fields of parts are filled in order:
// signed part, then the OID (converted to dotted text), then the signature bits. Only the
// algorithm's OID is read; its parameters are left unparsed.
HRESULT ReadSigned(const BYTE* encoded, DWORD length, SignedParts* parts) {
    HRESULT error = S_OK;
    Element outer, algorithm, oid;
    if (!platform::der::ReadOne({encoded, length}, platform::der::kSequence, &outer, &error)) return error;
    Reader body(outer.content);
    if (!body.Expect(platform::der::kSequence, &parts->tbs, &error) ||
        !body.Expect(platform::der::kSequence, &algorithm, &error) ||
        !body.Expect(platform::der::kBitString, &parts->bits, &error))
        return error;
    Reader alg(algorithm.content);
    if (!alg.Expect(platform::der::kOid, &oid, &error)) return error;
    // Dotted text is the form CertOIDToAlgId takes below.
    if (!platform::der::OidText(oid.content, &parts->oid)) return CRYPT_E_ASN1_CORRUPT;
    // A signature is whole bytes: no unused bits.
    if (parts->bits.content.empty() || parts->bits.content[0] != 0) return CRYPT_E_ASN1_CORRUPT;
    return S_OK;
}

}  // namespace

// Accepts only X.509 encoding, parses the signed DER, picks the digest from the signature OID, and
// verifies the signature over the signed part with the given public key.
BOOL WINAPI CryptVerifyCertificateSignature(HCRYPTPROV_LEGACY, DWORD encodingType, const BYTE* encoded,
                                            DWORD encodedLength, PCERT_PUBLIC_KEY_INFO publicKey) {
    if (!encoded || !publicKey) return platform::crypt::Fail(static_cast<DWORD>(E_INVALIDARG));
    if (GET_CERT_ENCODING_TYPE(encodingType) != X509_ASN_ENCODING)
        return platform::crypt::Fail(static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    SignedParts parts;
    if (HRESULT e = ReadSigned(encoded, encodedLength, &parts)) return platform::crypt::Fail(static_cast<DWORD>(e));
    ALG_ID hashAlg = CertOIDToAlgId(parts.oid.c_str());
    // Only an ID in the hash class is looked up, so an OID mapping to any other class ends in
    // NTE_BAD_ALGID.
    const platform::crypt::HashAlgorithm* hash =
        GET_ALG_CLASS(hashAlg) == ALG_CLASS_HASH ? platform::crypt::HashAlgorithmById(hashAlg) : nullptr;
    const EVP_MD* md = hash ? platform::crypt::DigestOf(*hash) : nullptr;
    if (!md) return platform::crypt::Fail(static_cast<DWORD>(NTE_BAD_ALGID));
    platform::crypt::Pkey key;
    if (DWORD e = platform::crypt::PublicKeyOfInfo(*publicKey, &key)) return platform::crypt::Fail(e);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The +1 and -1 skip the leading unused-bits byte, which ReadSigned has already required to
    // exist and be zero, so the size cannot underflow. The whole signed element, tag and length
    // included, is what gets verified.
    bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), parts.bits.content.data() + 1, parts.bits.content.size() - 1,
                               parts.tbs.whole.data(), parts.tbs.whole.size()) == 1;
    if (!ok) return platform::crypt::Fail(static_cast<DWORD>(NTE_BAD_SIGNATURE));
    return TRUE;
}

BOOL WINAPI CertCompareCertificateName(DWORD, PCERT_NAME_BLOB first, PCERT_NAME_BLOB second) {
    // The compare is byte for byte on the encoding; the type argument is ignored. Equal lengths
    // are required first, and two empty names compare equal without reading either buffer.
    if (!first || !second || first->cbData != second->cbData) return FALSE;
    return first->cbData == 0 || std::memcmp(first->pbData, second->pbData, first->cbData) == 0;
}
