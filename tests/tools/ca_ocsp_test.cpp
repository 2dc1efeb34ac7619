// The emulator's OCSP responder as `openssl ocsp` meets it: the address issued certificates name, the status
// of issued, revoked, expired and never-issued serials, its authority (the issuing CA's certificates alone,
// not another generation's), the GET form, and every control a test uses to make it misbehave.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "ossl.h"
#include "support/ca_server.h"
#include "support/openssl_cli.h"

namespace {

using ulko::test::CaServer;
using ulko::test::OcspBehaviour;
using ulko::test::OpensslIn;

caemu::Cert ParseCert(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return caemu::Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

void WritePem(const std::string& path, const std::string& der) {
    caemu::Cert cert = ParseCert(der);
    FILE* f = std::fopen(path.c_str(), "w");
    // A DER that does not parse and a file that cannot be opened both fail this assertion before
    // anything is written.
    ASSERT_TRUE(cert && f);
    PEM_write_X509(f, cert.get());
    std::fclose(f);
}

std::vector<std::string> OcspUrls(X509* cert) {
    std::vector<std::string> out;
    // A certificate without the authority information access extension gives a null stack, which
    // sk_ACCESS_DESCRIPTION_num counts as -1, so the loop is skipped and the result is empty.
    auto* info = static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr));
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(info); ++i) {
        ACCESS_DESCRIPTION* d = sk_ACCESS_DESCRIPTION_value(info, i);
        // Only OCSP access methods whose location is a URI are kept; CA issuers entries and other
        // name forms are skipped.
        if (OBJ_obj2nid(d->method) == NID_ad_OCSP && d->location->type == GEN_URI) {
            const ASN1_STRING* uri = d->location->d.uniformResourceIdentifier;
            // The length comes from the ASN.1 string, so the URL is copied byte for byte without
            // relying on a terminating NUL.
            out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)), ASN1_STRING_length(uri));
        }
    }
    AUTHORITY_INFO_ACCESS_free(info);
    return out;
}

class CaOcsp : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(caemu::LoadGostEngine(nullptr));
        dir = ulko::test::OpensslFolder(server.state() + "/openssl");
        user = server.IssueTestCertificate("Иванов Иван Иванович");
        WritePem(dir + "/user.pem", user.certDer);
        WritePem(dir + "/ca1.pem", server.IssuingCertificate());
        WritePem(dir + "/root.pem", server.RootCertificate());
        // openssl x509 re-emits ca1.pem on standard output, appended to chain.pem, then the root
        // follows, so chain.pem holds the issuing CA and then the root, the only anchors every
        // -CAfile check trusts.
        ASSERT_EQ(0, OpensslIn(dir, "x509 -in ca1.pem >> chain.pem && cat root.pem >> chain.pem").first);
    }
    // openssl ocsp for the user's certificate (or the extra arguments) against the live responder.
    std::pair<int, std::string> Ask(const std::string& extra = "-cert user.pem") {
        // -timeout 2 caps each exchange at two seconds, which keeps the misbehaving-responder rows
        // under the four-second bound the controls test checks; extra replaces the certificate
        // argument, so "-serial 0x..." asks about a serial with no certificate file.
        return OpensslIn(dir, "ocsp -issuer ca1.pem " + extra + " -url " + server.OcspUrl() +
                                " -CAfile chain.pem -timeout 2");
    }

    CaServer server;
    std::string dir;
    ulko::test::TestCertificate user;
};

TEST_F(CaOcsp, IssuedCertificatesNameTheResponderInTheirAuthorityInformationAccess) {
    caemu::Cert cert = ParseCert(user.certDer);
    // Exactly one OCSP URI, and it must be the one the running server reports; a second entry or a
    // different port fails the comparison.
    EXPECT_EQ(std::vector<std::string>{server.OcspUrl()}, OcspUrls(cert.get()));
}

