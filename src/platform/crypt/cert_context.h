// Certificate contexts behind PCCERT_CONTEXT: the decoded certificate and its properties. Private to the
// crypt area.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypt32.h"

namespace platform::crypt {

struct KeyProvInfo {
    std::optional<std::u16string> container;
    std::optional<std::u16string> provider;
    DWORD provType = 0;
    DWORD flags = 0;
    DWORD keySpec = 0;
    struct Param {
        DWORD param;
        DWORD flags;
        std::vector<BYTE> data;
    };
    std::vector<Param> params;
};

struct KeyContext {
    HCRYPTPROV prov = 0;
    DWORD keySpec = 0;
};

struct CertObject {
    CertObject() = default;
    CertObject(const CertObject&) = delete;
    CertObject& operator=(const CertObject&) = delete;
    ~CertObject();  // releases the cached provider context

    CERT_CONTEXT context{};
    CERT_INFO info{};
    std::vector<BYTE> encoded;
    std::vector<BYTE> serial;  // reversed into CryptoAPI's order
    std::vector<std::unique_ptr<std::string>> oids;
    std::vector<CERT_EXTENSION> extensions;
    int references = 1;  // guarded by the registry's lock

    std::mutex lock;  // guards the properties
    std::optional<KeyProvInfo> provInfo;
    std::optional<KeyContext> keyContext;
    std::optional<DWORD> keySpec;
    std::map<DWORD, std::vector<BYTE>> blobs;
};

// The live context behind the pointer, or nullptr (E_INVALIDARG set) for NULL or one already freed.
std::shared_ptr<CertObject> FindCert(PCCERT_CONTEXT cert);

// Caches the provider on the certificate as its key context; the certificate then releases it.
void CacheKeyContext(CertObject& cert, HCRYPTPROV prov, DWORD keySpec);

}  // namespace platform::crypt
