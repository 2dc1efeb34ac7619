// The certificate that the CA's "GetCert.asp" returns: the reply's text-or-DER probe into a context, the
// algorithm's provider type, and the certificate through the CAPICOM object and back, as the service
// checks hand it over. The reply is also given to the CAPICOM object's Import as it came.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/ComObj.h"
#include "common/IDispatchLib.h"
#include "pki/Certhelpers.h"
#include "pki/Cryptoapi.h"
#include "support/fuzz_root.h"

namespace {

void ImportAsItCame(const std::uint8_t* data, std::size_t size) {
    try {
        TMyComPtr certificate;
        certificate.CreateObject(u"CAPICOM.Certificate");
        TVAR_ARGS args;
        args.Add(Variant::FromBytes(data, size));
        certificate.CallMethod(u"Import", &args);
        std::string err;
        PCCERT_CONTEXT back = CapicomCertToContext(&certificate, &err);
        if (back) CertFreeCertificateContext(back);
    } catch (const TError&) {
    } catch (const EOleException&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!ulko::fuzz::FreshRootWithCom()) return 0;
    ImportAsItCame(data, size);
    std::string err;
    PCCERT_CONTEXT cert = GetCertContext(data, static_cast<DWORD>(size), &err);
    if (!cert) return 0;
    (void)GetProvTypeForCert(cert);
    try {
        TMyComPtr certificate;
        certificate.CreateObject(u"CAPICOM.Certificate");
        if (ContextToCapicomCert(cert, &certificate, &err) == 0) {
            PCCERT_CONTEXT back = CapicomCertToContext(&certificate, &err);
            // The object holds the same certificate it was given.
            if (!back || back->cbCertEncoded != cert->cbCertEncoded ||
                !CertCompareCertificate(X509_ASN_ENCODING, back->pCertInfo, cert->pCertInfo))
                __builtin_trap();
            CertFreeCertificateContext(back);
        }
    } catch (const TError&) {
    } catch (const EOleException&) {
    }
    CertFreeCertificateContext(cert);
    return 0;
}
