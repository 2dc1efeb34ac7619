// Serialized store elements (the "Blob" value of a registry store's certificate): the element reader
// over outside bytes, its properties read, the element written again and read back the same, and the
// registry store that holds it as a Blob value.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/win32.h"
#include "support/fuzz_root.h"

namespace {

constexpr char kStoreKey[] = "Software\\Ulko\\FuzzStore";

std::vector<BYTE> Serialized(PCCERT_CONTEXT cert) {
    DWORD size = 0;
    if (!CertSerializeCertificateStoreElement(cert, 0, nullptr, &size)) __builtin_trap();
    std::vector<BYTE> out(size);
    if (!CertSerializeCertificateStoreElement(cert, 0, out.data(), &size)) __builtin_trap();
    out.resize(size);
    return out;
}

void ReadProperties(PCCERT_CONTEXT cert) {
    for (DWORD id : {CERT_KEY_PROV_INFO_PROP_ID, CERT_KEY_SPEC_PROP_ID, CERT_FRIENDLY_NAME_PROP_ID,
                     CERT_ENHKEY_USAGE_PROP_ID, CERT_SHA1_HASH_PROP_ID}) {
        DWORD size = 0;
        if (!CertGetCertificateContextProperty(cert, id, nullptr, &size)) continue;
        std::vector<BYTE> value(size + 1);
        if (!CertGetCertificateContextProperty(cert, id, value.data(), &size)) __builtin_trap();
    }
    DWORD size = 0;
    if (CertGetEnhancedKeyUsage(cert, 0, nullptr, &size)) {
        std::vector<BYTE> usage(size + 1);
        CertGetEnhancedKeyUsage(cert, 0, reinterpret_cast<PCERT_ENHKEY_USAGE>(usage.data()), &size);
    }
}

// A certificate's element written and read again gives the same element (both with their properties
// read, so that the computed thumbprint stands in each).
void RoundTrip(PCCERT_CONTEXT cert) {
    std::vector<BYTE> once = Serialized(cert);
    const void* again = nullptr;
    DWORD type = 0;
    if (!CertAddSerializedElementToStore(nullptr, once.data(), static_cast<DWORD>(once.size()), CERT_STORE_ADD_ALWAYS,
                                         0, CERT_STORE_ALL_CONTEXT_FLAG, &type, &again))
        __builtin_trap();  // what we write we read
    auto reread = static_cast<PCCERT_CONTEXT>(again);
    ReadProperties(reread);
    if (type != CERT_STORE_CERTIFICATE_CONTEXT || Serialized(reread) != once) __builtin_trap();
    CertFreeCertificateContext(reread);
}

// The element as the registry store finds it; the store lists it when the reader took it.
void ThroughRegistry(const std::uint8_t* data, std::size_t size, bool readable) {
    HKEY element = nullptr;
    std::string path = std::string(kStoreKey) + "\\Certificates\\E";
    if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &element, nullptr))
        return;
    LONG e = RegSetValueExA(element, "Blob", 0, REG_BINARY, data, static_cast<DWORD>(size));
    RegCloseKey(element);
    HKEY key = nullptr;
    if (e || RegOpenKeyExA(HKEY_CURRENT_USER, kStoreKey, 0, KEY_READ, &key)) return;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_REG, 0, 0, CERT_STORE_READONLY_FLAG, key);
    RegCloseKey(key);
    if (!store) __builtin_trap();
    int found = 0;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
        ReadProperties(c);
        ++found;
    }
    for (PCCRL_CONTEXT c = nullptr; (c = CertEnumCRLsInStore(store, c)) != nullptr;) ++found;
    if (found != (readable ? 1 : 0)) __builtin_trap();
    CertCloseStore(store, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulko::fuzz::FreshRoot();
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    const void* context = nullptr;
    DWORD type = 0;
    bool readable = CertAddSerializedElementToStore(store, data, static_cast<DWORD>(size), CERT_STORE_ADD_ALWAYS, 0,
                                                    CERT_STORE_ALL_CONTEXT_FLAG, &type, &context) != FALSE;
    if (readable && type == CERT_STORE_CERTIFICATE_CONTEXT) {
        auto cert = static_cast<PCCERT_CONTEXT>(context);
        ReadProperties(cert);
        RoundTrip(cert);
        CertFreeCertificateContext(cert);
    } else if (readable) {
        CertFreeCRLContext(static_cast<PCCRL_CONTEXT>(context));
    }
    CertCloseStore(store, 0);
    if (size) ThroughRegistry(data, size, readable);  // an empty value is no element for either reader
    return 0;
}
