// CertGetCertificateChain over certificates the test makes and installs in the system stores: the trust
// bits of each element, the chain and the context, and `openssl verify` agreeing on the same files.
#include "support/test_pki.h"  // first: OpenSSL's headers before crypt32's macros

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/test_root.h"

namespace {

namespace pki = ulko::test::pki;
// Tests set this value before a call to show whether the call touched the last error.
constexpr DWORD kSentinel = 0xdeadbeef;
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// CERT_STORE_ADD_USE_EXISTING lets the same certificate be added again without failing. A failing
// ASSERT here returns only from the helper; the calling test carries on.
void AddCert(const char* storeName, const std::string& der) {
    HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, kEnc, reinterpret_cast<const BYTE*>(der.data()),
                                                 static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr))
        << std::hex << GetLastError();
    CertCloseStore(store, 0);
}

// The list is added to the named system store with CERT_STORE_ADD_NEWER. A failing ASSERT returns
// only from this helper.
void AddCrl(const char* storeName, const std::string& der) {
    HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(CertAddEncodedCRLToStore(store, kEnc, reinterpret_cast<const BYTE*>(der.data()),
                                         static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEWER, nullptr))
        << std::hex << GetLastError();
    CertCloseStore(store, 0);
}

// The installed hierarchy: a root in "Root", its CA in "CA" with the CA's list revoking one certificate.
class Chain : public ::testing::Test {
protected:
    // The consent callback accepts every context, so the add to "Root" goes through. New keys on
    // each run give every test its own hierarchy. caSpec copies rootSpec, so the CA is also a CA
    // certificate valid for ten years either side of now.
    void SetUp() override {
        platform::SetRootStoreConsent([](PCCERT_CONTEXT) { return true; });
        rootKey = pki::NewKey();
        caKey = pki::NewKey();
        endKey = pki::NewKey();
        ASSERT_TRUE(rootKey && caKey && endKey);
        pki::Plan rootSpec;
        rootSpec.cn = "Test root";
        rootSpec.ca = true;
        rootSpec.notBefore = now - 3650 * pki::kDay;
        rootSpec.notAfter = now + 3650 * pki::kDay;
        root = pki::MakeCert(rootSpec, rootKey.get());
        pki::Plan caSpec = rootSpec;
        caSpec.cn = "Test CA";
        caSpec.crlUrl = "http://127.0.0.1/ca.crl";
        ca = pki::MakeCert(caSpec, caKey.get(), root.get(), rootKey.get());
        revoked = Issue("Revoked", now - pki::kDay, now + 365 * pki::kDay);
        crl = pki::MakeCrl(ca.get(), caKey.get(), {revoked.get()});
        // The root's empty list lets a whole-chain revocation check find a list for the CA
        // certificate as well.
        rootCrl = pki::MakeCrl(root.get(), rootKey.get(), {});
        AddCert("Root", pki::Der(root.get()));
        AddCert("CA", pki::Der(ca.get()));
        AddCrl("CA", pki::Der(crl.get()));
        AddCrl("CA", pki::Der(rootCrl.get()));
    }

    // End certificates all use endKey and point at the same distribution point. Their issuer
    // defaults to the installed CA and its key.
    pki::Cert Issue(const std::string& cn, time_t notBefore, time_t notAfter, X509* issuer = nullptr,
                    EVP_PKEY* issuerKey = nullptr) {
        pki::Plan plan;
        plan.cn = cn;
        plan.notBefore = notBefore;
        plan.notAfter = notAfter;
        plan.crlUrl = "http://127.0.0.1/ca.crl";
        return pki::MakeCert(plan, endKey.get(), issuer ? issuer : ca.get(), issuerKey ? issuerKey : caKey.get());
    }

    // now is read when the fixture is constructed, and every validity window is set relative to
    // it.
    time_t now = std::time(nullptr);
    pki::Key rootKey, caKey, endKey;
    pki::Cert root, ca, revoked;
    pki::Crl crl, rootCrl;
};

// The destructor frees the chain even if a build failed, since freeing null is accepted. simple()
// reads the first simple chain, so callers must know one exists.
struct Built {
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ~Built() { CertFreeCertificateChain(chain); }
    const CERT_SIMPLE_CHAIN& simple() const { return *chain->rgpChain[0]; }
    DWORD errors() const { return chain->TrustStatus.dwErrorStatus; }
};

