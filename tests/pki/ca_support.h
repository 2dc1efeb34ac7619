// What the revocation-list and chain tests share: the CA emulator, the user's consent to new roots
// answered and counted, the emulator's chain put into the stores by hand, and what the stores and the
// emulator's request log hold afterwards.
#pragma once
#include "support/test_pki.h"  // first: OpenSSL's headers before crypt32's macros

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/DateTime.h"
#include "common/Registry.h"
#include "platform/kernel.h"
#include "platform/win32.h"
#include "support/ca_server.h"
#include "support/test_root.h"

namespace ulko::test {

inline std::string Bytes(const BYTE* data, DWORD size) { return std::string(reinterpret_cast<const char*>(data), size); }
inline std::string EncodedOf(PCCERT_CONTEXT cert) { return Bytes(cert->pbCertEncoded, cert->cbCertEncoded); }

// Where the CSP's policy sends time-stamp requests that name no address.
inline void SetTspPolicy(const std::string& url) {
    ASSERT_TRUE(RegistryWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Policies\\Crypto-Pro\\TSP", "DefaultTSPURL", url));
}

// A UTC SYSTEMTIME in seconds since 1970.
inline long long UnixOf(const SYSTEMTIME& t) {
    FILETIME f{};
    SystemTimeToFileTime(&t, &f);
    return static_cast<long long>((FileTimeToUInt64(&f) - 116444736000000000ull) / 10000000ull);
}

// The encoded certificates and lists of a current user's system store, in its order.
inline std::vector<std::string> CertsOf(const char* storeName) {
    std::vector<std::string> out;
    HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
    for (PCCERT_CONTEXT c = nullptr; store && (c = CertEnumCertificatesInStore(store, c));) out.push_back(EncodedOf(c));
    CertCloseStore(store, 0);
    return out;
}
inline std::vector<std::string> CrlsOf(const char* storeName) {
    std::vector<std::string> out;
    HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
    for (PCCRL_CONTEXT c = nullptr; store && (c = CertEnumCRLsInStore(store, c));)
        out.push_back(Bytes(c->pbCrlEncoded, c->cbCrlEncoded));
    CertCloseStore(store, 0);
    return out;
}

// The emulator's root in "Root" and its issuing CA in "CA", as an installed chain has them (the Root store
// asks the user's consent).
inline void InstallChainByHand(const CaServer& server) {
    for (auto [storeName, der] : {std::pair{"Root", server.RootCertificate()}, {"CA", server.IssuingCertificate()}}) {
        HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
        ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING,
                                                     nullptr))
            << std::hex << GetLastError();
        CertCloseStore(store, 0);
    }
}

class CaFixture : public ::testing::Test {
protected:
    void SetUp() override {
        pki::LoadGost();
        platform::SetRootStoreConsent([this](PCCERT_CONTEXT) {
            ++consentAsked;
            return consent;
        });
    }
    void TearDown() override { platform::SetRootStoreConsent({}); }

    void InstallChainByHand() { ulko::test::InstallChainByHand(server); }

    // How often the emulator was asked for a page since the test began (the server accessors' own
    // fetches, such as List, count too).
    int Asked(const std::string& page) const {
        int n = 0;
        for (const RecordedRequest& r : server.Requests()) n += r.page == page;
        return n;
    }

    std::string Host() const { return "127.0.0.1:" + std::to_string(server.httpPort()); }
    std::string Url(const std::string& path) const { return "http://" + Host() + "/" + path; }

    TempRoot root_;  // the stores of this test alone, also when one process runs several
    CaServer server;
    bool consent = true;
    int consentAsked = 0;
};

// The emulator's OCSP responder and time-stamp service for a test: COM on the thread, the chain installed,
// a user's certificate from the CA, and the root's settings file.
class ServicesFixture : public ::testing::Test {
protected:
    void SetUp() override {
        pki::LoadGost();
        CoInitialize(nullptr);
        platform::SetRootStoreConsent([](PCCERT_CONTEXT) { return true; });
        InstallChainByHand(server);
        user = Issue("Иванов Иван Иванович");
    }
    void TearDown() override {
        CertFreeCertificateContext(user);
        platform::SetRootStoreConsent({});
        CoUninitialize();
    }
    // Settings for this root, read from here on.
    static void Settings(const std::string& lines) {
        WriteFile(std::string(platform::SystemRootDir()) + "/settings.ini", lines);
        platform::ResetSystemRootForTests();
    }
    PCCERT_CONTEXT Issue(const std::string& cn) { return pki::Context(server.IssueTestCertificate(cn).certDer); }

    CaServer server;
    PCCERT_CONTEXT user = nullptr;
};

}  // namespace ulko::test
