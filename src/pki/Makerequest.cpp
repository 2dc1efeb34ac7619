// The certificate request of the new-certificate wizard: subject, extensions and attributes, the key in
// a new token container, and the request signed by the provider.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "pki/Makerequest.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "pki/Cryptoapi.h"

namespace {

// Both ASN encodings are named, as CryptoAPI encode and sign calls expect. Every encoding in this
// file uses this value.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Appended to the wrong-PIN texts of key generation and public key export, after a line break.
const char kWrongPinWarning[] =
    "\r\nВнимание введение 15 раз неправильного PIN кода приведет к блокировке е-Token!!!";

// A blob whose bytes are LocalAlloc'd and go with it.
struct LocalBlob {
    // Starts empty, so a blob that EncodeObject never filled frees nothing.
    ByteBlob blob{0, nullptr};
    LocalBlob() = default;
    LocalBlob(const LocalBlob&) = delete;
    // Copying is deleted, so two owners can never free the same bytes.
    LocalBlob& operator=(const LocalBlob&) = delete;
    ~LocalBlob() {
        if (blob.pbData) LocalFree(blob.pbData);
    }
};

// An extension record whose encoded value goes with it.
struct OwnedExtension {
    // The record is copied by value into the extensions list of CryptMakeCertReq. The copy shares
    // these bytes, so this owner must outlive that encoding.
    CERT_EXTENSION ext{nullptr, FALSE, {0, nullptr}};
    OwnedExtension() = default;
    OwnedExtension(const OwnedExtension&) = delete;
    OwnedExtension& operator=(const OwnedExtension&) = delete;
    ~OwnedExtension() {
        if (ext.Value.pbData) LocalFree(ext.Value.pbData);
    }
};

struct SubjectRow {
    // The key passed to CERT_PARAM::GetValue.
    const char16_t* field;
    const char* oid;
    // Decides the conversion in SubjectName: BMP values are taken as UTF-16, and all other types
    // go through AnsiValue.
    DWORD valueType;
};

// RDN order of the subject; a row is left out when its field is empty.
const SubjectRow kSubjectRows[] = {
    {u"SNILS", "1.2.643.100.3", CERT_RDN_NUMERIC_STRING},
    {u"OGRN", "1.2.643.100.1", CERT_RDN_NUMERIC_STRING},
    {u"OGRNIP", "1.2.643.100.5", CERT_RDN_NUMERIC_STRING},
    {u"INN", "1.2.643.3.131.1.1", CERT_RDN_NUMERIC_STRING},
    {u"UPN", "1.3.6.1.4.1.311.20.2.3", CERT_RDN_BMP_STRING},
    {u"E", szOID_RSA_emailAddr, CERT_RDN_IA5_STRING},
    {u"C", szOID_COUNTRY_NAME, CERT_RDN_PRINTABLE_STRING},
    {u"S", szOID_STATE_OR_PROVINCE_NAME, CERT_RDN_BMP_STRING},
    {u"L", szOID_LOCALITY_NAME, CERT_RDN_BMP_STRING},
    {u"O", szOID_ORGANIZATION_NAME, CERT_RDN_BMP_STRING},
    {u"OU", szOID_ORGANIZATIONAL_UNIT_NAME, CERT_RDN_BMP_STRING},
    {u"CN", szOID_COMMON_NAME, CERT_RDN_BMP_STRING},
    {u"UN", szOID_RSA_unstructName, CERT_RDN_BMP_STRING},
    {u"STREET", szOID_STREET_ADDRESS, CERT_RDN_BMP_STRING},
    {u"T", szOID_TITLE, CERT_RDN_BMP_STRING},
    {u"G", szOID_GIVEN_NAME, CERT_RDN_BMP_STRING},
    {u"SN", szOID_SUR_NAME, CERT_RDN_BMP_STRING},
};

// The signature algorithm of a request by provider type; NULL for a type we cannot sign for.
const char* SignatureOidOf(DWORD provType) {
    switch (provType) {
        case PROV_GOST_2001_DH: return "1.2.643.2.2.3";
        case PROV_GOST_2012_256: return "1.2.643.7.1.1.3.2";
        case PROV_GOST_2012_512: return "1.2.643.7.1.1.3.3";
        default: return nullptr;
    }
}

// The field in code page 1251 for the string types that allow ASCII only. A character that the code
// page lacks would come out as '?', which those types accept; it becomes 0x98, the one byte code page
// 1251 leaves unassigned, so that the encoder refuses it as it refuses every other non-ASCII byte.
std::string AnsiValue(const UnicodeString& value) {
    std::string out;
    out.reserve(value.size());
    for (char16_t c : value) {
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        std::string one = WStringToString(UnicodeString(1, c));
        // A character is kept only when the code page turns it into exactly one byte that is not
        // '?'. Anything else becomes 0x98.
        out += one.size() == 1 && one[0] != '?' ? one[0] : '\x98';
    }
    return out;
}

// The subject's attributes and the texts they point at, alive as long as the record.
class SubjectName {
public:
    // Pointers are set only after values_ and attrs_ are complete, because growing a vector moves
    // its elements. A short string moved that way takes its characters along, and earlier pointers
    // would be left dangling.
    explicit SubjectName(const CERT_PARAM& param) {
        for (const SubjectRow& row : kSubjectRows) {
            UnicodeString value = param.GetValue(row.field);
            if (value.empty()) continue;
            std::string bytes;
            if (row.valueType == CERT_RDN_BMP_STRING) {
                // BMP values are copied as raw UTF-16 units, with the length in bytes. "Ivan"
                // gives cbData 8.
                bytes.assign(reinterpret_cast<const char*>(value.data()), value.size() * sizeof(char16_t));
            } else {
                bytes = AnsiValue(value);
            }
            values_.push_back(std::move(bytes));
            attrs_.push_back({const_cast<LPSTR>(row.oid), row.valueType, {0, nullptr}});
        }
        for (std::size_t i = 0; i < attrs_.size(); ++i) {
            attrs_[i].Value.cbData = static_cast<DWORD>(values_[i].size());
            attrs_[i].Value.pbData = reinterpret_cast<BYTE*>(values_[i].data());
        }
        // Each RDN holds exactly one attribute, so the subject has as many RDNs as filled rows, in
        // table order.
        for (CERT_RDN_ATTR& attr : attrs_) rdns_.push_back({1, &attr});
        info_.cRDN = static_cast<DWORD>(rdns_.size());
        info_.rgRDN = rdns_.data();
    }
    // Copying is deleted because info_ points into the record's own vectors, and a copy would
    // point into the original.
    SubjectName(const SubjectName&) = delete;
    SubjectName& operator=(const SubjectName&) = delete;
    const CERT_NAME_INFO* info() const { return &info_; }

private:
    std::vector<std::string> values_;
    std::vector<CERT_RDN_ATTR> attrs_;
    std::vector<CERT_RDN> rdns_;
    CERT_NAME_INFO info_{0, nullptr};
};

// The encoded value moves into the extension, and pbData is cleared so LocalBlob does not free it.
// From then on the caller's owner frees it. On failure the extension is left untouched.
bool FillExtension(const char* oid, BOOL critical, LPCSTR structType, const void* structInfo,
                   CERT_EXTENSION* extension, std::string* err) {
    LocalBlob value;
    if (!EncodeObject(structType, structInfo, &value.blob, err)) return false;
    extension->pszObjId = const_cast<LPSTR>(oid);
    extension->fCritical = critical;
    extension->Value.cbData = value.blob.cbData;
    extension->Value.pbData = value.blob.pbData;
    value.blob.pbData = nullptr;
    return true;
}

// The provider's text for a failure in MakeKey, through the standard error text with the code kept as
// the last error.
HCRYPTPROV FailWith(std::string* err, DWORD code, const std::string& text) {
    // Returns 0 so that CreationRefused can pass the result straight back as a missing provider.
    SetLastError(code);
    SetErrorOrLog(err, text);
    return 0;
}

// Takes a container that this call created off the token again; the context goes first.
void DeleteCreatedContainer(HCRYPTPROV* prov, const std::string& name, const char* provName, DWORD provType) {
    // The caller's error code is saved and restored around the release and delete calls, so the
    // failure that led here is the one reported.
    const DWORD error = GetLastError();
    if (*prov) CryptReleaseContext(*prov, 0);
    *prov = 0;
    HCRYPTPROV none = 0;
    if (CryptAcquireContextA(&none, name.c_str(), provName, provType, CRYPT_DELETEKEYSET)) {
        DebugLog("MakeKey. Container deleted after a failure: " + name);
    } else {
        DebugLog("MakeKey. Container could not be deleted after a failure: " + name + " (" +
                 std::to_string(static_cast<int>(GetLastError())) + ")");
    }
    SetLastError(error);
}

// The name of the container to make: the given one, or prefix + UUID text, of which the caller gets a
// copy. False with err set on failure.
bool ContainerNameToUse(const UUID& uuid, char** containerName, const char* prefix, std::string* name,
                        bool* fresh, std::string* err) {
    *fresh = *containerName == nullptr;
    if (!*fresh) {
        *name = *containerName;
        return true;
    }
    RPC_CSTR text = nullptr;
    if (UuidToStringA(&uuid, &text) != RPC_S_OK || !text) {
        SetErrorOrLog(err, "Unable to convert uuid to string.");
        return false;
    }
    *name = std::string(prefix ? prefix : "") + reinterpret_cast<const char*>(text);
    RpcStringFreeA(&text);
    // The caller receives its own LocalAlloc'd copy of the generated name. MakeKey frees that copy
    // again if creating the container fails.
    char* copy = LocalAllocCopy(name->data(), static_cast<int>(name->size()), 0);
    if (!copy) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        SetErrorOrLog(err, "Unable to convert uuid to string.");
        return false;
    }
    *containerName = copy;
    return true;
}

