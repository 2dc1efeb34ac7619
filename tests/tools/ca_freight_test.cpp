// What the emulator makes for the readiness checks, read back with OpenSSL: freight-system signing certificates
// with the periods a test chooses (one ending in a week, one ended, two generations of one user's), and further
// generations of the chain (an older one, one with the 36-month usage, a roll-over's newer one).
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <optional>
#include <set>

#include "ca.h"
#include "ossl.h"
#include "support/ca_server.h"
#include "support/openssl_cli.h"

namespace {

using caemu::Cert;
using ulko::test::CaServer;
using ulko::test::FreightCertificate;
using ulko::test::OpensslIn;

constexpr long kDay = 24 * 3600;
constexpr const char* kFreightUsage = "1.2.643.3.37.2.1.1.1";
constexpr const char* kLongKeyUsage = "1.2.643.3.37.2.1.1.2";

Cert ParseCert(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

void WritePem(const std::string& path, const std::string& der) {
    Cert cert = ParseCert(der);
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(cert && f);
    PEM_write_X509(f, cert.get());
    std::fclose(f);
}

// Seconds from now to t (negative: past).
long FromNow(const ASN1_TIME* t) {
    int days = 0, secs = 0;
    EXPECT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, t), 1);
    return days * kDay + secs;
}

std::set<std::string> Usages(X509* cert) {
    std::set<std::string> out;
    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
        char oid[80];
        OBJ_obj2txt(oid, sizeof oid, sk_ASN1_OBJECT_value(eku, i), 1);
        out.insert(oid);
    }
    EXTENDED_KEY_USAGE_free(eku);
    return out;
}

std::string SubjectText(X509* cert, int nid) {
    X509_NAME* name = X509_get_subject_name(cert);
    int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i < 0) return "<none>";
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    std::string out(reinterpret_cast<char*>(utf8), n > 0 ? n : 0);
    OPENSSL_free(utf8);
    return out;
}

class CaFreight : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(caemu::LoadGostEngine(nullptr));
        dir = ulko::test::OpensslFolder(server.state() + "/openssl");
    }
    CaServer server;
    std::string dir;
};

TEST_F(CaFreight, CertificatesCarryTheUsageTheUserAndTheChosenPeriods) {
    struct Row {
        const char* what;
        FreightCertificate wanted;
        long notBefore, notAfter;                 // seconds from now
        std::optional<std::pair<long, long>> key;  // the usage period's ends, none: no extension
    } rows[] = {
        {"defaults", {}, -60, 365 * kDay, std::pair{-60L, 365 * kDay}},
        {"key ends in a week",
         {.notBefore = "-31536000", .keyNotAfter = "+604800"},
         -365 * kDay,
         365 * kDay,
         std::pair{-365 * kDay, 7 * kDay}},
        {"expired",
         {.user = "4712", .notBefore = "-40000000", .notAfter = "-86400"},
         -40000000,
         -kDay,
         std::pair{-40000000L, -kDay}},
        {"older generation of 4711", {.notBefore = "-31536000"}, -365 * kDay, 365 * kDay, std::pair{-365 * kDay, 365 * kDay}},
        {"key period given apart",
         {.notBefore = "20250101000000Z", .notAfter = "+31536000", .keyNotBefore = "20250101000000Z",
          .keyNotAfter = "+86400"},
         0, 365 * kDay, std::pair{0L, kDay}},
        {"no key period", {.keyPeriod = false}, -60, 365 * kDay, std::nullopt},
    };
    std::string issuingDer = server.IssuingCertificate();
    Cert issuing = ParseCert(issuingDer);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ulko::test::TestCertificate made = server.IssueFreightCertificate(row.wanted);
        Cert cert = ParseCert(made.certDer);
        ASSERT_TRUE(cert);
        EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(issuing.get())), 1);
        EXPECT_EQ(Usages(cert.get()), std::set<std::string>{kFreightUsage});
        EXPECT_EQ(SubjectText(cert.get(), NID_pkcs9_unstructuredName), row.wanted.user);
        EXPECT_EQ(SubjectText(cert.get(), NID_commonName), row.wanted.cn);
        EXPECT_EQ(SubjectText(cert.get(), NID_title), row.wanted.title);
        if (row.notBefore) {
            EXPECT_NEAR(FromNow(X509_get0_notBefore(cert.get())), row.notBefore, 120);
        }
        EXPECT_NEAR(FromNow(X509_get0_notAfter(cert.get())), row.notAfter, 120);
        auto* period = static_cast<PKEY_USAGE_PERIOD*>(
            X509_get_ext_d2i(cert.get(), NID_private_key_usage_period, nullptr, nullptr));
        ASSERT_EQ(period != nullptr, row.key.has_value());
        if (period) {
            if (row.key->first) {
                EXPECT_NEAR(FromNow(period->notBefore), row.key->first, 120);
            }
            EXPECT_NEAR(FromNow(period->notAfter), row.key->second, 120);
            PKEY_USAGE_PERIOD_free(period);
        }
        EXPECT_FALSE(made.keyPem.empty());
    }

    // openssl's own reading of one of them.
    ulko::test::TestCertificate week = server.IssueFreightCertificate({.keyNotAfter = "+604800"});
    WritePem(dir + "/week.pem", week.certDer);
    auto [status, text] = OpensslIn(dir, "x509 -in week.pem -noout -text");
    ASSERT_EQ(status, 0) << text;
    EXPECT_NE(text.find(kFreightUsage), std::string::npos) << text;
    EXPECT_NE(text.find("Private Key Usage Period"), std::string::npos) << text;
    EXPECT_NE(text.find("unstructuredName = 4711"), std::string::npos) << text;
}

