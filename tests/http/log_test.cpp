// Event reports as the emulator receives them: the fields, their order and encoding, the answers.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include <openssl/x509v3.h>  // before the crypt32 macros (X509_NAME...), which its names must not see

#include "http/Log.h"

#include <gtest/gtest.h>

#include "common/Encoding.h"
#include "common/NetIdentity.h"
#include "common/Urlencode.h"
#include "http/Paths.h"
#include "http_support.h"
#include "support/test_root.h"
#include "support/tiny_proxy.h"

namespace {

using ulko::test::CaServer;

std::string Base64Decoded(std::string text) {
    int stop = 0;
    int n = base64_decode(text.data(), static_cast<int>(text.size()), &stop);
    return n < 0 ? std::string() : text.substr(0, static_cast<std::size_t>(n));
}

_TARVO_INFO User() {
    _TARVO_INFO info;
    info.FIO = Cp1251("Иванов Иван");
    info.ID = 4711;
    info.RW_ID = 17;
    info.ORG_ID = 398303;
    info.IsOmra = true;
    info.Src = -3;
    return info;
}

TEST(MakeServerPath, JoinsThePrefixAndThePage) {
    EXPECT_EQ(MakeServerPath(0, "testres.asp"), "install/testres.asp");
    EXPECT_EQ(MakeServerPath(5, "zlib.dll"), "ca1/setup/zlib.dll");
    EXPECT_EQ(MakeServerPath(12, "x"), "ca_templates/x");
    EXPECT_THROW(MakeServerPath(15, "x"), std::out_of_range);
    EXPECT_THROW(MakeServerPath(-1, "x"), std::out_of_range);
}

// The post under the install pages: the form goes there; the error text is the client's, and a
// request that went through leaves the caller's text alone, whatever the server answered.
TEST(PostInstallForm, PostsUnderTheInstallPagesAndGivesTheClientsError) {
    CaServer server;
    auto c = http_test::Make(http_test::Kind::WinHttp, false);
    ASSERT_EQ(c->Connect("127.0.0.1", server.httpPort()), 0);
    server.Script("install/Probe.asp", "NO", 200);
    THttpForm form{{"TSN", "42"}};
    std::string err = "kept";
    EXPECT_TRUE(PostInstallForm(c.get(), "Probe.asp", &form, &err));
    EXPECT_EQ(err, "kept");
    EXPECT_TRUE(c->ResponseStartsWith("NO", 2));
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].page, "install/Probe.asp");
    EXPECT_EQ(requests[0].body, "TSN=42");

    server.Script("install/Probe.asp", "Fault", 500);
    EXPECT_FALSE(PostInstallForm(c.get(), "Probe.asp", nullptr, &err));
    // The client's text, which names the status, the server's answer and the page.
    for (const char* part : {"500", "Fault", "(127.0.0.1:Probe)"}) EXPECT_NE(err.find(part), std::string::npos) << err;
}

TEST(ReportEvent, PostsTheFieldsInOrderWithTheTextInBase64) {
    CaServer server("", "", true);
    ulko::test::TrustTlsRoot(server);
    std::string host = "127.0.0.1:" + std::to_string(server.httpsPort());
    _TARVO_INFO info = User();
    const std::string text(100, 'e');
    ReportEvent(host.c_str(), &info, text.c_str(), nullptr, nullptr);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].page, "install/testres.asp");
    EXPECT_EQ(requests[0].scheme, "https") << "the user's data does not travel in clear";
    auto fields = ulko::test::DecodeForm(requests[0].body);
    std::vector<std::string> names;
    for (auto& f : fields) names.push_back(f.first);
    EXPECT_EQ(names, (std::vector<std::string>{"Err", "FIO", "IP", "IsOmra", "MAC", "N_Ver", "O", "Org_ID", "Src", "UN"}));
    ASSERT_EQ(fields.size(), 10u);
    EXPECT_EQ(fields[0].second.size(), 138u);
    EXPECT_EQ(fields[0].second.substr(78, 2), "\r\n");
    EXPECT_EQ(Base64Decoded(fields[0].second), text);
    EXPECT_NE(requests[0].body.find("%0D%0A"), std::string::npos);
    EXPECT_NE(requests[0].body.find("FIO=%C8%E2%E0%ED%EE%E2+%C8%E2%E0%ED&"), std::string::npos) << requests[0].body;
    AnsiString ip, mac;
    GetLocalIP(&ip);
    GetMAC(&mac);
    EXPECT_EQ(fields[2].second, ip);
    EXPECT_EQ(fields[3].second, "1");
    EXPECT_EQ(fields[4].second, mac);
    EXPECT_EQ(fields[5].second, "610");
    EXPECT_EQ(fields[6].second, "17");
    EXPECT_EQ(fields[7].second, "398303");
    EXPECT_EQ(fields[8].second, "-3");
    EXPECT_EQ(fields[9].second, "4711");
}

