// Certificate contexts: a certificate of the emulator's GOST CA decoded field by field against OpenSSL,
// reference counts, properties and the certificate's private key.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>

#include "platform/cert_support.h"

namespace {

using namespace ulko::test;

// OBJ_obj2txt with no_name set to 1 gives the dotted numeric form, matching how pszObjId is
// stored. An OID longer than the buffer would be cut short.
std::string OidOf(const ASN1_OBJECT* obj) {
    char text[128] = {0};
    OBJ_obj2txt(text, sizeof text, obj, 1);
    return text;
}

// The blob is turned into a byte string so that it can be compared byte for byte with OpenSSL's
// view.
std::string Blob(const CRYPTOAPI_BLOB& b) { return std::string(reinterpret_cast<const char*>(b.pbData), b.cbData); }

// This copies the name's DER encoding, which is the form that CERT_INFO keeps for Issuer and
// Subject.
std::string NameDer(const X509_name_st* name) {
    const unsigned char* p = nullptr;
    std::size_t n = 0;
    X509_NAME_get0_der(name, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
}

// FILETIME splits its 64-bit count of ticks into two 32-bit halves, which are joined here.
unsigned long long Ticks(const FILETIME& t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

unsigned long long TicksOf(const ASN1_TIME* t) {
    std::tm tm{};
    EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
    // timegm gives seconds since 1970 UTC. Adding 11644473600, the seconds from 1601 to 1970, and
    // multiplying by ten million 100 ns ticks gives FILETIME ticks; for example, 1970-01-01
    // becomes 116444736000000000.
    return (static_cast<unsigned long long>(timegm(&tm)) + 11644473600ull) * 10000000ull;
}

// Each test gets the base setup plus a token, and issues certificates from ca_ for keys that it
// makes in containers on that token.
class CertContext : public CspTest {
protected:
    void SetUp() override {
        CspTest::SetUp();
        MakeTestToken("aks", "S1", kPin);
    }
    // A container with a key and the CA's certificate for it.
    PCCERT_CONTEXT Issue(const std::string& name, DWORD type, HCRYPTPROV* prov, std::string* der = nullptr) {
        *prov = MakeContainer(name, type);
        return IssueForContainer(ca_, *prov, type, AT_KEYEXCHANGE, name, der);
    }
    CaServer ca_;
};

TEST_F(CertContext, DecodesEveryFieldAsOpensslReadsIt) {
    // The same field-by-field checks run for each of the three GOST provider types.
    for (DWORD type : {PROV_GOST_2001_DH, PROV_GOST_2012_256, PROV_GOST_2012_512}) {
        SCOPED_TRACE(type);
        HCRYPTPROV prov = 0;
        std::string der;
        PCCERT_CONTEXT cert = Issue("c" + std::to_string(type), type, &prov, &der);
        ASSERT_NE(cert, nullptr);
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        // OpenSSL's parse of the same DER is the reference that every decoded field is compared
        // against.
        std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
        ASSERT_TRUE(x);

        EXPECT_EQ(cert->dwCertEncodingType, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded), der);
        // A context made from raw DER belongs to no store.
        EXPECT_EQ(cert->hCertStore, nullptr);
        const CERT_INFO& info = *cert->pCertInfo;
        // Both sides count versions from 0, so an X.509 v3 certificate is 2 on each side.
        EXPECT_EQ(info.dwVersion, static_cast<DWORD>(X509_get_version(x.get())));

        const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
        std::string printed(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)), ASN1_STRING_length(serial));
        // CryptoAPI keeps the serial number least significant byte first, while OpenSSL keeps it
        // most significant byte first, so one must be the reverse of the other.
        EXPECT_EQ(Blob(info.SerialNumber), std::string(printed.rbegin(), printed.rend()));

        const X509_ALGOR* tbsAlg = X509_get0_tbs_sigalg(x.get());
        const ASN1_OBJECT* algOid = nullptr;
        X509_ALGOR_get0(&algOid, nullptr, nullptr, tbsAlg);
        EXPECT_STREQ(info.SignatureAlgorithm.pszObjId, OidOf(algOid).c_str());
        EXPECT_EQ(info.SignatureAlgorithm.Parameters.cbData, 0u);  // the CA writes none

        EXPECT_EQ(Blob(info.Issuer), NameDer(X509_get_issuer_name(x.get())));
        EXPECT_EQ(Blob(info.Subject), NameDer(X509_get_subject_name(x.get())));
        // The validity times must agree to the tick once both are brought to FILETIME ticks.
        EXPECT_EQ(Ticks(info.NotBefore), TicksOf(X509_get0_notBefore(x.get())));
        EXPECT_EQ(Ticks(info.NotAfter), TicksOf(X509_get0_notAfter(x.get())));

        ASN1_OBJECT* keyOid = nullptr;
        const unsigned char* keyBytes = nullptr;
        int keyLength = 0;
        X509_PUBKEY_get0_param(&keyOid, &keyBytes, &keyLength, nullptr, X509_get_X509_PUBKEY(x.get()));
        EXPECT_STREQ(info.SubjectPublicKeyInfo.Algorithm.pszObjId, OidOf(keyOid).c_str());
        EXPECT_EQ(Blob({info.SubjectPublicKeyInfo.PublicKey.cbData, info.SubjectPublicKeyInfo.PublicKey.pbData}),
                  std::string(reinterpret_cast<const char*>(keyBytes), keyLength));
        EXPECT_EQ(info.SubjectPublicKeyInfo.PublicKey.cUnusedBits, 0u);
        DWORD size = 0;
        // The first call gets the size and the second fills the block. The key exported from the
        // container must match the key in the certificate, which ties the certificate to this
        // container.
        ASSERT_TRUE(CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size));
        std::vector<BYTE> block(size);
        auto* exported = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
        ASSERT_TRUE(CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, exported, &size));
        EXPECT_TRUE(CertComparePublicKeyInfo(X509_ASN_ENCODING, exported,
                                             const_cast<CERT_PUBLIC_KEY_INFO*>(&info.SubjectPublicKeyInfo)));

        // The extension count must match, and each extension below must appear in the
        // certificate's own order.
        ASSERT_EQ(info.cExtension, static_cast<DWORD>(X509_get_ext_count(x.get())));
        ASSERT_GT(info.cExtension, 0u);
        for (DWORD i = 0; i < info.cExtension; ++i) {
            X509_EXTENSION* ext = X509_get_ext(x.get(), static_cast<int>(i));
            const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
            EXPECT_STREQ(info.rgExtension[i].pszObjId, OidOf(X509_EXTENSION_get_object(ext)).c_str()) << i;
            EXPECT_EQ(info.rgExtension[i].fCritical, X509_EXTENSION_get_critical(ext)) << i;
            EXPECT_EQ(Blob(info.rgExtension[i].Value),
                      std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value)))
                << i;
        }
        CertFreeCertificateContext(cert);
        CryptReleaseContext(prov, 0);
    }
}

