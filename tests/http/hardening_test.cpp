// What the clients refuse to do for a hostile server, proxy or file system: go on in clear after a
// secure start, hand proxy credentials out unasked, hold an endless reply, quote a whole reply, lose
// their plain defaults, or write a download through a planted link.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include <openssl/x509v3.h>  // before the crypt32 macros (X509_NAME...), which its names must not see

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "common/Encoding.h"
#include "http/SendThrowHTTP.h"
#include "http_support.h"
#include "platform/kernel/file.h"

namespace {

using http_test::Kind;
using ulko::test::CaServer;

std::string Url(const std::string& scheme, int port, const std::string& page) {
    return scheme + "://127.0.0.1:" + std::to_string(port) + "/" + page;
}

int PlainRequestsFor(const CaServer& server, const std::string& page) {
    int count = 0;
    for (const auto& r : server.Requests()) count += r.scheme == "http" && r.page == page;
    return count;
}

void SetSettings(const std::string& lines) {
    ulko::test::WriteFile(std::string(platform::SystemRootDir()) + "/settings.ini", lines);
    platform::ResetSystemRootForTests();
}

class Hardening : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override { inet_test::Trust(server); }
    void TearDown() override {
        std::filesystem::remove(std::string(platform::SystemRootDir()) + "/settings.ini");
        platform::ResetSystemRootForTests();
    }
    CaServer server;
};

TEST_P(Hardening, ASecureRequestNeverFollowsARedirectToPlainHttp) {
    http_test::ScriptRedirect(server, "install/PutRequest2.asp", Url("http", server.httpPort(), "TestUsers/ping.asp"));
    auto c = http_test::Make(GetParam(), true);
    ASSERT_EQ(c->Connect("127.0.0.1", server.httpsPort()), 0);
    THttpForm form{{"PIN", "secret"}};
    EXPECT_NE(c->ExecuteFormRequest("install/PutRequest2.asp", &form, HTTP_METHOD_POST), 0);
    EXPECT_EQ(PlainRequestsFor(server, "TestUsers/ping.asp"), 0);
}

// Plain HTTP, where a CA without HTTPS starts the chain.
void PlainHttp() {
    ulko::test::WriteFile(std::string(platform::SystemRootDir()) + "/settings.ini", "ca.plain_http = 1\n");
    platform::ResetSystemRootForTests();
}

TEST(HardeningSendThrow, ARedirectChainThatTurnedSecureNeverGoesBackToPlain) {
    PlainHttp();
    CaServer server;
    inet_test::Trust(server);
    http_test::ScriptRedirect(server, "install/instdisk_v.asp", Url("https", server.httpsPort(), "install/next.asp"));
    http_test::ScriptRedirect(server, "install/next.asp", Url("http", server.httpPort(), "TestUsers/ping.asp"));
    std::string host = "127.0.0.1:" + std::to_string(server.httpPort());
    char err[4096] = "";
    char* out = nullptr;
    int length = 0;
    EXPECT_NE(SendThrowHTTPToMemory(host.c_str(), "install/instdisk_v.asp", "a=1", 3, &out, &length, "POST", err,
                                    nullptr),
              0);
    if (out) LocalFree(out);
    EXPECT_EQ(PlainRequestsFor(server, "TestUsers/ping.asp"), 0);
    EXPECT_EQ(PlainRequestsFor(server, "install/instdisk_v.asp"), 1);
}

