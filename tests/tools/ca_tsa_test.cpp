// The emulator's time-stamp service as an RFC 3161 client meets it: a token OpenSSL's verifier and the
// openssl program accept for the data, and each fault a control asks for.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <fstream>

#include "ca.h"
#include "ossl.h"
#include "support/ca_server.h"
#include "support/openssl_cli.h"

namespace {

using ulko::test::CaServer;
using ulko::test::TsaBehaviour;
using ulko::test::TsaMode;

using Request = std::unique_ptr<TS_REQ, decltype(&TS_REQ_free)>;
using Reply = std::unique_ptr<TS_RESP, decltype(&TS_RESP_free)>;

// A request over the SHA-1 of data with a random nonce, asking for the certificate.
Request MakeRequest(const std::string& data) {
    // Sends RFC 3161 time-stamp requests to the emulator's /tsp page and checks the replies with
    // OpenSSL's TS verifier and the openssl ts command. MakeRequest builds each request over a
    // SHA-1 imprint with a fresh nonce, Ask encodes it, Post returns the body of a 200 answer or
    // an empty string, and ParseReply decodes that into a TS_RESP. Verifies checks a reply against
    // the request that produced it, trusting the server's root and issuing certificates, so a
    // reply passes only for its own request's imprint and nonce. Tests switch the service's
    // behaviour with SetTsa before asking.
    unsigned char hash[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), hash);
    Request req(TS_REQ_new(), TS_REQ_free);
    TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
    X509_ALGOR* alg = X509_ALGOR_new();
    X509_ALGOR_set0(alg, OBJ_nid2obj(NID_sha1), V_ASN1_NULL, nullptr);
    TS_MSG_IMPRINT_set_algo(imprint, alg);
    TS_MSG_IMPRINT_set_msg(imprint, hash, sizeof hash);
    unsigned char nonceBytes[8];
    RAND_bytes(nonceBytes, sizeof nonceBytes);
    // Clearing the top bit keeps the eight-byte value below 2^63, so it encodes as a positive
    // INTEGER of at most eight content bytes.
    nonceBytes[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(nonceBytes, sizeof nonceBytes, nullptr);
    ASN1_INTEGER* nonce = BN_to_ASN1_INTEGER(bn, nullptr);
    TS_REQ_set_version(req.get(), 1);
    TS_REQ_set_msg_imprint(req.get(), imprint);
    TS_REQ_set_nonce(req.get(), nonce);
    // Asks the service to put its certificate in the token, which the first test reads back to
    // check the usages.
    TS_REQ_set_cert_req(req.get(), 1);
    // The setters keep their own copies of the imprint, algorithm and nonce, so these locals are
    // freed here and the request owns what it holds.
    ASN1_INTEGER_free(nonce);
    BN_free(bn);
    X509_ALGOR_free(alg);
    TS_MSG_IMPRINT_free(imprint);
    return req;
}

std::string Post(const CaServer& server, const std::string& body, int readTimeoutMs = 10000) {
    httplib::Client cli("127.0.0.1", server.httpPort());
    cli.set_read_timeout(std::chrono::milliseconds(readTimeoutMs));
    auto res = cli.Post("/tsp", body, "application/timestamp-query");
    // A failed connection, a timeout and any status other than 200 all give an empty string, which
    // tests treat as no answer.
    return res && res->status == 200 ? res->body : std::string();
}

Reply ParseReply(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return Reply(d2i_TS_RESP(nullptr, &p, static_cast<long>(der.size())), TS_RESP_free);
}

X509* ParseCert(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// OpenSSL's own check of a reply to req: status, signature and chain to the emulator's root for the
// time-stamping purpose, the imprint and the nonce.
bool Verifies(const CaServer& server, TS_REQ* req, TS_RESP* reply) {
    // The context built from the request carries its imprint and nonce to compare; adding
    // TS_VFY_SIGNATURE also requires the signature and its chain to verify.
    TS_VERIFY_CTX* ctx = TS_REQ_to_TS_VERIFY_CTX(req, nullptr);
    X509_STORE* store = X509_STORE_new();
    X509* root = ParseCert(server.RootCertificate());
    X509* issuing = ParseCert(server.IssuingCertificate());
    X509_STORE_add_cert(store, root);
    X509_STORE_add_cert(store, issuing);
    TS_VERIFY_CTX_set_store(ctx, store);
    TS_VERIFY_CTX_add_flags(ctx, TS_VFY_SIGNATURE);
    const bool ok = TS_RESP_verify_response(ctx, reply) == 1;
    // A failed check leaves errors queued in OpenSSL's per-thread error list; clearing them keeps
    // them out of later checks.
    ERR_clear_error();
    X509_free(root);
    X509_free(issuing);
    TS_VERIFY_CTX_free(ctx);
    return ok;
}

class CaTsa : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(caemu::LoadGostEngine(nullptr)); }
    std::string Ask(const Request& req, int readTimeoutMs = 10000) {
        return Post(server, caemu::DerOf(req.get(), i2d_TS_REQ), readTimeoutMs);
    }
    CaServer server;
};