TEST_F(CertContext, MalformedCertificatesFailWithTheAsn1Error) {
    // Each row is a distorted copy of the CA root certificate, or a short literal, and must fail
    // with the given ASN.1 error in GetLastError.
    std::string root = ca_.RootCertificate();
    std::string badMonth = root;
    // This finds the first UTCTime header (tag 0x17, length 13), which is followed by YYMM. The
    // month digits sit 4 and 5 bytes past the tag and are set here to "13".
    std::size_t time = badMonth.find("\x17\x0d");
    ASSERT_NE(time, std::string::npos);
    badMonth[time + 4] = '1';
    badMonth[time + 5] = '3';
    std::string longer = root;
    longer[1] = static_cast<char>(0x80);  // indefinite length
    struct Row {
        const char* what;
        DWORD encoding;
        std::string der;
        HRESULT error;
    } rows[] = {
        {"PKCS#7 only", PKCS_7_ASN_ENCODING, root, E_INVALIDARG},
        {"empty", X509_ASN_ENCODING, "", CRYPT_E_ASN1_EOD},
        {"one byte", X509_ASN_ENCODING, "\x30", CRYPT_E_ASN1_EOD},
        {"not a sequence", X509_ASN_ENCODING, std::string("\x04\x00", 2), CRYPT_E_ASN1_BADTAG},
        {"cut short", X509_ASN_ENCODING, root.substr(0, root.size() - 1), CRYPT_E_ASN1_EOD},
        {"indefinite length", X509_ASN_ENCODING, longer, CRYPT_E_ASN1_CORRUPT},
        {"month 13", X509_ASN_ENCODING, badMonth, CRYPT_E_ASN1_CORRUPT},
        {"empty sequence", X509_ASN_ENCODING, std::string("\x30\x00", 2), CRYPT_E_ASN1_EOD},
    };
    for (const Row& row : rows) {
        // The sentinel shows that the failing call itself set the error code.
        SetLastError(kSentinel);
        EXPECT_EQ(CertCreateCertificateContext(row.encoding, reinterpret_cast<const BYTE*>(row.der.data()),
                                               static_cast<DWORD>(row.der.size())),
                  nullptr)
            << row.what;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(row.error)) << row.what;
    }
    // Bytes after the certificate are not part of it.
    std::string padded = root + "tail";
    // Only the first complete DER element is taken, so cbCertEncoded is the root's own length and
    // the four trailing bytes are left out.
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(padded.data()),
                                                       static_cast<DWORD>(padded.size()));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(cert->cbCertEncoded, root.size());
    CertFreeCertificateContext(cert);
}

