// The exported names of the library, under C linkage.
#include "exports/Bridge.h"
#include "ulko/exports.h"

static_assert(ULKO_ERROR_TEXT_SIZE == exports::kErrorTextSize && ULKO_SIGN_BAD_POINTER == exports::kBadPointer);
static_assert(ULKO_CHECK_TEXT_SIZE == exports::kCheckTextSize && ULKO_CHECK_BAD_POINTER == exports::kBadPointer &&
              ULKO_CHECK_BAD_SIZE == exports::kBadSize);

extern "C" {

int SignLow(const unsigned char* data, uint32_t length, unsigned char** out, uint32_t* outLength, ULKO_CERT cert,
            const char* pin, unsigned char addTimeStamp, unsigned char addOcsp, unsigned char detached,
            unsigned char checkKeyPeriod, unsigned char cacheKey, char* errorText, ULKO_SIGN_PROGRESS progress) {
    exports::Start();
    return exports::Sign(data, length, out, outLength, cert, pin,
                         {addTimeStamp, addOcsp, detached, checkKeyPeriod, cacheKey}, errorText, progress);
}

void* LocalAlloc(unsigned int flags, size_t bytes) { return exports::Alloc(flags, bytes); }

void* LocalFree(void* block) { return exports::Free(block); }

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

unsigned char ViewWordDoc(const char* path, char* err) {
    exports::Start();
    return exports::ViewDocument(path, err) ? 1 : 0;
}

unsigned char PrintDoc(const char* path, const char* printerName, unsigned char customLayout) {
    exports::Start();
    return exports::PrintDocument(path, printerName, customLayout != 0) ? 1 : 0;
}

}  // extern "C"
