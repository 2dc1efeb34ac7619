// Both clients where the network or the server fails them: refused connections, a certificate that
// does not chain, a proxy on loopback; and THTTP's resumed downloads.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include <openssl/x509v3.h>  // before the crypt32 macros (X509_NAME...), which its names must not see

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/Encoding.h"
#include "http/Transfer.h"
#include "http_support.h"
#include "support/tiny_proxy.h"

namespace {

using http_test::Kind;
using ulko::test::CaServer;

class Network : public testing::TestWithParam<Kind> {
protected:
    // SetUp makes the emulator's root trusted before each test body runs, so a test that needs no
    // trust, as at 223, has to call TrustNothing itself afterwards to undo it.
    void SetUp() override { inet_test::Trust(server); }
    CaServer server;
};

TEST_P(Network, ARefusedConnectionFailsWithItsCode) {
    // Nothing listens on this port, yet Connect still returns 0: the refusal only shows at
    // ExecuteRequest, which is where the code and the text are checked.
    int closed = ulko::test::FreePort();
    auto c = http_test::Make(GetParam(), false);
    ASSERT_EQ(c->Connect("127.0.0.1", closed), 0);
    int r = c->ExecuteRequest("TestUsers/ping.asp", HTTP_METHOD_GET, nullptr, 0);
    std::string text = c->GetLastErrorText();
    // THTTP tries again 500 times before it gives up.
    EXPECT_EQ(r, GetParam() == Kind::WinInet ? 12175 : 7);
    // The two clients word the failure differently, and the WinHTTP prefix ends with CRLF.
    // rfind(expected, 0) == 0 is a starts-with test, because it matches only at position 0.
    std::string expected = GetParam() == Kind::WinInet ? Cp1251("THTTP: Ошибка при отправке запроса.")
                                                       : Cp1251("TWinHTTP: Ошибка при отправке запроса.\r\n");
    EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
    // The text has to carry the system code in hex and must not mention SSL, since a refused
    // connection has nothing to do with certificates.
    EXPECT_NE(text.find("0x2efd"), std::string::npos) << text;
    EXPECT_EQ(text.find("SSL"), std::string::npos) << text;
    // No reply arrived, so there is no HTTP status to report.
    EXPECT_EQ(c->GetStatusCode(), 0);
}

TEST_P(Network, AServerWhoseCertificateDoesNotChainIsRefused) {
    inet_test::TrustNothing();
    auto c = http_test::Make(GetParam(), true);
    ASSERT_EQ(c->Connect("127.0.0.1", server.httpsPort()), 0);
    int r = c->ExecuteFormRequest("TestUsers/ping.asp", nullptr, HTTP_METHOD_POST);
    std::string text = c->GetLastErrorText();
    // WinInet gives 3 and a hint about the CA's certificate chain, followed by the support page
    // address. WinHTTP gives its own code and text.
    if (GetParam() == Kind::WinInet) {
        EXPECT_EQ(r, 3);
        EXPECT_EQ(text.rfind(Cp1251("THTTP: Ошибка при отправке запроса. Возможно не установлена цепочка сертификатов "
                                    "Удостоверяющего Центра.\r\nДля установки цепочки зайдите по адресу\r\n") +
                                 http_transfer::SupportPageAddress(),
                             0),
                  0u)
            << text;
    } else {
        // WinHTTP names every refused server certificate a secure-channel failure.
        EXPECT_EQ(r, 12175);
        EXPECT_EQ(text.rfind(Cp1251("TWinHTTP: Ошибка при отправке запроса (SECURE_FAILURE)."), 0), 0u) << text;
    }
    // Neither client hands out a body, and no request is logged because the handshake failed
    // before HTTP. expiry is seeded with a nonzero high part, so a true return that failed to
    // write a real date would also fail the check at 244.
    EXPECT_EQ(c->GetResponseData(false), nullptr);
    FILETIME expiry{1, 2};
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_FALSE(c->GetServerCertExpiry(&expiry) && expiry.dwHighDateTime != 0);
}

// Each test starts a proxy and skips when none came up. It clears the proxy environment variables
// and the user's proxy, so only what the test sets decides the route.
class ThroughProxy : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        proxy = std::make_unique<ulko::test::Proxy>(server.state(), server.httpsPort());
        if (!proxy->port()) GTEST_SKIP() << "tinyproxy is not installed or did not start (tools/install-deps.sh)";
        for (const char* name : {"http_proxy", "https_proxy", "no_proxy"}) unsetenv(name);
        ulko::test::ClearUserProxy();
        inet_test::Trust(server);
    }
    // Pings the emulator and tells whether the request went through the proxy.
    bool Proxied(TAllHTTP& c, bool secure) {
        // Only log lines written after this point count. A tunnelled HTTPS request shows in the
        // log as CONNECT, with no page name, while plain HTTP shows ping.asp. The log is polled
        // for up to 50 × 20 ms = 1 s, since it may be written after the reply has arrived.
        std::size_t before = proxy->Log().size();
        EXPECT_EQ(c.Connect("127.0.0.1", secure ? server.httpsPort() : server.httpPort()), 0);
        EXPECT_EQ(c.ExecuteFormRequest("TestUsers/ping.asp", nullptr, HTTP_METHOD_POST), 0) << c.GetLastErrorText();
        EXPECT_TRUE(c.ResponseStartsWith("PONG", 4));
        for (int i = 0; i < 50; ++i) {
            if (proxy->Log().substr(before).find(secure ? "CONNECT" : "ping.asp") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    CaServer server;
    std::unique_ptr<ulko::test::Proxy> proxy;
};

TEST_P(ThroughProxy, TheUsersSettingsAndAnExplicitProxyAreUsed) {
    std::string at = "127.0.0.1:" + std::to_string(proxy->port());
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "https" : "http");
        // In each scheme, three clients run in turn: the first takes the user's proxy setting, the
        // second is made after that setting is cleared and must go direct, and the third names the
        // proxy and credentials itself.
        ulko::test::SetUserProxy(1, at, "");
        auto preset = http_test::Make(GetParam(), secure);
        EXPECT_TRUE(Proxied(*preset, secure));
        ulko::test::ClearUserProxy();
        auto direct = http_test::Make(GetParam(), secure);
        EXPECT_FALSE(Proxied(*direct, secure));
        auto own = http_test::Make(GetParam(), secure);
        // With the preconfigured proxy off, only SetProxy's address applies to this client.
        own->SetUsePreconfigProxy(false);
        own->SetProxy(WINHTTP_ACCESS_TYPE_NAMED_PROXY, at, "");
        own->SetProxyUser("user");
        own->SetProxyPassword("secret");
        EXPECT_TRUE(Proxied(*own, secure));
    }
    // The explicit proxy stays with its client: a later client of the process goes direct.
    auto later = http_test::Make(GetParam(), false);
    // The user's proxy was cleared in the last iteration, so a direct request here shows that
    // own's explicit proxy did not become a process-wide setting.
    EXPECT_FALSE(Proxied(*later, false));
}