// Only the short length form is written, so content must stay under 128 bytes or the length byte
// no longer matches.
std::string Tlv(unsigned char tag, const std::string& content) {
    return std::string(1, static_cast<char>(tag)) + static_cast<char>(content.size()) + content;
}

// A small certificate (empty names, no signature) valid from 2020 until the time given as DER.
std::string CertificateUntil(const std::string& notAfter) {
    std::string alg = Tlv(0x30, Tlv(0x06, "\x2a\x85\x03\x07\x01\x01\x03\x02"));
    std::string key = Tlv(0x30, Tlv(0x30, Tlv(0x06, "\x2a\x85\x03\x07\x01\x01\x01\x01")) + Tlv(0x03, std::string(1, '\0')));
    std::string validity = Tlv(0x30, Tlv(0x17, "200101000000Z") + notAfter);
    // The TBS part holds serial 1, the algorithm, empty issuer and subject sequences, the
    // validity, and a key with an empty bit string. The outer sequence repeats the algorithm and
    // adds an empty signature.
    std::string tbs = Tlv(0x30, Tlv(0x02, "\x01") + alg + Tlv(0x30, "") + validity + Tlv(0x30, "") + key);
    return Tlv(0x30, tbs + alg + Tlv(0x03, std::string(1, '\0')));
}

// FILETIME counts 100 ns ticks from 1601-01-01 UTC; a time before that is refused, as Windows refuses it.
TEST(CertContextTime, TimesBeforeTheFiletimeEpochAreRefused) {
    // Worked cases: 01:00 at +01:00 is 00:00 UTC, or tick 0; 00:00 at -01:00 is 01:00 UTC, which
    // is 3600 s or 36000000000 ticks; .5 s is 5000000 ticks; 00:00 at +01:00 is 23:00 UTC on
    // 1600-12-31 and is refused; and the UTCTime year 70 means 1970.
    struct Row {
        const char* time;
        unsigned char tag;
        bool ok;
        unsigned long long ticks;
    } rows[] = {
        {"16010101000000Z", 0x18, true, 0},
        {"16010101010000+0100", 0x18, true, 0},
        {"16010101000000-0100", 0x18, true, 36000000000ull},
        {"16010101000000.5Z", 0x18, true, 5000000},
        {"16010101000000+0100", 0x18, false, 0},
        {"16010101005959+0100", 0x18, false, 0},
        {"16001231235959Z", 0x18, false, 0},
        {"700101000000Z", 0x17, true, 116444736000000000ull},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.time);
        // The row's tag picks GeneralizedTime (0x18) or UTCTime (0x17) for notAfter, while
        // notBefore is fixed.
        std::string der = CertificateUntil(Tlv(row.tag, row.time));
        SetLastError(kSentinel);
        PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                           static_cast<DWORD>(der.size()));
        if (!row.ok) {
            EXPECT_EQ(cert, nullptr);
            // A time before the epoch is reported as CRYPT_E_ASN1_CORRUPT.
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT));
            // The result here is null, and freeing null is accepted.
            CertFreeCertificateContext(cert);
            continue;
        }
        // If the context is missing, the error code is printed in hex to explain why.
        ASSERT_NE(cert, nullptr) << std::hex << GetLastError();
        EXPECT_EQ(Ticks(cert->pCertInfo->NotAfter), row.ticks);
        CertFreeCertificateContext(cert);
    }
}

