// CryptSignAndEncodeCertificate over the provider: a request of each GOST type that OpenSSL verifies.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/crypt_support.h"

namespace {

using namespace ulko::test;

// Each test gets a token "S1" of model "aks" with PIN kPin to hold its containers.
class CryptSignCertificate : public CspTest {
protected:
    void SetUp() override {
        CspTest::SetUp();
        MakeTestToken("aks", "S1", kPin);
    }
};

TEST_F(CryptSignCertificate, RequestOfEachTypeVerifiesInOpenssl) {
    struct Row {
        DWORD type;
        const char* signatureOid;
    } rows[] = {{75, "1.2.643.2.2.3"}, {80, "1.2.643.7.1.1.3.2"}, {81, "1.2.643.7.1.1.3.3"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        // A container per type, named by it, so no two types share a key.
        HCRYPTPROV prov = MakeContainer("req" + std::to_string(row.type), row.type);
        DWORD size = 0;
        // Size query first; block then holds the public key info and the data its pointers refer
        // to, so block must outlive info.
        ASSERT_TRUE(CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size));
        std::vector<BYTE> block(size);
        auto* pub = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
        ASSERT_TRUE(CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, pub, &size));

        BYTE subject[] = {0x30, 0x0d, 0x31, 0x0b, 0x30, 0x09, 0x06, 0x03, 0x55, 0x04, 0x06, 0x13, 0x02, 'R', 'U'};
        // info copies *pub, but the copied pointers still refer into block.
        CERT_REQUEST_INFO info{CERT_REQUEST_V1, {sizeof subject, subject}, *pub, 0, nullptr};
        CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<LPSTR>(row.signatureOid), {0, nullptr}};
        DWORD length = 0;
        SetLastError(kSentinel);
        // A null output asks for the length; the second call fills the buffer and must report that
        // same length.
        ASSERT_TRUE(CryptSignAndEncodeCertificate(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                                  X509_CERT_REQUEST_TO_BE_SIGNED, &info, &alg, nullptr, nullptr,
                                                  &length));
        std::vector<BYTE> request(length);
        ASSERT_TRUE(CryptSignAndEncodeCertificate(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                                  X509_CERT_REQUEST_TO_BE_SIGNED, &info, &alg, nullptr,
                                                  request.data(), &length));
        EXPECT_EQ(length, request.size());
        std::string path = root_.base() + "/req" + std::to_string(row.type) + ".der";
        WriteFile(path, std::string(request.begin(), request.end()));
        // OpenSSL with the gost engine checks the request's signature; only exit status 0 counts,
        // and its output is discarded.
        EXPECT_EQ(std::system(("openssl req -engine gost -verify -noout -inform DER -in " + path + " >/dev/null 2>&1").c_str()), 0);

        // A hash OID is no signature algorithm.
        CRYPT_ALGORITHM_IDENTIFIER notSig{const_cast<LPSTR>("1.2.3.4"), {0, nullptr}};
        SetLastError(kSentinel);
        // The unknown OID fails already at the length query, with NTE_BAD_ALGID.
        EXPECT_FALSE(CryptSignAndEncodeCertificate(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                                   X509_CERT_REQUEST_TO_BE_SIGNED, &info, &notSig, nullptr, nullptr,
                                                   &length));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
        CryptReleaseContext(prov, 0);
    }
}

}  // namespace