TEST_P(ThroughProxy, GetProxyInfoNamesTheProxyTheRequestsTake) {
    std::string at = "127.0.0.1:" + std::to_string(proxy->port());
    ulko::test::SetUserProxy(1, at, "<local>");
    auto c = http_test::Make(GetParam(), false);
    // The outputs are seeded with -1 and "x", so any output GetProxyInfo leaves unwritten fails
    // the checks.
    int kind = -1;
    std::string named = "x", bypass = "x";
    ASSERT_EQ(c->GetProxyInfo(&kind, &named, &bypass), 0) << c->GetLastErrorText();
    // WinInet gives the per-connection flags (direct is always among them), WinHTTP one kind.
    EXPECT_EQ(kind, GetParam() == Kind::WinInet ? 3 : 2);
    EXPECT_EQ(named, at);
    EXPECT_EQ(bypass, "<local>");
    // This confirms that the reported proxy is the one the request actually takes.
    EXPECT_TRUE(Proxied(*c, false));

    // The same address, set with 0 as the first argument, reports kind 1 and routes nothing
    // through the proxy.
    ulko::test::SetUserProxy(0, at, "");
    auto off = http_test::Make(GetParam(), false);
    ASSERT_EQ(off->GetProxyInfo(&kind, &named, &bypass), 0);
    EXPECT_EQ(kind, 1);
    EXPECT_FALSE(Proxied(*off, false));
}

class GostTls : public testing::TestWithParam<Kind> {};

