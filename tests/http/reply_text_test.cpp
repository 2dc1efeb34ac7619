// Page names, URL parts, reply texts and numeric references.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include <openssl/x509v3.h>  // before the crypt32 macros (X509_NAME...), which its names must not see

#include "http/ReplyText.h"
#include "http/Url.h"

#include <gtest/gtest.h>

#include "common/Encoding.h"
#include "common/LocalFree.h"

namespace {

TEST(GetPageName, TakesTheNameBeforeAsp) {
    // The name is what lies between the last slash and ".asp". A path with no slash gives an empty
    // name, as does an empty path. "a/b.asp/c.asp" → "c" shows that the last slash is the one
    // taken, and "b.aspx" → "b" shows that ".asp" need not end the path. A name without ".asp" is
    // kept whole: Certnew.p7b.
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
    // Every output starts non-empty, so each check proves a value was written.
    std::string host = "h", path = "p", scheme = "s", port = "n";
    ASSERT_TRUE(ParseUrlParts("http://tsa.example:8777/tsp/tsp.srf", &host, &path, &scheme, &port));
    EXPECT_EQ(scheme, "http:");
    EXPECT_EQ(host, "tsa.example");
    EXPECT_EQ(port, "8777");
    EXPECT_EQ(path, "tsp/tsp.srf");
    // With no path output asked for, the host keeps its port: "tsa.example:8777".
    ASSERT_TRUE(ParseUrlParts("http://tsa.example:8777/tsp", &host, nullptr, nullptr, nullptr));
    EXPECT_EQ(host, "tsa.example:8777");
    host = "untouched";
    // A URL with no path after the host fails, and so does one with no scheme. On failure the host
    // output is left as it was.
    EXPECT_FALSE(ParseUrlParts("http://tsa.example", &host, &path, &scheme, nullptr));
    EXPECT_EQ(host, "untouched");
    EXPECT_FALSE(ParseUrlParts("tsa.example/tsp", &host, &path, &scheme, nullptr));
}

TEST(DecodeNumericEntities, GivesTheCodePageLettersOnly) {
    // The rows pin the decoded range to 192..255, each value becoming one byte (200 → 0xC8). 191,
    // 256 and above, a missing semicolon and a signed number all stay as text.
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
    const std::string utf8 = "Ошибка";
    TLocalFree<char> a(DecodeReplyText("text/html; charset=utf-8", utf8.data(), static_cast<int>(utf8.size())));
    ASSERT_NE(a.Get(), nullptr);
    EXPECT_EQ(std::string(a.Get()), Cp1251("Ошибка"));
    const std::string ansi = Cp1251("Ошибка");
    TLocalFree<char> b(DecodeReplyText("text/html; charset=windows-1251", ansi.data(), static_cast<int>(ansi.size())));
    EXPECT_EQ(std::string(b.Get()), ansi);
    // UTF-16 without a terminator is read only as far as the body goes.
    const char wide[] = {'O', 0, 'K', 0, 'X'};
    TLocalFree<char> c(DecodeReplyText("text/plain; charset=UTF-16", wide, 4));
    EXPECT_EQ(std::string(c.Get()), "OK");
    // A null or zero-length body gives nullptr rather than an empty string.
    EXPECT_EQ(DecodeReplyText("text/plain; charset=utf-8", nullptr, 0), nullptr);
    EXPECT_EQ(DecodeReplyText("text/plain", "abc", 0), nullptr);
}

}  // namespace
