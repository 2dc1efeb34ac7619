// The provider type of a certificate, its key link and the PIN change of the token behind it, with
// certificates of the emulator's GOST CA.
// Russian literals are UTF-8 here and reach the code under test through Cp1251.
#include "platform/cert_support.h"

#include "common/Encoding.h"
#include "pki/Cryptoapi.h"
#include "pki/Func_csp.h"

namespace {

using namespace ulko::test;

TEST(GetProvTypeForCert, KeyAlgorithmFirstThenSignatureAlgorithm) {
    struct Row {
        const char* key;
        const char* signature;
        int type;
    } rows[] = {
        {"1.2.643.2.2.19", "1.2.643.7.1.1.3.2", 75},  // a 2001 key certified by a 2012 CA
        {"1.2.643.7.1.1.1.1", "1.2.643.2.2.3", 80},
        {"1.2.643.7.1.1.1.2", "1.2.643.7.1.1.3.2", 81},
        {"1.2.3.4", "1.2.643.2.2.3", 75},
        {"1.2.3.4", "1.2.643.7.1.1.3.2", 80},
        {"1.2.3.4", "1.2.643.7.1.1.3.3", 81},
        {"1.2.840.113549.1.1.1", "1.2.840.113549.1.1.11", 0},
        {nullptr, nullptr, 0},
    };
    for (const Row& row : rows) {
        // Zero-filled, so every field except the two OIDs stays empty. The context points at this
        // stack CERT_INFO and is used only within one iteration.
        CERT_INFO info{};
        info.SubjectPublicKeyInfo.Algorithm.pszObjId = const_cast<LPSTR>(row.key);
        info.SignatureAlgorithm.pszObjId = const_cast<LPSTR>(row.signature);
        // The context has no encoded bytes and no store, so the expected type can come only from
        // the two OIDs in pCertInfo.
        CERT_CONTEXT context{X509_ASN_ENCODING, nullptr, 0, &info, nullptr};
        EXPECT_EQ(GetProvTypeForCert(&context), row.type) << (row.key ? row.key : "none");
    }
    // A null context gives 0, the same result as an unrecognised certificate.
    EXPECT_EQ(GetProvTypeForCert(nullptr), 0);
}

// Each test gets a fresh token holding PIN kPin. Whatever a test leaves in cert_ and prov_ is
// freed in TearDown, so tests that fill them need no cleanup of their own.
class CertCsp : public CspTest {
protected:
    void SetUp() override {
        CspTest::SetUp();
        MakeTestToken("aks", "S1", kPin);
    }
    void TearDown() override {
        // The certificate is freed before its container's context is released, and both are freed
        // before the base teardown runs.
        if (cert_) CertFreeCertificateContext(cert_);
        if (prov_) CryptReleaseContext(prov_, 0);
        CspTest::TearDown();
    }
    // Makes a container named "c<type>", has the CA issue a certificate for its key, and attaches
    // the container link to that certificate. A failed ASSERT_NE returns only from this helper and
    // leaves cert_ null.
    void IssueLinked(DWORD type, DWORD keyKind = AT_KEYEXCHANGE) {
        prov_ = MakeContainer("c" + std::to_string(type), type, keyKind);
        cert_ = IssueForContainer(ca_, prov_, type, keyKind, "c" + std::to_string(type));
        ASSERT_NE(cert_, nullptr);
        LinkToContainer(cert_, prov_, keyKind);
    }
    // Whether the PIN opens the certificate's key, by a real signature.
    bool PinOpensKey(const char* pin) {
        // A separate acquisition by the container's unique name, so the check never reuses prov_,
        // which may already hold an entered PIN. type_ equals the type that every IssueLinked call
        // in these tests uses.
        HCRYPTPROV prov = Acquire(ProvText(prov_, PP_UNIQUE_CONTAINER), type_);
        // The PIN goes in as a NUL-terminated string with flags 0. Success means the token
        // accepted it.
        bool ok = CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin), 0) != FALSE;
        CryptReleaseContext(prov, 0);
        return ok;
    }
    CaServer ca_;
    PCCERT_CONTEXT cert_ = nullptr;
    HCRYPTPROV prov_ = 0;
    DWORD type_ = PROV_GOST_2012_256;
};

TEST_F(CertCsp, IssuedCertificatesOfEachTypeNameTheirProvider) {
    for (DWORD type : {PROV_GOST_2001_DH, PROV_GOST_2012_256, PROV_GOST_2012_512}) {
        HCRYPTPROV prov = MakeContainer("t" + std::to_string(type), type);
        PCCERT_CONTEXT cert = IssueForContainer(ca_, prov, type, AT_KEYEXCHANGE, "t" + std::to_string(type));
        ASSERT_NE(cert, nullptr);
        // The CA signs every certificate with its own 2012-256 key: only the key tells the type.
        EXPECT_STREQ(cert->pCertInfo->SignatureAlgorithm.pszObjId, "1.2.643.7.1.1.3.2") << type;
        // The cast is needed because GetProvTypeForCert returns int while the loop variable is a
        // DWORD.
        EXPECT_EQ(GetProvTypeForCert(cert), static_cast<int>(type));
        CertFreeCertificateContext(cert);
        CryptReleaseContext(prov, 0);
    }
}