TEST_F(CaTsa, GrantsATokenForTheDataSignedByItsOwnCertificateWithTheTimeStampingUsage) {
    Request req = MakeRequest("signature value");
    const std::string der = Ask(req);
    Reply reply = ParseReply(der);
    ASSERT_TRUE(reply);
    EXPECT_EQ(ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(reply.get()))), 0);
    EXPECT_TRUE(Verifies(server, req.get(), reply.get()));

    // The token is a signed PKCS#7 structure; because the request set certReq, the signer's
    // certificate is expected first among its certificates.
    STACK_OF(X509)* certs = TS_RESP_get_token(reply.get())->d.sign->cert;
    ASSERT_GE(sk_X509_num(certs), 1);
    X509* tsa = sk_X509_value(certs, 0);
    EXPECT_EQ(X509_check_purpose(tsa, X509_PURPOSE_TIMESTAMP_SIGN, 0), 1);
    // RFC 3161 requires the extended key usage to hold timeStamping alone and to be critical; both
    // are checked beyond the purpose check.
    EXPECT_EQ(X509_get_extended_key_usage(tsa), static_cast<uint32_t>(XKU_TIMESTAMP));
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(tsa, X509_get_ext_by_NID(tsa, NID_ext_key_usage, -1))), 1);

    // openssl ts -verify takes the token for the data against the chain.
    std::string dir = ulko::test::OpensslFolder(server.state() + "/openssl");
    std::ofstream(dir + "/data", std::ios::binary) << "signature value";
    std::ofstream(dir + "/reply.der", std::ios::binary) << der;
    // Truncates chain.pem before the loop appends each certificate converted from DER to PEM.
    std::ofstream(dir + "/chain.pem") << "";
    for (const std::string& cert : {server.RootCertificate(), server.IssuingCertificate()}) {
        std::ofstream(dir + "/c.der", std::ios::binary) << cert;
        ASSERT_EQ(ulko::test::OpensslIn(dir, "x509 -inform DER -in c.der -out c.pem").first, 0);
        std::ifstream in(dir + "/c.pem");
        std::ofstream(dir + "/chain.pem", std::ios::app) << in.rdbuf();
    }
    auto [status, out] = ulko::test::OpensslIn(dir, "ts -verify -data data -in reply.der -CAfile chain.pem");
    EXPECT_EQ(status, 0) << out;
    // The same token over different data must fail, so the earlier pass came from the imprint
    // matching.
    std::ofstream(dir + "/data", std::ios::binary) << "other value";
    EXPECT_NE(ulko::test::OpensslIn(dir, "ts -verify -data data -in reply.der -CAfile chain.pem").first, 0);
}

TEST_F(CaTsa, EachControlGivesItsFault) {
    struct Row {
        TsaMode mode;
        int status;     // PKIStatus of the reply
        bool verifies;  // OpenSSL's verifier accepts it for the request
    } rows[] = {
        {TsaMode::Error, 2, false},        {TsaMode::BadSignature, 0, false}, {TsaMode::NoUsage, 0, false},
        {TsaMode::OtherImprint, 0, false}, {TsaMode::Normal, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.mode));
        TsaBehaviour b;
        b.mode = row.mode;
        server.SetTsa(b);
        Request req = MakeRequest("data");
        Reply reply = ParseReply(Ask(req));
        ASSERT_TRUE(reply);
        EXPECT_EQ(ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(reply.get()))), row.status);
        // A token is present exactly when the status is granted.
        EXPECT_EQ(TS_RESP_get_token(reply.get()) != nullptr, row.status == 0);
        EXPECT_EQ(Verifies(server, req.get(), reply.get()), row.verifies);
    }
}

TEST_F(CaTsa, ReplaysTheLastGrantedTokenAndAnswersLateOrNotAtAll) {
    Request first = MakeRequest("data");
    const std::string granted = Ask(first);
    ASSERT_FALSE(granted.empty());
    server.SetTsa({TsaMode::Replay});
    Request second = MakeRequest("data");
    const std::string replayed = Ask(second);
    EXPECT_EQ(replayed, granted);
    EXPECT_FALSE(Verifies(server, second.get(), ParseReply(replayed).get())) << "the nonce differs";

    TsaBehaviour late;
    // A 400 ms delay stays within the default ten-second read timeout, so the answer arrives, but
    // no sooner than the delay.
    late.delayMs = 400;
    server.SetTsa(late);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Ask(MakeRequest("data")).empty());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));

    TsaBehaviour silent;
    silent.mode = TsaMode::Silent;
    silent.holdMs = 1500;
    server.SetTsa(silent);
    // Held for 1500 ms against a 500 ms read timeout, the silent service gives no answer.
    EXPECT_TRUE(Ask(MakeRequest("data"), 500).empty());
}

TEST_F(CaTsa, StampsATimeOffTheClockWhenTold) {
    TsaBehaviour skewed;
    skewed.skewSeconds = -600;
    server.SetTsa(skewed);
    Request req = MakeRequest("data");
    Reply reply = ParseReply(Ask(req));
    ASSERT_TRUE(reply);
    // The skewed stamp still verifies: the checks do not compare its time with the local clock.
    EXPECT_TRUE(Verifies(server, req.get(), reply.get()));
    struct tm tm {};
    ASSERT_EQ(ASN1_TIME_to_tm(TS_TST_INFO_get_time(TS_RESP_get_tst_info(reply.get())), &tm), 1);
    // timegm reads the broken-down time as UTC; the stamp must lie 600 s behind now, within 5 s.
    EXPECT_NEAR(static_cast<double>(timegm(&tm) - std::time(nullptr)), -600.0, 5.0);
}

TEST_F(CaTsa, RefusesWhatIsNotARequestWithBadDataFormat) {
    // Post returns empty on any status other than 200, so a parsed reply here means the service
    // answered 200 with a refusal.
    Reply reply = ParseReply(Post(server, "garbage"));
    ASSERT_TRUE(reply);
    TS_STATUS_INFO* info = TS_RESP_get_status_info(reply.get());
    EXPECT_EQ(ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(info)), 2);
    // Refused with status 2 and the badDataFormat bit set in failInfo.
    EXPECT_EQ(ASN1_BIT_STRING_get_bit(TS_STATUS_INFO_get0_failure_info(info), TS_INFO_BAD_DATA_FORMAT), 1);
    EXPECT_EQ(TS_RESP_get_token(reply.get()), nullptr);
}

}  // namespace
