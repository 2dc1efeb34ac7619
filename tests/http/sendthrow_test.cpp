// The stand-alone request against the emulator: memory and file, resumption, error texts.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include <openssl/x509v3.h>  // before the crypt32 macros (X509_NAME...), which its names must not see

#include "http/SendThrowHTTP.h"

#include <gtest/gtest.h>

#include <filesystem>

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

    Settings("http.max_installer_bytes = 50000\n");
    http_test::Target target = http_test::OnDriveC("Distr.zip");
    EXPECT_EQ(SendThrowHTTPToFile(tls.c_str(), "_gen/60000", nullptr, 0, target.windows.c_str(), "GET", err, nullptr, 0),
              kReplyTooLarge);
    EXPECT_NE(std::string(err).find("http.max_installer_bytes"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(target.linux)) << "nothing of it stays on the disk";
    EXPECT_EQ(http_test::FilesBeside(target.linux), 0);
}

// A body sent beyond the bound with no length announced ends with the connection: the bound stops it
// all the same, and nothing of it stays.
TEST_F(SendThrow, AnUnannouncedBodyBeyondTheBoundIsCutAndDeleted) {
    Settings("ca.plain_http = 1\nhttp.max_installer_bytes = 50000\n");
    http_test::RawServer raw(1, {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(200000, 'x')});
    const std::string at = "127.0.0.1:" + std::to_string(raw.port());
    http_test::Target target = http_test::OnDriveC("Distr-unannounced.zip");
    std::filesystem::remove(target.linux);
    EXPECT_EQ(SendThrowHTTPToFile(at.c_str(), "distr/a.zip", nullptr, 0, target.windows.c_str(), "GET", err, nullptr, 0),
              kReplyTooLarge)
        << err;
    EXPECT_FALSE(std::filesystem::exists(target.linux));
    EXPECT_EQ(http_test::FilesBeside(target.linux), 0);
}

// A page or the signature ends at the deadline; the installer's archive, which may be large on a slow
// line, has none and ends only when it comes slower than the lowest rate.
TEST_F(SendThrow, PagesHaveADeadlineAndTheInstallerALowestRate) {
    Settings("ca.plain_http = 1\nhttp.deadline_ms = 500\nhttp.min_rate_bytes = 1\nhttp.min_rate_window_ms = 10000\n");
    char* out = nullptr;
    int length = 0;
    EXPECT_EQ(SendThrowHTTPToMemory(host().c_str(), "_gen/100000?slow_ms=50&block=100", nullptr, 0, &out, &length,
                                    "GET", err, nullptr),
              kReplyTooSlow);
    EXPECT_NE(std::string(err).find("http.deadline_ms"), std::string::npos) << err;
    EXPECT_EQ(out, nullptr);
    http_test::Target target = http_test::OnDriveC("Distr-slow.zip");
    std::filesystem::remove(target.linux);
    err[0] = '\0';
    ASSERT_EQ(SendThrowHTTPToFile(host().c_str(), "_gen/262144?slow_ms=300", nullptr, 0, target.windows.c_str(), "GET",
                                  err, nullptr, 0),
              0)
        << "four blocks over more than a second, past the pages' deadline: " << err;
    EXPECT_EQ(http_test::Slurp(target.linux), inet_test::Generated(0, 262144));
    Settings("ca.plain_http = 1\nhttp.min_rate_bytes = 100000\nhttp.min_rate_window_ms = 1000\n");
    err[0] = '\0';
    EXPECT_EQ(SendThrowHTTPToFile(host().c_str(), "_gen/1000000?slow_ms=50&block=1000", nullptr, 0,
                                  target.windows.c_str(), "GET", err, nullptr, 0),
              kReplyTooSlow)
        << "20 KB a second, below the 100 KB asked";
    EXPECT_NE(std::string(err).find("http.min_rate_bytes"), std::string::npos) << err;
}

// The installer's archive has a bound of its own that fits installers: one just over the pages' 64 MiB
// arrives with the default settings, while a page or signature in memory keeps the small bound.
TEST_F(SendThrow, TheInstallerHasABoundOfItsOwnAndPagesKeepTheSmallOne) {
    const std::size_t archive = 64u * 1024 * 1024 + 500;
    http_test::Target target = http_test::OnDriveC("Distr-big.zip");
    std::filesystem::remove(target.linux);
    const std::string page = "_gen/" + std::to_string(archive);
    ASSERT_EQ(SendThrowHTTPToFile(host().c_str(), page.c_str(), nullptr, 0, target.windows.c_str(), "GET", err, nullptr,
                                  0),
              0)
        << err;
    EXPECT_EQ(std::filesystem::file_size(target.linux), archive);
    std::filesystem::remove(target.linux);
    char* out = nullptr;
    int length = 0;
    EXPECT_EQ(SendThrowHTTPToMemory(host().c_str(), page.c_str(), nullptr, 0, &out, &length, "GET", err, nullptr),
              kReplyTooLarge);
    EXPECT_NE(std::string(err).find("http.max_reply_bytes"), std::string::npos) << err;
    EXPECT_EQ(out, nullptr);
}

// A download cut off by the program's end leaves its staged file; the next download of the archive
// removes it, and those that earlier releases left under random names, and leaves no other behind.
TEST_F(SendThrow, ADownloadRemovesWhatAnInterruptedOneLeftBesideTheArchive) {
    http_test::Target target = http_test::OnDriveC("Distr\\ulko-setup-630-32.zip");
    std::filesystem::create_directories(std::filesystem::path(target.linux).parent_path());
    std::filesystem::remove(target.linux);
    const std::string staged = target.linux + ".part";
    const std::string older = target.linux + ".0123abcd4567ef89.part";
    const std::string unrelated = target.linux + ".notes.part";
    for (const std::string& leftover : {staged, older, unrelated}) ulko::test::WriteFile(leftover, "cut off");
    ASSERT_EQ(SendThrowHTTPToFile(host().c_str(), "_gen/3000", nullptr, 0, target.windows.c_str(), "GET", err, nullptr,
                                  0),
              0)
        << err;
    EXPECT_EQ(ulko::test::ReadFile(target.linux), inet_test::Generated(0, 3000));
    EXPECT_FALSE(std::filesystem::exists(staged));
    EXPECT_FALSE(std::filesystem::exists(older));
    EXPECT_TRUE(std::filesystem::exists(unrelated)) << "only a download's own names are taken for its leftovers";
    std::filesystem::remove(unrelated);
    EXPECT_EQ(http_test::FilesBeside(target.linux), 0);
    // A resumed download continues the archive's bytes the same way.
    ulko::test::WriteFile(staged, "cut off");
    ASSERT_EQ(SendThrowHTTPToFile(host().c_str(), "_gen/5000", nullptr, 0, target.windows.c_str(), "GET", err, nullptr,
                                  3000),
              0)
        << err;
    EXPECT_EQ(ulko::test::ReadFile(target.linux), inet_test::Generated(0, 5000));
    EXPECT_EQ(http_test::FilesBeside(target.linux), 0);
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
