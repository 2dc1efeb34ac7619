// The same exchanges through WinInet and WinHTTP, over HTTP and HTTPS, against the CA server emulator.
#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

#include "inet_support.h"
#include "support/loopback.h"

namespace {

using inet_test::Api;
using inet_test::Call;
using inet_test::Fetch;
using ulko::test::CaServer;

// Each test runs once per pairing of front and transport, with the flag choosing TLS when true,
// and gets its own emulator; SetUp passes that server to inet_test::Trust before any fetch, which
// the HTTPS runs need to get past the certificate check.
class Fronts : public testing::TestWithParam<std::tuple<Api, bool>> {
protected:
    void SetUp() override { inet_test::Trust(server); }
    Api api() const { return std::get<0>(GetParam()); }
    bool secure() const { return std::get<1>(GetParam()); }
    // Aims a call at the emulator port that matches the transport, the HTTPS one when secure()
    // holds; the verb defaults to GET, so tests that post must say so.
    Call At(const std::string& page, const std::string& verb = "GET") {
        Call c;
        c.secure = secure();
        c.port = secure() ? server.httpsPort() : server.httpPort();
        c.page = page;
        c.verb = verb;
        return c;
    }
    // The error a front gives for a connection that broke off.
    DWORD ResetError() const { return api() == Api::WinInet ? ERROR_INTERNET_CONNECTION_RESET : ERROR_WINHTTP_CONNECTION_ERROR; }
    CaServer server;
};

// The body holds percent escapes, among them an encoded CR LF, so comparing what the server
// recorded with c.body byte for byte shows the front neither re-encodes nor trims a form body, and
// the single recorded request shows it sent nothing extra.
TEST_P(Fronts, PostsAFormWithExactlyItsBytes) {
    Call c = At("install/testres.asp", "POST");
    c.headers = "Content-Type: application/x-www-form-urlencoded";
    c.body = "Err=abc%0D%0A&O=x&Src=12&FIO=%C8%E2%E0%ED";
    inet_test::Reply r = Fetch(api(), c);
    ASSERT_TRUE(r.sent) << r.error;
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body, "OK");
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].scheme, secure() ? "https" : "http");
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].page, "install/testres.asp");
    EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].body, c.body);
}

// Without a Content-Type line in c.headers the recorded content type must come out empty, so
// neither front adds one of its own to a POST body.
TEST_P(Fronts, SendsNoContentTypeItWasNotGiven) {
    Call c = At("install/testres.asp", "POST");
    c.body = "a=1";
    ASSERT_TRUE(Fetch(api(), c).sent);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].contentType, "");
    EXPECT_EQ(requests[0].body, "a=1");
}

// If no read returns more than c.chunk bytes, 1500000 bytes take at least 147 reads of 10240, so
// more than 100 reads shows the body arrived in pieces and not as one buffer.
TEST_P(Fronts, DownloadsALargeBodyInPiecesAsItArrives) {
    Call c = At("_gen/1500000");
    c.chunk = 10240;
    inet_test::Reply r = Fetch(api(), c);
    ASSERT_TRUE(r.sent) << r.error;
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(r.complete) << r.error;
    ASSERT_EQ(r.body.size(), 1500000u);
    // EXPECT_TRUE on == reports a mismatch without printing both 1.5 MB strings; the size is
    // asserted first, so a short body fails with its length instead.
    EXPECT_TRUE(r.body == inet_test::Generated(0, 1500000));
    EXPECT_GT(r.reads, 100);
}

TEST_P(Fronts, GivesErrorStatusesWithTheirBodies) {
    struct Row {
        int status;
        const char* body;
    } rows[] = {{500, "<b>&#200;&#201;</b>"}, {403, "forbidden"}, {404, "gone"}, {413, ""}, {401, "who"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        // Each row rescripts the same page, so every status, 413 with an empty body among them,
        // must still count as sent and complete and hand back its body unchanged.
        server.Script("install/IsCertIssued.asp", row.body, row.status);
        inet_test::Reply r = Fetch(api(), At("install/IsCertIssued.asp", "POST"));
        ASSERT_TRUE(r.sent) << r.error;
        EXPECT_EQ(r.status, static_cast<DWORD>(row.status));
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.body, row.body);
    }
    inet_test::Reply missing = Fetch(api(), At("no/such/page.asp"));
    EXPECT_EQ(missing.status, 404u);
}

TEST_P(Fronts, TimesOutOnASlowReplyWithATimeoutSetAfterConnecting) {
    // The fourth argument holds the reply back 3000 ms; the 2500 ms bound sits below that, so
    // passing shows the 400 ms timeout ended the wait, and both fronts are expected to report
    // ERROR_INTERNET_TIMEOUT.
    server.Script("install/CanRequest.asp", "late", 200, 3000);
    Call c = At("install/CanRequest.asp", "POST");
    c.timeoutMs = 400;
    auto start = std::chrono::steady_clock::now();
    inet_test::Reply r = Fetch(api(), c);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.sent);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INTERNET_TIMEOUT));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
}

