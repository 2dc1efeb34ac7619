// SignLow without a time stamp or an OCSP response against the same CMS signature made with OpenSSL's
// CMS API, with the same GOST 2012-256 key and certificate: the key is made by OpenSSL and written into
// a token container, so SignLow reaches it through the provider (key acquired by the certificate's link,
// PIN checked at the token's lowered cost, message encoded) while OpenSSL holds it in memory. Then
// SignLow with both the time stamp and the OCSP response from the CA emulator on loopback, its time
// split by the steps its progress texts report.
#include <benchmark/benchmark.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <openssl/pem.h>

#include <cstring>
#include <string>
#include <vector>

namespace {
using OsslName = ::X509_NAME;  // taken before crypt32.h makes the name a macro
}

#include "bench_keys.h"
#include "bench_pairs.h"
#include "bench_root.h"
#include "common/Encoding.h"
#include "common/ProgramFacts.h"
#include "common/Registry.h"
#include "pki/Signlow.h"
#include "support/ca_server.h"
#include "platform/win32.h"
#include "token/token.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // the GOST engine is reached through ENGINE only

namespace {

const char kPin[] = "11223344";
const std::string kData(4096, 'x');

struct Setup {
    BenchRoot root;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    PCCERT_CONTEXT context = nullptr;
    std::string reader;

    Setup() {
        RegisterProgramFacts();
        WriteBenchSettings("token.pin_scrypt_n = 16\ntoken.pin_scrypt_r = 1\ntoken.pin_scrypt_p = 1\n");
        platform::RegisterGostProviders();
        platform::token::MakeOptions options;
        options.pin = kPin;
        platform::token::TokenInfo info;
        if (platform::token::MakeToken(*platform::token::FindModel("aks"), "BENCH", options, &info) != 0) std::abort();
        reader = info.reader;
        MakeKeyAndCertificate();
        WriteKeyToContainer("sign");
        Link(context, "sign");
    }

    // The certificate opens its key in the container name of the bench token.
    void Link(PCCERT_CONTEXT cert, const std::string& containerName) {
        CRYPT_KEY_PROV_INFO link{};
        std::string name = "\\\\.\\" + reader + "\\" + containerName;
        std::u16string container(name.begin(), name.end());
        link.pwszContainerName = container.data();
        link.dwProvType = PROV_GOST_2012_256;
        link.dwKeySpec = AT_KEYEXCHANGE;
        link.dwFlags = CERT_SET_KEY_CONTEXT_PROP_ID;  // the certificate may keep the opened key
        if (!CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &link)) std::abort();
    }

    void MakeKeyAndCertificate() {
        HCRYPTPROV prov = 0;  // the provider loads the GOST engine
        CryptAcquireContextA(&prov, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT);
        CryptReleaseContext(prov, 0);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, ENGINE_by_id("gost"));
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A");
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        OsslName* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Bench"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        if (!X509_sign(cert, key, EVP_get_digestbyname("md_gost12_256"))) std::abort();
        unsigned char* der = nullptr;
        int size = i2d_X509(cert, &der);
        context = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der, static_cast<DWORD>(size));
        OPENSSL_free(der);
        if (!context) std::abort();
    }

    void WriteKeyToContainer(const std::string& name) { WriteKeyToContainer(name, key); }
    void WriteKeyToContainer(const std::string& name, EVP_PKEY* key) {
        platform::token::PinKey pin;
        if (platform::token::VerifyPin("BENCH", kPin, &pin) != 0) std::abort();
        platform::token::SecretBytes privateDer;
        std::vector<unsigned char> publicDer;
        KeyDers(key, &privateDer, &publicDer);
        if (platform::token::CreateContainer("BENCH", name) != 0 ||
            platform::token::WriteKey(pin, name, AT_KEYEXCHANGE, privateDer, publicDer,
                                      platform::token::KeySlot::MustBeEmpty) != 0)
            std::abort();
    }
};

Setup& S() {
    return Kept<Setup>();
}

// The CA emulator with its OCSP responder and time-stamp service, its chain trusted, the CSP's policy
// naming its service, and a certificate it issued for a key in the bench token.
struct Services {
    ulko::test::CaServer server;
    PCCERT_CONTEXT context = nullptr;

    Services() {
        S();
        CoInitialize(nullptr);
        platform::SetRootStoreConsent([](PCCERT_CONTEXT) { return true; });
        for (auto [storeName, der] : {std::pair{"Root", server.RootCertificate()}, {"CA", server.IssuingCertificate()}}) {
            HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
            if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                  static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr))
                std::abort();
            CertCloseStore(store, 0);
        }
        if (!RegistryWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Policies\\Crypto-Pro\\TSP", "DefaultTSPURL",
                                 server.TspUrl()))
            std::abort();
        ulko::test::TestCertificate issued = server.IssueTestCertificate("Bench");
        BIO* pem = BIO_new_mem_buf(issued.keyPem.data(), static_cast<int>(issued.keyPem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(pem, nullptr, nullptr, nullptr);
        BIO_free(pem);
        if (!key) std::abort();
        S().WriteKeyToContainer("proofs", key);
        EVP_PKEY_free(key);
        context = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                               reinterpret_cast<const BYTE*>(issued.certDer.data()),
                                               static_cast<DWORD>(issued.certDer.size()));
        if (!context) std::abort();
        S().Link(context, "proofs");
    }
};