TEST_F(CertContext, DuplicatesShareOneContextUntilTheLastFree) {
    std::string root = ca_.RootCertificate();
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(root.data()),
                                                       static_cast<DWORD>(root.size()));
    ASSERT_NE(cert, nullptr);
    // Duplicating a context returns the same pointer with one more reference, so it takes one free
    // per reference to release it.
    EXPECT_EQ(CertDuplicateCertificateContext(cert), cert);
    EXPECT_TRUE(CertFreeCertificateContext(cert));
    // One reference is left: the fields and properties still answer.
    EXPECT_EQ(cert->cbCertEncoded, root.size());
    DWORD size = 0;
    EXPECT_TRUE(CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, nullptr, &size));
    EXPECT_TRUE(CertFreeCertificateContext(cert));
    // Gone: calls on it are refused, a further free is harmless.
    SetLastError(kSentinel);
    EXPECT_FALSE(CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    EXPECT_EQ(CertDuplicateCertificateContext(cert), nullptr);
    EXPECT_TRUE(CertFreeCertificateContext(cert));
    // Freeing null succeeds, and duplicating null returns null.
    EXPECT_TRUE(CertFreeCertificateContext(nullptr));
    EXPECT_EQ(CertDuplicateCertificateContext(nullptr), nullptr);
}