TEST_P(Fronts, CannotConnectToAClosedPort) {
    // A port that was just free and is closed again: nothing listens there.
    int port = ulko::test::FreePort();
    ASSERT_NE(port, 0);
    Call c = At("TestUsers/ping.asp");
    c.port = port;
    inet_test::Reply r = Fetch(api(), c);
    EXPECT_FALSE(r.sent);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INTERNET_CANNOT_CONNECT));
}

// Each page serves 400000 generated bytes and cuts the connection after drop_after of them, once
// midway and once before any body; the call counts as sent, but must end incomplete with the
// front's reset error and exactly the bytes that came.
TEST_P(Fronts, ABrokenOffDownloadFailsAndNeverEndsAsASuccess) {
    struct Row {
        const char* page;
        std::size_t cut;
    } rows[] = {{"_gen/400000?drop_after=150000", 150000}, {"_gen/400000?drop_after=0", 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.page);
        inet_test::Reply r = Fetch(api(), At(row.page));
        ASSERT_TRUE(r.sent) << r.error;
        EXPECT_FALSE(r.complete);
        EXPECT_EQ(r.error, ResetError());
        EXPECT_EQ(r.body.size(), row.cut);
    }
    // A scripted page that announces its length and stops short.
    server.Script("install/GetCert.asp", std::string(5000, 'x'), 200, 0, 1200);
    inet_test::Reply r = Fetch(api(), At("install/GetCert.asp", "POST"));
    ASSERT_TRUE(r.sent) << r.error;
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.error, ResetError());
    // At most rather than exactly 1200 bytes, so a front may report the reset before passing on
    // all that arrived.
    EXPECT_LE(r.body.size(), 1200u);
}

// Combine gives four runs, each named from inet_test::Name of the front plus Http or Https, so a
// failure names both axes.
INSTANTIATE_TEST_SUITE_P(Inet, Fronts,
                         testing::Combine(testing::Values(Api::WinInet, Api::WinHttp), testing::Bool()),
                         [](const testing::TestParamInfo<Fronts::ParamType>& p) {
                             return std::string(inet_test::Name(std::get<0>(p.param))) +
                                    (std::get<1>(p.param) ? "Https" : "Http");
                         });

class Tls : public testing::TestWithParam<Api> {
protected:
    CaServer server;
};

// The emulator's certificate must fail with nothing trusted, with another emulator's roots, and
// with a trust file holding no certificate, each time with the first error; the empty request log
// at the end shows none got past the handshake.
TEST_P(Tls, RefusesAServerWhoseCertificateDoesNotChain) {
    inet_test::TrustNothing();
    Call c;
    c.secure = true;
    c.port = server.httpsPort();
    c.page = "TestUsers/ping.asp";
    inet_test::Reply r = Fetch(GetParam(), c);
    EXPECT_FALSE(r.sent);
    EXPECT_EQ(r.error, static_cast<DWORD>(GetParam() == Api::WinInet ? ERROR_INTERNET_INVALID_CA
                                                                      : ERROR_WINHTTP_SECURE_FAILURE));
    // Nor do the roots of another CA, or a trust file that holds no root at all.
    CaServer other;
    inet_test::Trust(other);
    inet_test::Reply foreign = Fetch(GetParam(), c);
    EXPECT_FALSE(foreign.sent);
    EXPECT_EQ(foreign.error, r.error);
    ulko::test::WriteFile(inet_test::TrustPath(), "not a certificate\n");
    inet_test::Reply garbage = Fetch(GetParam(), c);
    EXPECT_FALSE(garbage.sent);
    EXPECT_EQ(garbage.error, r.error);
    EXPECT_TRUE(server.Requests().empty());
}

TEST_P(Tls, RefusesAServerThatNamesAnotherHost) {
    inet_test::Trust(server);
    Call c;
    c.secure = true;
    c.port = server.httpsPort();
    c.page = "TestUsers/ping.asp";
    // A trusted fetch comes first, so the failure below can come only from the address the
    // certificate does not name.
    inet_test::Reply ok = Fetch(GetParam(), c);
    ASSERT_TRUE(ok.sent) << ok.error;
    EXPECT_EQ(ok.body, "PONG");
    // The same server reached as an IPv4-mapped IPv6 address, which its certificate does not name.
    c.server = "::ffff:127.0.0.1";
    inet_test::Reply other = Fetch(GetParam(), c);
    EXPECT_FALSE(other.sent);
    EXPECT_EQ(other.error, static_cast<DWORD>(GetParam() == Api::WinInet ? ERROR_INTERNET_SEC_CERT_CN_INVALID
                                                                          : ERROR_WINHTTP_SECURE_FAILURE));
}

INSTANTIATE_TEST_SUITE_P(Inet, Tls, testing::Values(Api::WinInet, Api::WinHttp),
                         [](const testing::TestParamInfo<Api>& p) { return std::string(inet_test::Name(p.param)); });

}  // namespace