TEST_P(GostTls, AGostServerCertificateIsCheckedAgainstTheTrustedRoot) {
    CaServer server("", "", true);
    inet_test::Trust(server);
    auto c = http_test::Make(GetParam(), true);
    ASSERT_EQ(c->Connect("127.0.0.1", server.httpsPort()), 0);
    ASSERT_EQ(c->ExecuteFormRequest("TestUsers/ping.asp", nullptr, HTTP_METHOD_POST), 0) << c->GetLastErrorText();
    EXPECT_TRUE(c->ResponseEquals("PONG"));
    // expiry starts at zero, so a nonzero high part proves the call wrote a date.
    FILETIME expiry{};
    EXPECT_TRUE(c->GetServerCertExpiry(&expiry));
    EXPECT_NE(expiry.dwHighDateTime, 0u);

    // The same server with its root not trusted is refused.
    inet_test::TrustNothing();
    auto untrusted = http_test::Make(GetParam(), true);
    ASSERT_EQ(untrusted->Connect("127.0.0.1", server.httpsPort()), 0);
    EXPECT_EQ(untrusted->ExecuteFormRequest("TestUsers/ping.asp", nullptr, HTTP_METHOD_POST),
              GetParam() == Kind::WinInet ? 3 : 12175);
    // Only the trusted client's ping reached the server; the refused handshake added no request.
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(Resume, ContinuesAFileOfExactlyTheOffsetAndRefusesAnyOther) {
    CaServer server;
    http_test::Target target = http_test::OnDriveC("resume.bin");
    ulko::test::WriteFile(target.linux, inet_test::Generated(0, 1000));
    // The 1000 given here equals the length of the file written just before. The download
    // continues after those bytes: 50000 − 1000 = 49000 arrive, while the gauge's max counts the
    // whole 50000.
    THTTP c(false, 1000);
    TProgressGauge gauge;
    c.SetProgress(&gauge);
    ASSERT_EQ(c.Connect("127.0.0.1", server.httpPort()), 0);
    c.SetDownloadFile(target.windows);
    ASSERT_EQ(c.ExecuteRequest("_gen/50000", HTTP_METHOD_GET, nullptr, 0), 0) << c.GetLastErrorText();
    EXPECT_EQ(c.GetResponseSize(), 49000);
    EXPECT_EQ(http_test::Slurp(target.linux), inet_test::Generated(0, 50000));
    EXPECT_EQ(gauge.max, 50000);
    // A file of another length is left as it is.
    ulko::test::WriteFile(target.linux, inet_test::Generated(0, 999));
    // A 999-byte file does not match the offset 1000, so the request returns 2 and leaves the file
    // unchanged.
    EXPECT_EQ(c.ExecuteRequest("_gen/50000", HTTP_METHOD_GET, nullptr, 0), 2);
    EXPECT_EQ(c.GetLastErrorText().rfind("THTTP: SetFilePointer failed!", 0), 0u);
    EXPECT_EQ(http_test::Slurp(target.linux), inet_test::Generated(0, 999));
    // An error reply leaves the file alone too, and its body goes into the text.
    ulko::test::WriteFile(target.linux, inet_test::Generated(0, 1000));
    server.Script("install/GetCert.asp", "Fault", 500);
    // An error reply returns its HTTP status as the result. The reply body is added to the text as
    // "500: Fault", and the 1000-byte file is left unchanged.
    EXPECT_EQ(c.ExecuteFormRequest("install/GetCert.asp", nullptr, HTTP_METHOD_POST), 500);
    EXPECT_NE(c.GetLastErrorText().find("500: Fault"), std::string::npos) << c.GetLastErrorText();
    EXPECT_EQ(http_test::Slurp(target.linux), inet_test::Generated(0, 1000));
}

// Each suite runs once per client kind, and the name generator puts the client's name into the
// test names.
INSTANTIATE_TEST_SUITE_P(Http, Network, testing::Values(Kind::WinInet, Kind::WinHttp),
                         [](const testing::TestParamInfo<Kind>& p) { return std::string(http_test::Name(p.param)); });
INSTANTIATE_TEST_SUITE_P(Http, GostTls, testing::Values(Kind::WinInet, Kind::WinHttp),
                         [](const testing::TestParamInfo<Kind>& i) { return std::string(http_test::Name(i.param)); });
INSTANTIATE_TEST_SUITE_P(Http, ThroughProxy, testing::Values(Kind::WinInet, Kind::WinHttp),
                         [](const testing::TestParamInfo<Kind>& p) { return std::string(http_test::Name(p.param)); });

}  // namespace
