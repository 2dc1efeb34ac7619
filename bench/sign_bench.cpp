// SignLow without a time stamp or an OCSP response against the same CMS signature made with OpenSSL's
// CMS API, with the same GOST 2012-256 key and certificate: the key is made by OpenSSL and written into
// a token container, so SignLow reaches it through the provider (key acquired by the certificate's link,
// PIN checked at the token's lowered cost, message encoded) while OpenSSL holds it in memory.
#include <benchmark/benchmark.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace {
using OsslName = ::X509_NAME;  // taken before crypt32.h makes the name a macro
}

#include "bench_keys.h"
#include "bench_root.h"
#include "common/ProgramFacts.h"
#include "pki/Signlow.h"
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

    Setup() {
        RegisterProgramFacts();
        std::FILE* f = std::fopen((std::string(platform::SystemRootDir()) + "/settings.ini").c_str(), "w");
        std::fputs("token.pin_scrypt_n = 16\ntoken.pin_scrypt_r = 1\ntoken.pin_scrypt_p = 1\n", f);
        std::fclose(f);
        platform::ResetSystemRootForTests();
        platform::RegisterGostProviders();
        platform::token::MakeOptions options;
        options.pin = kPin;
        platform::token::TokenInfo info;
        if (platform::token::MakeToken(*platform::token::FindModel("aks"), "BENCH", options, &info) != 0) std::abort();
        MakeKeyAndCertificate();
        WriteKeyToContainer("sign");
        CRYPT_KEY_PROV_INFO link{};
        std::string name = "\\\\.\\" + info.reader + "\\sign";
        std::u16string container(name.begin(), name.end());
        link.pwszContainerName = container.data();
        link.dwProvType = PROV_GOST_2012_256;
        link.dwKeySpec = AT_KEYEXCHANGE;
        link.dwFlags = CERT_SET_KEY_CONTEXT_PROP_ID;  // the certificate may keep the opened key
        if (!CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &link)) std::abort();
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

    void WriteKeyToContainer(const std::string& name) {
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
    static Setup s;
    return s;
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

// The calls after a first one with the PIN and cacheKey: the certificate keeps the opened key.
void SignLowKeyCached(benchmark::State& state) {
    S();
    if (Sign(kPin, true) != 0) state.SkipWithError("SignLow with the PIN");
    for (auto _ : state) {
        if (int r = Sign(nullptr, true)) state.SkipWithError(("SignLow " + std::to_string(r)).c_str());
    }
}

// The same SignedData: the data embedded, the certificate, no S/MIME capabilities (OpenSSL still adds
// its signing time).
void OpensslCms(benchmark::State& state) {
    S();
    for (auto _ : state) {
        BIO* in = BIO_new_mem_buf(kData.data(), static_cast<int>(kData.size()));
        CMS_ContentInfo* cms = CMS_sign(S().cert, S().key, nullptr, in, CMS_BINARY | CMS_NOSMIMECAP);
        unsigned char* der = nullptr;
        int size = cms ? i2d_CMS_ContentInfo(cms, &der) : 0;
        if (size <= 0) state.SkipWithError("CMS_sign");
        OPENSSL_free(der);
        CMS_ContentInfo_free(cms);
        BIO_free(in);
    }
}

}  // namespace

BENCHMARK(SignLowWithPin)->Unit(benchmark::kMicrosecond);
BENCHMARK(SignLowKeyCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpensslCms)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
