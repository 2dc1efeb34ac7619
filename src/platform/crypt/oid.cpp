// The OIDs of the GOST providers' algorithms and of the common hashes (thumbprints are SHA-1):
// CertAlgIdToOID and CertOIDToAlgId.
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/crypt32.h"

namespace {

// Maps between algorithm identifiers and OID strings using fixed tables. CertAlgIdToOID and
// CertOIDToAlgId scan kTable linearly and return the first row that matches, so the row order
// decides which OID an algorithm gives back. OidInfoTable is a larger list of CRYPT_OID_INFO rows,
// built once, that CryptFindOIDInfo searches by OID, name or algorithm, optionally within one
// group. CryptFindOIDInfo returns pointers into that static vector, which stay valid because the
// vector is not changed after it is built.
struct OidAlg {
    const char* oid;
    ALG_ID alg;
};

// In the order Windows searches its OID groups: hashes, then public keys, then signatures (which map
// to their hash algorithm).
const OidAlg kTable[] = {
    {"1.2.643.2.2.9", CALG_GR3411},
    {"1.2.643.7.1.1.2.2", CALG_GR3411_2012_256},
    {"1.2.643.7.1.1.2.3", CALG_GR3411_2012_512},
    {"1.3.14.3.2.26", CALG_SHA1},
    {"1.2.840.113549.2.5", CALG_MD5},
    {"2.16.840.1.101.3.4.2.1", CALG_SHA_256},
    {"2.16.840.1.101.3.4.2.2", CALG_SHA_384},
    {"2.16.840.1.101.3.4.2.3", CALG_SHA_512},
    {"1.2.643.2.2.19", CALG_GR3410EL},
    {"1.2.643.7.1.1.1.1", CALG_GR3410_12_256},
    {"1.2.643.7.1.1.1.2", CALG_GR3410_12_512},
    {"1.2.643.2.2.98", CALG_DH_EL_SF},
    {"1.2.643.7.1.1.6.1", CALG_DH_GR3410_12_256_SF},
    {"1.2.643.7.1.1.6.2", CALG_DH_GR3410_12_512_SF},
    {"1.2.643.2.2.3", CALG_GR3411},
    {"1.2.643.7.1.1.3.2", CALG_GR3411_2012_256},
    {"1.2.643.7.1.1.3.3", CALG_GR3411_2012_512},
    {"1.2.643.2.2.21", CALG_G28147},
};

}  // namespace

LPCSTR WINAPI CertAlgIdToOID(DWORD algId) {
    // The first match wins. CALG_GR3411 occurs in both a hash row and a signature row, and it
    // yields 1.2.643.2.2.9 because that row comes first. An unknown id gives null, and the
    // returned string is a literal that needs no freeing.
    for (const OidAlg& row : kTable) {
        if (row.alg == algId) return row.oid;
    }
    return nullptr;
}

DWORD WINAPI CertOIDToAlgId(LPCSTR objId) {
    // Null or unknown OIDs give 0. Signature OIDs give their hash algorithm: 1.2.643.2.2.3 gives
    // CALG_GR3411.
    if (!objId) return 0;
    for (const OidAlg& row : kTable) {
        if (std::strcmp(row.oid, objId) == 0) return row.alg;
    }
    return 0;
}

