// CryptAcquireCertificatePrivateKey: the provider context of a certificate's key container.
#include <vector>

#include "crypt/cert_context.h"
#include "kit/kit.h"
#include "platform/kernel.h"

namespace platform::crypt {
namespace {

// Every flag the entry point accepts; any other bit fails with NTE_BAD_FLAGS. The NCrypt flags are
// accepted, but only a CryptoAPI provider handle is ever returned.
constexpr DWORD kAcquireFlags = CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_USE_PROV_INFO_FLAG |
                                CRYPT_ACQUIRE_COMPARE_KEY_FLAG | CRYPT_ACQUIRE_NO_HEALING | CRYPT_ACQUIRE_SILENT_FLAG |
                                CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG;

// Opens the container the link names and hands it the link's provider parameters.
DWORD OpenFromLink(const KeyProvInfo& link, DWORD flags, HCRYPTPROV* prov) {
    // Names go to CryptAcquireContextA, so they are converted to ANSI. An absent container is
    // passed as null while an empty one is passed as an empty string; an absent or empty provider
    // is passed as null.
    std::string container = link.container ? detail::Utf16ToAnsi(*link.container) : std::string();
    std::string provider = link.provider ? detail::Utf16ToAnsi(*link.provider) : std::string();
    // CERT_SET_KEY_CONTEXT_PROP_ID is a certificate-property bit that Acquire reads for caching,
    // so it is stripped; the rest of the link's flags go to CryptAcquireContextA.
    DWORD acquireFlags = link.flags & ~CERT_SET_KEY_CONTEXT_PROP_ID;
    if (flags & CRYPT_ACQUIRE_SILENT_FLAG) acquireFlags |= CRYPT_SILENT;
    HCRYPTPROV opened = 0;
    if (!CryptAcquireContextA(&opened, link.container ? container.c_str() : nullptr,
                              provider.empty() ? nullptr : provider.c_str(), link.provType, acquireFlags))
        return GetLastError();
    // Parameters are set in stored order. The first failure releases the new context and returns
    // its error, so prov is written only when all of them succeed.
    for (const KeyProvInfo::Param& p : link.params) {
        if (!CryptSetProvParam(opened, p.param, p.data.data(), p.flags)) {
            DWORD e = GetLastError();
            CryptReleaseContext(opened, 0);
            return e;
        }
    }
    *prov = opened;
    return 0;
}

// 0 when the container's key of that kind is the certificate's.
DWORD CompareKey(HCRYPTPROV prov, DWORD keySpec, const CertObject& cert) {
    DWORD size = 0;
    // Two-call export: size, then the container's public key info, which is compared with the
    // certificate's; a mismatch gives NTE_BAD_PUBLIC_KEY.
    if (!CryptExportPublicKeyInfo(prov, keySpec, X509_ASN_ENCODING, nullptr, &size)) return GetLastError();
    std::vector<BYTE> block(size);
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
    if (!CryptExportPublicKeyInfo(prov, keySpec, X509_ASN_ENCODING, info, &size)) return GetLastError();
    auto* mine = const_cast<CERT_PUBLIC_KEY_INFO*>(&cert.info.SubjectPublicKeyInfo);
    return CertComparePublicKeyInfo(X509_ASN_ENCODING, info, mine) ? 0 : static_cast<DWORD>(NTE_BAD_PUBLIC_KEY);
}

struct Acquired {
    HCRYPTPROV prov = 0;
    DWORD keySpec = 0;
    bool cached = false;  // the certificate's own handle
    bool toCache = false;  // opened now, to be kept on the certificate once it is known good
};

// The cached handle when the flags let it be used, else the linked container opened anew.
DWORD Acquire(CertObject& cert, DWORD flags, Acquired* out) {
    std::optional<KeyProvInfo> link;
    {
        // The link is copied under the lock so the container is opened and its parameters set
        // after the lock is released.
        std::lock_guard guard(cert.lock);
        link = cert.provInfo;
        bool linkCaches = link && (link->flags & CERT_SET_KEY_CONTEXT_PROP_ID);
        // The cached handle is used unless CRYPT_ACQUIRE_USE_PROV_INFO_FLAG is set and the link
        // lacks CERT_SET_KEY_CONTEXT_PROP_ID. For example, with that flag and link flags 0, the
        // container is opened anew even when a handle is cached.
        bool mayUseCache = !(flags & CRYPT_ACQUIRE_USE_PROV_INFO_FLAG) || linkCaches;
        if (mayUseCache && cert.keyContext) {
            *out = {cert.keyContext->prov, cert.keyContext->keySpec, true};
            return 0;
        }
    }
    if (!link) return static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY);
    if (DWORD e = OpenFromLink(*link, flags, &out->prov)) return e;
    out->keySpec = link->keySpec;
    // A new handle is kept when the caller asks to cache, or when the link itself asks for it
    // under CRYPT_ACQUIRE_USE_PROV_INFO_FLAG. The caller stores it only after any key comparison
    // passes.
    out->toCache = (flags & CRYPT_ACQUIRE_CACHE_FLAG) ||
                   ((flags & CRYPT_ACQUIRE_USE_PROV_INFO_FLAG) && (link->flags & CERT_SET_KEY_CONTEXT_PROP_ID));
    return 0;
}

}  // namespace
}  // namespace platform::crypt

using namespace platform::crypt;

BOOL WINAPI CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT cert, DWORD flags, void*,
                                              HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* prov, DWORD* keySpec,
                                              BOOL* callerFree) {
    auto object = FindCert(cert);
    if (!object) return FALSE;
    if (!prov) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    if (flags & ~kAcquireFlags) {
        OutputDebugStringA("crypt: CryptAcquireCertificatePrivateKey: only CryptoAPI keys are provided");
        SetLastError(static_cast<DWORD>(NTE_BAD_FLAGS));
        return FALSE;
    }
    Acquired got;
    if (DWORD e = Acquire(*object, flags, &got)) {
        SetLastError(e);
        return FALSE;
    }
    if (flags & CRYPT_ACQUIRE_COMPARE_KEY_FLAG) {
        if (DWORD e = CompareKey(got.prov, got.keySpec, *object)) {
            // Only a handle opened here is released; a cached one stays with the certificate.
            if (!got.cached) CryptReleaseContext(got.prov, 0);
            SetLastError(e);
            return FALSE;
        }
    }
    if (got.toCache) {
        // CacheKeyContext stores it as the key-context property, releasing any different handle
        // held before. From then on the certificate owns it, so the caller is told not to free it.
        CacheKeyContext(*object, got.prov, got.keySpec);
        got.cached = true;
    }
    *prov = got.prov;
    if (keySpec) *keySpec = got.keySpec;
    if (callerFree) *callerFree = got.cached ? FALSE : TRUE;
    return TRUE;
}