// The proxy here is a loopback listener: the first reply of each row is the proxy's, the next the
// server's through it.
TEST_P(Hardening, ProxyCredentialsGoOnlyToAProxyThatAsksWithTheSafestSchemeItOffers) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK";
    auto challenge = [](const std::string& schemes) {
        return "HTTP/1.1 407 Proxy Authentication Required\r\n" + schemes + "Content-Length: 0\r\n\r\n";
    };
    struct Row {
        const char* name;
        std::vector<std::string> replies;
        std::string scheme;  // of the second request's Proxy-Authorization; "" = only one request
    } rows[] = {
        {"no challenge", {ok}, ""},
        {"basic only", {challenge("Proxy-Authenticate: Basic realm=\"p\"\r\n"), ok}, "Basic"},
        {"digest offered too",
         {challenge("Proxy-Authenticate: Basic realm=\"p\"\r\nProxy-Authenticate: Digest realm=\"p\", nonce=\"n1\"\r\n"),
          ok},
         "Digest"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        http_test::RawServer proxy(static_cast<int>(row.replies.size()), row.replies);
        auto c = http_test::Make(GetParam(), false);
        c->SetUsePreconfigProxy(false);
        c->SetProxy(WINHTTP_ACCESS_TYPE_NAMED_PROXY, "127.0.0.1:" + std::to_string(proxy.port()), "");
        c->SetProxyUser("user");
        c->SetProxyPassword("secret");
        ASSERT_EQ(c->Connect("ca.example", 80), 0);
        EXPECT_EQ(c->ExecuteRequest("TestUsers/ping.asp", HTTP_METHOD_GET, nullptr, 0), 0) << c->GetLastErrorText();
        std::vector<http_test::RawRequest> got = proxy.Wait();
        ASSERT_EQ(got.size(), row.replies.size());
        EXPECT_EQ(got[0].Header("proxy-authorization"), "");
        if (!row.scheme.empty()) {
            EXPECT_EQ(got[1].Header("proxy-authorization").rfind(row.scheme + " ", 0), 0u) << got[1].head;
        }
    }
}

// A download to a file is bounded as a reply in memory is (the zlib.dll download is checked only once
// it is whole), and what it wrote of a reply beyond the bound is gone.
TEST_P(Hardening, AReplyInMemoryAndADownloadAreBothBounded) {
    SetSettings("http.max_reply_bytes=100000\n");
    inet_test::Trust(server);
    auto c = http_test::Make(GetParam(), false);
    ASSERT_EQ(c->Connect("127.0.0.1", server.httpPort()), 0);
    ASSERT_EQ(c->ExecuteRequest("_gen/100000", HTTP_METHOD_GET, nullptr, 0), 0) << c->GetLastErrorText();
    EXPECT_EQ(c->GetResponseSize(), 100000);
    EXPECT_EQ(c->ExecuteRequest("_gen/100001", HTTP_METHOD_GET, nullptr, 0), kReplyTooLarge);
    EXPECT_NE(c->GetLastErrorText().find("http.max_reply_bytes"), std::string::npos) << c->GetLastErrorText();
    EXPECT_EQ(c->GetResponseData(false), nullptr);
    http_test::Target target = http_test::OnDriveC("big.bin");
    std::filesystem::remove(target.linux);
    c->SetDownloadFile(target.windows);
    ASSERT_EQ(c->ExecuteRequest("_gen/100000", HTTP_METHOD_GET, nullptr, 0), 0) << c->GetLastErrorText();
    EXPECT_EQ(std::filesystem::file_size(target.linux), 100000u);
    // Announced beyond the bound, and sent beyond it with no length announced (the body ends with the
    // connection).
    std::filesystem::remove(target.linux);
    EXPECT_EQ(c->ExecuteRequest("_gen/5000000", HTTP_METHOD_GET, nullptr, 0), kReplyTooLarge);
    EXPECT_NE(c->GetLastErrorText().find("http.max_reply_bytes"), std::string::npos) << c->GetLastErrorText();
    EXPECT_FALSE(std::filesystem::exists(target.linux));
    {
        http_test::RawServer raw(1, {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(300000, 'x')});
        auto unannounced = http_test::Make(GetParam(), false);
        ASSERT_EQ(unannounced->Connect("127.0.0.1", raw.port()), 0);
        unannounced->SetDownloadFile(target.windows);
        EXPECT_EQ(unannounced->ExecuteRequest("_gen/1", HTTP_METHOD_GET, nullptr, 0), kReplyTooLarge)
            << unannounced->GetLastErrorText();
        EXPECT_FALSE(std::filesystem::exists(target.linux));
    }
    if (GetParam() == Kind::WinInet) {
        // A file that was there before stays as it was.
        ulko::test::WriteFile(target.linux, "before");
        EXPECT_EQ(c->ExecuteRequest("_gen/5000000", HTTP_METHOD_GET, nullptr, 0), kReplyTooLarge);
        EXPECT_EQ(ulko::test::ReadFile(target.linux), "before");
    }
    EXPECT_EQ(http_test::FilesBeside(target.linux), 0) << "no partial file is left behind";
}