TEST_F(CaFreight, GenerationsAreChainsOfTheCasNamesWithTheChosenStartAndUsage) {
    const long sixteenMonths = 16 * 30 * kDay;
    ulko::test::CaGeneration old = server.MakeCaGeneration("-" + std::to_string(sixteenMonths), kLongKeyUsage);
    ulko::test::CaGeneration newer = server.MakeCaGeneration();
    ASSERT_EQ(old.number, 1);
    ASSERT_EQ(newer.number, 2);
    Cert ownRoot = ParseCert(server.RootCertificate());
    struct Row {
        const char* what;
        const ulko::test::CaGeneration& g;
        long notBefore;
        std::set<std::string> usages;
    } rows[] = {{"old with the 36-month usage", old, -sixteenMonths, {kLongKeyUsage}}, {"newer", newer, -60, {}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Cert root = ParseCert(row.g.root), issuing = ParseCert(row.g.issuing);
        ASSERT_TRUE(root && issuing);
        EXPECT_EQ(SubjectText(root.get(), NID_commonName), caemu::kRootCn);
        EXPECT_EQ(SubjectText(issuing.get(), NID_commonName), caemu::kIssuingCn);
        EXPECT_EQ(X509_verify(root.get(), X509_get0_pubkey(root.get())), 1);
        EXPECT_EQ(X509_verify(issuing.get(), X509_get0_pubkey(root.get())), 1);
        EXPECT_EQ(X509_check_ca(root.get()), 1);
        EXPECT_EQ(X509_check_ca(issuing.get()), 1);
        EXPECT_NE(X509_verify(root.get(), X509_get0_pubkey(ownRoot.get())), 1) << "a generation has its own key";
        for (X509* c : {root.get(), issuing.get()}) {
            EXPECT_NEAR(FromNow(X509_get0_notBefore(c)), row.notBefore, 120);
            EXPECT_EQ(Usages(c), row.usages);
        }
        EXPECT_NEAR(FromNow(X509_get0_notAfter(root.get())), row.notBefore + 15 * 365 * kDay, 120);
    }
    EXPECT_GT(FromNow(X509_get0_notBefore(ParseCert(newer.root).get())), FromNow(X509_get0_notBefore(ownRoot.get())))
        << "the roll-over's root is the newest";

    // A user's certificate from a generation leads to that generation's root only, and names no list.
    ulko::test::TestCertificate user = server.IssueFreightCertificate({.generation = old.number});
    WritePem(dir + "/user.pem", user.certDer);
    WritePem(dir + "/root.pem", old.root);
    WritePem(dir + "/ca1.pem", old.issuing);
    WritePem(dir + "/own-root.pem", server.RootCertificate());
    WritePem(dir + "/own-ca1.pem", server.IssuingCertificate());
    auto verified = OpensslIn(dir, "verify -CAfile root.pem -untrusted ca1.pem user.pem");
    EXPECT_EQ(verified.first, 0) << verified.second;
    EXPECT_NE(OpensslIn(dir, "verify -CAfile own-root.pem -untrusted own-ca1.pem user.pem").first, 0);
    Cert cert = ParseCert(user.certDer);
    EXPECT_LT(X509_get_ext_by_NID(cert.get(), NID_crl_distribution_points, -1), 0);
    EXPECT_LT(X509_get_ext_by_NID(cert.get(), NID_info_access, -1), 0);
}

}  // namespace
