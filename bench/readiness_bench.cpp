// The key-expiry warning against the size of the user's "My" store: 1, 100 and 1,000 freight-system
// certificates of one user, each size in a system root of its own. CheckCertExpire reads the store for
// the warning and again for the removal; IsCertTarvoExists, with no certificate bound to a key, builds
// the chain of every certificate on its way through the store.
#include "../tests/support/test_pki.h"  // first: OpenSSL's headers before crypt32's macros

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/CertCheck.h"
#include "app/Readiness.h"
#include "bench_root.h"
#include "common/ProgramFacts.h"
#include "platform/win32.h"

namespace {

namespace pki = ulko::test::pki;
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// The numbers of certificates a user holds.
std::vector<int> Counts() { return Sizes({1, 100, 1000}); }
constexpr char kLogin[] = "<Login><FIO>Bench</FIO><ID>4711</ID><IsOmra>1</IsOmra></Login>";

// The CA's root and freight-system certificates of one key, made once; NotBefore grows, and every
// tenth key ends within a month.
struct Made {
    std::string root;
    std::vector<std::string> certs;
};

const Made& Certificates() {
    static const Made made = [] {
        pki::Key caKey = pki::NewKey();
        pki::Key userKey = pki::NewKey();
        pki::Plan caPlan;
        caPlan.cn = "УЦ1 АО \"КАВРА\"";
        caPlan.ca = true;
        pki::Cert ca = pki::MakeCert(caPlan, caKey.get());
        Made out;
        out.root = pki::Der(ca.get());
        for (int i = 0; i < Counts().back(); ++i) {
            pki::Plan plan;
            plan.cn = "Bench user";
            plan.names = {{szOID_RSA_unstructName, "4711"}, {szOID_TITLE, "Bench"}};
            plan.eku = "1.2.643.3.37.2.1.1.1";
            plan.notBefore += i;
            plan.keyPeriod = true;
            plan.keyStart = plan.notBefore;
            plan.keyEnd = std::time(nullptr) + (i % 10 == 0 ? 20 : 200) * pki::kDay;
            out.certs.push_back(pki::Der(pki::MakeCert(plan, userKey.get(), ca.get(), caKey.get()).get()));
        }
        return out;
    }();
    return made;
}

void Add(const char* storeName, const std::string& der) {
    HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
    if (!store || !CertAddEncodedCertificateToStore(store, kEnc, reinterpret_cast<const BYTE*>(der.data()),
                                                    static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING,
                                                    nullptr))
        std::abort();
    CertCloseStore(store, 0);
}

// A system root whose "My" store holds the first count certificates and whose "Root" holds their CA.
struct Filled {
    explicit Filled(int count) : size(count) {
        platform::SetRootStoreConsent([](PCCERT_CONTEXT) { return true; });
        Add("Root", Certificates().root);
        for (int i = 0; i < count; ++i) Add("My", Certificates().certs[static_cast<std::size_t>(i)]);
    }
    BenchRoot root;  // before the stores are filled
    int size;
};

Filled& StoreOf(int count) { return FixtureOfSize<Filled>(count); }

void Expire(benchmark::State& state) {
    StoreOf(static_cast<int>(state.range(0)));
    char out[4096];
    for (auto _ : state) {
        if (CheckCertExpire(kLogin, out, sizeof out) != 0) std::abort();
    }
}

void Exists(benchmark::State& state) {
    StoreOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::string err;
        if (IsCertTarvoExists(IssuerCheck::Check, &err)) std::abort();
    }
}

const int kRegistered = [] {
    RegisterProgramFacts();
    for (int count : Counts()) {
        benchmark::RegisterBenchmark("readiness/CheckCertExpire", Expire)->Arg(count)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("readiness/IsCertTarvoExists", Exists)->Arg(count)->Unit(benchmark::kMillisecond);
    }
    return 0;
}();

}  // namespace

BENCH_MAIN();
