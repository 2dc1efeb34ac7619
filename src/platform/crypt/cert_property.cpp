// Properties of certificate contexts: the key-provider link, the cached key context, hashes and blobs.
#include <openssl/evp.h>

#include <cstring>

#include "crypt/cert_context.h"
#include "crypt/csp.h"
#include "crypt/store.h"
#include "platform/kernel.h"

namespace platform::crypt {
namespace {

// Bytes of a text with its NUL, or 0 when absent: "ab" takes 3 × sizeof(WCHAR).
std::size_t TextBytes(const std::optional<std::u16string>& text) { return text ? (text->size() + 1) * sizeof(WCHAR) : 0; }

// The byte count Flatten fills, in the same layout. A link with a 3-character container, no
// provider and one 8-byte parameter needs the structure, one CRYPT_KEY_PROV_PARAM, 4 WCHARs and 8
// bytes, so both functions must change together.
std::size_t FlatSize(const KeyProvInfo& info) {
    std::size_t size = sizeof(CRYPT_KEY_PROV_INFO) + info.params.size() * sizeof(CRYPT_KEY_PROV_PARAM);
    size += TextBytes(info.container) + TextBytes(info.provider);
    for (const KeyProvInfo::Param& p : info.params) size += p.data.size();
    return size;
}

// One block: the structure, its parameter array, the two names, then the parameters' bytes; every
// pointer points into the block itself.
void Flatten(const KeyProvInfo& info, BYTE* out) {
    auto* head = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(out);
    auto* params = reinterpret_cast<CRYPT_KEY_PROV_PARAM*>(out + sizeof(CRYPT_KEY_PROV_INFO));
    // Texts and parameter bytes are appended from here, with next moving past each one.
    BYTE* next = reinterpret_cast<BYTE*>(params + info.params.size());
    auto text = [&next](const std::optional<std::u16string>& t) -> LPWSTR {
        if (!t) return nullptr;
        auto* at = reinterpret_cast<LPWSTR>(next);
        std::memcpy(next, t->c_str(), (t->size() + 1) * sizeof(WCHAR));
        next += (t->size() + 1) * sizeof(WCHAR);
        return at;
    };
    *head = {};
    head->pwszContainerName = text(info.container);
    head->pwszProvName = text(info.provider);
    head->dwProvType = info.provType;
    head->dwFlags = info.flags;
    head->dwKeySpec = info.keySpec;
    head->cProvParam = static_cast<DWORD>(info.params.size());
    // No parameters gives a null array pointer rather than one into the block.
    head->rgProvParam = info.params.empty() ? nullptr : params;
    for (std::size_t i = 0; i < info.params.size(); ++i) {
        const KeyProvInfo::Param& p = info.params[i];
        // A parameter with no bytes gets a null data pointer; the bytes are copied after the names
        // in parameter order.
        params[i] = {p.param, p.data.empty() ? nullptr : next, static_cast<DWORD>(p.data.size()), p.flags};
        if (!p.data.empty()) std::memcpy(next, p.data.data(), p.data.size());
        next += p.data.size();
    }
}

// Deep copy of the caller's structure into owned strings and vectors. A parameter count without an
// array, or a parameter with bytes but no pointer, fails. SetProperty then throws the partly
// filled copy away, so the stored link is untouched.
bool CopyProvInfo(const CRYPT_KEY_PROV_INFO& from, KeyProvInfo* to) {
    if (from.cProvParam && !from.rgProvParam) return false;
    if (from.pwszContainerName) to->container = std::u16string(from.pwszContainerName);
    if (from.pwszProvName) to->provider = std::u16string(from.pwszProvName);
    to->provType = from.dwProvType;
    to->flags = from.dwFlags;
    to->keySpec = from.dwKeySpec;
    for (DWORD i = 0; i < from.cProvParam; ++i) {
        const CRYPT_KEY_PROV_PARAM& p = from.rgProvParam[i];
        if (p.cbData && !p.pbData) return false;
        to->params.push_back({p.dwParam, p.dwFlags, std::vector<BYTE>(p.pbData, p.pbData + p.cbData)});
    }
    return true;
}

// Returns the stored blob for the id if there is one, including a value set by the caller.
// Otherwise it hashes the encoded certificate, MD5 for the MD5 id and SHA-1 for the other, and
// stores the result so later reads reuse it. The caller holds cert.lock, which guards this
// insertion.
const std::vector<BYTE>& Digest(CertObject& cert, DWORD propId) {
    auto it = cert.blobs.find(propId);
    if (it != cert.blobs.end()) return it->second;
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const EVP_MD* md = propId == CERT_MD5_HASH_PROP_ID ? EVP_md5() : EVP_sha1();
    EVP_Digest(cert.encoded.data(), cert.encoded.size(), value, &size, md, nullptr);
    return cert.blobs[propId] = std::vector<BYTE>(value, value + size);
}

// Called with cert.lock held. The key-provider link is the only property sized here; the others go
// through ReturnBytes.
BOOL GetProperty(CertObject& cert, DWORD propId, void* data, DWORD* dataLength) {
    BYTE* out = static_cast<BYTE*>(data);
    switch (propId) {
        case CERT_KEY_PROV_INFO_PROP_ID: {
            if (!cert.provInfo) return Fail(CRYPT_E_NOT_FOUND);
            const DWORD size = static_cast<DWORD>(FlatSize(*cert.provInfo));
            // The needed size is always written back. With no buffer that answers the size query;
            // with a buffer smaller than needed, such as 64 bytes given against 100 needed, the
            // call fails with ERROR_MORE_DATA.
            const DWORD given = *dataLength;
            *dataLength = size;
            if (!data) return TRUE;
            if (given < size) return Fail(ERROR_MORE_DATA);
            Flatten(*cert.provInfo, static_cast<BYTE*>(data));
            return TRUE;
        }
        case CERT_KEY_CONTEXT_PROP_ID: {
            if (!cert.keyContext) return Fail(CRYPT_E_NOT_FOUND);
            // Built fresh from the cached handle and kind rather than stored.
            CERT_KEY_CONTEXT value{sizeof(CERT_KEY_CONTEXT), cert.keyContext->prov, cert.keyContext->keySpec};
            return ReturnBytes(&value, sizeof value, out, dataLength);
        }
        case CERT_KEY_PROV_HANDLE_PROP_ID: {
            if (!cert.keyContext) return Fail(CRYPT_E_NOT_FOUND);
            // Hands back the handle itself; the certificate still owns it.
            return ReturnBytes(&cert.keyContext->prov, sizeof(HCRYPTPROV), out, dataLength);
        }
        case CERT_KEY_SPEC_PROP_ID: {
            // As Windows answers it: set itself, else the key context's, else the key-provider link's.
            std::optional<DWORD> kind = cert.keySpec;
            if (!kind && cert.keyContext) kind = cert.keyContext->keySpec;
            if (!kind && cert.provInfo) kind = cert.provInfo->keySpec;
            if (!kind) return Fail(CRYPT_E_NOT_FOUND);
            return ReturnBytes(&*kind, sizeof(DWORD), out, dataLength);
        }
        case CERT_SHA1_HASH_PROP_ID:
        case CERT_MD5_HASH_PROP_ID: {
            const std::vector<BYTE>& hash = Digest(cert, propId);
            return ReturnBytes(hash.data(), static_cast<DWORD>(hash.size()), out, dataLength);
        }
        default: {
            auto it = cert.blobs.find(propId);
            if (it == cert.blobs.end()) return Fail(CRYPT_E_NOT_FOUND);
            return ReturnBytes(it->second.data(), static_cast<DWORD>(it->second.size()), out, dataLength);
        }
    }
}

void DropKeyContext(CertObject& cert, DWORD flags) {
    // The cached handle is released unless CERT_STORE_NO_CRYPT_RELEASE_FLAG is set; the cache is
    // cleared either way.
    if (cert.keyContext && !(flags & CERT_STORE_NO_CRYPT_RELEASE_FLAG)) CryptReleaseContext(cert.keyContext->prov, 0);
    cert.keyContext.reset();
}

bool IsBlobProperty(DWORD propId) {
    // Ids kept as raw bytes in cert.blobs, including the user range; SetProperty rejects any other
    // id it has no case for.
    return propId == CERT_SHA1_HASH_PROP_ID || propId == CERT_MD5_HASH_PROP_ID ||
           propId == CERT_FRIENDLY_NAME_PROP_ID || propId == CERT_ENHKEY_USAGE_PROP_ID ||
           (propId >= CERT_FIRST_USER_PROP_ID && propId <= CERT_LAST_USER_PROP_ID);
}

bool IsPersistent(DWORD propId) {
    // Ids whose change is written back through PersistCert; the key context and the handle are not
    // among them.
    return propId == CERT_KEY_PROV_INFO_PROP_ID || propId == CERT_KEY_SPEC_PROP_ID ||
           propId == CERT_FRIENDLY_NAME_PROP_ID || propId == CERT_ENHKEY_USAGE_PROP_ID ||
           (propId >= CERT_FIRST_USER_PROP_ID && propId <= CERT_LAST_USER_PROP_ID);
}

BOOL SetProperty(CertObject& cert, DWORD propId, DWORD flags, const void* data) {
    switch (propId) {
        case CERT_KEY_PROV_INFO_PROP_ID: {
            // Null data removes the property, and the same holds for every id below.
            if (!data) {
                cert.provInfo.reset();
                return TRUE;
            }
            // Copied first and moved in only on success, so a rejected structure leaves the old
            // link in place.
            KeyProvInfo copy;
            if (!CopyProvInfo(*static_cast<const CRYPT_KEY_PROV_INFO*>(data), &copy)) return Fail(E_INVALIDARG);
            cert.provInfo = std::move(copy);
            return TRUE;
        }
        case CERT_KEY_CONTEXT_PROP_ID:
        case CERT_KEY_PROV_HANDLE_PROP_ID: {
            // Both ids set the cached key context; the handle-only id keeps the current kind, or 0
            // when nothing is cached.
            KeyContext next;
            if (data && propId == CERT_KEY_CONTEXT_PROP_ID) {
                const auto* value = static_cast<const CERT_KEY_CONTEXT*>(data);
                // cbSize must match exactly, or the call fails with E_INVALIDARG.
                if (value->cbSize != sizeof(CERT_KEY_CONTEXT)) return Fail(E_INVALIDARG);
                next = {value->hCryptProv, value->dwKeySpec};
            } else if (data) {
                next = {*static_cast<const HCRYPTPROV*>(data), cert.keyContext ? cert.keyContext->keySpec : 0};
            }
            if (cert.keyContext && data && cert.keyContext->prov == next.prov) {
                cert.keyContext = next;  // the same handle again: nothing to release
                return TRUE;
            }
            // With a different handle or null data, the old handle is released (unless the flag
            // forbids it) before the new one, if any, is stored.
            DropKeyContext(cert, flags);
            if (data) cert.keyContext = next;
            return TRUE;
        }
        case CERT_KEY_SPEC_PROP_ID:
            // An explicit kind, which the CERT_KEY_SPEC_PROP_ID lookup reads before the context's
            // or the link's.
            if (data) cert.keySpec = *static_cast<const DWORD*>(data);
            else cert.keySpec.reset();
            return TRUE;
        default: {
            if (!IsBlobProperty(propId)) {
                OutputDebugStringA(("crypt: CertSetCertificateContextProperty: property " + std::to_string(propId) +
                                    " is not provided").c_str());
                return Fail(E_INVALIDARG);
            }
            if (!data) {
                cert.blobs.erase(propId);
                return TRUE;
            }
            const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(data);
            if (blob->cbData && !blob->pbData) return Fail(E_INVALIDARG);
            // The bytes are copied. An empty blob is stored as present with no bytes, unlike null
            // data, which removes the property.
            cert.blobs[propId] = std::vector<BYTE>(blob->pbData, blob->pbData + blob->cbData);
            return TRUE;
        }
    }
}

}  // namespace

// Releases a handle that is still cached when the object goes away.
CertObject::~CertObject() { DropKeyContext(*this, 0); }

void CacheKeyContext(CertObject& cert, HCRYPTPROV prov, DWORD keySpec) {
    // Takes the lock itself; the lock taken in Acquire is released by then. Going through
    // SetProperty releases any different handle cached before.
    std::lock_guard guard(cert.lock);
    CERT_KEY_CONTEXT value{sizeof(CERT_KEY_CONTEXT), prov, keySpec};
    SetProperty(cert, CERT_KEY_CONTEXT_PROP_ID, 0, &value);
}

}  // namespace platform::crypt

