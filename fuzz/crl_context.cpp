// Revocation lists as a distribution point's reply (plain HTTP, from URLs that certificates name): the
// reply read as DER or Base64 into a list, its issuer checked as the installation checks it, and the list
// added to a store as a newer one would be. The input is a two-byte length, the issuer's certificate
// (it also stands for the certificate whose list it is) and then the reply.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pki/Crl.h"
#include "platform/win32.h"
#include "support/fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulko::fuzz::FreshRoot();
    if (size < 2) return 0;
    const std::size_t certLength = static_cast<std::size_t>(data[0]) << 8 | data[1];
    if (certLength > size - 2) return 0;
    const BYTE* reply = data + 2 + certLength;
    const int replyLength = static_cast<int>(size - 2 - certLength);
    PCCRL_CONTEXT crl = CRLFromReply(reinterpret_cast<const char*>(reply), replyLength);
    if (!crl) return 0;
    const CRL_INFO& info = *crl->pCrlInfo;
    for (DWORD i = 0; i < info.cCRLEntry; ++i) (void)info.rgCRLEntry[i].SerialNumber.cbData;
    PCCERT_CONTEXT issuer =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, data + 2, static_cast<DWORD>(certLength));
    std::string err;
    if (issuer && CRLIssuedBy(crl, issuer, issuer, &err)) {
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        if (store) {
            CertAddCRLContextToStore(store, crl, CERT_STORE_ADD_NEWER, nullptr);
            CertAddCRLContextToStore(store, crl, CERT_STORE_ADD_NEWER, nullptr);
            int held = 0;
            for (PCCRL_CONTEXT l = nullptr; (l = CertEnumCRLsInStore(store, l)) != nullptr;) ++held;
            if (held != 1) __builtin_trap();  // the same list twice is one list
            CertCloseStore(store, 0);
        }
    }
    if (issuer) CertFreeCertificateContext(issuer);
    CertFreeCRLContext(crl);
    return 0;
}