// The existing container of that name, with the PIN given to it; its key is used as it is.
HCRYPTPROV ReopenExisting(const std::string& name, const char* pin, const char* provName, DWORD provType,
                          std::string* err) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, name.c_str(), provName, provType, 0)) {
        SetErrorOrLog(err, Cp1251("MakeKey. Не удается получить доступ к ключевому контейнеру!"));
        return 0;
    }
    // An empty or missing PIN is not handed over, so the provider uses whatever PIN it already
    // holds or asks for one.
    if (pin && *pin && !CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin), 0)) {
        SetErrorOrLog(err, Cp1251("MakeKey. Не верный PIN-код."));
        // The refusal code is saved before the release so the caller still sees it.
        const DWORD error = GetLastError();
        CryptReleaseContext(prov, 0);
        SetLastError(error);
        return 0;
    }
    return prov;
}

// The answer to a refused creation, by the provider's code.
HCRYPTPROV CreationRefused(DWORD code, const std::string& name, const char* pin, const char* provName,
                           DWORD provType, std::string* err) {
    DebugLog("Error While Creating Container: " + std::to_string(static_cast<int>(code)));
    switch (code) {
        // When the container already exists, its context is returned but MakeKey never sets
        // *created. That way CryptMakeCertReq never deletes a container it did not make, and no
        // new key is generated in it.
        case static_cast<DWORD>(NTE_EXISTS): return ReopenExisting(name, pin, provName, provType, err);
        case static_cast<DWORD>(NTE_TOKEN_KEYSET_STORAGE_FULL):
            return FailWith(err, code,
                            Cp1251("Ключевой носитель заполнен полностью! Для создания нового контейнера "
                                   "освободите место на ключевом носителе, удалив старые не используемые "
                                   "контейнеры."));
        case static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER):
            return FailWith(err, code, Cp1251("Отменено пользователем!"));
        default:
            return FailWith(err, code,
                            std::string("MakeKey. Error during CryptAcquireContext (") + provName + ").");
    }
}