TEST_F(CaOcsp, AnswersGoodRevokedAndUnknownFromTheCaRecordsAndOpensslAcceptsTheAnswer) {
    auto [status, out] = Ask();
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("Response verify OK")) << out;
    EXPECT_NE(std::string::npos, out.find("user.pem: good")) << out;

    // A serial this CA never issued must come back unknown, neither good nor revoked.
    auto never = Ask("-serial 0x1234567890ABCDEF");
    EXPECT_NE(std::string::npos, never.second.find("0x1234567890ABCDEF: unknown")) << never.second;

    // The revocation shows at once, before any list is published.
    server.RevokeRequest(user.number, 1);
    // The reason code 1 passed above is the CRL reason openssl prints as keyCompromise.
    auto revoked = Ask();
    EXPECT_NE(std::string::npos, revoked.second.find("Response verify OK")) << revoked.second;
    EXPECT_NE(std::string::npos, revoked.second.find("user.pem: revoked")) << revoked.second;
    EXPECT_NE(std::string::npos, revoked.second.find("Reason: keyCompromise")) << revoked.second;
}

TEST_F(CaOcsp, ControlsMakeItMisbehaveTheWayOpensslNotices) {
    struct Row {
        const char* name;
        OcspBehaviour behaviour;
        const char* expected;
    };
    // with starts from a default OcspBehaviour and applies one lambda, so each row differs from
    // the default only in the fields it sets.
    auto with = [](auto set) {
        OcspBehaviour b;
        set(b);
        return b;
    };
    // Error status 3 is tryLater; a response the CA signs itself is accepted because the issuer
    // may sign its own answers; a missing nonce only warns while a different one fails; a window
    // whose nextUpdate lies an hour in the past is stale; a five-second delay or no answer exceeds
    // Ask's two-second timeout.
    const Row rows[] = {
        {"error status", with([](OcspBehaviour& b) { b.mode = "error", b.errorStatus = 3; }), "Responder Error: trylater (3)"},
        {"bad signature", with([](OcspBehaviour& b) { b.mode = "bad_signature"; }), "Response Verify Failure"},
        {"signer without the usage", with([](OcspBehaviour& b) { b.signer = "no_eku"; }), "Response Verify Failure"},
        {"signed by the CA itself", with([](OcspBehaviour& b) { b.signer = "ca"; }), "Response verify OK"},
        {"no nonce", with([](OcspBehaviour& b) { b.nonce = "omit"; }), "WARNING: no nonce in response"},
        {"another nonce", with([](OcspBehaviour& b) { b.nonce = "wrong"; }), "Nonce Verify error"},
        {"stale window", with([](OcspBehaviour& b) { b.thisUpdate = -7200, b.nextUpdate = -3600; }), "Status times invalid"},
        {"late", with([](OcspBehaviour& b) { b.mode = "late", b.delayMs = 5000; }), "transfer timeout"},
        {"silent", with([](OcspBehaviour& b) { b.mode = "silent"; }), "transfer timeout"},
    };
    for (const Row& row : rows) {
        server.SetOcsp(row.behaviour);
        auto start = std::chrono::steady_clock::now();
        auto [status, out] = Ask();
        EXPECT_NE(std::string::npos, out.find(row.expected)) << row.name << ":\n" << out;
        // Four seconds bounds every row, timeouts included: openssl gives up after two, so the
        // late row's 5000 ms delay must not hold the test that long.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << row.name;
    }
    // Back on the default behaviour the responder must answer good again, so no control leaves a
    // lasting effect.
    server.SetOcsp(OcspBehaviour());
    EXPECT_NE(std::string::npos, Ask().second.find("user.pem: good"));
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes; a missing file yields an empty string, which the GET test
    // rejects.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(CaOcsp, AnswersOnlyForTheIssuingCasCertificatesAndNothingGoodPastTheirEnd) {
    // The issuing CA's own certificate is the root's to answer for: its responder has no authority.
    auto root = OpensslIn(dir, "ocsp -issuer root.pem -cert ca1.pem -url " + server.OcspUrl() + " -CAfile chain.pem -timeout 2");
    EXPECT_NE(std::string::npos, root.second.find("Responder Error: unauthorized (6)")) << root.second;
    // Beyond the error code, no good status may appear anywhere in the output.
    EXPECT_EQ(std::string::npos, root.second.find("ca1.pem: good")) << root.second;

    // Past its end a certificate is no longer vouched for; a revocation is still told.
    ulko::test::IssueOptions expired;
    // Times are offsets in seconds from now: valid from ten days ago (864000 s) until one day ago
    // (86400 s), so the certificate has already expired when issued.
    expired.notBefore = "-864000";
    expired.notAfter = "-86400";
    server.SetIssueOptions(expired);
    ulko::test::TestCertificate old = server.IssueTestCertificate("Петров Пётр Петрович");
    // Options are reset at once, so any later issue in this test gets the default validity.
    server.SetIssueOptions({});
    WritePem(dir + "/old.pem", old.certDer);
    auto past = Ask("-cert old.pem");
    EXPECT_NE(std::string::npos, past.second.find("Response verify OK")) << past.second;
    // The expired certificate gets unknown, not good, while the response itself still verifies.
    EXPECT_NE(std::string::npos, past.second.find("old.pem: unknown")) << past.second;
    server.RevokeRequest(old.number, 1);
    auto revoked = Ask("-cert old.pem");
    EXPECT_NE(std::string::npos, revoked.second.find("old.pem: revoked")) << revoked.second;

    // A certificate of another generation, whose issuing CA has the same name but a key of its own, asked
    // of with the current issuing CA's name and key hashes: not this CA's to vouch for.
    ulko::test::FreightCertificate wanted;
    // The freight certificate is issued under a newly made CA generation, yet Ask still names
    // ca1.pem as issuer, so the request carries the current CA's hashes.
    wanted.generation = server.MakeCaGeneration().number;
    ulko::test::TestCertificate other = server.IssueFreightCertificate(wanted);
    WritePem(dir + "/other.pem", other.certDer);
    auto foreign = Ask("-cert other.pem");
    EXPECT_NE(std::string::npos, foreign.second.find("Response verify OK")) << foreign.second;
    EXPECT_NE(std::string::npos, foreign.second.find("other.pem: unknown")) << foreign.second;
}

