// The exported names of the library, under C linkage.
#include "exports/Bridge.h"
#include "ulko/exports.h"

#include <iterator>

// The checks confirm that the C header's constants equal the bridge's restated ones. Both the
// signing and the checking pointer codes map to the same kBadPointer.
static_assert(ULKO_ERROR_TEXT_SIZE == exports::kErrorTextSize && ULKO_SIGN_BAD_POINTER == exports::kBadPointer);
static_assert(ULKO_CHECK_TEXT_SIZE == exports::kCheckTextSize && ULKO_CHECK_BAD_POINTER == exports::kBadPointer &&
              ULKO_CHECK_BAD_SIZE == exports::kBadSize);

namespace {

// Form flattens the C records into the bridge's records. A NULL record is passed on as NULL so
// that MakeForm refuses it and names it in err.
bool Form(exports::FormKind kind, const ULKO_CERT_PARAM* subject, const ULKO_REQUEST_PARAM* form, const char* savePath,
          const char* templatePath, bool omitTables, unsigned char releaseWord, const char* barcodePath, char* err) {
    exports::Start();
    // The record is value-initialised and filled only when subject is given. This way nothing is
    // read through a NULL pointer.
    exports::FormSubject s{};
    if (subject)
        s = {subject->CN, subject->E, subject->O, subject->OU, subject->T, subject->L, subject->S, subject->UN,
             subject->SerialNumber};
    exports::FormData f{};
    if (form) {
        // This list must follow FormData::texts' order, OrgName to PassportDate. The static_assert
        // guards only the count.
        const ULKO_CHAR16* texts[] = {form->OrgName,    form->SignerTitle, form->HeadTitle,      form->SignerName,
                                      form->HeadName,   form->UserName,    form->HeadBasis,      form->PassportNumber,
                                      form->PassportIssuer, form->PassportDate};
        static_assert(std::size(texts) == std::size(f.texts));
        for (std::size_t i = 0; i < std::size(texts); ++i) f.texts[i] = texts[i];
        f.reason = form->Reason;
        f.requestText = form->RequestText;
    }
    // Any non-zero releaseWord byte becomes true.
    return exports::MakeForm(kind, subject ? &s : nullptr, form ? &f : nullptr, savePath, templatePath, omitTables,
                             releaseWord != 0, barcodePath, err);
}

}  // namespace

extern "C" {

// Start runs first so the program facts are registered before signing. The five flag bytes are
// packed into SignFlags in the order of the parameters.
int SignLow(const unsigned char* data, uint32_t length, unsigned char** out, uint32_t* outLength, ULKO_CERT cert,
            const char* pin, unsigned char addTimeStamp, unsigned char addOcsp, unsigned char detached,
            unsigned char checkKeyPeriod, unsigned char cacheKey, char* errorText, ULKO_SIGN_PROGRESS progress) {
    exports::Start();
    return exports::Sign(data, length, out, outLength, cert, pin,
                         {addTimeStamp, addOcsp, detached, checkKeyPeriod, cacheKey}, errorText, progress);
}

// These exports carry the platform's own names and forward to the heap calls without Start, since
// they touch no state of the system.
void* LocalAlloc(unsigned int flags, size_t bytes) { return exports::Alloc(flags, bytes); }

void* LocalFree(void* block) { return exports::Free(block); }

// Opening a store starts the system. The enumeration, property, free and close exports that follow
// work on handles the caller already holds, and they call no Start.
ULKO_STORE CertOpenSystemStoreA(uintptr_t prov, const char* name) {
    exports::Start();
    return exports::OpenSystemStore(prov, name);
}

ULKO_CERT CertEnumCertificatesInStore(ULKO_STORE store, ULKO_CERT previous) {
    return exports::EnumCertificates(store, previous);
}

int CertGetCertificateContextProperty(ULKO_CERT cert, uint32_t propId, void* data, uint32_t* size) {
    return exports::GetCertificateProperty(cert, propId, data, size);
}

int CertFreeCertificateContext(ULKO_CERT cert) { return exports::FreeCertificate(cert); }

int CertCloseStore(ULKO_STORE store, uint32_t flags) { return exports::CloseStore(store, flags); }

// Any non-zero byte for skipCertificate counts as true.
int CheckSoftHigh(char** text, unsigned char skipCertificate) {
    exports::Start();
    return exports::CheckHigh(text, skipCertificate != 0);
}

int CheckSoftLow(char** text) {
    exports::Start();
    return exports::CheckLow(text);
}

int CheckCertExpire(const char* loginXml, char* out, int outSize) {
    exports::Start();
    return exports::CertExpire(loginXml, out, outSize);
}

// The bridge's bool is turned into the C header's byte, 1 or 0.
unsigned char ViewWordDoc(const char* path, char* err) {
    exports::Start();
    return exports::ViewDocument(path, err) ? 1 : 0;
}

unsigned char PrintDoc(const char* path, const char* printerName, unsigned char customLayout) {
    exports::Start();
    return exports::PrintDocument(path, printerName, customLayout != 0) ? 1 : 0;
}

// Only the registration form passes omitTables on. The revocation exports below pass false and
// rely on their own templates.
unsigned char MakeRequestOLE(const ULKO_CERT_PARAM* subject, const ULKO_REQUEST_PARAM* form, const char* savePath,
                             const char* templatePath, unsigned char omitTables, unsigned char releaseWord,
                             const char* barcodePath, char* err) {
    return Form(exports::FormKind::Registration, subject, form, savePath, templatePath, omitTables != 0, releaseWord,
                barcodePath, err) ? 1 : 0;
}

unsigned char MakeRequestOLESimpleRR(const ULKO_CERT_PARAM* subject, const ULKO_REQUEST_PARAM* form,
                                     const char* savePath, const char* templatePath, unsigned char releaseWord,
                                     const char* barcodePath, char* err) {
    return Form(exports::FormKind::RevokeCert, subject, form, savePath, templatePath, false, releaseWord, barcodePath,
                err) ? 1 : 0;
}

unsigned char MakeRequestOLESimpleRD(const ULKO_CERT_PARAM* subject, const ULKO_REQUEST_PARAM* form,
                                     const char* savePath, const char* templatePath, unsigned char releaseWord,
                                     const char* barcodePath, char* err) {
    return Form(exports::FormKind::RevokeProxy, subject, form, savePath, templatePath, false, releaseWord, barcodePath,
                err) ? 1 : 0;
}

}  // extern "C"
