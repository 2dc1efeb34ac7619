// Certificates that the emulator's GOST CA issues for keys made on a test token.
#pragma once
#include <httplib.h>
#include <openssl/evp.h>
// The resolver headers under httplib name an opcode DELETE; the access right of the layer takes the name.
#undef DELETE

#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <vector>

#include "platform/crypt_support.h"
#include "support/ca_server.h"
#include "support/caller.h"

namespace ulko::test {

inline const char* RequestSignatureOid(DWORD provType) {
    switch (provType) {
        case PROV_GOST_2001_DH: return "1.2.643.2.2.3";
        case PROV_GOST_2012_256: return "1.2.643.7.1.1.3.2";
        default: return "1.2.643.7.1.1.3.3";
    }
}

// The DER request for the container's key of that kind, subject C=RU, CN=Test, signed by the provider.
inline std::vector<BYTE> SignedRequest(HCRYPTPROV prov, DWORD provType, DWORD keyKind,
                                       std::source_location where = std::source_location::current()) {
    CallerTrace trace(where);
    DWORD size = 0;
    EXPECT_TRUE(CryptExportPublicKeyInfo(prov, keyKind, X509_ASN_ENCODING, nullptr, &size));
    std::vector<BYTE> block(size);
    auto* pub = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
    EXPECT_TRUE(CryptExportPublicKeyInfo(prov, keyKind, X509_ASN_ENCODING, pub, &size));
    static BYTE subject[] = {0x30, 0x1c, 0x31, 0x0b, 0x30, 0x09, 0x06, 0x03, 0x55, 0x04, 0x06, 0x13, 0x02, 'R', 'U',
                             0x31, 0x0d, 0x30, 0x0b, 0x06, 0x03, 0x55, 0x04, 0x03, 0x13, 0x04, 'T', 'e', 's', 't'};
    CERT_REQUEST_INFO info{CERT_REQUEST_V1, {sizeof subject, subject}, *pub, 0, nullptr};
    CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<LPSTR>(RequestSignatureOid(provType)), {0, nullptr}};
    DWORD length = 0;
    EXPECT_TRUE(CryptSignAndEncodeCertificate(prov, keyKind, X509_ASN_ENCODING, X509_CERT_REQUEST_TO_BE_SIGNED, &info,
                                              &alg, nullptr, nullptr, &length));
    std::vector<BYTE> request(length);
    EXPECT_TRUE(CryptSignAndEncodeCertificate(prov, keyKind, X509_ASN_ENCODING, X509_CERT_REQUEST_TO_BE_SIGNED, &info,
                                              &alg, nullptr, request.data(), &length))
        << std::hex << GetLastError();
    request.resize(length);
    return request;
}

// Posts the request as the enrolment client does and gives back the certificate the CA issued (DER),
// empty when it refused.
inline std::string IssueCertificate(CaServer& ca, const std::vector<BYTE>& request, const std::string& tsn,
                                    std::source_location where = std::source_location::current()) {
    CallerTrace trace(where);
    std::string base64(4 * ((request.size() + 2) / 3) + 1, '\0');
    base64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), request.data(),
                                  static_cast<int>(request.size())));
    std::string escaped;
    for (char c : base64) escaped += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    httplib::Client client("127.0.0.1", ca.httpPort());
    auto reply = client.Post("/install/PutRequest2.asp", "N=17&REQ=" + escaped + "&TSN=" + tsn + "&UN=4711",
                             "application/x-www-form-urlencoded");
    EXPECT_TRUE(reply && reply->body.rfind("OK", 0) == 0) << (reply ? reply->body : "<no reply>");
    auto issued = ca.Issued(tsn);
    return issued ? issued->certDer : std::string();
}

// A certificate for the container's key, as a context; the caller frees it.
inline PCCERT_CONTEXT IssueForContainer(CaServer& ca, HCRYPTPROV prov, DWORD provType, DWORD keyKind,
                                        const std::string& tsn, std::string* der = nullptr,
                                        std::source_location where = std::source_location::current()) {
    CallerTrace trace(where);
    std::string cert = IssueCertificate(ca, SignedRequest(prov, provType, keyKind), tsn);
    if (der) *der = cert;
    PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                          reinterpret_cast<const BYTE*>(cert.data()),
                                                          static_cast<DWORD>(cert.size()));
    EXPECT_NE(context, nullptr) << std::hex << GetLastError();
    return context;
}

// Links the certificate to the container as the installation does: its unique name, provider and type.
inline void LinkToContainer(PCCERT_CONTEXT cert, HCRYPTPROV prov, DWORD keySpec, DWORD flags = 0,
                            std::source_location where = std::source_location::current()) {
    CallerTrace trace(where);
    std::string unique = ProvText(prov, PP_UNIQUE_CONTAINER);
    std::string name = ProvText(prov, PP_NAME);
    std::u16string container(unique.begin(), unique.end()), provider(name.begin(), name.end());
    DWORD type = 0, size = sizeof type;
    ASSERT_TRUE(CryptGetProvParam(prov, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &size, 0));
    CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), type, flags, 0, nullptr, keySpec};
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
}

// The certificate's SHA-1 thumbprint in upper-case hex, as the sibling programs are told it.
inline std::string ThumbprintHex(PCCERT_CONTEXT cert) {
    BYTE hash[20] = {};
    DWORD size = sizeof hash;
    EXPECT_TRUE(CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size));
    char hex[2 * sizeof hash + 1];
    for (DWORD i = 0; i < sizeof hash; ++i) std::snprintf(hex + 2 * i, 3, "%02X", hash[i]);
    return hex;
}

// The emulator's root and issuing CA as one PEM file in dir (for `openssl cms -verify -CAfile`); its path.
inline std::string SaveChainPem(const CaServer& ca, const std::string& dir,
                                std::source_location where = std::source_location::current()) {
    CallerTrace trace(where);
    std::string chain;
    for (auto [name, der] : {std::pair{"root", ca.RootCertificate()}, {"issuing", ca.IssuingCertificate()}}) {
        std::string path = dir + "/" + name;
        WriteFile(path + ".der", der);
        EXPECT_EQ(std::system(("openssl x509 -inform DER -in " + path + ".der -out " + path + ".pem").c_str()), 0);
        chain += ReadFile(path + ".pem");
    }
    WriteFile(dir + "/chain.pem", chain);
    return dir + "/chain.pem";
}

}  // namespace ulko::test