// Steps on a container just made: its place, the PIN and the key. False with err set.
bool PrepareNewContainer(HCRYPTPROV prov, const char* pin, DWORD keyType, std::string* err) {
    BYTE* unique = nullptr;
    DWORD length = 0;
    const int read = MyGetProvParam(prov, PP_UNIQUE_CONTAINER, &unique, &length, err);
    TLocalFree<BYTE> uniqueHolder(unique);
    if (read != 0) return false;
    // strnlen stops at the reported length, so a name without a terminating zero is still read
    // safely.
    const std::string uniqueName(reinterpret_cast<const char*>(unique), strnlen(reinterpret_cast<const char*>(unique), length));
    DebugLog("Unique container name: " + uniqueName);
    const std::string head = GetContainerNameHead(uniqueName);
    DebugLog("Container name head: " + head);
    // Only a container whose unique-name head is "SCARD" is accepted. Any other place fails here,
    // and MakeKey then deletes the container it just made.
    if (head != "SCARD") {
        SetErrorOrLog(err, Cp1251("MakeKey. Контейнер может быть создан только на SCARD!"));
        return false;
    }
    if (pin && *pin && !CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin), 0)) {
        SetErrorOrLog(err, Cp1251("MakeKey. Не верный PIN-код."));
        return false;
    }
    HCRYPTKEY key = 0;
    if (CryptGenKey(prov, keyType, 0, &key)) {
        DebugLog("Key Created");
        // Only the key handle is destroyed here. The key stays in the container and is used later
        // through keyType.
        CryptDestroyKey(key);
        return true;
    }
    const DWORD code = GetLastError();
    // NTE_EXISTS here means the container already holds a key of this kind.
    if (code == static_cast<DWORD>(NTE_EXISTS)) {
        SetErrorOrLog(err, Cp1251("MakeKey. Контейнер с таким именем уже существует!"));
    } else if (code == static_cast<DWORD>(SCARD_E_INVALID_CHV) || code == static_cast<DWORD>(SCARD_W_WRONG_CHV)) {
        SetErrorOrLog(err, Cp1251(std::string("MakeKey. CryptGenKey. Не верный pin код ключевого носителя!") +
                                  kWrongPinWarning));
    } else {
        SetErrorOrLog(err, "MakeKey. Error during CryptGenKey.");
    }
    return false;
}