Services& Svc() {
    return Kept<Services>();
}

// Milliseconds of each step of the last SignLow call, from its progress texts.
struct StepTimes {
    double signature = 0, stamp = 0, ocsp = 0;
} gSteps;

void RecordStep(const char* text, int) {
    static const std::string signature = Cp1251("SignLow: Подпись за "), stamp = Cp1251("SignLow: Штамп времени за "),
                             ocsp = Cp1251("SignLow: OCSP за ");
    const std::string line(text);
    for (auto [prefix, slot] : {std::pair{&signature, &gSteps.signature}, {&stamp, &gSteps.stamp}, {&ocsp, &gSteps.ocsp}})
        if (line.rfind(*prefix, 0) == 0) *slot = std::atof(line.c_str() + prefix->size());
}

int Sign(const char* pin, bool cacheKey) {
    SignOptions options;
    options.cacheKey = cacheKey;
    BYTE* out = nullptr;
    DWORD length = 0;
    std::string err;
    int r = SignLow(reinterpret_cast<const BYTE*>(kData.data()), static_cast<DWORD>(kData.size()), &out, &length,
                    S().context, pin, options, &err, nullptr);
    LocalFree(out);
    return r;
}

// Every call as a sibling program's first: the key opened by the certificate's link and the PIN checked,
// which spends and gives back a try on the token durably (two synced writes).
void SignLowWithPin(benchmark::State& state) {
    S();
    for (auto _ : state) {
        if (int r = Sign(kPin, false)) state.SkipWithError(("SignLow " + std::to_string(r)).c_str());
    }
}

// The same SignedData by OpenSSL: the data embedded, the certificate, no S/MIME capabilities (OpenSSL
// still adds its signing time).
bool OpensslCms() {
    BIO* in = BIO_new_mem_buf(kData.data(), static_cast<int>(kData.size()));
    CMS_ContentInfo* cms = CMS_sign(S().cert, S().key, nullptr, in, CMS_BINARY | CMS_NOSMIMECAP);
    unsigned char* der = nullptr;
    int size = cms ? i2d_CMS_ContentInfo(cms, &der) : 0;
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    return size > 0;
}

// The calls after a first one with the PIN and cacheKey (the certificate keeps the opened key) against
// CMS_sign, in rounds of 100 calls each, in turn.
void SignLowKeyCached(benchmark::State& state) {
    S();
    constexpr int kCalls = 100;
    if (Sign(kPin, true) != 0) return state.SkipWithError("SignLow with the PIN");
    auto ours = [](std::string* err) {
        auto start = BenchClock::now();
        for (int i = 0; i < kCalls; ++i)
            if (int r = Sign(nullptr, true)) {
                *err = "SignLow " + std::to_string(r);
                return -1.0;
            }
        return SecondsSince(start);
    };
    auto peer = [] {
        auto start = BenchClock::now();
        for (int i = 0; i < kCalls; ++i)
            if (!OpensslCms()) return -1.0;
        return SecondsSince(start);
    };
    RunPaired(state, "CMS_sign", ours, peer, kCalls);
}

// A time stamp and an OCSP response from the emulator on loopback with every signature, the key kept
// by the certificate after the first call; the counters split each call's time by its progress texts.
void SignLowWithProofs(benchmark::State& state) {
    Services& services = Svc();
    SignOptions options;
    options.addTimeStamp = options.addOcsp = options.cacheKey = true;
    double signature = 0, stamp = 0, ocsp = 0;
    const char* pin = kPin;
    for (auto _ : state) {
        BYTE* out = nullptr;
        DWORD length = 0;
        std::string err;
        gSteps = StepTimes();
        int r = SignLow(reinterpret_cast<const BYTE*>(kData.data()), static_cast<DWORD>(kData.size()), &out, &length,
                        services.context, pin, options, &err, RecordStep);
        LocalFree(out);
        if (r) state.SkipWithError(("SignLow " + std::to_string(r)).c_str());
        pin = nullptr;
        signature += gSteps.signature;
        stamp += gSteps.stamp;
        ocsp += gSteps.ocsp;
    }
    state.counters["signature_ms"] = benchmark::Counter(signature, benchmark::Counter::kAvgIterations);
    state.counters["stamp_ms"] = benchmark::Counter(stamp, benchmark::Counter::kAvgIterations);
    state.counters["ocsp_ms"] = benchmark::Counter(ocsp, benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(SignLowWithPin)->Unit(benchmark::kMicrosecond);
BENCHMARK(SignLowKeyCached)->UseManualTime()->Iterations(Rounds(31))->Unit(benchmark::kMicrosecond);
BENCHMARK(SignLowWithProofs)->Unit(benchmark::kMillisecond);
BENCH_MAIN();
