// CertGetCertificateChain against OpenSSL's X509_verify_cert on the same three GOST certificates (root,
// CA, end) with both revocation lists, every certificate's list checked; rounds of each in turn, the
// median of the peer's time over ours per round.
#include "../tests/support/test_pki.h"  // first: OpenSSL's headers before crypt32's macros

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench_pairs.h"
#include "bench_root.h"
#include "platform/win32.h"

namespace {

namespace pki = ulko::test::pki;
// The same encoding flags serve both the certificates and the revocation lists added below.
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

void Install(const char* storeName, const std::string& der, bool crl) {
    HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(der.data());
    DWORD size = static_cast<DWORD>(der.size());
    // A revocation list replaces an older one with the CERT_STORE_ADD_NEWER flag; a certificate
    // already in the store is kept, with CERT_STORE_ADD_USE_EXISTING.
    bool ok = crl ? CertAddEncodedCRLToStore(store, kEnc, bytes, size, CERT_STORE_ADD_NEWER, nullptr)
                  : CertAddEncodedCertificateToStore(store, kEnc, bytes, size, CERT_STORE_ADD_USE_EXISTING, nullptr);
    if (!store || !ok) std::abort();
    CertCloseStore(store, 0);
}

// Made once per run through Kept, so it is released before main returns. root is declared first,
// so the benchmark root exists before any store is opened and is removed only after the other
// members are gone.
struct Setup {
    BenchRoot root;
    pki::Key rootKey, caKey, endKey;
    pki::Cert rootCert, caCert, endCert;
    pki::Crl rootCrl, caCrl;
    PCCERT_CONTEXT end = nullptr;
    X509_STORE* store = nullptr;
    STACK_OF(X509)* untrusted = nullptr;

    Setup() {
        // Set before the Root store is written; the callback accepts every certificate it is
        // given.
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
        // plan is reused, so the CA certificate is also a CA and names the root's list; it is
        // signed with the root key.
        caCert = pki::MakeCert(plan, caKey.get(), rootCert.get(), rootKey.get());
        // A fresh plan, so the end certificate is not a CA; it names the CA's list instead.
        pki::Plan endSpec;
        endSpec.cn = "Bench user";
        endSpec.crlUrl = "http://127.0.0.1/ca.crl";
        endCert = pki::MakeCert(endSpec, endKey.get(), caCert.get(), caKey.get());
        // An empty revoked set, so every check passes and a failure means the chain itself was not
        // built.
        rootCrl = pki::MakeCrl(rootCert.get(), rootKey.get(), {});
        caCrl = pki::MakeCrl(caCert.get(), caKey.get(), {});
        Install("Root", pki::Der(rootCert.get()), false);
        Install("CA", pki::Der(caCert.get()), false);
        Install("CA", pki::Der(rootCrl.get()), true);
        Install("CA", pki::Der(caCrl.get()), true);
        // The end certificate goes into no store; it is handed straight to the chain call.
        end = pki::Context(pki::Der(endCert.get()));

        // The same layout for the peer: the root and both lists are trusted, and the CA comes in
        // as an untrusted intermediate.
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

bool OursOnce(const Setup& s) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // Success needs the call to succeed, no trust error, and all three certificates (end, CA,
    // root) in the first simple chain.
    bool ok = CertGetCertificateChain(nullptr, s.end, nullptr, nullptr, &para, CERT_CHAIN_REVOCATION_CHECK_CHAIN,
                                      nullptr, &chain) &&
              chain->TrustStatus.dwErrorStatus == 0 && chain->rgpChain[0]->cElement == 3;
    CertFreeCertificateChain(chain);
    return ok;
}

bool PeerOnce(const Setup& s) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool ok = ctx && X509_STORE_CTX_init(ctx, s.store, s.endCert.get(), s.untrusted) == 1;
    if (ok) {
        // Both flags together check the list of every certificate in the chain, matching
        // CERT_CHAIN_REVOCATION_CHECK_CHAIN.
        X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
        ok = X509_verify_cert(ctx) == 1;
    }
    X509_STORE_CTX_free(ctx);
    return ok;
}

// Rounds of kCalls chains each, ours and the peer's in turn.
void Chain(benchmark::State& state) {
    // RunPaired divides by kCalls, so the reported figures are per chain: 20 chains in 4 ms show
    // 0.2 ms.
    constexpr int kCalls = 20;
    const Setup& s = S();
    // Returns -1 at the first failed call, which RunPaired takes as the round failing.
    auto timed = [&](bool (*once)(const Setup&)) {
        auto start = BenchClock::now();
        for (int i = 0; i < kCalls; ++i)
            if (!once(s)) return -1.0;
        return SecondsSince(start);
    };
    auto ours = [&](std::string* err) {
        double seconds = timed(OursOnce);
        if (seconds < 0) *err = "the chain was not built whole and valid";
        return seconds;
    };
    RunPaired(state, "X509_verify_cert", ours, [&] { return timed(PeerOnce); }, kCalls);
}

BENCHMARK(Chain)->UseManualTime()->Iterations(Rounds(51))->Unit(benchmark::kMicrosecond);

}  // namespace

BENCH_MAIN();