// The default engine is used and para is zero apart from cbSize, so no usage is requested. A null
// time means the current time. extra is searched in addition to the system stores.
bool Build(PCCERT_CONTEXT cert, DWORD flags, Built* out, FILETIME* time = nullptr, HCERTSTORE extra = nullptr) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    return CertGetCertificateChain(nullptr, cert, time, extra, &para, flags, nullptr, &out->chain);
}

TEST_F(Chain, ValidChainHasItsThreeElementsEndFirst) {
    std::string der = pki::Der(Issue("Valid", now - pki::kDay, now + 365 * pki::kDay).get());
    PCCERT_CONTEXT cert = pki::Context(der);
    Built built;
    SetLastError(kSentinel);
    // A successful build leaves the sentinel in place.
    ASSERT_TRUE(Build(cert, CERT_CHAIN_REVOCATION_CHECK_END_CERT, &built));
    EXPECT_EQ(GetLastError(), kSentinel);
    EXPECT_EQ(built.errors(), 0u);
    EXPECT_EQ(built.chain->TrustStatus.dwInfoStatus, CERT_TRUST_HAS_PREFERRED_ISSUER);
    ASSERT_EQ(built.chain->cChain, 1u);
    ASSERT_EQ(built.simple().cElement, 3u);
    EXPECT_EQ(built.simple().rgpElement[0]->pCertContext, cert) << "the end element holds the given context";
    auto derOf = [](PCCERT_CONTEXT c) { return std::string(reinterpret_cast<char*>(c->pbCertEncoded), c->cbCertEncoded); };
    EXPECT_EQ(derOf(built.simple().rgpElement[1]->pCertContext), pki::Der(ca.get()));
    EXPECT_EQ(derOf(built.simple().rgpElement[2]->pCertContext), pki::Der(root.get()));
    // The end element finds its issuer by key. The root is self-signed and matched by name.
    EXPECT_EQ(built.simple().rgpElement[0]->TrustStatus.dwInfoStatus,
              CERT_TRUST_HAS_KEY_MATCH_ISSUER | CERT_TRUST_HAS_PREFERRED_ISSUER);
    EXPECT_EQ(built.simple().rgpElement[2]->TrustStatus.dwInfoStatus,
              CERT_TRUST_IS_SELF_SIGNED | CERT_TRUST_HAS_NAME_MATCH_ISSUER | CERT_TRUST_HAS_PREFERRED_ISSUER);

    // A duplicate outlives the first free, and the end context outlives the caller's free.
    PCCERT_CHAIN_CONTEXT copy = CertDuplicateCertificateChain(built.chain);
    // Duplicating returns the same pointer with another reference. After the copy and the caller's
    // own context are freed, built still holds the chain and the end context.
    EXPECT_EQ(copy, built.chain);
    CertFreeCertificateContext(cert);
    CertFreeCertificateChain(copy);
    EXPECT_EQ(built.simple().rgpElement[0]->pCertContext->cbCertEncoded, der.size());
}

