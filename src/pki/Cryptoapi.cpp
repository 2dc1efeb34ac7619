// Key containers, container names, provider parameters, installed CSPs and provider algorithms.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "pki/Cryptoapi.h"

#include <cstring>
#include <stdexcept>

#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/LocalFree.h"

namespace {

// Caps FetchContainerNames at 500 fetches. A provider that never reports the end still stops, and
// the loop then returns true as though the enumeration had ended, keeping the 500 names it read.
constexpr int kMaxContainers = 500;

// Both codes are taken as the normal end of the list. NTE_SILENT_CONTEXT is what a provider
// returns when, under CRYPT_SILENT, it would have to ask the user before going on.
bool IsEnumerationEnd(DWORD error) {
    return error == ERROR_NO_MORE_ITEMS || error == static_cast<DWORD>(NTE_SILENT_CONTEXT);
}

// Reads names until the provider says there are no more. Every fetch is sized from the size query's
// answer (the longest name), not from the length the previous fetch left behind, which is that
// name's own length and would refuse a longer next one.
bool FetchContainerNames(HCRYPTPROV prov, int provType, DWORD flags, DWORD longest, CONTLIST* list,
                         std::string* err) {
    for (int fetched = 0; fetched < kMaxContainers; ++fetched) {
        // The block is one byte longer than the length passed in and zero-filled, so the name is
        // terminated even when the provider fills all longest bytes.
        TLocalFree<BYTE> block(static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, longest + 1)));
        if (!block.Get()) {
            SetErrorOrLog(err, "EnumKeyContainers. Memory allocation error");
            return false;
        }
        // Reset on every fetch because CryptGetProvParam overwrites length with the size it wrote.
        DWORD length = longest;
        // The first fetch passes CRYPT_FIRST and all later ones CRYPT_NEXT. This restarts the
        // enumeration that the size query in EnumKeyContainers began, so the first name is not
        // lost.
        if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, block.Get(), &length,
                               flags | (fetched == 0 ? CRYPT_FIRST : CRYPT_NEXT))) {
            // An end reported on any fetch returns true and keeps every name already appended to
            // list.
            if (IsEnumerationEnd(GetLastError())) return true;
            SetErrorOrLog(err, "EnumKeyContainers. CryptGetProvParam failed 1. ");
            return false;
        }
        const char* name = reinterpret_cast<const char*>(block.Get());
        list->emplace_back(name, provType);
        DebugLog(std::string("Ulko: EnumKeyContainers: ") + name);
    }
    return true;
}

// Pairs an ALG_CLASS_ value with a label padded to a fixed width of 14 characters.
struct AlgorithmClass {
    ALG_ID bits;
    const char* label;
};

const AlgorithmClass kAlgorithmClasses[] = {
    {ALG_CLASS_SIGNATURE, "ЭЦП           "},
    {ALG_CLASS_DATA_ENCRYPT, "Шифрование    "},
    {ALG_CLASS_HASH, "Хэширование   "},
    {ALG_CLASS_KEY_EXCHANGE, "Обмен ключами "},
};

// Copies the fields one by one. dwProtocols stays zero from the value-initialisation, and the
// class label is derived from the class bits of aiAlgid.
void FillRecord(const PROV_ENUMALGS_EX& from, _PROV_ENUMALGS_EX2* to) {
    *to = _PROV_ENUMALGS_EX2{};
    to->aiAlgid = from.aiAlgid;
    to->dwDefaultLen = from.dwDefaultLen;
    to->dwMinLen = from.dwMinLen;
    to->dwMaxLen = from.dwMaxLen;
    to->dwNameLen = from.dwNameLen;
    std::memcpy(to->szName, from.szName, sizeof to->szName);
    to->dwLongNameLen = from.dwLongNameLen;
    std::memcpy(to->szLongName, from.szLongName, sizeof to->szLongName);
    // The fallback for any class outside the four in kAlgorithmClasses. Because the classes are
    // distinct bit patterns, at most one row can match.
    std::string label = Cp1251("Неизвестно    ");
    for (const AlgorithmClass& c : kAlgorithmClasses)
        if (GET_ALG_CLASS(from.aiAlgid) == c.bits) label = Cp1251(c.label);
    // Copying at most sizeof - 1 bytes leaves the last byte of szClass zero from the
    // value-initialisation, so the label is always terminated.
    std::strncpy(to->szClass, label.c_str(), sizeof to->szClass - 1);
}

}  // namespace

