// CertFindExtension: an extension of a certificate (or of a request or list) by its OID.
#include <cstring>

#include "platform/crypt32.h"
#include "platform/kernel.h"

PCERT_EXTENSION WINAPI CertFindExtension(LPCSTR objId, DWORD count, CERT_EXTENSION* extensions) {
    if (!objId || (count && !extensions)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    for (DWORD i = 0; i < count; ++i) {
        if (extensions[i].pszObjId && std::strcmp(extensions[i].pszObjId, objId) == 0) return &extensions[i];
    }
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return nullptr;
}