// A reply that announces more than the bound is refused as soon as its headers are in: this server
// sends none of the body it announces, so a client that waited for it would fail on the read instead.
TEST_P(Hardening, AReplyAnnouncedBeyondTheBoundIsRefusedBeforeItsBody) {
    SetSettings("http.max_reply_bytes=100000\n");
    const std::string announced = "HTTP/1.1 200 OK\r\nContent-Length: 100000001\r\n\r\n";
    for (bool toFile : {false, true}) {
        SCOPED_TRACE(toFile ? "to a file" : "in memory");
        http_test::RawServer raw(1, {announced});
        http_test::Target target = http_test::OnDriveC("announced.bin");
        std::filesystem::remove(target.linux);
        auto c = http_test::Make(GetParam(), false);
        ASSERT_EQ(c->Connect("127.0.0.1", raw.port()), 0);
        if (toFile) c->SetDownloadFile(target.windows);
        EXPECT_EQ(c->ExecuteRequest("_gen/1", HTTP_METHOD_GET, nullptr, 0), kReplyTooLarge) << c->GetLastErrorText();
        EXPECT_FALSE(std::filesystem::exists(target.linux));
    }
    SetSettings("ca.plain_http = 1\nhttp.max_reply_bytes=100000\nhttp.max_installer_bytes=100000\n");
    for (bool toFile : {false, true}) {
        SCOPED_TRACE(toFile ? "SendThrowHTTP to a file" : "SendThrowHTTP in memory");
        http_test::RawServer raw(1, {announced});
        http_test::Target target = http_test::OnDriveC("announced.zip");
        std::filesystem::remove(target.linux);
        std::string host = "127.0.0.1:" + std::to_string(raw.port());
        char err[4096] = "";
        char* out = nullptr;
        int length = 0;
        int r = toFile ? SendThrowHTTPToFile(host.c_str(), "distr/a.zip", nullptr, 0, target.windows.c_str(), "GET",
                                             err, nullptr, 0)
                       : SendThrowHTTPToMemory(host.c_str(), "distr/a.zip", nullptr, 0, &out, &length, "GET", err,
                                               nullptr);
        EXPECT_EQ(r, kReplyTooLarge) << err;
        EXPECT_EQ(out, nullptr);
        EXPECT_FALSE(std::filesystem::exists(target.linux));
    }
}

// The step time-outs each count only silence: a reply that comes late, slowly or a few bytes at a
// time is ended at the request's deadline, whether it goes to memory or to a file.
TEST_P(Hardening, EveryRequestEndsAtItsDeadlineHoweverTheServerSends) {
    SetSettings("http.deadline_ms = 1000\n");
    server.Script("TestUsers/late.asp", "late", 200, 4000);
    http_test::ScriptRedirect(server, "crl/ca1.crl", Url("http", server.httpPort(), "_gen/2621440?slow_ms=400"));
    struct Row {
        const char* what;
        std::string page;
        bool toFile;
    } rows[] = {
        {"headers late", "TestUsers/late.asp", false},
        {"slow blocks after a redirect", "crl/ca1.crl", false},
        {"a trickle", "_gen/100000?slow_ms=50&block=100", false},
        {"a trickle to a file", "_gen/100000?slow_ms=50&block=100", true},
    };
    http_test::Target target = http_test::OnDriveC("slow.bin");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove(target.linux);
        auto c = http_test::Make(GetParam(), false);
        ASSERT_EQ(c->Connect("127.0.0.1", server.httpPort()), 0);
        ASSERT_TRUE(c->SetTimeouts(3000));
        if (row.toFile) c->SetDownloadFile(target.windows);
        // Each reply would arrive whole after 4 s or more, none of its steps silent for 3 s.
        EXPECT_EQ(c->ExecuteRequest(row.page, HTTP_METHOD_GET, nullptr, 0), kReplyTooSlow) << c->GetLastErrorText();
        EXPECT_NE(c->GetLastErrorText().find("http.deadline_ms"), std::string::npos) << c->GetLastErrorText();
    }
    // A use with a deadline of its own.
    SetSettings("http.deadline_ms = 60000\ncrl.deadline_ms = 800\n");
    auto c = http_test::Make(GetParam(), false);
    c->SetDeadlineSetting("crl.deadline_ms");
    ASSERT_EQ(c->Connect("127.0.0.1", server.httpPort()), 0);
    EXPECT_EQ(c->ExecuteRequest("_gen/100000?slow_ms=50&block=100", HTTP_METHOD_GET, nullptr, 0), kReplyTooSlow);
    EXPECT_NE(c->GetLastErrorText().find("crl.deadline_ms"), std::string::npos) << c->GetLastErrorText();
}

