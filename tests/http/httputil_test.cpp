// Page names, URL parts, reply texts and numeric references; the factory, the gauge and the ping.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include <openssl/x509v3.h>  // before the crypt32 macros (X509_NAME...), which its names must not see

#include "http/CaClient.h"
#include "http/ReplyText.h"
#include "http/Url.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/Encoding.h"
#include "common/LocalFree.h"
#include "http_support.h"
#include "support/tiny_proxy.h"
#include "platform/kernel.h"

namespace {

TEST(GetPageName, TakesTheNameBeforeAsp) {
    struct Row {
        const char* path;
        const char* name;
    } rows[] = {{"install/LoginUser.asp", "LoginUser"},   {"install/GetCert.asp", "GetCert"},
                {"TestUsers/ping.asp", "ping"},           {"certificates/Certnew.p7b", "Certnew.p7b"},
                {"no-slash.asp", ""},                     {"", ""},
                {"a/b.asp/c.asp", "c"},                   {"a/b.aspx", "b"}};
    for (const Row& row : rows) EXPECT_EQ(GetPageName(row.path), row.name) << row.path;
}

TEST(ParseUrlParts, SplitsSchemeHostPortAndPath) {
    // Every output starts as a placeholder, so each check proves that the value was written and
    // not left over.
    std::string host = "h", path = "p", scheme = "s", port = "n";
    ASSERT_TRUE(ParseUrlParts("http://tsa.example:8777/tsp/tsp.srf", &host, &path, &scheme, &port));
    // The scheme keeps its colon, and when a port output is given the host loses its port.
    EXPECT_EQ(scheme, "http:");
    EXPECT_EQ(host, "tsa.example");
    EXPECT_EQ(port, "8777");
    EXPECT_EQ(path, "tsp/tsp.srf");
    // With no port output, the port stays on the host.
    ASSERT_TRUE(ParseUrlParts("http://tsa.example:8777/tsp", &host, nullptr, nullptr, nullptr));
    EXPECT_EQ(host, "tsa.example:8777");
    host = "untouched";
    // A URL with no path after its host fails and leaves the host as it was.
    EXPECT_FALSE(ParseUrlParts("http://tsa.example", &host, &path, &scheme, nullptr));
    EXPECT_EQ(host, "untouched");
    EXPECT_FALSE(ParseUrlParts("tsa.example/tsp", &host, &path, &scheme, nullptr));
}

// In the rows only decimal references from 192 to 255 decode, each to one byte; 191 and lower, 256
// and up, a missing semicolon and a sign all stay as text.
TEST(DecodeNumericEntities, GivesTheCodePageLettersOnly) {
    struct Row {
        const char* in;
        std::string out;
    } rows[] = {
        {"&#192;&#200;&#255;", "\xC0\xC8\xFF"},
        {"a&#191;b", "a&#191;b"},
        {"&#20;&#2000;", "&#20;&#2000;"},
        {"x &#256; &#512; &#768; &#999;", "x &#256; &#512; &#768; &#999;"},
        {"end &#", "end &#"},
        {"&#200 no semicolon", "&#200 no semicolon"},
        // A reference that follows an "&#" that starts none is still one.
        {"&#x &#200;", "&#x \xC8"},
        {"&#&#255;", "&#\xFF"},
        {"&#&#&#200;&#", "&#&#\xC8&#"},
        {"&#1&#200;;", "&#1\xC8;"},
        {"&#+20;", "&#+20;"},
        {"", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(DecodeNumericEntities(row.in), row.out) << row.in;
}

TEST(DecodeReplyText, ConvertsByTheCharsetOfTheContentType) {
    // The same word, in UTF-8 and in code page 1251, must come out as the same 1251 bytes.
    const std::string utf8 = "Ошибка";
    TLocalFree<char> a(DecodeReplyText("text/html; charset=utf-8", utf8.data(), static_cast<int>(utf8.size())));
    ASSERT_NE(a.Get(), nullptr);
    EXPECT_EQ(std::string(a.Get()), Cp1251("Ошибка"));
    const std::string ansi = Cp1251("Ошибка");
    TLocalFree<char> b(DecodeReplyText("text/html; charset=windows-1251", ansi.data(), static_cast<int>(ansi.size())));
    EXPECT_EQ(std::string(b.Get()), ansi);
    // UTF-16 without a terminator is read only as far as the body goes.
    const char wide[] = {'O', 0, 'K', 0, 'X'};
    // The length of 4 covers only the two wide characters, so the trailing X is never read.
    TLocalFree<char> c(DecodeReplyText("text/plain; charset=UTF-16", wide, 4));
    EXPECT_EQ(std::string(c.Get()), "OK");
    // No data, or a zero length, gives a null result rather than an empty text.
    EXPECT_EQ(DecodeReplyText("text/plain; charset=utf-8", nullptr, 0), nullptr);
    EXPECT_EQ(DecodeReplyText("text/plain", "abc", 0), nullptr);
}

void DeclareWindows(const std::string& lines) {
    ulko::test::WriteFile(std::string(platform::SystemRootDir()) + "/settings.ini", lines);
    platform::ResetSystemRootForTests();
}

// A null value deletes http_type; any other is written with the given type and size, so the test
// can try sizes and types that must not count.
void ForceType(const BYTE* value, DWORD size, DWORD type) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Sorv\\Config", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    if (value)
        RegSetValueExA(key, "http_type", 0, type, value, size);
    else
        RegDeleteValueA(key, "http_type");
    RegCloseKey(key);
}

TEST(GetHttpClientType, FollowsTheWindowsVersionAndTheForcedType) {
    struct Row {
        const char* settings;
        int type;
    } rows[] = {
        {"windows.version = 5.1.2600\nwindows.service_pack = Service Pack 2\n", 1},
        {"windows.version = 5.1.2600\nwindows.service_pack = Service Pack 3\n", 2},
        {"windows.version = 5.2.3790\nwindows.product_type = 3\nwindows.service_pack = Service Pack 2\n", 2},
        {"windows.version = 5.2.3790\nwindows.product_type = 3\nwindows.service_pack = Service Pack 1\n", 1},
        {"windows.version = 6.0.6000\nwindows.service_pack = \n", 2},
        {"windows.version = 5.0.2195\n", 1},
    };
    // The declared version and service pack pick the type: 5.1 gets 2 only with Service Pack 3,
    // 5.2 with product type 3 needs Service Pack 2, 6.0 gets 2 with none, and 5.0 stays at 1.
    for (const Row& row : rows) {
        DeclareWindows(row.settings);
        EXPECT_EQ(GetHttpClientType(), row.type) << row.settings;
    }
    DWORD two = 2, one = 1, seven = 7;
    DeclareWindows("windows.version = 5.0.2195\n");
    // A forced DWORD 2 outweighs the version, which alone gives 1, and the factory then builds
    // TWinHTTP.
    ForceType(reinterpret_cast<BYTE*>(&two), 4, REG_DWORD);
    EXPECT_EQ(GetHttpClientType(), 2);
    std::unique_ptr<TAllHTTP> winHttp(CreateHttpClient(false, 0));
    EXPECT_NE(dynamic_cast<TWinHTTP*>(winHttp.get()), nullptr);
    DeclareWindows("windows.version = 6.1.7601\n");
    // A four-byte REG_BINARY counts as forced too, taking 6.1 from 2 down to 1.
    ForceType(reinterpret_cast<BYTE*>(&one), 4, REG_BINARY);
    EXPECT_EQ(GetHttpClientType(), 1);
    ForceType(reinterpret_cast<BYTE*>(&seven), 4, REG_DWORD);
    // A forced 7 is reported as it is, yet the factory builds THTTP for it.
    EXPECT_EQ(GetHttpClientType(), 7);
    std::unique_ptr<TAllHTTP> winInet(CreateHttpClient(false, 0));
    EXPECT_NE(dynamic_cast<THTTP*>(winInet.get()), nullptr);
    // A value of another size is no forced type.
    ForceType(reinterpret_cast<const BYTE*>("1"), 2, REG_SZ);
    EXPECT_EQ(GetHttpClientType(), 2);
}

TEST(TProgressGauge, KeepsThePositionWithinItsBounds) {
    // Static, so that a callback with no captures can count.
    static int notified;
    notified = 0;
    TProgressGauge g;
    g.onChange = [](TProgressGauge*) { ++notified; };
    // Bounds start at 0 and 100: a position outside them is clamped to the nearer bound, and the
    // call returns false.
    EXPECT_FALSE(g.SetPosition(150));
    EXPECT_EQ(g.position, 100);
    EXPECT_FALSE(g.SetPosition(-5));
    EXPECT_EQ(g.position, 0);
    EXPECT_TRUE(g.StepBy(40));
    EXPECT_EQ(g.position, 40);
    // Lowering max below the position pulls the position down with it.
    EXPECT_FALSE(g.SetMax(30));
    EXPECT_EQ(g.max, 30);
    EXPECT_EQ(g.position, 30);
    g.min = 10;
    // A max below min is raised to min, so 5 becomes 10.
    EXPECT_FALSE(g.SetMax(5));
    EXPECT_EQ(g.max, 10);
    EXPECT_TRUE(g.SetMax(1000));
    // Six calls change the gauge, yet at least seven notices are expected, so some call notifies
    // more than once.
    EXPECT_GE(notified, 7);
}

TEST(PingServer, NeedsPongAndSaysWhoDidNotAnswer) {
    ulko::test::CaServer server("", "", true);
    ulko::test::TrustTlsRoot(server);
    DeclareWindows("windows.version = 6.1.7601\n");
    std::string host = "127.0.0.1:" + std::to_string(server.httpsPort());
    std::string err = "untouched";
    EXPECT_EQ(PingServer(host, &err), 0);
    EXPECT_EQ(err, "untouched");
    server.Script("TestUsers/ping.asp", "Maintenance");
    EXPECT_NE(PingServer(host, &err), 0);
    // Any other reply body gives an error text that names the host, followed by a CRLF and the
    // body.
    EXPECT_EQ(err, Cp1251("Ошибка доступа к ") + host + ":\r\nMaintenance");
    std::string dead = "127.0.0.1:" + std::to_string(ulko::test::FreePort());
    // A port with no answer at all gives only the prefix and the host.
    EXPECT_NE(PingServer(dead, &err), 0);
    EXPECT_EQ(err, Cp1251("Ошибка доступа к ") + dead);
}

}  // namespace
