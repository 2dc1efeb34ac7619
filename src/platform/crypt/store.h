// Certificate stores and revocation-list contexts behind HCERTSTORE and PCCRL_CONTEXT. Private to the
// crypt area.
#pragma once
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypt/cert_context.h"
#include "crypt/der.h"
#include "kit/kit.h"
#include "platform/crypt32.h"
#include "platform/registry.h"

namespace platform::crypt {

using Thumbprint = std::array<BYTE, 20>;

struct CrlObject {
    CrlObject() = default;
    CrlObject(const CrlObject&) = delete;
    CrlObject& operator=(const CrlObject&) = delete;

    CRL_CONTEXT context{};
    CRL_INFO info{};
    std::vector<BYTE> encoded;
    std::vector<std::unique_ptr<std::string>> oids;
    std::vector<std::vector<BYTE>> serials;  // reversed into CryptoAPI's order
    std::vector<CRL_ENTRY> entries;
    std::vector<CERT_EXTENSION> extensions;  // the list's own, then each entry's
    bool delta = false;                      // a delta list (it carries the delta-indicator extension)
    int references = 1;                      // guarded by the live table's lock
    std::shared_ptr<StoreObject> store;      // set and cleared by the store under its lock
    std::weak_ptr<StoreObject> listedIn;     // as a certificate's: its store and place there, kept after a delete
    std::uint64_t storeOrder = 0;
};

// The live CRL context behind the pointer, or nullptr (E_INVALIDARG set).
std::shared_ptr<CrlObject> FindCrl(PCCRL_CONTEXT crl);

// A store's lists are kept in the order of their elements' storeOrder, which only grows.
struct StoreCert {
    PCCERT_CONTEXT context;  // the store's own reference
    Thumbprint sha1;
    std::uint64_t order;
};
struct StoreCrl {
    PCCRL_CONTEXT context;
    Thumbprint sha1;
    std::uint64_t order;
};

struct StoreObject : detail::HandleObject {
    StoreObject() : HandleObject(detail::HandleType::CertStore) {}
    ~StoreObject() override;  // closes the registry keys

    HCERTSTORE handle = nullptr;  // in the layer's table, set when the store is published
    bool readOnly = false;
    bool rootConsent = false;    // the current user's "Root": a new certificate needs the user's consent
    HKEY certsKey = nullptr;     // registry-backed stores: "Certificates" and "CRLs", fixed once open
    HKEY crlsKey = nullptr;

    std::mutex lock;  // guards the lists, nextOrder and openRefs
    int openRefs = 1;
    std::uint64_t nextOrder = 0;
    std::vector<StoreCert> certs;
    std::vector<StoreCrl> crls;
};

// The open store behind the handle, or nullptr with ERROR_INVALID_HANDLE set.
std::shared_ptr<StoreObject> FindStore(HCERTSTORE store);

Thumbprint Sha1Of(const std::vector<BYTE>& der);
std::string ThumbprintHex(const Thumbprint& sha1);  // 40 upper-case digits

// The serialized element of a certificate with its persistent properties (the caller holds cert.lock).
std::vector<BYTE> SerializeCert(const CertObject& cert);
std::vector<BYTE> SerializeCrl(const CrlObject& crl);
// One serialized element read: a new context (certificate or CRL) with its properties, or nullptr with
// the last error set (CRYPT_E_FILE_ERROR for a malformed element).
struct Deserialized {
    PCCERT_CONTEXT cert = nullptr;
    PCCRL_CONTEXT crl = nullptr;
};
bool Deserialize(const BYTE* data, DWORD size, Deserialized* out);

// Writes the certificate's element to its store's registry key, when it belongs to a writable
// registry-backed store (the caller holds cert.lock). The Win32 error, 0 on success or when there is
// nothing to write.
LONG PersistCert(const CertObject& cert);

// A memory store of the encoded certificates and lists (in their order, items that are not a plain
// SEQUENCE passed by), or NULL with the error of the first one that does not decode.
HCERTSTORE StoreOfEncoded(const std::vector<der::View>& certs, const std::vector<der::View>& crls);

}  // namespace platform::crypt