using namespace platform::crypt;

BOOL WINAPI CertGetCertificateContextProperty(PCCERT_CONTEXT cert, DWORD propId, void* data, DWORD* dataLength) {
    auto object = FindCert(cert);
    if (!object) return FALSE;
    if (!dataLength) return Fail(E_INVALIDARG);
    // The lock guards every property, including the hashes stored on first read.
    std::lock_guard guard(object->lock);
    return GetProperty(*object, propId, data, dataLength);
}

BOOL WINAPI CertSetCertificateContextProperty(PCCERT_CONTEXT cert, DWORD propId, DWORD flags, const void* data) {
    auto object = FindCert(cert);
    if (!object) return FALSE;
    // Id 0 is rejected before any change.
    if (propId == 0) return Fail(E_INVALIDARG);
    std::lock_guard guard(object->lock);
    if (!SetProperty(*object, propId, flags, data)) return FALSE;
    // A context of a registry-backed store keeps its lasting properties there, as Windows does.
    if (!IsPersistent(propId)) return TRUE;
    // Written after the change is applied, so a failed write returns FALSE with the new value
    // already in memory. With CERT_SET_PROPERTY_IGNORE_PERSIST_ERROR_FLAG the failure is ignored.
    LONG e = PersistCert(*object);
    if (e != ERROR_SUCCESS && !(flags & CERT_SET_PROPERTY_IGNORE_PERSIST_ERROR_FLAG)) return Fail(static_cast<DWORD>(e));
    return TRUE;
}