namespace {

CRYPT_OID_INFO Row(LPCSTR oid, LPCWSTR name, DWORD group, ALG_ID alg) {
    // Value-initialised, so every field not set below is zero.
    CRYPT_OID_INFO info{};
    info.cbSize = sizeof info;
    info.pszOID = oid;
    info.pwszName = name;
    info.dwGroupId = group;
    info.Algid = alg;
    return info;
}

// The OIDs the GOST providers' certificates and their names carry, in Windows's group order.
const std::vector<CRYPT_OID_INFO>& OidInfoTable() {
    // A function-local static, built on the first call and shared read-only by every later caller.
    static const std::vector<CRYPT_OID_INFO> table = {
        Row("1.2.643.2.2.9", u"ГОСТ Р 34.11-94", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_GR3411),
        Row("1.2.643.7.1.1.2.2", u"ГОСТ Р 34.11-2012 256 бит", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_GR3411_2012_256),
        Row("1.2.643.7.1.1.2.3", u"ГОСТ Р 34.11-2012 512 бит", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_GR3411_2012_512),
        Row("1.3.14.3.2.26", u"sha1", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA1),
        Row("1.2.840.113549.2.5", u"md5", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_MD5),
        Row("2.16.840.1.101.3.4.2.1", u"sha256", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_256),
        Row("1.2.643.2.2.19", u"ГОСТ Р 34.10-2001", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_GR3410EL),
        Row("1.2.643.7.1.1.1.1", u"ГОСТ Р 34.10-2012 256 бит", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_GR3410_12_256),
        Row("1.2.643.7.1.1.1.2", u"ГОСТ Р 34.10-2012 512 бит", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_GR3410_12_512),
        Row("1.2.643.2.2.3", u"ГОСТ Р 34.11/34.10-2001", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_GR3411),
        Row("1.2.643.7.1.1.3.2", u"ГОСТ Р 34.11-2012/34.10-2012 256 бит", CRYPT_SIGN_ALG_OID_GROUP_ID,
            CALG_GR3411_2012_256),
        Row("1.2.643.7.1.1.3.3", u"ГОСТ Р 34.11-2012/34.10-2012 512 бит", CRYPT_SIGN_ALG_OID_GROUP_ID,
            CALG_GR3411_2012_512),
        Row("2.5.4.3", u"CN", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
        Row("2.5.4.4", u"SN", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
        Row("2.5.4.6", u"C", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
        Row("2.5.4.7", u"L", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
        Row("2.5.4.8", u"S", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
        Row("2.5.4.9", u"STREET", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
        Row("2.5.4.10", u"O", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
        Row("2.5.4.11", u"OU", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
        Row("2.5.4.12", u"T", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
        Row("2.5.4.42", u"G", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
        Row("1.2.840.113549.1.9.1", u"E", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
        Row("1.2.643.3.131.1.1", u"INN", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
        Row("1.2.643.100.1", u"OGRN", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
        Row("1.2.643.100.3", u"SNILS", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
        Row("1.3.6.1.5.5.7.3.2", u"Проверка подлинности клиента", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0),
        Row("1.3.6.1.5.5.7.3.4", u"Защищенная электронная почта", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0),
    };
    return table;
}

bool Matches(const CRYPT_OID_INFO& row, DWORD keyType, const void* key) {
    switch (keyType) {
        case CRYPT_OID_INFO_OID_KEY: return std::strcmp(row.pszOID, static_cast<const char*>(key)) == 0;
        // Names compare exactly, code unit by code unit, so case must match: cn does not find CN.
        case CRYPT_OID_INFO_NAME_KEY: return std::u16string_view(row.pwszName) == static_cast<const char16_t*>(key);
        // Rows with Algid 0, the RDN attributes and the key usages, never match, so a search for
        // algorithm 0 finds nothing.
        case CRYPT_OID_INFO_ALGID_KEY: return row.Algid != 0 && row.Algid == *static_cast<const ALG_ID*>(key);
        default: return false;
    }
}

}  // namespace

PCCRYPT_OID_INFO WINAPI CryptFindOIDInfo(DWORD keyType, void* key, DWORD groupId) {
    // A groupId of 0 searches all groups in table order, so CALG_GR3411 finds the hash row before
    // the signature row. An unknown key type matches no row and gives null.
    if (!key) return nullptr;
    for (const CRYPT_OID_INFO& row : OidInfoTable())
        if ((groupId == 0 || row.dwGroupId == groupId) && Matches(row, keyType, key)) return &row;
    return nullptr;
}