TEST_P(Hardening, AReplyWhoseHeadersNeverEndIsEndedAtTheDeadline) {
    SetSettings("http.deadline_ms = 1000\n");
    // A header block that never ends in a minute, a line every 100 ms, so no step is ever silent.
    std::string reply = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 600; ++i) reply += "X-Line-" + std::to_string(i) + ": more\r\n";
    http_test::RawServer trickle(1, {reply}, std::chrono::milliseconds(100));
    auto c = http_test::Make(GetParam(), false);
    ASSERT_EQ(c->Connect("127.0.0.1", trickle.port()), 0);
    ASSERT_TRUE(c->SetTimeouts(3000));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(c->ExecuteRequest("TestUsers/ping.asp", HTTP_METHOD_GET, nullptr, 0), kReplyTooSlow)
        << c->GetLastErrorText();
    // The trickle goes on for a minute; a loaded machine may be slow, but not that slow.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_P(Hardening, AnErrorTextQuotesTheFirst1024CharactersOfTheReply) {
    auto c = http_test::Make(GetParam(), false);
    ASSERT_EQ(c->Connect("127.0.0.1", server.httpPort()), 0);
    server.Script("install/GetCert.asp", std::string(1024, 'a') + "TAIL" + std::string(2000, 'b'), 500);
    EXPECT_EQ(c->ExecuteFormRequest("install/GetCert.asp", nullptr, HTTP_METHOD_POST), 500);
    std::string text = c->GetLastErrorText();
    EXPECT_NE(text.find(std::string(1024, 'a') + "..."), std::string::npos);
    EXPECT_EQ(text.find("TAIL"), std::string::npos);
    EXPECT_LT(text.size(), 2048u);
}

TEST_P(Hardening, BackToPlainTheClientKeepsItsPlainDefaults) {
    http_test::RawServer raw(2);
    auto c = http_test::Make(GetParam(), false);
    ASSERT_EQ(c->Connect("127.0.0.1", raw.port()), 0);
    ASSERT_EQ(c->ExecuteRequest("TestUsers/ping.asp", HTTP_METHOD_GET, nullptr, 0), 0) << c->GetLastErrorText();
    ASSERT_EQ(c->SetSecure(true), 0);
    ASSERT_EQ(c->SetSecure(false), 0);
    ASSERT_EQ(c->Connect("127.0.0.1", raw.port()), 0);
    ASSERT_EQ(c->ExecuteRequest("TestUsers/ping.asp", HTTP_METHOD_GET, nullptr, 0), 0) << c->GetLastErrorText();
    std::vector<http_test::RawRequest> got = raw.Wait();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Header("pragma"), "no-cache");
    EXPECT_EQ(got[1].Header("pragma"), "no-cache");
}

TEST_P(Hardening, AServerNameWithAPathOrUserPartIsRefused) {
    for (const char* name : {"127.0.0.1/evil", "127.0.0.1?x", "127.0.0.1#x", "user@127.0.0.1"}) {
        SCOPED_TRACE(name);
        auto c = http_test::Make(GetParam(), false);
        EXPECT_EQ(c->Connect(name, server.httpPort()), 2);
        EXPECT_EQ(c->ExecuteRequest("TestUsers/ping.asp", HTTP_METHOD_GET, nullptr, 0), 1);
    }
    EXPECT_TRUE(server.Requests().empty());
}