TEST(PostEventReport, CountsOnlyAnOkAsAccepted) {
    CaServer server;
    auto c = http_test::Make(http_test::Kind::WinHttp, false);
    ASSERT_EQ(c->Connect("127.0.0.1", server.httpPort()), 0);
    _TARVO_INFO info = User();
    // Given IP and MAC go as they are, but form-encoded: the fallback text has blanks.
    EXPECT_EQ(PostEventReport(c.get(), &info, "x", "00-11-22-33-44-55", "IP not defined"), 0);
    std::string body = server.Requests().back().body;
    EXPECT_NE(body.find("&IP=IP+not+defined&"), std::string::npos) << body;
    EXPECT_NE(body.find("&MAC=00-11-22-33-44-55&"), std::string::npos) << body;
    struct Row {
        const char* reply;
        int status;
        int result;
    } rows[] = {{"OK, thanks", 200, 0}, {"ok", 200, 3}, {"", 200, 3}, {"Fault", 500, 2}, {"missing", 404, 2}};
    for (const Row& row : rows) {
        server.Script("install/testres.asp", row.reply, row.status);
        EXPECT_EQ(PostEventReport(c.get(), &info, "x", nullptr, nullptr), row.result) << row.reply;
    }
    std::size_t sent = server.Requests().size();
    EXPECT_EQ(PostEventReport(c.get(), nullptr, "x", nullptr, nullptr), 0);
    EXPECT_EQ(server.Requests().size(), sent);
}

// What a workflow reports after a failed exchange is the client's error text: the secrets the
// client was given (here the proxy password, as a PIN would be) must not be in it.
TEST(ReportEvent, CarriesNoSecretOfTheClient) {
    CaServer server("", "", true);
    ulko::test::TrustTlsRoot(server);
    const std::string secret = "31415926";
    std::string host = "127.0.0.1:" + std::to_string(server.httpsPort());
    _TARVO_INFO info = User();
    for (http_test::Kind kind : {http_test::Kind::WinInet, http_test::Kind::WinHttp}) {
        auto c = http_test::Make(kind, false);
        c->SetUsePreconfigProxy(false);
        c->SetProxy(WINHTTP_ACCESS_TYPE_NAMED_PROXY, "127.0.0.1:" + std::to_string(ulko::test::FreePort()), "");
        c->SetProxyUser("user");
        c->SetProxyPassword(secret);
        ASSERT_EQ(c->Connect("127.0.0.1", server.httpPort()), 0);
        EXPECT_NE(c->ExecuteFormRequest("install/CanRequest.asp", nullptr, HTTP_METHOD_POST), 0);
        ReportEvent(host.c_str(), &info, c->GetLastErrorText().c_str(), nullptr, nullptr);
    }
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.body.find(secret), std::string::npos);
        std::string err = Base64Decoded(ulko::test::DecodeForm(r.body).at(0).second);
        EXPECT_NE(err.find("CanRequest"), std::string::npos) << err;
        EXPECT_EQ(err.find(secret), std::string::npos) << err;
    }
}

// The report goes over HTTPS with the CA's certificate checked: a server the root does not trust hears
// nothing, and ca.plain_http brings plain HTTP back for a CA that serves none.
TEST(ReportEvent, OverCheckedHttpsUnlessPlainHttpIsSet) {
    ulko::test::TempRoot root;  // its setting must not outlive the test
    CaServer server("", "", true);
    _TARVO_INFO info = User();
    std::string tls = "127.0.0.1:" + std::to_string(server.httpsPort());
    std::string plain = "127.0.0.1:" + std::to_string(server.httpPort());
    ReportEvent(tls.c_str(), &info, "untrusted", nullptr, nullptr);
    ReportEvent(plain.c_str(), &info, "plain port", nullptr, nullptr);
    EXPECT_TRUE(server.Requests().empty());

    ulko::test::WriteFile(std::string(platform::SystemRootDir()) + "/settings.ini", "ca.plain_http = 1\n");
    platform::ResetSystemRootForTests();  // settings are read once per root
    ReportEvent(plain.c_str(), &info, "in clear", nullptr, nullptr);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].scheme, "http");
    EXPECT_EQ(Base64Decoded(ulko::test::DecodeForm(requests[0].body).at(0).second), "in clear");
}

}  // namespace
