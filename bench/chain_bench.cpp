// CertGetCertificateChain against OpenSSL's X509_verify_cert on the same three GOST certificates (root,
// CA, end) with both revocation lists, every certificate's list checked; the runs alternate, three of
// each, so that a busy machine weighs on both alike.
#include "../tests/support/test_pki.h"  // first: OpenSSL's headers before crypt32's macros

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench_root.h"
#include "platform/win32.h"

namespace {

namespace pki = ulko::test::pki;
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

void Install(const char* storeName, const std::string& der, bool crl) {
    HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(der.data());
    DWORD size = static_cast<DWORD>(der.size());
    bool ok = crl ? CertAddEncodedCRLToStore(store, kEnc, bytes, size, CERT_STORE_ADD_NEWER, nullptr)
                  : CertAddEncodedCertificateToStore(store, kEnc, bytes, size, CERT_STORE_ADD_USE_EXISTING, nullptr);
    if (!store || !ok) std::abort();
    CertCloseStore(store, 0);
}

struct Setup {
    BenchRoot root;
    pki::Key rootKey, caKey, endKey;
    pki::Cert rootCert, caCert, endCert;
    pki::Crl rootCrl, caCrl;
    PCCERT_CONTEXT end = nullptr;
    X509_STORE* store = nullptr;
    STACK_OF(X509)* untrusted = nullptr;

    Setup() {
        platform::SetRootStoreConsent([](PCCERT_CONTEXT) { return true; });
        rootKey = pki::NewKey();
        caKey = pki::NewKey();
        endKey = pki::NewKey();
        pki::Plan plan;
        plan.cn = "Bench root";
        plan.ca = true;
        plan.crlUrl = "http://127.0.0.1/root.crl";
        rootCert = pki::MakeCert(plan, rootKey.get());
        plan.cn = "Bench CA";
        caCert = pki::MakeCert(plan, caKey.get(), rootCert.get(), rootKey.get());
        pki::Plan endSpec;
        endSpec.cn = "Bench user";
        endSpec.crlUrl = "http://127.0.0.1/ca.crl";
        endCert = pki::MakeCert(endSpec, endKey.get(), caCert.get(), caKey.get());
        rootCrl = pki::MakeCrl(rootCert.get(), rootKey.get(), {});
        caCrl = pki::MakeCrl(caCert.get(), caKey.get(), {});
        Install("Root", pki::Der(rootCert.get()), false);
        Install("CA", pki::Der(caCert.get()), false);
        Install("CA", pki::Der(rootCrl.get()), true);
        Install("CA", pki::Der(caCrl.get()), true);
        end = pki::Context(pki::Der(endCert.get()));

        store = X509_STORE_new();
        X509_STORE_add_cert(store, rootCert.get());
        X509_STORE_add_crl(store, rootCrl.get());
        X509_STORE_add_crl(store, caCrl.get());
        untrusted = sk_X509_new_null();
        sk_X509_push(untrusted, caCert.get());
    }
};

Setup& S() {
    return Kept<Setup>();
}

void Ours(benchmark::State& state) {
    Setup& s = S();
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    for (auto _ : state) {
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        if (!CertGetCertificateChain(nullptr, s.end, nullptr, nullptr, &para, CERT_CHAIN_REVOCATION_CHECK_CHAIN, nullptr,
                                     &chain) ||
            chain->TrustStatus.dwErrorStatus != 0 || chain->rgpChain[0]->cElement != 3)
            std::abort();
        CertFreeCertificateChain(chain);
    }
}

void Openssl(benchmark::State& state) {
    Setup& s = S();
    for (auto _ : state) {
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, s.store, s.endCert.get(), s.untrusted);
        X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
        if (X509_verify_cert(ctx) != 1) std::abort();
        X509_STORE_CTX_free(ctx);
    }
}

const int kRegistered = [] {
    for (int run = 1; run <= 3; ++run) {
        std::string suffix = "/run" + std::to_string(run);
        benchmark::RegisterBenchmark(("chain/CertGetCertificateChain" + suffix).c_str(), Ours)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("chain/X509_verify_cert" + suffix).c_str(), Openssl)->Unit(benchmark::kMicrosecond);
    }
    return 0;
}();

}  // namespace

BENCH_MAIN();