// The signed request into *request. False with err set.
bool SignRequest(HCRYPTPROV prov, DWORD keyType, CERT_REQUEST_INFO* info, const char* signatureOid,
                 ByteBlob* request, std::string* err) {
    CRYPT_ALGORITHM_IDENTIFIER algorithm{const_cast<LPSTR>(signatureOid), {0, nullptr}};
    DWORD size = 0;
    // The first call only measures the signed request. The second call, into a buffer of that
    // size, sets size to the real length.
    if (!CryptSignAndEncodeCertificate(prov, keyType, kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, info, &algorithm,
                                       nullptr, nullptr, &size)) {
        SetErrorOrLog(err, "Error: CryptSignAndEncodeCertificate 0");
        return false;
    }
    TLocalFree<BYTE> block(static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, size)));
    // Setting the last error to out-of-memory lets SetErrorOrLog report the actual reason rather
    // than a stale code.
    if (!block.Get()) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    if (!block.Get() || !CryptSignAndEncodeCertificate(prov, keyType, kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, info,
                                                       &algorithm, nullptr, block.Get(), &size)) {
        SetErrorOrLog(err, "Error: CryptSignAndEncodeCertificate");
        return false;
    }
    request->cbData = size;
    request->pbData = block.Release();
    return true;
}

// Writes the release line on every way out of the request builder once its inputs were accepted.
struct ReleaseLine {
    // The line is written from the destructor, so it appears on every return after the input
    // checks, including failures and success.
    ~ReleaseLine() { DebugLog("CryptMakeCertReq. ReleaseResource"); }
};

}  // namespace

