// The library's side of the C exports: each forwards to the system's own functions once the system has
// started.
#pragma once

#include <cstddef>
#include <cstdint>

namespace exports {

// The C header's types, restated: the header's exported names would clash with the platform's own
// declarations of LocalAlloc and the store calls in the sources that implement them.
using ULKO_CERT = const void*;
using ULKO_STORE = void*;
using ULKO_SIGN_PROGRESS = void (*)(const char* text, int value);
constexpr std::size_t kErrorTextSize = 4096;
constexpr int kBadPointer = static_cast<int>(0x80004003u);
constexpr int kBadSize = static_cast<int>(0x80070057u);
constexpr std::size_t kCheckTextSize = 4096;

// The program's facts, registered once for the whole process whichever thread comes first.
void Start();

struct SignFlags {
    unsigned char addTimeStamp, addOcsp, detached, checkKeyPeriod, cacheKey;
};
int Sign(const unsigned char* data, uint32_t length, unsigned char** out, uint32_t* outLength, ULKO_CERT cert,
         const char* pin, SignFlags flags, char* errorText, ULKO_SIGN_PROGRESS progress);

void* Alloc(unsigned int flags, std::size_t bytes);
void* Free(void* block);
ULKO_STORE OpenSystemStore(uintptr_t prov, const char* name);
ULKO_CERT EnumCertificates(ULKO_STORE store, ULKO_CERT previous);
int GetCertificateProperty(ULKO_CERT cert, uint32_t propId, void* data, uint32_t* size);
int FreeCertificate(ULKO_CERT cert);
int CloseStore(ULKO_STORE store, uint32_t flags);

// The readiness checks, with COM on the caller's thread for the call.
int CheckHigh(char** text, bool skipCertificate);
int CheckLow(char** text);
int CertExpire(const char* loginXml, char* out, int outSize);

// The records of the form exports, field for field as the C header lays them out: UTF-16 texts (NULL
// for an empty one), then the 8-bit ones.
struct FormSubject {
    const char16_t *CN, *E, *O, *OU, *T, *L, *S, *UN;
    const char16_t* serialNumber;
};
struct FormData {
    const char16_t* texts[10];  // OrgName to PassportDate, in the record's order
    const char* reason;
    const char* requestText;
};
enum class FormKind { Registration, RevokeCert, RevokeProxy };
// NULL for a record, the template or err is refused with false and, where err is given, its text alone.
bool MakeForm(FormKind kind, const FormSubject* subject, const FormData* form, const char* savePath,
              const char* templatePath, bool omitTables, bool releaseWord, const char* barcodePath, char* err);

bool ViewDocument(const char* path, char* err);
bool PrintDocument(const char* path, const char* printerName, bool customLayout);

}  // namespace exports
