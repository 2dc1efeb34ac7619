// Revocation lists from the CA emulator into the user's "CA" store: the issuer's list once and then
// only a newer one, the order of the distribution points, the schemes followed, and replies that are
// no list or a list that the certificate's issuer did not sign.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include "pki/ca_support.h"  // first: OpenSSL's headers before crypt32's macros

#include <openssl/x509v3.h>

#include <chrono>

#include "common/Base64.h"
#include "common/Encoding.h"
#include "pki/Crl.h"

namespace ulko::test {
namespace {

constexpr char kContextError[] = "GetCRLFromURL. Ошибка создания контекста CRL.";

struct Context {
    PCCERT_CONTEXT cert;
    explicit Context(const std::string& der) : cert(pki::Context(der)) {}
    ~Context() { CertFreeCertificateContext(cert); }
};

std::string Base64(const std::string& der) {
    char* text = base64_encode(reinterpret_cast<const BYTE*>(der.data()), static_cast<unsigned>(der.size()), false, nullptr);
    std::string out = text;
    LocalFree(text);
    return out;
}

class Crl : public CaFixture {
protected:
    void SetUp() override {
        CaFixture::SetUp();
        InstallChainByHand();
    }
    // A user's certificate whose distribution points are these URLs.
    std::string UserWithPoints(const std::vector<std::string>& points) {
        IssueOptions options;
        options.crlPoints = points;
        server.SetIssueOptions(options);
        return server.IssueTestCertificate("Иванов Иван").certDer;
    }
};

TEST_F(Crl, TheIssuersListGoesInOnceAndIsReplacedOnlyByANewerOne) {
    Context user(server.IssueTestCertificate("Иванов Иван").certDer);
    std::string err = "stale";
    ASSERT_EQ(InstallCRLFromSite("127.0.0.1", user.cert, &err), TInstallCrlResult::Ok) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(Asked("crl/ca1.crl"), 1);
    EXPECT_EQ(CrlsOf("CA"), std::vector<std::string>{server.List(CaList::Issuing)});

    // The same list again: an equal one is there, which is success without a change.
    EXPECT_EQ(InstallCRLFromSite("127.0.0.1", user.cert, &err), TInstallCrlResult::Ok) << err;
    EXPECT_EQ(CrlsOf("CA"), std::vector<std::string>{server.List(CaList::Issuing)});

    server.RevokeRequest(1);
    server.PublishList();
    EXPECT_EQ(InstallCRLFromSite("", user.cert, &err), TInstallCrlResult::Ok) << err;
    EXPECT_EQ(CrlsOf("CA"), std::vector<std::string>{server.List(CaList::Issuing)}) << "the newer list replaced it";
    EXPECT_EQ(CrlsOf("Root"), std::vector<std::string>{});
}

// Each row: the certificate's distribution points, the host text, the result and the requests made.
TEST_F(Crl, PointsAreTriedInOrderWithTheCaHostFirstAndOnlyOverHttpAndHttps) {
    TrustTlsRoot(server);
    const std::string local = "http://localhost:" + std::to_string(server.httpPort());
    const std::string secure = "https://127.0.0.1:" + std::to_string(server.httpsPort());
    struct Row {
        const char* what;
        std::vector<std::string> points;
        std::string host;
        TInstallCrlResult result;
        std::vector<std::string> asked;  // the emulator's requests in order, as scheme and page
    } rows[] = {
        {"the host's point first, the other never asked", {local + "/crl/ca1.b64", Url("crl/ca1.crl")}, "127.0.0.1",
         TInstallCrlResult::Ok, {"http crl/ca1.crl"}},
        {"without a host, the extension's order", {local + "/crl/ca1.b64", Url("crl/ca1.crl")}, "",
         TInstallCrlResult::Ok, {"http crl/ca1.b64"}},
        {"an ignored list is skipped", {Url("crl/ca-nimba(2).crl"), Url("crl/ca1.b64")}, "", TInstallCrlResult::Ok,
         {"http crl/ca1.b64"}},
        {"ldap and file points are not followed", {"ldap://127.0.0.1/cn=ca1", "file:///tmp/ca1.crl", Url("crl/ca1.crl")},
         "", TInstallCrlResult::Ok, {"http crl/ca1.crl"}},
        {"https with the server's certificate checked", {secure + "/crl/ca1.crl"}, "", TInstallCrlResult::Ok,
         {"https crl/ca1.crl"}},
        {"a missing page, then nothing else", {Url("crl/none.crl")}, "", TInstallCrlResult::NotDownloaded,
         {"http crl/none.crl"}},
        {"nobody listening", {"http://127.0.0.1:1/crl/ca1.crl"}, "", TInstallCrlResult::NotDownloaded, {}},
        {"a point that is no URL", {"ca1.crl"}, "", TInstallCrlResult::NotDownloaded, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Context user(UserWithPoints(row.points));
        std::size_t before = server.Requests().size();
        std::string err;
        EXPECT_EQ(InstallCRLFromSite(row.host, user.cert, &err), row.result) << err;
        EXPECT_EQ(err.empty(), row.result == TInstallCrlResult::Ok) << err;
        std::vector<std::string> asked;
        std::vector<RecordedRequest> requests = server.Requests();
        for (std::size_t i = before; i < requests.size(); ++i) asked.push_back(requests[i].scheme + " " + requests[i].page);
        EXPECT_EQ(asked, row.asked);
    }
    EXPECT_EQ(CrlsOf("CA"), std::vector<std::string>{server.List(CaList::Issuing)});
}

TEST_F(Crl, GetCRLFromURLNamesWhyAPointIsNotFetched) {
    struct Row {
        std::string url;
        std::string error;
    } rows[] = {
        {Url("crl/ca-nimba(4).crl"), "CRL " + Url("crl/ca-nimba(4).crl") + Cp1251(" игнорирован.")},
        {"ldap://127.0.0.1/cn=ca1", Cp1251("GetCRLFromURL. Список отзыва не загружается по адресу ldap://127.0.0.1/cn=ca1: "
                                           "поддерживаются только http и https.")},
        {"no-slashes", Cp1251("GetCRLFromURL. Ошибка разбора адреса точки распределения сертификатов")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        std::string err;
        EXPECT_EQ(GetCRLFromURL(row.url, 500, &err), nullptr);
        EXPECT_EQ(err.rfind(row.error, 0), 0u) << err;
    }
    EXPECT_EQ(Asked("crl/ca-nimba(4).crl"), 0);
}

// A list point that keeps sending slowly (each block well within the 500 ms steps, 16 s in all) is
// ended at the list's own deadline: the fetch runs inside a sibling program's signing call.
TEST_F(Crl, AListThatKeepsComingSlowlyIsEndedAtItsDeadline) {
    WriteFile(std::string(platform::SystemRootDir()) + "/settings.ini", "crl.deadline_ms = 1500\n");
    platform::ResetSystemRootForTests();
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(GetCRLFromURL(Url("_gen/2621440?slow_ms=400"), 500, &err), nullptr);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(err.find("crl.deadline_ms"), std::string::npos) << err;
    // Loose: the whole list takes 16 s, the deadline ends it after 1.5 s and at most one step.
    EXPECT_LT(took, std::chrono::seconds(12));
}

TEST_F(Crl, HttpsPointOfAnUntrustedServerIsNotFetched) {
    Context user(UserWithPoints({"https://127.0.0.1:" + std::to_string(server.httpsPort()) + "/crl/ca1.crl"}));
    std::string err;
    EXPECT_EQ(InstallCRLFromSite("", user.cert, &err), TInstallCrlResult::NotDownloaded);
    EXPECT_NE(err, "");
    EXPECT_EQ(Asked("crl/ca1.crl"), 0);
    EXPECT_EQ(CrlsOf("CA"), std::vector<std::string>{});
}

// Each row: what the list's point answers; none of it reaches the store, and the genuine list still can.
TEST_F(Crl, RepliesThatAreNoListOrNotTheIssuersAreRefused) {
    std::string der = server.List(CaList::Issuing);
    std::string issuingDer = server.IssuingCertificate();
    const auto* p = reinterpret_cast<const unsigned char*>(issuingDer.data());
    pki::Cert issuing(d2i_X509(nullptr, &p, static_cast<long>(issuingDer.size())));
    ASSERT_TRUE(issuing);
    // Made up by someone on the path: the issuing CA's name, another key, and a far-future thisUpdate that
    // would hold back every genuine list after it.
    pki::Key other = pki::NewKey();
    std::time_t now = std::time(nullptr);
    std::string forged = pki::Der(pki::MakeCrl(issuing.get(), other.get(), {}, now + 3650 * pki::kDay, now + 3660 * pki::kDay).get());
    struct Row {
        const char* what;
        std::string body;
        std::string error;  // the start of the text
    } rows[] = {
        {"an HTML page", "<html><body>Ошибка 500</body></html>", kContextError},
        {"an empty body", "", kContextError},
        {"bad Base64", "MIIB*not base64*", kContextError},
        {"Base64 cut in a group", Base64(der).substr(0, 41), kContextError},
        {"truncated DER", der.substr(0, der.size() / 2), kContextError},
        {"garbage bytes", std::string("\x30\x82\xff\xff\x00\x01\x02", 7), kContextError},
        {"a list of another issuer", server.List(CaList::Root),
         "InstallCRLFromSite. Список отзыва выпущен не издателем сертификата."},
        {"a list the issuer did not sign", forged,
         "InstallCRLFromSite. Подпись списка отзыва не подтверждается сертификатом издателя."},
    };
    Context user(server.IssueTestCertificate("Иванов Иван").certDer);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        server.Script("crl/ca1.crl", row.body);
        std::string err;
        EXPECT_EQ(InstallCRLFromSite("127.0.0.1", user.cert, &err), TInstallCrlResult::NotDownloaded);
        EXPECT_EQ(err.rfind(Cp1251(row.error), 0), 0u) << err;
        EXPECT_EQ(CrlsOf("CA"), std::vector<std::string>{});
    }
    std::string err;
    EXPECT_EQ(InstallCRLFromSite("127.0.0.1", user.cert, &err), TInstallCrlResult::Ok) << err;
    EXPECT_EQ(CrlsOf("CA"), std::vector<std::string>{der});
}

TEST_F(Crl, AListIsOnlyTakenWhenTheIssuerIsInstalled) {
    HCERTSTORE ca = CertOpenSystemStoreA(0, "CA");
    CertDeleteCertificateFromStore(CertEnumCertificatesInStore(ca, nullptr));
    CertCloseStore(ca, 0);
    ASSERT_EQ(CertsOf("CA"), std::vector<std::string>{});
    Context user(server.IssueTestCertificate("Иванов Иван").certDer);
    std::string err;
    EXPECT_EQ(InstallCRLFromSite("127.0.0.1", user.cert, &err), TInstallCrlResult::NotDownloaded);
    EXPECT_EQ(err.rfind(Cp1251("MyGetCertIssuer. Не удается найти сертификат издателя."), 0), 0u) << err;
    EXPECT_EQ(CrlsOf("CA"), std::vector<std::string>{});
}

// Each row: the extension the certificate has, the URLs read from it, the result.
TEST(GetCRLDistributionPoints, FullNameUrlsInTheExtensionsOrder) {
    pki::LoadGost();
    pki::Key key = pki::NewKey();
    auto certWith = [&](const char* points, const std::string& raw) {
        pki::Plan plan;
        plan.cn = "Points";
        pki::Cert cert = pki::MakeCert(plan, key.get());
        if (points) pki::AddExt(cert.get(), cert.get(), NID_crl_distribution_points, points);
        if (!raw.empty()) {
            ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
            ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
            X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, NID_crl_distribution_points, 0, value);
            X509_add_ext(cert.get(), ext, -1);
            X509_EXTENSION_free(ext);
            ASN1_OCTET_STRING_free(value);
        }
        X509_sign(cert.get(), key.get(), EVP_get_digestbynid(NID_id_GostR3411_2012_256));
        return pki::Der(cert.get());
    };
    struct Row {
        const char* what;
        std::string der;
        std::vector<std::string> urls;
        int result;
    } rows[] = {
        {"no extension", certWith(nullptr, ""), {}, 0},
        {"URLs of one point, an e-mail name skipped", certWith("URI:http://a/1.crl,email:ca@a,URI:ldap://b/2", ""),
         {"http://a/1.crl", "ldap://b/2"}, 0},
        {"an extension that is no sequence", certWith(nullptr, std::string("\x04\x02\x01\x02", 4)), {}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Context cert(row.der);
        ASSERT_NE(cert.cert, nullptr);
        std::vector<std::string> urls{"stale"};
        std::string err;
        EXPECT_EQ(GetCRLDistributionPoints(cert.cert, &urls, &err), row.result);
        EXPECT_EQ(urls, row.urls);
        if (row.result == 1) {
            EXPECT_EQ(err.rfind("GetCRLDistributionPoints. CryptDecodeObject szOID_CRL_DIST_POINTS error.", 0), 0u) << err;
        }
    }
}

}  // namespace
}  // namespace ulko::test