// Each row: the certificate, the flags, the bits Windows gives for the chain and at which element, and
// what `openssl verify` says of the same files.
TEST_F(Chain, TrustBitsAgreeWithOpensslVerify) {
    // The other root reaches the build only through the extra memory store, so a chain to it ends
    // at an untrusted root. The unknown CA, signed by otherKey, is given to neither the build nor
    // openssl, so the orphan's chain stays partial.
    pki::Key otherKey = pki::NewKey();
    pki::Plan otherSpec;
    otherSpec.cn = "Other root";
    otherSpec.ca = true;
    pki::Cert otherRoot = pki::MakeCert(otherSpec, otherKey.get());
    pki::Plan unknownSpec = otherSpec;
    unknownSpec.cn = "Unknown CA";
    pki::Cert unknownCa = pki::MakeCert(unknownSpec, otherKey.get(), otherRoot.get(), otherKey.get());

    std::string valid = pki::Der(Issue("Valid", now - pki::kDay, now + 365 * pki::kDay).get());
    std::string expired = pki::Der(Issue("Expired", now - 400 * pki::kDay, now - 30 * pki::kDay).get());
    std::string early = pki::Der(Issue("Not yet", now + 30 * pki::kDay, now + 400 * pki::kDay).get());
    std::string orphan = pki::Der(Issue("Orphan", now - pki::kDay, now + 365 * pki::kDay, unknownCa.get(), otherKey.get()).get());
    std::string untrusted = pki::Der(Issue("Untrusted", now - pki::kDay, now + 365 * pki::kDay, otherRoot.get(), otherKey.get()).get());
    std::string broken = pki::BreakSignature(valid);
    std::string revokedDer = pki::Der(revoked.get());
    // later falls after valid's end at 365 days; earlier falls before its start one day back.
    FILETIME later = pki::FileTimeOf(now + 400 * pki::kDay);
    FILETIME earlier = pki::FileTimeOf(now - 2 * pki::kDay);

    struct Row {
        const char* what;
        const std::string* der;
        DWORD flags;
        FILETIME* time;
        DWORD chain;    // the chain's error bits
        int element;    // the element that carries them (-1: none)
        DWORD own;      // that element's own bits
        const char* openssl;  // extra options of openssl verify, as the row's flags mean
        X509* anchor;         // the trusted root for openssl (the installed one when null)
    } rows[] = {
        {"valid", &valid, 0, nullptr, 0, -1, 0, "", nullptr},
        {"valid, end revocation", &valid, CERT_CHAIN_REVOCATION_CHECK_END_CERT, nullptr, 0, -1, 0, "-crl_check", nullptr},
        {"valid, whole chain", &valid, CERT_CHAIN_REVOCATION_CHECK_CHAIN, nullptr, 0, -1, 0, "-crl_check_all", nullptr},
        {"expired", &expired, 0, nullptr, CERT_TRUST_IS_NOT_TIME_VALID, 0, CERT_TRUST_IS_NOT_TIME_VALID, "", nullptr},
        {"not yet valid", &early, 0, nullptr, CERT_TRUST_IS_NOT_TIME_VALID, 0, CERT_TRUST_IS_NOT_TIME_VALID, "", nullptr},
        {"valid cert checked after its end", &valid, 0, &later, CERT_TRUST_IS_NOT_TIME_VALID, 0,
         CERT_TRUST_IS_NOT_TIME_VALID, "", nullptr},
        {"valid cert checked before its start", &valid, 0, &earlier, CERT_TRUST_IS_NOT_TIME_VALID, 0,
         CERT_TRUST_IS_NOT_TIME_VALID, "", nullptr},
        {"revoked, no revocation check", &revokedDer, 0, nullptr, 0, -1, 0, "", nullptr},
        {"revoked", &revokedDer, CERT_CHAIN_REVOCATION_CHECK_END_CERT, nullptr, CERT_TRUST_IS_REVOKED, 0,
         CERT_TRUST_IS_REVOKED, "-crl_check", nullptr},
        {"unknown issuer", &orphan, 0, nullptr, CERT_TRUST_IS_PARTIAL_CHAIN, -1, 0, "", nullptr},
        {"root not installed", &untrusted, 0, nullptr, CERT_TRUST_IS_UNTRUSTED_ROOT, 1, CERT_TRUST_IS_UNTRUSTED_ROOT, "",
         nullptr},
        {"bad signature", &broken, 0, nullptr, CERT_TRUST_IS_NOT_SIGNATURE_VALID, 0, CERT_TRUST_IS_NOT_SIGNATURE_VALID, "",
         nullptr},
    };
    // mkdtemp replaces the XXXXXX in dir's own buffer, which is why it gets dir.data().
    std::string dir = (std::filesystem::temp_directory_path() / "ulko-chain-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    ulko::test::WriteFile(dir + "/root.pem", pki::Pem(root.get()));
    // openssl sees the CA and the other root only as untrusted intermediates. The "root not
    // installed" row therefore fails there as well.
    ulko::test::WriteFile(dir + "/untrusted.pem", pki::Pem(ca.get()) + pki::Pem(otherRoot.get()));
    // Both lists are written, so -crl_check_all also finds the root's list when it checks the CA.
    ulko::test::WriteFile(dir + "/crl.pem", pki::Pem(crl.get()) + pki::Pem(rootCrl.get()));
    HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(extra, nullptr);
    std::string otherDer = pki::Der(otherRoot.get());
    ASSERT_TRUE(CertAddEncodedCertificateToStore(extra, kEnc, reinterpret_cast<const BYTE*>(otherDer.data()),
                                                 static_cast<DWORD>(otherDer.size()), CERT_STORE_ADD_ALWAYS, nullptr));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PCCERT_CONTEXT cert = pki::Context(*row.der);
        ASSERT_NE(cert, nullptr);
        Built built;
        // The build itself succeeds for every row; trust problems appear only in the bits.
        ASSERT_TRUE(Build(cert, row.flags, &built, row.time, extra)) << std::hex << GetLastError();
        EXPECT_EQ(built.errors(), row.chain) << std::hex << built.errors();
        EXPECT_EQ(built.simple().TrustStatus.dwErrorStatus, row.chain);
        // A row whose element is -1 checks only the chain-level bits.
        if (row.element >= 0) {
            ASSERT_LT(static_cast<DWORD>(row.element), built.simple().cElement);
            EXPECT_EQ(built.simple().rgpElement[row.element]->TrustStatus.dwErrorStatus, row.own);
        }
        CertFreeCertificateContext(cert);

        // Each row's DER is turned into PEM for openssl by parsing it with d2i_X509.
        ulko::test::WriteFile(dir + "/end.pem", [&] {
            const unsigned char* p = reinterpret_cast<const unsigned char*>(row.der->data());
            pki::Cert x(d2i_X509(nullptr, &p, static_cast<long>(row.der->size())));
            return pki::Pem(x.get());
        }());
        std::string command = "openssl verify -engine gost -CAfile " + dir + "/root.pem -untrusted " + dir +
                              "/untrusted.pem";
        if (*row.openssl) command += std::string(" ") + row.openssl + " -CRLfile " + dir + "/crl.pem";
        if (row.time) {
            // FILETIME counts 100 ns ticks from 1601. Subtracting the offset to 1970 and dividing
            // by 10^7 gives the Unix seconds that -attime takes.
            unsigned long long ticks = (static_cast<unsigned long long>(row.time->dwHighDateTime) << 32) | row.time->dwLowDateTime;
            command += " -attime " + std::to_string((ticks - 116444736000000000ull) / 10000000ull);
        }
        command += " " + dir + "/end.pem >/dev/null 2>&1";
        // openssl must succeed exactly when the chain carries no error bits.
        EXPECT_EQ(std::system(command.c_str()) == 0, row.chain == 0) << command;
    }
    CertCloseStore(extra, 0);
    std::filesystem::remove_all(dir);
}

