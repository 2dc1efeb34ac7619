// Certificate contexts: the certificate decoded into its context, then read as the program reads one
// (its names, key and extensions decoded, its hashes, compared with itself).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/win32.h"
#include "support/fuzz_root.h"

namespace {

// Certificates are created, decoded and compared with the same pair of encodings.
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Decodes the blob as the given structure with the API allocating the result, so no size is
// guessed; a failed decode is ignored, and only a block that was decoded is freed with LocalFree.
void DecodeBlob(LPCSTR type, const CRYPTOAPI_BLOB& blob) {
    void* block = nullptr;
    DWORD size = 0;
    if (CryptDecodeObjectEx(kEnc, type, blob.pbData, blob.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &block, &size))
        LocalFree(block);
}

// Asks for the size with a null buffer first and returns if the property is absent; the second
// read then gets a buffer one byte larger than asked, and its result is not checked.
void Property(PCCERT_CONTEXT cert, DWORD id) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, id, nullptr, &size)) return;
    std::vector<BYTE> value(size + 1);
    CertGetCertificateContextProperty(cert, id, value.data(), &size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulko::fuzz::FreshRoot();
    PCCERT_CONTEXT cert = CertCreateCertificateContext(kEnc, data, static_cast<DWORD>(size));
    if (!cert) return 0;
    const CERT_INFO& info = *cert->pCertInfo;
    // DER times end in year 9999: a later FILETIME is a time that wrapped.
    for (const FILETIME& t : {info.NotBefore, info.NotAfter}) {
        // Joins the two halves of each FILETIME into one 64-bit tick count before comparing it
        // with the limit.
        unsigned long long ticks = (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
        if (ticks >= 0x24C85A5ED1C04000ull) __builtin_trap();
    }
    DecodeBlob(X509_NAME, info.Subject);
    DecodeBlob(X509_NAME, info.Issuer);
    // Each extension's value is decoded as all three structures whatever its OID, so mismatched
    // types reach the decoder as well.
    for (DWORD i = 0; i < info.cExtension; ++i) {
        DecodeBlob(X509_EXTENSIONS, info.rgExtension[i].Value);
        DecodeBlob(X509_ENHANCED_KEY_USAGE, info.rgExtension[i].Value);
        DecodeBlob(X509_KEY_USAGE, info.rgExtension[i].Value);
    }
    CertOIDToAlgId(info.SubjectPublicKeyInfo.Algorithm.pszObjId);
    CertOIDToAlgId(info.SignatureAlgorithm.pszObjId);
    for (DWORD id : {CERT_SHA1_HASH_PROP_ID, CERT_MD5_HASH_PROP_ID, CERT_KEY_PROV_INFO_PROP_ID, CERT_KEY_SPEC_PROP_ID})
        Property(cert, id);
    // The duplicate is freed on its own, and a certificate compared with itself must match.
    PCCERT_CONTEXT again = CertDuplicateCertificateContext(cert);
    if (!CertCompareCertificate(kEnc, again->pCertInfo, cert->pCertInfo)) __builtin_trap();
    CertComparePublicKeyInfo(kEnc, &again->pCertInfo->SubjectPublicKeyInfo, &cert->pCertInfo->SubjectPublicKeyInfo);
    CertFreeCertificateContext(again);
    CertFreeCertificateContext(cert);
    return 0;
}
