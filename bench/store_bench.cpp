// The store look-ups against the size of the current user's "My" store: 1, 100 and 1,000 certificates,
// each size in a system root of its own. FindNewestCertByCN and CertFindByContext open the store and walk
// it as callers do; "open" is CertOpenSystemStoreA and CertCloseStore alone, "open+enumerate" also walks
// every certificate.
#include "../tests/support/test_pki.h"  // first: OpenSSL's headers before crypt32's macros

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_root.h"
#include "platform/win32.h"
#include "store/Certstore.h"

namespace {

namespace pki = ulko::test::pki;
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr int kLargest = 1000;
constexpr char kWanted[] = "Bench wanted";

// Certificates of one key from one CA, made once: every tenth one is named kWanted, with NotBefore
// growing, so that the newest of them lies near the end of a full store.
const std::vector<std::string>& Certificates() {
    static const std::vector<std::string> made = [] {
        pki::Key caKey = pki::NewKey();
        pki::Key userKey = pki::NewKey();
        pki::Plan caPlan;
        caPlan.cn = "Bench CA";
        caPlan.ca = true;
        pki::Cert ca = pki::MakeCert(caPlan, caKey.get());
        std::vector<std::string> out;
        for (int i = 0; i < kLargest; ++i) {
            pki::Plan plan;
            plan.cn = i % 10 == 0 ? kWanted : "Bench user " + std::to_string(i);
            plan.notBefore += i;
            out.push_back(pki::Der(pki::MakeCert(plan, userKey.get(), ca.get(), caKey.get()).get()));
        }
        return out;
    }();
    return made;
}

// A system root whose "My" store holds the first count certificates, and the context of the last one.
struct Filled {
    explicit Filled(int count) : size(count) {
        HCERTSTORE my = CertOpenSystemStoreA(0, "My");
        if (!my) std::abort();
        for (int i = 0; i < count; ++i) {
            const std::string& der = Certificates()[static_cast<std::size_t>(i)];
            if (!CertAddEncodedCertificateToStore(my, kEnc, reinterpret_cast<const BYTE*>(der.data()),
                                                  static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING,
                                                  nullptr))
                std::abort();
        }
        CertCloseStore(my, 0);
        const std::string& last = Certificates()[static_cast<std::size_t>(count - 1)];
        wanted = CertCreateCertificateContext(kEnc, reinterpret_cast<const BYTE*>(last.data()),
                                              static_cast<DWORD>(last.size()));
    }
    ~Filled() { CertFreeCertificateContext(wanted); }
    Filled(const Filled&) = delete;
    Filled& operator=(const Filled&) = delete;

    BenchRoot root;  // before the store is filled
    int size;
    PCCERT_CONTEXT wanted = nullptr;
};

Filled& StoreOf(int count) { return FixtureOfSize<Filled>(count); }

void NewestByCN(benchmark::State& state) {
    StoreOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        PCCERT_CONTEXT found = FindNewestCertByCN("My", kWanted);
        if (!found) std::abort();
        CertFreeCertificateContext(found);
    }
}

void FindByContext(benchmark::State& state) {
    Filled& filled = StoreOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::string err;
        PCCERT_CONTEXT found = CertFindByContext("My", filled.wanted, 0, &err);
        if (!found) std::abort();
        CertFreeCertificateContext(found);
    }
}

void Open(benchmark::State& state) {
    StoreOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        HCERTSTORE my = CertOpenSystemStoreA(0, "My");
        if (!my) std::abort();
        CertCloseStore(my, 0);
    }
}

void OpenEnumerate(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    StoreOf(count);
    for (auto _ : state) {
        HCERTSTORE my = CertOpenSystemStoreA(0, "My");
        int seen = 0;
        for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(my, c)) != nullptr;) ++seen;
        if (seen != count) std::abort();
        CertCloseStore(my, 0);
    }
}

const int kRegistered = [] {
    for (int count : {1, 100, kLargest}) {
        benchmark::RegisterBenchmark("store/FindNewestCertByCN", NewestByCN)->Arg(count)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("store/CertFindByContext", FindByContext)->Arg(count)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("store/open", Open)->Arg(count)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("store/open+enumerate", OpenEnumerate)->Arg(count)->Unit(benchmark::kMicrosecond);
    }
    return 0;
}();

}  // namespace

BENCH_MAIN();