bool EncodeObject(LPCSTR structType, const void* structInfo, ByteBlob* out, std::string* err) {
    // The output is cleared first, so a failure always leaves a null, empty blob that its owner
    // can free without harm.
    out->cbData = 0;
    out->pbData = nullptr;
    DWORD size = 0;
    if (!CryptEncodeObject(kEncoding, structType, structInfo, nullptr, &size)) {
        SetErrorOrLog(err, "Error: CryptEncodeObject 1");
        return false;
    }
    TLocalFree<BYTE> block(static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, size)));
    // Setting the last error to out-of-memory lets the allocation failure be reported through the
    // same message as an encode failure.
    if (!block.Get()) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    if (!block.Get() || !CryptEncodeObject(kEncoding, structType, structInfo, block.Get(), &size)) {
        SetErrorOrLog(err, "Error: CryptEncodeObject 2");
        return false;
    }
    out->cbData = size;
    out->pbData = block.Release();
    return true;
}

bool CertExtKeyUsage(CERT_EXTENSION* extension, std::string* err) {
    // All four usage flags sit in the first byte and the other three bytes stay zero. The
    // extension is marked critical.
    BYTE bits[4] = {CERT_DIGITAL_SIGNATURE_KEY_USAGE | CERT_NON_REPUDIATION_KEY_USAGE |
                        CERT_KEY_ENCIPHERMENT_KEY_USAGE | CERT_DATA_ENCIPHERMENT_KEY_USAGE,
                    0, 0, 0};
    CRYPT_BIT_BLOB usage{sizeof bits, bits, 0};
    return FillExtension(szOID_KEY_USAGE, TRUE, X509_KEY_USAGE, &usage, extension, err);
}

bool CreateEnhKeyUsage(const CERT_ENHKEY_USAGE* usage, CERT_EXTENSION* extension, std::string* err) {
    return FillExtension(szOID_ENHANCED_KEY_USAGE, FALSE, X509_ENHANCED_KEY_USAGE, usage, extension, err);
}

bool CreateSMIMECapabilities(CERT_EXTENSION* extension, std::string* err) {
    // A single capability with an OID and no parameters.
    CRYPT_SMIME_CAPABILITY gost28147{const_cast<LPSTR>("1.2.643.2.2.21"), {0, nullptr}};
    CRYPT_SMIME_CAPABILITIES capabilities{1, &gost28147};
    return FillExtension(szOID_RSA_SMIMECapabilities, FALSE, PKCS_SMIME_CAPABILITIES, &capabilities, extension, err);
}

bool CreateOSVersion(ByteBlob* out, std::string* err) {
    // The packed value holds the major version in the low byte, the minor in the next byte and the
    // build in the high word. 0x23F00206 gives "6.2.9200". With the top bit set, only a major
    // below 4 keeps a build (the high word masked to 15 bits); otherwise the build is 0.
    const DWORD version = GetVersion();
    const DWORD major = version & 0xff;
    const DWORD minor = (version >> 8) & 0xff;
    const DWORD high = version >> 16;
    DWORD build = high;
    if (version & 0x80000000u) build = major < 4 ? (high & 0x7fff) : 0;
    char text[40];
    std::snprintf(text, sizeof text, "%u.%u.%u", major, minor, build);
    // Encoded as an IA5 string of the dotted text, without the terminating zero.
    CERT_NAME_VALUE value{CERT_RDN_IA5_STRING, {static_cast<DWORD>(std::strlen(text)), reinterpret_cast<BYTE*>(text)}};
    return EncodeObject(X509_ANY_STRING, &value, out, err);
}

CERT_PUBLIC_KEY_INFO* GetPublicKeyInfo(HCRYPTPROV prov, DWORD keyType, std::string* err) {
    DWORD size = 0;
    if (!CryptExportPublicKeyInfo(prov, keyType, kEncoding, nullptr, &size)) {
        // NTE_BAD_KEY_STATE from the size query is reported as a wrong PIN, with the blocking
        // warning added.
        if (GetLastError() == static_cast<DWORD>(NTE_BAD_KEY_STATE)) {
            SetErrorOrLog(err, Cp1251(std::string("NTE_BAD_KEY_STATE. Не верный pin код ключевого носителя!") +
                                      kWrongPinWarning));
        } else {
            SetErrorOrLog(err, "Error during CryptExportPublicKeyInfo 0.");
        }
        return nullptr;
    }
    TLocalFree<CERT_PUBLIC_KEY_INFO> block(static_cast<CERT_PUBLIC_KEY_INFO*>(LocalAlloc(LMEM_FIXED, size)));
    if (!block.Get()) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    if (!block.Get() || !CryptExportPublicKeyInfo(prov, keyType, kEncoding, block.Get(), &size)) {
        SetErrorOrLog(err, "Error during CryptExportPublicKeyInfo.");
        return nullptr;
    }
    // The caller receives a LocalAlloc'd block and must free it with LocalFree.
    return block.Release();
}

