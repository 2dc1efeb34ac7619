// CryptSignAndEncodeCertificate: the to-be-signed DER hashed and signed by the provider, then wrapped
// with the algorithm and the signature.
#include <cstring>

#include "crypt/der_structs.h"
#include "platform/kernel.h"

namespace {

// The provider's signature (CryptoAPI order) of the bytes under the hash of the signature OID; with
// length only, the provider is asked the size.
bool SignBytes(HCRYPTPROV prov, DWORD keyKind, LPCSTR signatureOid, const platform::der::Bytes& data,
               bool lengthOnly, platform::der::Bytes* signature) {
    // A null OID yields 0, whose class is not the hash class, so it fails the same way as an OID
    // that names no hash.
    ALG_ID hashAlg = signatureOid ? CertOIDToAlgId(signatureOid) : 0;
    if (GET_ALG_CLASS(hashAlg) != ALG_CLASS_HASH) {
        SetLastError(static_cast<DWORD>(NTE_BAD_ALGID));
        return false;
    }
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(prov, hashAlg, 0, 0, &hash)) return false;
    DWORD size = 0;
    // The first CryptSignHashA, with no buffer, only asks for the signature's size.
    bool ok = CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0) &&
              CryptSignHashA(hash, keyKind, nullptr, 0, nullptr, &size);
    if (ok) {
        // With lengthOnly, the signature stays as zeros of that size, which is enough for the
        // caller to measure the encoding.
        signature->assign(size, 0);
        if (!lengthOnly) ok = CryptSignHashA(hash, keyKind, nullptr, 0, signature->data(), &size);
        // Shrinks the buffer to the size the real signature took.
        signature->resize(size);
    }
    // The error of the step that failed is kept across CryptDestroyHash.
    DWORD error = GetLastError();
    CryptDestroyHash(hash);
    SetLastError(error);
    return ok;
}

}  // namespace

BOOL WINAPI CryptSignAndEncodeCertificate(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov, DWORD keyKind, DWORD encodingType,
                                          LPCSTR structType, const void* structInfo,
                                          PCRYPT_ALGORITHM_IDENTIFIER signatureAlgorithm, const void* /*hashAuxInfo*/,
                                          BYTE* encoded, DWORD* encodedLength) {
    if (!encodedLength || !signatureAlgorithm) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    if (GET_CERT_ENCODING_TYPE(encodingType) != X509_ASN_ENCODING || !structType) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    platform::der::Bytes body;
    DWORD error = 0, index = 0;
    if (!platform::der::EncodeStruct(structType, structInfo, 0, &body, &error, &index)) {
        SetLastError(error);
        return FALSE;
    }
    platform::der::Bytes signature;
    // With no output buffer, only the signature's size is asked for, and a placeholder of that
    // size lets CryptEncodeObject report the length needed. A call with a buffer then encodes and
    // signs anew.
    if (!SignBytes(prov, keyKind, signatureAlgorithm->pszObjId, body, encoded == nullptr, &signature)) return FALSE;
    // The signed content is the to-be-signed DER, the caller's algorithm identifier as given, and
    // the signature with no unused bits.
    CERT_SIGNED_CONTENT_INFO whole{{static_cast<DWORD>(body.size()), body.data()},
                                   *signatureAlgorithm,
                                   {static_cast<DWORD>(signature.size()), signature.data(), 0}};
    return CryptEncodeObject(encodingType, X509_CERT, &whole, encoded, encodedLength);
}