TEST_F(CertContext, PropertiesFollowTheSizeProtocol) {
    std::string root = ca_.RootCertificate();
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(root.data()),
                                                       static_cast<DWORD>(root.size()));
    ASSERT_NE(cert, nullptr);
    // The size is seeded with 77 so the test can see it left unchanged when a property is missing.
    DWORD size = 77;
    for (DWORD id : {CERT_KEY_PROV_INFO_PROP_ID, CERT_KEY_CONTEXT_PROP_ID, CERT_KEY_SPEC_PROP_ID,
                     CERT_FRIENDLY_NAME_PROP_ID}) {
        SetLastError(kSentinel);
        // None of these four properties has been set on a freshly created context.
        EXPECT_FALSE(CertGetCertificateContextProperty(cert, id, nullptr, &size)) << id;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND)) << id;
        EXPECT_EQ(size, 77u) << id;
    }

    // The hash is worked out on demand; a short buffer gets the size and ERROR_MORE_DATA.
    BYTE expected[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(root.data()), root.size(), expected);
    BYTE hash[32];
    size = 10;
    SetLastError(kSentinel);
    // CERT_HASH_PROP_ID and CERT_SHA1_HASH_PROP_ID both give the SHA-1 of the encoded certificate,
    // which is 20 bytes; a 10-byte buffer is too short.
    EXPECT_FALSE(CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, hash, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 20u);
    size = sizeof hash;
    ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size));
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(std::memcmp(hash, expected, 20), 0);

    // The key-provider link comes back as one block whose pointers point into it.
    std::u16string container = u"SCARD\\AKS_S1\\KEYS\\c1", provider = u"Prov";
    BYTE pin[] = "1234";
    // There is one provider parameter, which carries the PIN bytes along with their terminator, 5
    // bytes in all.
    CRYPT_KEY_PROV_PARAM param{PP_SIGNATURE_PIN, pin, sizeof pin, 0};
    // The fields are the container, the provider name, type 80, flags 0, one parameter, the
    // parameter array and the key spec.
    CRYPT_KEY_PROV_INFO link{container.data(), provider.data(), 80, 0, 1, &param, AT_SIGNATURE};
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &link));
    container[0] = u'X';  // the property keeps its own copy
    // A null buffer asks only for the size of the whole block.
    ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    std::vector<BYTE> block(size);
    // A buffer just one byte short is refused, and the needed size is written back.
    DWORD shortSize = size - 1;
    SetLastError(kSentinel);
    EXPECT_FALSE(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &shortSize));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(shortSize, size);
    ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size));
    const auto* got = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
    // inside() checks that a pointer lies within the returned block, so the block can be freed as
    // a single allocation.
    auto inside = [&](const void* p) { return p >= block.data() && p < block.data() + block.size(); };
    EXPECT_TRUE(inside(got->pwszContainerName) && inside(got->pwszProvName) && inside(got->rgProvParam));
    EXPECT_EQ(std::u16string(got->pwszContainerName), u"SCARD\\AKS_S1\\KEYS\\c1");
    EXPECT_EQ(std::u16string(got->pwszProvName), u"Prov");
    EXPECT_EQ(got->dwProvType, 80u);
    EXPECT_EQ(got->dwKeySpec, static_cast<DWORD>(AT_SIGNATURE));
    ASSERT_EQ(got->cProvParam, 1u);
    EXPECT_EQ(got->rgProvParam[0].dwParam, static_cast<DWORD>(PP_SIGNATURE_PIN));
    EXPECT_STREQ(reinterpret_cast<const char*>(got->rgProvParam[0].pbData), "1234");

    // The key kind comes from the link until it is set itself.
    DWORD kind = 0;
    size = sizeof kind;
    ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_SPEC_PROP_ID, &kind, &size));
    // No key spec has been set, so the value comes from the link's dwKeySpec.
    EXPECT_EQ(kind, static_cast<DWORD>(AT_SIGNATURE));
    DWORD exchange = AT_KEYEXCHANGE;
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_SPEC_PROP_ID, 0, &exchange));
    ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_SPEC_PROP_ID, &kind, &size));
    EXPECT_EQ(kind, static_cast<DWORD>(AT_KEYEXCHANGE));

    // Blobs are set, read and deleted; unknown properties and malformed values are refused.
    CRYPT_DATA_BLOB name{6, reinterpret_cast<BYTE*>(const_cast<char16_t*>(u"ab"))};
    // The 6 bytes cover "ab" and its terminating zero in UTF-16.
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_FRIENDLY_NAME_PROP_ID, 0, &name));
    BYTE text[8];
    size = sizeof text;
    ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_FRIENDLY_NAME_PROP_ID, text, &size));
    EXPECT_EQ(size, 6u);
    // A null value deletes the property.
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_FRIENDLY_NAME_PROP_ID, 0, nullptr));
    SetLastError(kSentinel);
    EXPECT_FALSE(CertGetCertificateContextProperty(cert, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    // cbSize 3 is not the size of the structure.
    CERT_KEY_CONTEXT wrongSize{3, 0, 0};
    // The blob has a nonzero length but no data.
    CRYPT_DATA_BLOB dangling{4, nullptr};
    for (auto [id, value] : {std::pair<DWORD, const void*>{CERT_KEY_CONTEXT_PROP_ID, &wrongSize},
                             {CERT_FRIENDLY_NAME_PROP_ID, &dangling},
                             {999, &name},
                             {0, &name}}) {
        SetLastError(kSentinel);
        EXPECT_FALSE(CertSetCertificateContextProperty(cert, id, 0, value)) << id;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG)) << id;
    }
    CertFreeCertificateContext(cert);
}