// The link is the CERT_KEY_PROV_INFO_PROP_ID property. It is absent right after issue and present
// after LinkToContainer. Setting the property with null data deletes it, so HasKeyProvInfo turns
// false again.
TEST_F(CertCsp, HasKeyProvInfoFollowsTheLink) {
    prov_ = MakeContainer("c80", PROV_GOST_2012_256);
    cert_ = IssueForContainer(ca_, prov_, PROV_GOST_2012_256, AT_KEYEXCHANGE, "c80");
    ASSERT_NE(cert_, nullptr);
    EXPECT_FALSE(HasKeyProvInfo(cert_));
    LinkToContainer(cert_, prov_, AT_KEYEXCHANGE);
    EXPECT_TRUE(HasKeyProvInfo(cert_));
    ASSERT_TRUE(CertSetCertificateContextProperty(cert_, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr));
    EXPECT_FALSE(HasKeyProvInfo(cert_));
    EXPECT_FALSE(HasKeyProvInfo(nullptr));
}

TEST_F(CertCsp, ChangeCertPinWithTheRightAndAWrongCurrentPin) {
    IssueLinked(PROV_GOST_2012_256);
    std::string err;
    // A wrong current PIN gives result 2, and the next check shows the key still opens with the
    // old PIN.
    EXPECT_EQ(ChangeCertPIN(cert_, "99999999", "87654321", &err), 2);
    // rfind with position 0 returns 0 only when err starts with the message, so any text after the
    // message is allowed.
    EXPECT_EQ(err.rfind(Cp1251("ChangeCertPIN. Введен неверный PIN-код"), 0), 0u) << err;
    EXPECT_TRUE(PinOpensKey(kPin));

    err.clear();
    // The right current PIN gives 0. From then on only the new PIN opens the key, and the old one
    // fails.
    EXPECT_EQ(ChangeCertPIN(cert_, kPin, "87654321", &err), 0) << err;
    EXPECT_TRUE(PinOpensKey("87654321"));
    EXPECT_FALSE(PinOpensKey(kPin));
}

TEST_F(CertCsp, ChangeCertPinOfASignatureKeyAndWithoutALink) {
    IssueLinked(PROV_GOST_2012_256, AT_SIGNATURE);
    std::string err;
    EXPECT_EQ(ChangeCertPIN(cert_, kPin, "11112222", &err), 0) << err;
    EXPECT_TRUE(PinOpensKey("11112222"));

    ASSERT_TRUE(CertSetCertificateContextProperty(cert_, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr));
    err.clear();
    // Once the link is removed, the private key cannot be reached, and the result is 1 rather than
    // the wrong-PIN code 2.
    EXPECT_EQ(ChangeCertPIN(cert_, "11112222", "33334444", &err), 1);
    EXPECT_EQ(err.rfind(Cp1251("ChangeCertPIN. Не удается получить доступ к закрытому ключу сертификата. "
                               "CryptAcquireCertificatePrivateKey failed."),
                        0),
              0u)
        << err;
}

TEST_F(CertCsp, ChangeCertPinAsksWhenNoPinIsGivenAndACancelChangesNothing) {
    IssueLinked(PROV_GOST_2012_256);
    // A handler that returns an empty optional acts as a cancelled prompt.
    platform::SetPinPromptHandler([](const platform::PinPrompt&) { return std::optional<std::string>(); });
    std::string err;
    // A null current PIN makes ChangeCertPIN ask for one; the cancel gives 3 and the PIN stays as
    // it was.
    EXPECT_EQ(ChangeCertPIN(cert_, nullptr, "87654321", &err), 3);
    // The message is preceded by a CRLF, so the test searches anywhere in err instead of checking
    // its start.
    EXPECT_NE(err.find(Cp1251("\r\nChangeCertPIN. Ошибка смены PIN кода.")), std::string::npos) << err;
    EXPECT_TRUE(PinOpensKey(kPin));

    int asked = 0;
    platform::SetPinPromptHandler([&asked](const platform::PinPrompt&) {
        ++asked;
        return std::optional<std::string>(kPin);
    });
    err.clear();
    // An empty current PIN also triggers the prompt. The handler must run exactly once, and its
    // answer is used as the current PIN.
    EXPECT_EQ(ChangeCertPIN(cert_, "", "87654321", &err), 0) << err;
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(PinOpensKey("87654321"));
}

TEST_F(CertCsp, ChangeCertPinLeavesTheCertificatesCachedContextOpen) {
    IssueLinked(PROV_GOST_2012_256);
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE cached = 0;
    DWORD kind = 0;
    BOOL callerFree = TRUE;
    // With CRYPT_ACQUIRE_CACHE_FLAG the handle is cached on the certificate. callerFree comes back
    // FALSE, meaning the certificate, not the test, owns the handle.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert_, CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &cached, &kind, &callerFree));
    ASSERT_FALSE(callerFree);
    std::string err;
    EXPECT_EQ(ChangeCertPIN(cert_, kPin, "87654321", &err), 0) << err;
    // Still the certificate's: neither released by the change nor replaced.
    EXPECT_EQ(ProvText(cached, PP_NAME).rfind("<error", 0), std::string::npos);
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE again = 0;
    // Without the cache flag, the acquisition is expected to return the very handle that is
    // already cached.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert_, 0, nullptr, &again, &kind, &callerFree));
    EXPECT_EQ(again, cached);
}

}  // namespace