TEST_F(CaOcsp, TheResponderCertificateCarriesOcspNoCheck) {
    // -resp_text makes openssl print the response as text, including the extensions of the
    // responder certificate it carries, which is where both markers are sought.
    auto [status, out] = Ask("-cert user.pem -resp_text");
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("OCSP No Check")) << out;
    EXPECT_NE(std::string::npos, out.find("OCSP Signing")) << out;
}

TEST_F(CaOcsp, ServesTheGetFormOfRfc6960) {
    // -reqout without -url only writes the encoded request to req.der; nothing is sent.
    ASSERT_EQ(0, OpensslIn(dir, "ocsp -issuer ca1.pem -cert user.pem -no_nonce -reqout req.der").first);
    const std::string request = ReadAll(dir + "/req.der");
    ASSERT_FALSE(request.empty());
    // Base64 takes 4 characters per 3 bytes rounded up, plus one for the NUL EVP_EncodeBlock
    // writes: a 100-byte request needs 4*34+1 = 137 bytes, and resize trims to the 136 characters
    // it returns.
    std::string base64(4 * ((request.size() + 2) / 3) + 1, '\0');
    base64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                  reinterpret_cast<const unsigned char*>(request.data()), static_cast<int>(request.size())));
    std::string escaped;
    // +, / and = are percent-encoded because they are significant in a URL path; every other
    // base64 character passes as it is.
    for (char c : base64) escaped += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    httplib::Client cli("127.0.0.1", server.httpPort());
    auto res = cli.Get("/ocsp/" + escaped);
    ASSERT_TRUE(res);
    ASSERT_EQ(200, res->status) << res->body;
    EXPECT_EQ("application/ocsp-response", res->get_header_value("Content-Type"));
    // The body is saved as DER and handed back to openssl with -respin, so the same verifier that
    // checks POST answers checks this one.
    std::ofstream(dir + "/resp.der", std::ios::binary) << res->body;
    auto [status, out] = OpensslIn(dir, "ocsp -respin resp.der -issuer ca1.pem -cert user.pem -CAfile chain.pem");
    EXPECT_NE(std::string::npos, out.find("Response verify OK")) << out;
    EXPECT_NE(std::string::npos, out.find("user.pem: good")) << out;

    // A path that is not base64 must be refused with 400, not answered.
    auto bad = cli.Get("/ocsp/not*base64");
    ASSERT_TRUE(bad);
    EXPECT_EQ(400, bad->status);
}

}  // namespace
