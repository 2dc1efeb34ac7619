// Signatures of the emulator's chain and lists checked with the issuer's key, and encoded names compared,
// as the revocation-list installation checks a list against the certificate's issuer.
#include <gtest/gtest.h>

#include "platform/cert_support.h"

namespace {

using namespace ulko::test;

// Deleter that lets unique_ptr free a certificate context.
struct CertFree {
    void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
using CertHolder = std::unique_ptr<const CERT_CONTEXT, CertFree>;

// Yields an empty holder when the bytes do not decode as a certificate, because the create call
// returns null.
CertHolder Context(const std::string& der) {
    return CertHolder(CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                   static_cast<DWORD>(der.size())));
}

TEST(VerifyCertificateSignature, ChecksTheChainAndItsListsWithTheIssuersKey) {
    CaServer ca;
    std::string rootDer = ca.RootCertificate(), issuingDer = ca.IssuingCertificate();
    CertHolder root = Context(rootDer), issuing = Context(issuingDer);
    ASSERT_TRUE(root && issuing);
    // Both key pointers point into the decoded contexts, so they are only valid while root and
    // issuing are held.
    PCERT_PUBLIC_KEY_INFO rootKey = &root->pCertInfo->SubjectPublicKeyInfo;
    PCERT_PUBLIC_KEY_INFO issuingKey = &issuing->pCertInfo->SubjectPublicKeyInfo;
    std::string list = ca.List(CaList::Issuing), rootList = ca.List(CaList::Root);
    std::string user = ca.IssueTestCertificate("Иванов").certDer;
    std::string forged = list;
    // The last bytes of the DER belong to the signature value, so flipping a bit there changes the
    // signature and leaves the signed body alone.
    forged[forged.size() - 3] ^= 0x20;
    std::string alteredBody = list;
    // Byte 40 falls inside the signed body, so the signature no longer matches that body.
    alteredBody[40] ^= 0x01;
    std::string badAlgorithm = list;
    // rfind takes the last occurrence of this algorithm identifier, the one after the body.
    // Setting its final byte to 0x7f gives an identifier the verifier does not know.
    std::size_t oid = badAlgorithm.rfind(std::string("\x2a\x85\x03\x07\x01\x01\x03\x02", 8));
    ASSERT_NE(oid, std::string::npos);
    badAlgorithm[oid + 7] = 0x7f;
    struct Row {
        const char* what;
        std::string signedDer;
        PCERT_PUBLIC_KEY_INFO key;
        DWORD encoding;
        // Each row pairs signed DER with the key that should check it, and gives the expected last
        // error, where 0 means the signature verifies.
        DWORD error;  // 0: verifies
    } rows[] = {
        {"root by itself", rootDer, rootKey, X509_ASN_ENCODING, 0},
        {"issuing CA by the root", issuingDer, rootKey, X509_ASN_ENCODING, 0},
        {"user by the issuing CA", user, issuingKey, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0},
        {"issuing CA's list", list, issuingKey, X509_ASN_ENCODING, 0},
        {"root's list", rootList, rootKey, X509_ASN_ENCODING, 0},
        {"list by the wrong key", list, rootKey, X509_ASN_ENCODING, static_cast<DWORD>(NTE_BAD_SIGNATURE)},
        {"issuing CA by itself", issuingDer, issuingKey, X509_ASN_ENCODING, static_cast<DWORD>(NTE_BAD_SIGNATURE)},
        {"forged signature", forged, issuingKey, X509_ASN_ENCODING, static_cast<DWORD>(NTE_BAD_SIGNATURE)},
        {"altered body", alteredBody, issuingKey, X509_ASN_ENCODING, static_cast<DWORD>(NTE_BAD_SIGNATURE)},
        {"unknown algorithm", badAlgorithm, issuingKey, X509_ASN_ENCODING, static_cast<DWORD>(NTE_BAD_ALGID)},
        {"truncated", list.substr(0, list.size() - 10), issuingKey, X509_ASN_ENCODING,
         static_cast<DWORD>(CRYPT_E_ASN1_EOD)},
        {"not DER", "<html>", issuingKey, X509_ASN_ENCODING, static_cast<DWORD>(CRYPT_E_ASN1_BADTAG)},
        {"PKCS#7 encoding only", list, issuingKey, PKCS_7_ASN_ENCODING, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)},
    };
    for (const Row& row : rows) {
        // Reseeding before every row lets a passing row prove that the call left the last error
        // untouched.
        SetLastError(kSentinel);
        BOOL ok = CryptVerifyCertificateSignature(0, row.encoding, reinterpret_cast<const BYTE*>(row.signedDer.data()),
                                                  static_cast<DWORD>(row.signedDer.size()), row.key);
        EXPECT_EQ(ok, row.error == 0) << row.what;
        // A success must leave the sentinel in place, and a failure must set exactly the error its
        // row expects.
        EXPECT_EQ(GetLastError(), row.error == 0 ? kSentinel : row.error) << row.what << " " << std::hex << GetLastError();
    }
    SetLastError(kSentinel);
    // Null input with zero length is rejected as E_INVALIDARG before any decoding is tried.
    EXPECT_FALSE(CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, nullptr, 0, rootKey));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
}

TEST(CompareCertificateName, MatchesEncodedNamesByteForByte) {
    CaServer ca;
    CertHolder root = Context(ca.RootCertificate()), issuing = Context(ca.IssuingCertificate());
    ASSERT_TRUE(root && issuing);
    // The issuing CA's issuer name is the root's subject name, so the encoded bytes match.
    EXPECT_TRUE(CertCompareCertificateName(X509_ASN_ENCODING, &issuing->pCertInfo->Issuer, &root->pCertInfo->Subject));
    // The root is self-issued, so its issuer and subject are the same bytes.
    EXPECT_TRUE(CertCompareCertificateName(X509_ASN_ENCODING, &root->pCertInfo->Issuer, &root->pCertInfo->Subject));
    EXPECT_FALSE(CertCompareCertificateName(X509_ASN_ENCODING, &issuing->pCertInfo->Subject, &root->pCertInfo->Subject));
    // Two empty blobs compare equal, while an empty blob against a real name does not, so length
    // counts in the byte-for-byte match.
    CERT_NAME_BLOB empty{0, nullptr};
    EXPECT_TRUE(CertCompareCertificateName(X509_ASN_ENCODING, &empty, &empty));
    EXPECT_FALSE(CertCompareCertificateName(X509_ASN_ENCODING, &empty, &root->pCertInfo->Subject));
}

}  // namespace