// A link planted where the download goes: the file it points to stays as it was.
TEST_P(Hardening, ADownloadNeverWritesThroughALinkItDidNotMake) {
    http_test::Target victim = http_test::OnDriveC("victim.txt");
    http_test::Target target = http_test::OnDriveC("planted.bin");
    ulko::test::WriteFile(victim.linux, "precious");
    std::filesystem::remove(target.linux);
    std::filesystem::create_symlink(victim.linux, target.linux);
    auto c = http_test::Make(GetParam(), false);
    ASSERT_EQ(c->Connect("127.0.0.1", server.httpPort()), 0);
    c->SetDownloadFile(target.windows);
    int r = c->ExecuteRequest("_gen/5000", HTTP_METHOD_GET, nullptr, 0);
    EXPECT_EQ(ulko::test::ReadFile(victim.linux), "precious");
    if (GetParam() == Kind::WinInet) {
        // The download replaced the link with a file of its own.
        ASSERT_EQ(r, 0) << c->GetLastErrorText();
        EXPECT_FALSE(std::filesystem::is_symlink(target.linux));
        EXPECT_EQ(ulko::test::ReadFile(target.linux), inet_test::Generated(0, 5000));
    } else {
        EXPECT_EQ(r, 2);
        EXPECT_TRUE(std::filesystem::is_symlink(target.linux));
    }
    // A dangling link is no way in either.
    std::filesystem::remove(target.linux);
    std::filesystem::remove(victim.linux);
    std::filesystem::create_symlink(victim.linux, target.linux);
    c->ExecuteRequest("_gen/5000", HTTP_METHOD_GET, nullptr, 0);
    EXPECT_FALSE(std::filesystem::exists(victim.linux));
}

TEST(HardeningResume, AResumedDownloadContinuesItsBytesWithoutWritingThroughALink) {
    CaServer server;
    http_test::Target victim = http_test::OnDriveC("victim.bin");
    http_test::Target target = http_test::OnDriveC("resumed.bin");
    ulko::test::WriteFile(victim.linux, inet_test::Generated(0, 1000));
    std::filesystem::remove(target.linux);
    std::filesystem::create_symlink(victim.linux, target.linux);
    THTTP c(false, 1000);
    ASSERT_EQ(c.Connect("127.0.0.1", server.httpPort()), 0);
    c.SetDownloadFile(target.windows);
    ASSERT_EQ(c.ExecuteRequest("_gen/50000", HTTP_METHOD_GET, nullptr, 0), 0) << c.GetLastErrorText();
    EXPECT_EQ(ulko::test::ReadFile(victim.linux), inet_test::Generated(0, 1000));
    EXPECT_FALSE(std::filesystem::is_symlink(target.linux));
    EXPECT_EQ(ulko::test::ReadFile(target.linux), inet_test::Generated(0, 50000));
    // SendThrowHTTP's downloads take the same way.
    PlainHttp();
    std::filesystem::remove(target.linux);
    std::filesystem::create_symlink(victim.linux, target.linux);
    std::string host = "127.0.0.1:" + std::to_string(server.httpPort());
    char err[4096] = "";
    EXPECT_EQ(SendThrowHTTPToFile(host.c_str(), "_gen/3000", nullptr, 0, target.windows.c_str(), "GET", err, nullptr, 0),
              0)
        << err;
    EXPECT_EQ(ulko::test::ReadFile(victim.linux), inet_test::Generated(0, 1000));
    EXPECT_EQ(ulko::test::ReadFile(target.linux), inet_test::Generated(0, 3000));
}

INSTANTIATE_TEST_SUITE_P(Http, Hardening, testing::Values(Kind::WinInet, Kind::WinHttp),
                         [](const testing::TestParamInfo<Kind>& p) { return std::string(http_test::Name(p.param)); });

}  // namespace
