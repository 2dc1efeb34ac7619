// The stand-alone request against the emulator: memory and file, resumption, error texts.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include <openssl/x509v3.h>  // before the crypt32 macros (X509_NAME...), which its names must not see

#include "http/SendThrowHTTP.h"

#include <gtest/gtest.h>

#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "platform/kernel/file.h"
#include "http_support.h"
#include "support/tiny_proxy.h"

namespace {

using ulko::test::CaServer;

// The root's settings, read again.
void Settings(const std::string& text) {
    ulko::test::WriteFile(std::string(platform::SystemRootDir()) + "/settings.ini", text);
    platform::ResetSystemRootForTests();
}

// These cases run over plain HTTP, as an installation whose CA serves no HTTPS has it.
class SendThrow : public testing::Test {
protected:
    void SetUp() override { Settings("ca.plain_http = 1\n"); }
    std::string host() const { return "127.0.0.1:" + std::to_string(server.httpPort()); }
    CaServer server;
    char err[4096] = {};
};

// By default the request goes over HTTPS with the server's certificate checked: the trusted CA's server
// answers, an untrusted one and a plain port are refused; a file download stops at the reply limit.
TEST(SendThrowSecure, OverCheckedHttpsByDefault) {
    CaServer server("", "", true);
    const std::string tls = "127.0.0.1:" + std::to_string(server.httpsPort());
    const std::string plain = "127.0.0.1:" + std::to_string(server.httpPort());
    server.Script("install/instdisk_v.asp", "/distr/x.zip", 200, 0, -1, true);
    char err[4096] = {};
    char* out = nullptr;
    int length = 0;
    EXPECT_EQ(SendThrowHTTPToMemory(tls.c_str(), "install/instdisk_v.asp", nullptr, 0, &out, &length, "POST", err,
                                    nullptr),
              8)
        << "a server the root does not trust";
    EXPECT_NE(std::string(err).find("2f0d"), std::string::npos) << err;  // ERROR_INTERNET_INVALID_CA
    err[0] = '\0';
    EXPECT_NE(SendThrowHTTPToMemory(plain.c_str(), "install/instdisk_v.asp", nullptr, 0, &out, &length, "POST", err,
                                    nullptr),
              0)
        << "no TLS on the plain port";
    EXPECT_TRUE(server.Requests().empty()) << "nothing reached the server in clear";

    ulko::test::TrustTlsRoot(server);
    platform::ResetSystemRootForTests();
    err[0] = '\0';
    ASSERT_EQ(SendThrowHTTPToMemory(tls.c_str(), "install/instdisk_v.asp", nullptr, 0, &out, &length, "POST", err,
                                    nullptr),
              0)
        << err;
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(length)), "/distr/x.zip");
    LocalFree(out);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].scheme, "https");

    Settings("http.max_reply_bytes = 50000\n");
    http_test::Target target = http_test::OnDriveC("Distr.zip");
    EXPECT_EQ(SendThrowHTTPToFile(tls.c_str(), "_gen/60000", nullptr, 0, target.windows.c_str(), "GET", err, nullptr, 0),
              kReplyTooLarge);
    EXPECT_NE(std::string(err).find("http.max_reply_bytes"), std::string::npos) << err;
    EXPECT_LE(http_test::Slurp(target.linux).size(), 50000u) << "no more than the limit reaches the disk";
}

TEST_F(SendThrow, PostsAFormAndGivesTheReplyInMemory) {
    server.Script("install/instdisk_v.asp", "OK");
    std::vector<std::string> items = {"a=1", "b=2"};
    char* out = reinterpret_cast<char*>(1);
    int length = -1;
    ASSERT_EQ(PostFormThrowHTTP(host().c_str(), "install/instdisk_v.asp", &items, &out, &length, err), 0) << err;
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(length)), "OK");
    EXPECT_EQ(out[length], '\0');
    LocalFree(out);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "a=1&b=2");
    EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
    EXPECT_STREQ(err, "");
}

