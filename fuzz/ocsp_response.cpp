// OCSP responses as a responder's reply: the response component importing one and giving every member,
// then COM_OCSPSInfo reading and checking it for the certificate of its own responder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/IDispatchLib.h"
#include "common/ProgramFacts.h"
#include "pki/Ocspcomlib.h"
#include "support/fuzz_root.h"

namespace {

// Every member of an imported response; the responder's certificate as a context when it has one.
PCCERT_CONTEXT ReadMembers(const Variant& bytes) {
    PCCERT_CONTEXT signer = nullptr;
    try {
        TMyComPtr response;
        response.CreateObject(u"OCSPCOM.OCSPResponse");
        TVAR_ARGS args;
        args.Add(bytes);
        response.CallMethod(u"Import", &args);
        if (response.CallFunction(u"Export").Bytes() != bytes.Bytes()) __builtin_trap();
        SYSTEMTIME produced{};
        std::string err;
        GetOCSPProducedAt(&response, &produced, &err);
        int count = 0;
        response.GetProperty(u"SRCount").ToInt(&count);
        for (int i = 0; i < count && i < 16; ++i) {
            std::string text;
            GetSRStatusText(&response, i, &text);
            for (const char16_t* name : {u"SRRevTime", u"SRThisUpdate", u"SRNextUpdate"}) {
                TVAR_ARGS index;
                index.Add(Variant(i));
                response.GetProperty(name, &index);
            }
        }
        TMyComPtr certificate;
        TMyComPtr::Attach(&certificate, response.GetProperty(u"OCSPCertificate").AsDispatch());
        args.Clear();
        args.Add(Variant(certificate.GetDispatch()));
        response.CallFunction(u"Verify", &args);
        response.GetProperty(u"SRIndexByCert", &args);
        signer = CapicomCertToContext(&certificate, &err);
    } catch (const TError&) {
    } catch (const EOleException&) {
    }
    return signer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!ulko::fuzz::FreshRootWithCom()) return 0;
    // The response's times are checked against the program's settings (clock skew, oldest answer).
    static const bool registered = (RegisterProgramFacts(), true);
    (void)registered;
    const Variant bytes = Variant::FromBytes(data, size);
    PCCERT_CONTEXT signer = ReadMembers(bytes);
    if (!signer) return 0;
    CRYPT_DATA_BLOB response{static_cast<DWORD>(size), const_cast<BYTE*>(data)};
    SYSTEMTIME produced{};
    PCCERT_CONTEXT responder = nullptr;
    std::string err;
    const int r = COM_OCSPSInfo(&response, signer, &produced, &responder, &err);
    if ((r == 0) != (responder != nullptr)) __builtin_trap();
    if (responder) CertFreeCertificateContext(responder);
    CertFreeCertificateContext(signer);
    return 0;
}