HCRYPTPROV MakeKey(const char* pin, char** containerName, const char* prefix, const char* provName, DWORD provType,
                   DWORD keyType, std::string* err, bool* created) {
    if (created) *created = false;
    // A null *containerName asks for a generated name, while a non-null empty one is refused.
    if (!containerName || !provName || (*containerName && !**containerName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        SetErrorOrLog(err, Cp1251("MakeKey. Не задано имя контейнера или криптопровайдера."));
        return 0;
    }
    UUID uuid{};
    // A UUID is made on every call, but it is only used when the name has to be generated.
    const RPC_STATUS status = UuidCreate(&uuid);
    if (status != RPC_S_OK) {
        SetErrorOrLog(err, "UuidCreate. Unable to create random container", static_cast<DWORD>(status));
        return 0;
    }
    std::string name;
    bool fresh = false;
    if (!ContainerNameToUse(uuid, containerName, prefix, &name, &fresh, err)) return 0;
    DebugLog("Try to create Container " + name);
    DebugLog(std::string("Provider: ") + provName);

    HCRYPTPROV prov = 0;
    try {
        if (!CryptAcquireContextA(&prov, name.c_str(), provName, provType, CRYPT_NEWKEYSET))
            return CreationRefused(GetLastError(), name, pin, provName, provType, err);
    } catch (const std::exception& e) {
        // An exception during creation, or while handling a refusal, is turned into the placement
        // error text and a return of 0.
        SetErrorOrLog(err, Cp1251("MakeKey. Контейнер не может быть создан в указанном месте: ") + e.what());
        return 0;
    }
    DebugLog("Container Created");
    if (PrepareNewContainer(prov, pin, keyType, err)) {
        if (created) *created = true;
        return prov;
    }
    // The attempt failed: the container it made must not stay behind on the token.
    DeleteCreatedContainer(&prov, name, provName, provType);
    // On failure a generated name is freed and *containerName becomes null again, as it was on
    // entry. On success the caller owns the copy.
    if (fresh) {
        LocalFree(*containerName);
        *containerName = nullptr;
    }
    return 0;
}

bool CryptMakeCertReq(HCRYPTPROV* prov, CERT_PARAM* param, ByteBlob* request, const CERT_ENHKEY_USAGE* usage,
                      const char* pin, char** containerName, const char* prefix, const char* provName,
                      DWORD provType, DWORD keyType, std::string* err) {
    // *prov must be 0 on entry; the new context is written into it.
    if (!prov || *prov || !param || !request || !usage || !containerName || !provName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        SetErrorOrLog(err, "CryptMakeCertReq. Invalid arguments.");
        return false;
    }
    request->cbData = 0;
    request->pbData = nullptr;
    const int filled = param->DumpToDebug();
    // A zero count from DumpToDebug, or an empty CN, rejects the request before any container is
    // touched.
    if (filled == 0 || param->GetValue(u"CN").empty()) {
        SetErrorOrLog(err, Cp1251("Обязательные поля для запроса на сертификат не заданы."));
        return false;
    }
    ReleaseLine releaseLine;
    std::string local;
    // A local string stands in for a missing err, so every later append or assignment has a
    // target.
    if (!err) err = &local;

    SubjectName subjectName(*param);
    LocalBlob subject;
    if (!EncodeObject(X509_NAME, subjectName.info(), &subject.blob, err)) {
        AppendErrorText(err, ErrorJoin::Adjacent, "CryptMakeCertReq. X509_NAME failed");
        return false;
    }
    OwnedExtension keyUsage, enhancedUsage, smime;
    if (!CertExtKeyUsage(&keyUsage.ext, err)) {
        AppendErrorText(err, ErrorJoin::Adjacent, "CryptMakeCertReq. CertExtKeyUsage failed");
        return false;
    }
    if (!CreateEnhKeyUsage(usage, &enhancedUsage.ext, err)) {
        AppendErrorText(err, ErrorJoin::NewLine, "CryptMakeCertReq. CreateEnhKeyUsage failed");
        return false;
    }
    if (!CreateSMIMECapabilities(&smime.ext, err)) {
        AppendErrorText(err, ErrorJoin::Adjacent, "CryptMakeCertReq. CreateSMIMECapabilities failed");
        return false;
    }
    // The extensions are shallow copies of the owned records, in the order key usage,
    // capabilities, enhanced usage. Their bytes stay owned by the records until the function
    // returns.
    CERT_EXTENSION list[3] = {keyUsage.ext, smime.ext, enhancedUsage.ext};
    CERT_EXTENSIONS extensions{3, list};
    LocalBlob extensionsDer, osVersion;
    if (!EncodeObject(szOID_CERT_EXTENSIONS, &extensions, &extensionsDer.blob, err)) {
        AppendErrorText(err, ErrorJoin::NewLine, "CryptMakeCertReq. szOID_CERT_EXTENSIONS.");
        return false;
    }
    if (!CreateOSVersion(&osVersion.blob, err)) {
        AppendErrorText(err, ErrorJoin::NewLine, "CryptMakeCertReq. CreateOSVersion.");
        return false;
    }
    CRYPT_ATTR_BLOB extensionsValue{extensionsDer.blob.cbData, extensionsDer.blob.pbData};
    CRYPT_ATTR_BLOB osVersionValue{osVersion.blob.cbData, osVersion.blob.pbData};
    // The request carries two attributes: the encoded extensions and the OS version text. Each has
    // exactly one value.
    CRYPT_ATTRIBUTE attributes[2] = {{const_cast<LPSTR>(szOID_CERT_EXTENSIONS), 1, &extensionsValue},
                                     {const_cast<LPSTR>(szOID_OS_VERSION), 1, &osVersionValue}};

    // Only the GOST types have a request signature algorithm; a hash OID in its place would be a
    // request that no CA can verify.
    const char* signatureOid = SignatureOidOf(provType);
    if (!signatureOid) {
        *err = "CryptMakeCertReq. Unsupported provider type " + std::to_string(provType) +
               " (75, 80 or 81 expected).";
        return false;
    }

    // The check is made before MakeKey, because MakeKey fills a null *containerName with the
    // generated name.
    const bool fresh = *containerName == nullptr;
    bool created = false;
    *prov = MakeKey(pin, containerName, prefix, provName, provType, keyType, err, &created);
    if (!*prov) return false;
    // The name is copied now, because discard may free *containerName and still needs the name to
    // delete the container.
    const std::string name = *containerName;
    // A failure from here on deletes the container when this call made it.
    auto discard = [&] {
        // A reopened existing container leaves created false, so it is kept however the request
        // then fails.
        if (!created) return;
        DeleteCreatedContainer(prov, name, provName, provType);
        if (fresh) {
            LocalFree(*containerName);
            *containerName = nullptr;
        }
    };
    TLocalFree<CERT_PUBLIC_KEY_INFO> publicKey(GetPublicKeyInfo(*prov, keyType, err));
    if (!publicKey.Get()) {
        discard();
        return false;
    }
    // The public key record is copied by value, but its pointers lead into publicKey's block. That
    // block lives until after signing.
    CERT_REQUEST_INFO info{CERT_REQUEST_V1, {subject.blob.cbData, subject.blob.pbData}, *publicKey.Get(), 2, attributes};
    if (!SignRequest(*prov, keyType, &info, signatureOid, request, err)) {
        discard();
        return false;
    }
    // On success the caller owns the open *prov and the LocalAlloc'd request->pbData.
    return true;
}