TEST_F(SendThrow, ErrorsSayWhatAndWhere) {
    server.Script("install/instdisk_v.asp", "gone", 404);
    char* out = nullptr;
    int length = 0;
    EXPECT_EQ(SendThrowHTTPToMemory(host().c_str(), "install/instdisk_v.asp", nullptr, 0, &out, &length, "POST", err,
                                    nullptr),
              404);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(std::string(err), Cp1251("SendThrowHTTP. Ошибка Возвращен неверный код возврата HTTP: 404.\r\n Не найден "
                                       "путь на сервере ") +
                                     host() + " (" + host() + ")");
    // A server that cannot be reached: the path, then the host.
    std::string dead = "127.0.0.1:" + std::to_string(ulko::test::FreePort());
    err[0] = '\0';
    EXPECT_EQ(SendThrowHTTPToMemory(dead.c_str(), "install/x.asp", nullptr, 0, &out, &length, "GET", err, nullptr), 8);
    EXPECT_EQ(std::string(err).rfind(Cp1251("SendThrowHTTP. Ошибка при отправке запроса.")), 0u) << err;
    EXPECT_NE(std::string(err).find(" (" + dead + ")"), std::string::npos);
    // A body that breaks off is a failure, and its partial block is not handed out.
    err[0] = '\0';
    EXPECT_EQ(SendThrowHTTPToMemory(host().c_str(), "_gen/100000?drop_after=40000", nullptr, 0, &out, &length, "GET",
                                    err, nullptr),
              10);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(length, 0);
    std::string text = err;
    EXPECT_EQ(text.rfind(Cp1251("SendThrowHTTP. Ошибка получения информации после отправки запроса.\r\nОшибка LE № ") +
                             "2eff: ",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.substr(text.size() - host().size() - 3), " (" + host() + ")");
}

TEST_F(SendThrow, FollowsRedirectsOnItsServerOnly) {
    http_test::ScriptRedirect(server, "install/Distr.asp", "/TestUsers/ping.asp");
    char* out = nullptr;
    int length = 0;
    ASSERT_EQ(SendThrowHTTPToMemory(host().c_str(), "install/Distr.asp", nullptr, 0, &out, &length, "GET", err, nullptr),
              0)
        << err;
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(length)), "PONG");
    LocalFree(out);

    // The same emulator under another name is another server: its reply is not taken.
    std::string elsewhere = "http://localhost:" + std::to_string(server.httpPort()) + "/TestUsers/ping.asp";
    http_test::ScriptRedirect(server, "install/Distr.asp", elsewhere);
    http_test::Target target = http_test::OnDriveC("Distr.zip");
    EXPECT_EQ(SendThrowHTTPToFile(host().c_str(), "install/Distr.asp", nullptr, 0, target.windows.c_str(), "GET", err,
                                  nullptr, 0),
              8);
    std::string text = err;
    EXPECT_EQ(text.rfind(Cp1251("SendThrowHTTP. Ошибка при отправке запроса."), 0), 0u) << text;
    EXPECT_NE(text.find(Cp1251("Запрос переадресован на другой сервер: ") + elsewhere), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - host().size() - 3), " (" + host() + ")");
    EXPECT_EQ(http_test::Slurp(target.linux), "");
}

TEST_F(SendThrow, DownloadsIntoAFileAndResumesOnlyWhereItStopped) {
    http_test::Target target = http_test::OnDriveC("Distr.zip");
    ulko::test::WriteFile(target.linux, std::string(90000, 'z'));
    static int moves;
    moves = 0;
    TProgressGauge bar;
    bar.onChange = [](TProgressGauge*) { ++moves; };
    ASSERT_EQ(SendThrowHTTPToFile(host().c_str(), "_gen/60000", nullptr, 0, target.windows.c_str(), "GET", err, &bar, 0),
              0)
        << err;
    EXPECT_EQ(http_test::Slurp(target.linux), inet_test::Generated(0, 60000));
    EXPECT_GT(moves, 10);
    EXPECT_EQ(bar.position, 0);

    ulko::test::WriteFile(target.linux, inet_test::Generated(0, 25000));
    ASSERT_EQ(SendThrowHTTPToFile(host().c_str(), "_gen/60000", nullptr, 0, target.windows.c_str(), "GET", err, &bar,
                                  25000),
              0)
        << err;
    EXPECT_EQ(http_test::Slurp(target.linux), inet_test::Generated(0, 60000));

    ulko::test::WriteFile(target.linux, inet_test::Generated(0, 24999));
    EXPECT_EQ(SendThrowHTTPToFile(host().c_str(), "_gen/60000", nullptr, 0, target.windows.c_str(), "GET", err, &bar,
                                  25000),
              2);
    EXPECT_EQ(std::string(err).rfind(Cp1251("SendThrowHTTP. SetFilePointer failed!"), 0), 0u) << err;
    EXPECT_EQ(http_test::Slurp(target.linux), inet_test::Generated(0, 24999));

    // An offset past the body's end is no resumption either: the file stays as it was.
    ulko::test::WriteFile(target.linux, inet_test::Generated(0, 70000));
    err[0] = '\0';
    EXPECT_EQ(SendThrowHTTPToFile(host().c_str(), "_gen/60000", nullptr, 0, target.windows.c_str(), "GET", err, &bar,
                                  70000),
              2);
    EXPECT_EQ(http_test::Slurp(target.linux).size(), 70000u);

    // A download that breaks off leaves no more than it received.
    ulko::test::WriteFile(target.linux, std::string(90000, 'z'));
    err[0] = '\0';
    EXPECT_EQ(SendThrowHTTPToFile(host().c_str(), "_gen/60000?drop_after=30000", nullptr, 0, target.windows.c_str(),
                                  "GET", err, &bar, 0),
              10);
    std::string left = http_test::Slurp(target.linux);
    EXPECT_LE(left.size(), 30000u);
    EXPECT_EQ(left, inet_test::Generated(0, left.size()));
}

}  // namespace
