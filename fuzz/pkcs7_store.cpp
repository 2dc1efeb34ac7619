// PKCS#7 certificate files (the CA's chain reply): the store provider over outside bytes, then every
// certificate and list read as the chain installation reads them, and the same bytes as a message
// whose store gives its certificates.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/win32.h"
#include "support/fuzz_root.h"

namespace {

constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Enumerates the store; a certificate's names and thumbprint are read as the program reads them.
void ReadStore(HCERTSTORE store) {
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
        char name[128];
        CertGetNameStringA(c, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), name, sizeof name);
        CertGetNameStringA(c, CERT_NAME_ATTR_TYPE, CERT_NAME_ISSUER_FLAG, const_cast<char*>(szOID_COMMON_NAME), name,
                           sizeof name);
        BYTE sha1[20];
        DWORD size = sizeof sha1;
        if (!CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, sha1, &size)) __builtin_trap();
    }
    for (PCCRL_CONTEXT c = nullptr; (c = CertEnumCRLsInStore(store, c)) != nullptr;) {
        if (!c->pCrlInfo) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulko::fuzz::FreshRoot();
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(size), const_cast<BYTE*>(data)};
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_PKCS7, kEnc, 0, 0, &blob);
    if (store) {
        ReadStore(store);
        if (!CertCloseStore(store, 0)) __builtin_trap();
    }
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
    if (CryptMsgUpdate(msg, data, static_cast<DWORD>(size), TRUE)) {
        HCERTSTORE carried = CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, msg);
        CryptMsgClose(msg);  // the store holds copies
        msg = nullptr;
        if (carried) {
            ReadStore(carried);
            CertCloseStore(carried, 0);
        }
    }
    CryptMsgClose(msg);
    return 0;
}