TEST_F(Chain, MissingListIsUnknownAndOfflineWhenThePointIsNamed) {
    // A CA whose list is not installed: its certificates name a distribution point.
    pki::Key otherCaKey = pki::NewKey();
    pki::Plan plan;
    plan.cn = "Listless CA";
    plan.ca = true;
    // The listless CA is installed in "CA" with no revocation list, so revocation of its
    // certificates cannot be decided.
    pki::Cert listless = pki::MakeCert(plan, otherCaKey.get(), root.get(), rootKey.get());
    AddCert("CA", pki::Der(listless.get()));
    pki::Plan withPoint;
    withPoint.cn = "With point";
    withPoint.crlUrl = "http://127.0.0.1/none.crl";
    // Without crlUrl set, this certificate names no distribution point. It gets only the
    // unknown-status bit, without the offline bit.
    pki::Plan withoutPoint;
    withoutPoint.cn = "Without point";
    struct Row {
        const pki::Plan* plan;
        DWORD bits;
    } rows[] = {
        {&withPoint, CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION},
        {&withoutPoint, CERT_TRUST_REVOCATION_STATUS_UNKNOWN},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.plan->cn);
        PCCERT_CONTEXT cert = pki::Context(pki::Der(pki::MakeCert(*row.plan, endKey.get(), listless.get(), otherCaKey.get()).get()));
        Built built;
        ASSERT_TRUE(Build(cert, CERT_CHAIN_REVOCATION_CHECK_END_CERT, &built));
        EXPECT_EQ(built.errors(), row.bits) << std::hex << built.errors();
        EXPECT_EQ(built.simple().rgpElement[0]->TrustStatus.dwErrorStatus, row.bits);
        CertFreeCertificateContext(cert);
    }
}

