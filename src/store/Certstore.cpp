// Certificate look-ups in the system stores and in the registry's personal store.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include "store/Certstore.h"

#include <cstring>

#include "common/Encoding.h"
#include "common/ErrorText.h"

namespace {

// The path is opened under whatever root key the caller passes to OpenMyStoreFromRegistry, so the
// same text serves both the user hive and the machine hive.
constexpr char kMyStoreKey[] = "Software\\Microsoft\\SystemCertificates\\My\\";
// The size counts characters including the terminator, so at most 127 characters of a common name
// take part in the comparison with cn.
constexpr DWORD kNameBuffer = 128;

// A certificate matches only when both its issuer blob and its serial number blob compare equal;
// the const_casts exist only because CertCompareIntegerBlob takes non-const pointers.
bool SameIssuerSerial(PCCERT_CONTEXT cert, const CERT_ISSUER_SERIAL_NUMBER& id) {
    CERT_INFO* info = cert->pCertInfo;
    return CertCompareIntegerBlob(&info->Issuer, const_cast<CRYPT_INTEGER_BLOB*>(&id.Issuer)) &&
           CertCompareIntegerBlob(&info->SerialNumber, const_cast<CRYPT_INTEGER_BLOB*>(&id.SerialNumber));
}

}  // namespace

PCCERT_CONTEXT FindCertByIssuerSerial(HCERTSTORE store, const CERT_ID* id) {
    // Only the issuer-and-serial kind of identity is searched; an identity by key identifier
    // returns null even if the store holds that certificate.
    if (!id || id->dwIdChoice != CERT_ID_ISSUER_SERIAL_NUMBER) return nullptr;
    PCCERT_CONTEXT cert = nullptr;
    // Each call frees the context passed in, so on a match the returned context is the only one
    // still held; when the loop runs out, none is left to free.
    while ((cert = CertEnumCertificatesInStore(store, cert)))
        if (SameIssuerSerial(cert, id->IssuerSerialNumber)) return cert;
    return nullptr;
}

PCCERT_CONTEXT CertFindByContext(const char* storeName, PCCERT_CONTEXT cert, DWORD flags, std::string* err) {
    if (!cert) {
        SetErrorOrLog(err, Cp1251("CertFindByContext. Внутренняя ошибка. Не задан сертификат для поиска!"));
        return nullptr;
    }
    // With flags 0 the current user's store is searched; passing CERT_SYSTEM_STORE_LOCAL_MACHINE
    // searches the computer's store instead.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, flags ? flags : CERT_SYSTEM_STORE_CURRENT_USER,
                                     storeName);
    if (!store) {
        SetErrorOrLog(err, "CertFindByContext. Unable to open store My.");
        return nullptr;
    }
    CERT_ID id{};
    id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
    // The identity borrows the given certificate's own blobs without copying them, which works
    // because cert stays alive for this whole call.
    id.IssuerSerialNumber = {cert->pCertInfo->Issuer, cert->pCertInfo->SerialNumber};
    PCCERT_CONTEXT found = FindCertByIssuerSerial(store, &id);
    if (!found) SetErrorOrLog(err, Cp1251("CertFindByContext. Не найден сертификат в хранилище компьютера!"));
    // The store is closed without the force flag, so the found context stays usable until the
    // caller frees it.
    CertCloseStore(store, 0);
    return found;
}

HCERTSTORE OpenMyStoreFromRegistry(HKEY root, std::string* err) {
    HKEY key = nullptr;
    // RegOpenKeyA answers with its code and leaves the thread's last error alone: the text names that
    // code, never a stale last error.
    LONG opened = RegOpenKeyA(root, kMyStoreKey, &key);
    if (opened != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(opened));
        SetErrorOrLog(err, "RegOpenKey failed: ");
        return nullptr;
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_REG, 0, 0, CERT_STORE_READONLY_FLAG, key);
    // The error is read right after CertOpenStore so that RegCloseKey cannot replace it before the
    // message is built.
    DWORD error = GetLastError();
    RegCloseKey(key);  // the store keeps a handle of its own
    if (!store) SetErrorOrLog(err, Cp1251("Не удается открыть хранилище личные."), error);
    return store;
}

PCCERT_CONTEXT FindNewestCertByCN(const char* storeName, const char* cn) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, storeName);
    if (!store || !cn) {
        CertCloseStore(store, 0);
        return nullptr;
    }
    PCCERT_CONTEXT newest = nullptr;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert))) {
        char name[kNameBuffer] = {0};
        CertGetNameStringA(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), name, kNameBuffer);
        if (std::strcmp(name, cn) != 0) continue;
        // A candidate must be strictly later to win: with two equal NotBefore values, the first
        // one met is kept.
        if (newest && CompareFileTime(&cert->pCertInfo->NotBefore, &newest->pCertInfo->NotBefore) <= 0) continue;
        CertFreeCertificateContext(newest);
        // A duplicate is taken because the next enumeration step frees cert; the previous winner
        // is released first so that only one context is ever held.
        newest = CertDuplicateCertificateContext(cert);
    }
    CertCloseStore(store, 0);
    return newest;
}
