// The system behind the C exports: started once, then each export checks what it is handed and calls
// the system's own function.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "exports/Bridge.h"

#include <iterator>
#include <mutex>
#include <string>
#include <utility>

#include "app/Readiness.h"
#include "app/WordRequest.h"
#include "app/Wordlib.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/ProgramFacts.h"
#include "common/Text.h"
#include "pki/Signlow.h"
#include "platform/win32.h"

namespace exports {

// These checks tie the restated constants of this namespace to the global ones of the same names.
// If either side changes, the build stops, so the exports cannot hand back a text size or an error
// code that differs from the system's.
static_assert(kCheckTextSize == static_cast<std::size_t>(::kCheckTextSize) && kBadPointer == ::kCheckBadPointer &&
              kBadSize == ::kCheckBadSize);

namespace {

// A NULL errorText means the caller wants no text. Otherwise the text is copied into a buffer that
// is taken to hold kErrorTextSize (4096) bytes, which is the size the C header gives.
void WriteError(char* errorText, const std::string& text) {
    if (errorText) CopyStringToBuffer(errorText, static_cast<int>(kErrorTextSize), text);
}

// COM for the time-stamp and OCSP components on the caller's thread, for one call; a thread that has
// COM already keeps its own.
class ComScope {
public:
    // CoInitializeEx also reports success (S_FALSE) when the thread already has COM in the same
    // mode, and that call needs its own CoUninitialize too. A thread that is in the other mode
    // gets a failure code, and its apartment is left alone.
    ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    // The result of CoInitializeEx tells the destructor whether this scope owes a CoUninitialize.
    HRESULT hr_;
};

}  // namespace

void Start() {
    // std::call_once makes concurrent first callers wait until registration has finished. If
    // RegisterProgramFacts throws, the flag stays unset and the next call tries again.
    static std::once_flag started;
    std::call_once(started, [] { RegisterProgramFacts(); });
}

int Sign(const unsigned char* data, uint32_t length, unsigned char** out, uint32_t* outLength, ULKO_CERT cert,
         const char* pin, SignFlags flags, char* errorText, ULKO_SIGN_PROGRESS progress) {
    // Clearing *out first means every early return, including a refused pointer, leaves the caller
    // with NULL rather than a stale pointer.
    if (out) *out = nullptr;
    // A caller's missing pointer is its error to hear about, not a crash of its process.
    const char* missing = !out ? "out" : !outLength ? "outLength" : !cert ? "cert" : (!data && length) ? "data" : nullptr;
    // Only the first missing name in the chain's order is reported. For example, with out and cert
    // both NULL the text names "out". A NULL data with length 0 is accepted as empty content.
    if (missing) {
        WriteError(errorText, Cp1251("SignLow. Не задан параметр ") + missing + ".");
        return kBadPointer;
    }
    // Each flag byte counts as on when it is non-zero, so 2 and 255 both mean true.
    SignOptions options;
    options.addTimeStamp = flags.addTimeStamp != 0;
    options.addOcsp = flags.addOcsp != 0;
    options.detached = flags.detached != 0;
    options.checkKeyPeriod = flags.checkKeyPeriod != 0;
    options.cacheKey = flags.cacheKey != 0;
    // COM is entered only after the checks have passed, so a refused call never touches it. The
    // scope lasts until the return, so SignLow's components run inside it.
    ComScope com;
    std::string err;
    // SignLow reports the length as a DWORD. It is copied to *outLength only on success, so a
    // failure leaves the caller's length as it was.
    DWORD messageLength = 0;
    int r = SignLow(data, length, out, &messageLength, static_cast<PCCERT_CONTEXT>(cert), pin, options, &err, progress);
    if (r == static_cast<int>(SignLowCode::Ok))
        *outLength = messageLength;
    else
        WriteError(errorText, err);
    // The code from SignLow, successful or not, is returned unchanged. On failure errorText
    // carries SignLow's own text.
    return r;
}

// Alloc and Free forward to the platform heap calls unchanged.
void* Alloc(unsigned int flags, std::size_t bytes) { return ::LocalAlloc(flags, bytes); }

void* Free(void* block) { return ::LocalFree(block); }

ULKO_STORE OpenSystemStore(uintptr_t prov, const char* name) {
    // The provider arrives as uintptr_t so the C header needs no platform types. It is cast back
    // here.
    return ::CertOpenSystemStoreA(static_cast<HCRYPTPROV_LEGACY>(prov), name);
}

ULKO_CERT EnumCertificates(ULKO_STORE store, ULKO_CERT previous) {
    return ::CertEnumCertificatesInStore(static_cast<HCERTSTORE>(store), static_cast<PCCERT_CONTEXT>(previous));
}

int GetCertificateProperty(ULKO_CERT cert, uint32_t propId, void* data, uint32_t* size) {
    return ::CertGetCertificateContextProperty(static_cast<PCCERT_CONTEXT>(cert), propId, data, size);
}

int FreeCertificate(ULKO_CERT cert) { return ::CertFreeCertificateContext(static_cast<PCCERT_CONTEXT>(cert)); }

int CloseStore(ULKO_STORE store, uint32_t flags) { return ::CertCloseStore(static_cast<HCERTSTORE>(store), flags); }

int CheckHigh(char** text, bool skipCertificate) {
    ComScope com;
    return ::CheckSoftHigh(text, skipCertificate);
}

int CheckLow(char** text) {
    ComScope com;
    return ::CheckSoftLow(text);
}

int CertExpire(const char* loginXml, char* out, int outSize) {
    ComScope com;
    return ::CheckCertExpire(loginXml, out, outSize);
}

namespace {

// A NULL UTF-16 pointer becomes an empty text, as the C header uses NULL for empty.
UnicodeString Text(const char16_t* text) { return text ? UnicodeString(text) : UnicodeString(); }

}  // namespace

bool MakeForm(FormKind kind, const FormSubject* subject, const FormData* form, const char* savePath,
              const char* templatePath, bool omitTables, bool releaseWord, const char* barcodePath, char* err) {
    // The export's name is chosen before anything else so that a refusal names the function the
    // caller actually called. For example, a NULL subject under Registration yields text that
    // starts with "MakeRequestOLE" and ends with "subject.".
    const char* name = kind == FormKind::Registration ? "MakeRequestOLE"
                       : kind == FormKind::RevokeCert ? "MakeRequestOLESimpleRR"
                                                      : "MakeRequestOLESimpleRD";
    // Without err there is nowhere to report a failure, so the call is refused before any argument
    // is looked at.
    if (!err) return false;
    const char* missing = !subject ? "subject" : !form ? "form" : !templatePath ? "templatePath" : nullptr;
    if (missing) {
        SetLastError(0);  // the caller's own last error says nothing about its arguments
        AppendErrorInfo(err, std::string(name) + Cp1251(". Не задан параметр ") + missing + ".");
        return false;
    }
    // The keys exist in every record: their values are the caller's, as its own record held them.
    CERT_PARAM cert;
    // Each key is paired with the caller's pointer. Because the fields are stored by key, the
    // order of this table does not matter.
    const std::pair<const char16_t*, const char16_t*> fields[] = {
            {u"CN", subject->CN}, {u"E", subject->E}, {u"O", subject->O}, {u"OU", subject->OU},
            {u"T", subject->T},   {u"L", subject->L}, {u"S", subject->S}, {u"UN", subject->UN}};
    for (const auto& [key, value] : fields) cert.Fields[key] = Text(value);
    cert.SerialNumber = Text(subject->serialNumber);
    _REQUEST_PARAM data;
    // These targets must stay in the same order as FormData::texts (OrgName to PassportDate),
    // because slot i is copied from form->texts[i]. The static_assert checks only the count, not
    // the order.
    UnicodeString* texts[] = {&data.OrgName,        &data.SignerTitle,    &data.HeadTitle, &data.SignerName,
                              &data.HeadName,       &data.UserName,       &data.HeadBasis, &data.PassportNumber,
                              &data.PassportIssuer, &data.PassportDate};
    static_assert(std::size(texts) == std::size(FormData{}.texts));
    for (std::size_t i = 0; i < std::size(texts); ++i) *texts[i] = Text(form->texts[i]);
    // The 8-bit texts map NULL to an empty string, in the same way Text does for the UTF-16 ones.
    data.Reason = form->reason ? form->reason : "";
    data.RequestText = form->requestText ? form->requestText : "";
    ComScope com;
    // Only Registration passes omitTables on. The two revocation forms take no such argument.
    switch (kind) {
        case FormKind::Registration:
            return ::MakeRequestOLE(&cert, &data, savePath, templatePath, omitTables, releaseWord, barcodePath, err);
        case FormKind::RevokeCert:
            return ::MakeRequestOLESimpleRR(&cert, &data, savePath, templatePath, releaseWord, barcodePath, err);
        case FormKind::RevokeProxy:
            return ::MakeRequestOLESimpleRD(&cert, &data, savePath, templatePath, releaseWord, barcodePath, err);
    }
    // This is reached only for a kind value outside the three enumerators.
    return false;
}

// The Word exports: COM on the caller's thread for the call, as for the signing components.
bool ViewDocument(const char* path, char* err) {
    ComScope com;
    return ::ViewWordDoc(path, err);
}

// Printing returns only a boolean and has no error text to fill.
bool PrintDocument(const char* path, const char* printerName, bool customLayout) {
    ComScope com;
    return ::PrintDoc(path, printerName, customLayout);
}

}  // namespace exports