TEST_F(Chain, RequestedUsageThatTheCertificateLacks) {
    pki::Plan plan;
    plan.cn = "Client";
    plan.eku = "clientAuth";
    PCCERT_CONTEXT cert = pki::Context(pki::Der(pki::MakeCert(plan, endKey.get(), ca.get(), caKey.get()).get()));
    struct Row {
        const char* oid;
        DWORD bits;
    } rows[] = {{szOID_PKIX_KP_CLIENT_AUTH, 0}, {szOID_PKIX_KP_EMAIL_PROTECTION, CERT_TRUST_IS_NOT_VALID_FOR_USAGE}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.oid);
        LPSTR oid = const_cast<LPSTR>(row.oid);
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        // para points at the local oid, which stays alive through the build. The AND match
        // requires the one requested usage.
        para.RequestedUsage = {USAGE_MATCH_TYPE_AND, {1, &oid}};
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        ASSERT_TRUE(CertGetCertificateChain(HCCE_CURRENT_USER, cert, nullptr, nullptr, &para, 0, nullptr, &chain));
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus, row.bits);
        CertFreeCertificateChain(chain);
    }
    CertFreeCertificateContext(cert);
}

// The system stores are kept from one build to the next: a change to them, by this process or by another,
// is seen by the very next build.
TEST_F(Chain, StoreChangeIsSeenByTheNextBuild) {
    PCCERT_CONTEXT cert = pki::Context(pki::Der(Issue("Kept", now - pki::kDay, now + 365 * pki::kDay).get()));
    // A failed build yields ~0u, which matches neither 0 nor the partial-chain bit.
    auto errors = [&] {
        Built built;
        EXPECT_TRUE(Build(cert, CERT_CHAIN_REVOCATION_CHECK_END_CERT, &built));
        return built.chain ? built.errors() : ~0u;
    };
    // Two builds in a row must give the same answer before any store change.
    EXPECT_EQ(errors(), 0u);
    EXPECT_EQ(errors(), 0u);

    const std::string rootDer = pki::Der(root.get());
    HCERTSTORE store = CertOpenSystemStoreA(0, "Root");
    ASSERT_NE(store, nullptr);
    PCCERT_CONTEXT found = nullptr;
    // CertEnumCertificatesInStore releases the context it is passed. The loop stops on the root's
    // DER or on null.
    while ((found = CertEnumCertificatesInStore(store, found)) != nullptr &&
           std::string(reinterpret_cast<const char*>(found->pbCertEncoded), found->cbCertEncoded) != rootDer) {
    }
    ASSERT_NE(found, nullptr);
    // Deleting the certificate also releases found.
    ASSERT_TRUE(CertDeleteCertificateFromStore(found));
    CertCloseStore(store, 0);
    EXPECT_EQ(errors(), static_cast<DWORD>(CERT_TRUST_IS_PARTIAL_CHAIN)) << "the root this process removed";

    // The child re-adds the root through its own handle. _exit skips the test framework's teardown
    // in the child. The exit status is 0 only if both the add and the close succeed.
    pid_t child = fork();
    if (child == 0) {
        HCERTSTORE roots = CertOpenSystemStoreA(0, "Root");
        bool added = roots && CertAddEncodedCertificateToStore(roots, kEnc, reinterpret_cast<const BYTE*>(rootDer.data()),
                                                                static_cast<DWORD>(rootDer.size()),
                                                                CERT_STORE_ADD_USE_EXISTING, nullptr);
        _exit(added && CertCloseStore(roots, 0) ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(errors(), 0u) << "the root another process installed";
    CertFreeCertificateContext(cert);
}

TEST(ChainArguments, RefusedAsWindowsRefusesThem) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = reinterpret_cast<PCCERT_CHAIN_CONTEXT>(1);
    SetLastError(kSentinel);
    // A null certificate is refused with E_INVALIDARG.
    EXPECT_FALSE(CertGetCertificateChain(nullptr, nullptr, nullptr, nullptr, &para, 0, nullptr, &chain));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    // Freeing a null chain is accepted, and duplicating null returns null.
    CertFreeCertificateChain(nullptr);
    EXPECT_EQ(CertDuplicateCertificateChain(nullptr), nullptr);
}

}  // namespace