bool EnumKeyContainers(int provType, CONTLIST* list, bool append, std::string* err) {
    // The same flags go to the size query and to every fetch, so longest is measured in the fully
    // qualified unique form that is then read.
    const DWORD flags = CRYPT_FQCN | CRYPT_UNIQUE;
    // With append true, several provider types can be collected into one list, as EnumAllTypes
    // does.
    if (!append) list->clear();
    DebugLog("Ulko: EnumKeyContainers func start");
    CProvHolder prov;
    // CRYPT_VERIFYCONTEXT opens the type's default provider without a container, and CRYPT_SILENT
    // forbids any UI.
    if (!CryptAcquireContextA(prov.out(), nullptr, nullptr, static_cast<DWORD>(provType),
                              CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
        SetErrorOrLog(err, "EnumKeyContainers. Error during CryptAcquireContext!");
        return false;
    }
    DebugLog("Ulko: EnumKeyContainers PP_ENUMCONTAINERS start");
    DWORD longest = 0;
    // With a null buffer, longest receives the size of the longest name.
    if (!CryptGetProvParam(prov.get(), PP_ENUMCONTAINERS, nullptr, &longest, flags | CRYPT_FIRST)) {
        // An end reported already on the size query means no container exists. That is success,
        // and list keeps what it held.
        const bool nothing = IsEnumerationEnd(GetLastError());
        if (!nothing) {
            SetErrorOrLog(err, "EnumKeyContainers. CryptGetProvParam failed 0. ");
            return false;
        }
        DebugLog("Ulko: EnumKeyContainers begin enum: 0");
        return true;
    }
    DebugLog("Ulko: EnumKeyContainers begin enum: 1");
    return FetchContainerNames(prov.get(), provType, flags, longest, list, err);
}

// Two-call pattern: the size query fills *length, LocalAlloc makes the block, and the second call
// reads into it and may shrink *length. On 3 the block stays in *data.
int MyGetProvParam(HCRYPTPROV provider, DWORD param, BYTE** data, DWORD* length, std::string* err) {
    if (!CryptGetProvParam(provider, param, nullptr, length, 0)) {
        SetErrorOrLog(err, "MyGetProvParam. CryptGetProvParam failed.");
        return 1;
    }
    *data = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, *length));
    if (!*data) {
        SetErrorOrLog(err, "MyGetProvParam. LocalAlloc failed.");
        return 2;
    }
    if (!CryptGetProvParam(provider, param, *data, length, 0)) {
        SetErrorOrLog(err, "MyGetProvParam. CryptGetProvParam failed.");
        return 3;
    }
    return 0;
}

void EnumProvAlgorithms(HCRYPTPROV provider, _PROV_ENUMALGS_EX2* array, int capacity, int* count) {
    *count = 0;
    DWORD flags = CRYPT_FIRST;
    for (;;) {
        // With an array, the capacity check comes before each read, so *count never exceeds
        // capacity. Without an array the count has no limit.
        if (array && *count >= capacity) return;
        PROV_ENUMALGS_EX record{};
        // The record's own size every time: the provider writes as much as the length allows.
        DWORD length = sizeof record;
        // Any failure, the end of the list included, stops the loop. *count is then the number of
        // records read so far.
        if (!CryptGetProvParam(provider, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&record), &length, flags)) return;
        // Once the first call has been made, flags 0 continues the enumeration instead of
        // restarting it.
        flags = 0;
        if (array) FillRecord(record, &array[*count]);
        ++*count;
    }
}

// Counts, allocates, then fills, and scans the records in the provider's order.
ALG_ID GetFirstHashAlgId(HCRYPTPROV provider) {
    int count = 0;
    EnumProvAlgorithms(provider, nullptr, 0, &count);
    if (count <= 0) return 0;
    TLocalFree<_PROV_ENUMALGS_EX2> records(
        static_cast<_PROV_ENUMALGS_EX2*>(LocalAlloc(LMEM_ZEROINIT, sizeof(_PROV_ENUMALGS_EX2) * count)));
    if (!records.Get()) return 0;
    int filled = 0;
    // The scan below uses filled, not count, so a second pass that lists fewer records is still
    // read correctly.
    EnumProvAlgorithms(provider, records.Get(), count, &filled);
    for (int i = 0; i < filled; ++i)
        if (GET_ALG_CLASS(records.Get()[i].aiAlgid) == ALG_CLASS_HASH) return records.Get()[i].aiAlgid;
    return 0;
}

std::string GetProvHashOID(HCRYPTPROV provider) {
    const ALG_ID algorithm = GetFirstHashAlgId(provider);
    if (algorithm == 0) return {};
    const char* oid = CertAlgIdToOID(algorithm);
    return oid ? oid : "";
}