TEST_F(CertContext, KeyContextIsReleasedWithTheCertificateUnlessToldNotTo) {
    std::string root = ca_.RootCertificate();
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(root.data()),
                                                       static_cast<DWORD>(root.size()));
    ASSERT_NE(cert, nullptr);
    // These are two verification contexts, which the test later probes to see whether the
    // certificate released them.
    HCRYPTPROV first = Acquire("", PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT);
    HCRYPTPROV second = Acquire("", PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT);
    CERT_KEY_CONTEXT context{sizeof(CERT_KEY_CONTEXT), first, AT_SIGNATURE};
    // When set without flags, the property takes ownership of the handle.
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_CONTEXT_PROP_ID, 0, &context));
    CERT_KEY_CONTEXT got{};
    DWORD size = sizeof got;
    ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_CONTEXT_PROP_ID, &got, &size));
    EXPECT_EQ(got.hCryptProv, first);
    EXPECT_EQ(got.dwKeySpec, static_cast<DWORD>(AT_SIGNATURE));
    // Replaced with the no-release flag: the first context stays the caller's.
    context.hCryptProv = second;
    // With the no-release flag, the handle being replaced is not released, so first still answers
    // and the caller releases it itself.
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_CONTEXT_PROP_ID, CERT_STORE_NO_CRYPT_RELEASE_FLAG,
                                                  &context));
    // A ProvText result beginning with "<error" marks a handle that no longer answers; first still
    // answers here.
    EXPECT_EQ(ProvText(first, PP_NAME).rfind("<error", 0), std::string::npos);
    EXPECT_TRUE(CryptReleaseContext(first, 0));
    // The second goes with the certificate.
    CertFreeCertificateContext(cert);
    SetLastError(kSentinel);
    // second was freed along with the certificate, so releasing it again fails.
    EXPECT_FALSE(CryptReleaseContext(second, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_UID));
}

class CertPrivateKey : public CertContext {
protected:
    void SetUp() override {
        CertContext::SetUp();
        // Every test in this fixture gets a certificate issued for the key in container "mine",
        // with the provider handle kept open.
        cert_ = Issue("mine", PROV_GOST_2012_256, &prov_);
        ASSERT_NE(cert_, nullptr);
    }
    // A test that has already freed cert_ sets it to null, and freeing null is accepted.
    void TearDown() override {
        CertFreeCertificateContext(cert_);
        CryptReleaseContext(prov_, 0);
        CertContext::TearDown();
    }
    PCCERT_CONTEXT cert_ = nullptr;
    HCRYPTPROV prov_ = 0;
};

TEST_F(CertPrivateKey, WithoutALinkThereIsNoKey) {
    // All three outputs are seeded with 5 so the test can see a failure leave them untouched.
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov = 5;
    DWORD kind = 5;
    BOOL callerFree = 5;
    SetLastError(kSentinel);
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(cert_, 0, nullptr, &prov, &kind, &callerFree));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY));
    EXPECT_EQ(prov, 5u);
    EXPECT_EQ(kind, 5u);
    EXPECT_EQ(callerFree, 5);
}

