// Certificate contexts behind PCCERT_CONTEXT: the decoded certificate and its properties. Private to the
// crypt area.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/crypt32.h"
#include "platform/kernel.h"

namespace platform::der {
struct Element;
}

namespace platform::crypt {

struct StoreObject;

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
    int references = 1;  // guarded by the live table's lock

    std::mutex lock;  // guards the properties
    std::optional<KeyProvInfo> provInfo;
    std::optional<KeyContext> keyContext;
    std::optional<DWORD> keySpec;
    std::map<DWORD, std::vector<BYTE>> blobs;
    std::shared_ptr<StoreObject> store;  // the store this context belongs to, kept alive by it (guarded by lock)
    // The store it was listed in and its place there, kept after a delete so that a walk goes on past
    // it; written once by that store, under its lock, before the context is handed out.
    std::weak_ptr<StoreObject> listedIn;
    std::uint64_t storeOrder = 0;
};

// The live context behind the pointer, or nullptr (E_INVALIDARG set) for NULL or one already freed.
std::shared_ptr<CertObject> FindCert(PCCERT_CONTEXT cert);

// The one DER element (a SEQUENCE) at the start of the bytes, copied: a context keeps its own bytes
// only, never what followed them. false with E_INVALIDARG for an encoding type other than X.509,
// CRYPT_E_ASN1_EOD for no bytes, else the reader's error.
bool TakeEncoded(DWORD encodingType, const BYTE* encoded, DWORD encodedLength, std::vector<BYTE>* out);

// Live contexts of one kind: the pointer handed out, its object and the object's reference count. Find
// and Duplicate set E_INVALIDARG for a pointer that is not live; the last Release destroys the object
// outside the table's lock.
template <class Object, class Context>
class LiveContexts {
public:
    const Context* Add(std::shared_ptr<Object> object) {
        const Context* handle = &object->context;
        std::lock_guard guard(lock_);
        live_[handle] = std::move(object);
        return handle;
    }
    std::shared_ptr<Object> Find(const Context* context) {
        std::shared_ptr<Object> found;
        if (context) {
            std::lock_guard guard(lock_);
            auto it = live_.find(context);
            if (it != live_.end()) found = it->second;
        }
        if (!found) SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return found;
    }
    const Context* Duplicate(const Context* context) {
        if (!context) return nullptr;
        std::lock_guard guard(lock_);
        auto it = live_.find(context);
        if (it == live_.end()) {
            SetLastError(static_cast<DWORD>(E_INVALIDARG));
            return nullptr;
        }
        ++it->second->references;
        return context;
    }
    void Release(const Context* context, const char* call) {
        if (!context) return;
        std::shared_ptr<Object> last;  // destroyed after the guard: the last reference goes outside the lock
        std::lock_guard guard(lock_);
        auto it = live_.find(context);
        if (it == live_.end()) {
            OutputDebugStringA((std::string("crypt: ") + call + ": the context is not live (freed twice?)").c_str());
            return;
        }
        if (--it->second->references == 0) {
            last = std::move(it->second);
            live_.erase(it);
        }
    }

private:
    std::mutex lock_;
    std::unordered_map<const Context*, std::shared_ptr<Object>> live_;
};

// The decoders' shared pieces: OID texts are kept in oids, the outputs point into the decoded bytes;
// false with a CRYPT_E_ASN1_* error.
using OidTexts = std::vector<std::unique_ptr<std::string>>;
// The to-be-signed part of a signed whole: SEQUENCE { tbs SEQUENCE, algorithm SEQUENCE, signature BIT STRING }.
bool SignedBody(std::span<const BYTE> encoded, der::Element* toBeSigned, HRESULT* error);
bool DecodeAlgorithm(const der::Element& e, OidTexts* oids, CRYPT_ALGORITHM_IDENTIFIER* out, HRESULT* error);
bool DecodeExtension(const der::Element& e, OidTexts* oids, CERT_EXTENSION* out, HRESULT* error);

// Caches the provider on the certificate as its key context; the certificate then releases it.
void CacheKeyContext(CertObject& cert, HCRYPTPROV prov, DWORD keySpec);

}  // namespace platform::crypt