bool CCSPTypes::Enumerate(std::string* err) {
    for (DWORD index = 0;; ++index) {
        DWORD type = 0;
        DWORD size = 0;
        // CryptEnumProviders reports the name size including its terminator, and the type
        // alongside it.
        if (!CryptEnumProvidersA(index, nullptr, 0, &type, nullptr, &size)) {
            // Only the end of the list is a normal end: any other refusal would pass for a short list.
            if (GetLastError() == ERROR_NO_MORE_ITEMS) return true;
            SetErrorOrLog(err, "ERROR - CryptEnumProviders");
            return false;
        }
        TLocalFree<char> name(static_cast<char*>(LocalAlloc(LMEM_ZEROINIT, size)));
        if (!name.Get()) {
            SetErrorOrLog(err, "ERROR - LocalAlloc failed!");
            return false;
        }
        if (!CryptEnumProvidersA(index, nullptr, 0, &type, name.Get(), &size)) {
            SetErrorOrLog(err, "ERROR - CryptEnumProviders");
            return false;
        }
        // Add copies the name into names_ before the LocalAlloc block is freed at the end of the
        // iteration.
        Add(name.Get(), type);
    }
}

// names_ and types_ grow together, so index i in both always refers to the same provider.
void CCSPTypes::Add(const char* name, DWORD type) {
    names_.emplace_back(name ? name : "");
    types_.push_back(type);
}

DWORD CCSPTypes::GetType(int i) const { return types_.at(static_cast<std::size_t>(i)); }

const std::string& CCSPTypes::GetName(int i) const { return names_.at(static_cast<std::size_t>(i)); }

bool IsCryptoProInstalled(std::string* err) {
    CCSPTypes types;
    if (!types.Enumerate(err)) return false;
    for (int i = 0; i < types.Count(); ++i) {
        const DWORD type = types.GetType(i);
        // Only these two types count; a provider of PROV_GOST_2012_512 alone does not make this
        // true.
        if (type == PROV_GOST_2001_DH || type == PROV_GOST_2012_256) return true;
    }
    if (err) *err = Cp1251("В системе не установлен Крипто-Про");
    return false;
}

// Example: "\\.\R\SCARD\c" has backslashes at 0, 1, 3, 5 and 11. The reader is the text from 4 to
// 5, "R", and the component from 6 to 11 is "SCARD", so *smartCard becomes true.
std::string GetReaderFromFQCN(std::string name, bool* smartCard) {
    if (smartCard) *smartCard = false;
    // Only the first five backslashes are recorded; any later ones play no part.
    std::size_t slashes[5];
    int found = 0;
    for (std::size_t i = 0; i < name.size() && found < 5; ++i)
        if (name[i] == '\\') slashes[found++] = i;
    if (found < 4) return {};
    std::string reader = name.substr(slashes[2] + 1, slashes[3] - slashes[2] - 1);
    // With exactly four backslashes, the component after the reader has no closing backslash, so
    // *smartCard stays false.
    if (found == 5 && smartCard) *smartCard = name.compare(slashes[3] + 1, slashes[4] - slashes[3] - 1, "SCARD") == 0;
    return reader;
}

// Example: "R\key" gives "R". A fully qualified "\\.\R\..." gives "" because its first backslash
// is at position 0.
std::string GetContainerNameHead(std::string name) {
    const std::size_t at = name.find('\\');
    if (at == std::string::npos) return {};
    return name.substr(0, at);
}

namespace {

struct ProvTypeOid {
    const char* oid;
    int provType;
};

// The key decides: the CA may sign a certificate with another algorithm than the key it certifies.
const ProvTypeOid kKeyAlgorithms[] = {
    {"1.2.643.2.2.19", PROV_GOST_2001_DH},
    {"1.2.643.7.1.1.1.1", PROV_GOST_2012_256},
    {"1.2.643.7.1.1.1.2", PROV_GOST_2012_512},
};
// Consulted only when the key's OID matches none of kKeyAlgorithms.
const ProvTypeOid kSignatureAlgorithms[] = {
    {"1.2.643.2.2.3", PROV_GOST_2001_DH},
    {"1.2.643.7.1.1.3.2", PROV_GOST_2012_256},
    {"1.2.643.7.1.1.3.3", PROV_GOST_2012_512},
};

// Exact string comparison. A null OID or no match gives 0, and no row holds type 0, so 0 always
// means "not found".
template <std::size_t N>
int TypeByOid(const ProvTypeOid (&table)[N], const char* oid) {
    if (!oid) return 0;
    for (const ProvTypeOid& row : table)
        if (std::strcmp(row.oid, oid) == 0) return row.provType;
    return 0;
}

}  // namespace

int GetProvTypeForCert(PCCERT_CONTEXT certificate) {
    if (!certificate || !certificate->pCertInfo) return 0;
    const CERT_INFO& info = *certificate->pCertInfo;
    if (int type = TypeByOid(kKeyAlgorithms, info.SubjectPublicKeyInfo.Algorithm.pszObjId)) return type;
    return TypeByOid(kSignatureAlgorithms, info.SignatureAlgorithm.pszObjId);
}