TEST_F(CertPrivateKey, OpensTheLinkedContainerForTheCallerOrCachedOnTheCertificate) {
    // After linking, flags 0 open a new handle to the linked container, and the caller owns that
    // handle.
    LinkToContainer(cert_, prov_, AT_KEYEXCHANGE);
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov = 0;
    DWORD kind = 0;
    BOOL callerFree = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert_, 0, nullptr, &prov, &kind, &callerFree));
    EXPECT_TRUE(callerFree);
    EXPECT_EQ(kind, static_cast<DWORD>(AT_KEYEXCHANGE));
    // A matching unique container name shows that the same container was opened.
    EXPECT_EQ(ProvText(prov, PP_UNIQUE_CONTAINER), ProvText(prov_, PP_UNIQUE_CONTAINER));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));

    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE cached = 0, again = 0;
    // With the cache flag, the handle stays with the certificate: callerFree comes back FALSE, and
    // the next cached call returns the same handle.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert_, CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &cached, &kind, &callerFree));
    EXPECT_FALSE(callerFree);
    // This is set to TRUE so the test can see the call reset it.
    callerFree = TRUE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert_, CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &again, &kind, &callerFree));
    EXPECT_EQ(again, cached);
    EXPECT_FALSE(callerFree);
    // Flags 0 find the cached handle too; the link alone (without its caching flag) opens a new one.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert_, 0, nullptr, &again, &kind, &callerFree));
    EXPECT_EQ(again, cached);
    EXPECT_FALSE(callerFree);
    // The link flag bypasses the cached handle and opens a fresh one that the caller must release.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert_, CRYPT_ACQUIRE_USE_PROV_INFO_FLAG, nullptr, &again, &kind,
                                                  &callerFree));
    EXPECT_NE(again, cached);
    EXPECT_TRUE(callerFree);
    CryptReleaseContext(again, 0);

    // The cached handle is the certificate's: it goes when the last reference does.
    PCCERT_CONTEXT dup = CertDuplicateCertificateContext(cert_);
    CertFreeCertificateContext(dup);
    EXPECT_EQ(ProvText(cached, PP_NAME).rfind("<error", 0), std::string::npos);
    CertFreeCertificateContext(cert_);
    // cert_ is cleared so that TearDown frees null instead of a dead context.
    cert_ = nullptr;
    SetLastError(kSentinel);
    // The cached handle was released together with the certificate.
    EXPECT_FALSE(CryptReleaseContext(cached, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_UID));
}

TEST_F(CertPrivateKey, MissingContainerAndForeignKeyAreRefused) {
    // This is a second container with its own key, so linking the certificate to it points at a
    // key unlike the certificate's.
    HCRYPTPROV other = MakeContainer("other", PROV_GOST_2012_256);
    LinkToContainer(cert_, other, AT_KEYEXCHANGE);
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov = 0;
    DWORD kind = 0;
    BOOL callerFree = FALSE;
    // Without the comparison the container opens; with it, its key is not the certificate's.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert_, 0, nullptr, &prov, &kind, &callerFree));
    CryptReleaseContext(prov, 0);
    prov = 0;
    // The key comparison fails with NTE_BAD_PUBLIC_KEY whether or not caching is requested, and it
    // leaves prov at 0.
    for (DWORD flags : {CRYPT_ACQUIRE_COMPARE_KEY_FLAG, CRYPT_ACQUIRE_COMPARE_KEY_FLAG | CRYPT_ACQUIRE_CACHE_FLAG}) {
        SetLastError(kSentinel);
        EXPECT_FALSE(CryptAcquireCertificatePrivateKey(cert_, flags, nullptr, &prov, &kind, &callerFree)) << flags;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_PUBLIC_KEY)) << flags;
        EXPECT_EQ(prov, 0u);
    }
    DWORD size = 0;
    // The failed cached acquire stored no key context on the certificate.
    EXPECT_FALSE(CertGetCertificateContextProperty(cert_, CERT_KEY_CONTEXT_PROP_ID, nullptr, &size));

    LinkToContainer(cert_, prov_, AT_KEYEXCHANGE);
    // Once the certificate is linked back to its own container, the comparison passes.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert_, CRYPT_ACQUIRE_COMPARE_KEY_FLAG | CRYPT_ACQUIRE_SILENT_FLAG,
                                                  nullptr, &prov, &kind, &callerFree));
    CryptReleaseContext(prov, 0);

    std::u16string gone = u"SCARD\\AKSKey_S1\\KEYS\\nothing";
    // The link points at a container that does not exist, with no provider name and no parameters.
    CRYPT_KEY_PROV_INFO link{gone.data(), nullptr, PROV_GOST_2012_256, 0, 0, nullptr, AT_KEYEXCHANGE};
    ASSERT_TRUE(CertSetCertificateContextProperty(cert_, CERT_KEY_PROV_INFO_PROP_ID, 0, &link));
    prov = 0;
    SetLastError(kSentinel);
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(cert_, 0, nullptr, &prov, &kind, &callerFree));
    // Opening the missing container fails with NTE_BAD_KEYSET, and prov is left at 0.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
    EXPECT_EQ(prov, 0u);
    CryptReleaseContext(other, 0);
}

}  // namespace
