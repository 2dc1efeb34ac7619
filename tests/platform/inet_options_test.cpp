// The URL and proxy queries of both fronts: what a request handle says it fetched after redirects, and
// which proxy a handle really goes through, by the size-query rules.
#include <openssl/x509v3.h>  // before the crypt32 macros (X509_NAME...), which its names must not see

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "inet_support.h"
#include "support/tiny_proxy.h"

#include <httplib.h>  // after the layer's names: its resolver header defines DELETE its own way

namespace {

using ulko::test::CaServer;

// Scripts a page through the emulator's plain-HTTP control endpoint to answer 302 with the given
// Location; an ASSERT failure here leaves only this helper, so the calling test goes on after a
// failed setup.
void Redirect(const CaServer& server, const std::string& page, const std::string& location) {
    httplib::Client cli("127.0.0.1", server.httpPort());
    auto res = cli.Post("/_control/script", httplib::Params{{"page", page}, {"status", "302"}, {"location", location}});
    ASSERT_TRUE(res && res->status == 200);
}

// Origin with scheme and port and no trailing slash, so callers append "/page".
std::string Base(const CaServer& server) { return "http://127.0.0.1:" + std::to_string(server.httpPort()); }

// The text of INTERNET_OPTION_URL, checking the size query on the way.
std::string WinInetUrl(HINTERNET request) {
    DWORD size = 0;
    // The marker shows the error checked below was set by this call and not left from an earlier
    // one.
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(InternetQueryOptionA(request, INTERNET_OPTION_URL, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::string small(size - 1, 'x');
    DWORD smallSize = size - 1;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(InternetQueryOptionA(request, INTERNET_OPTION_URL, small.data(), &smallSize));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(smallSize, size);
    EXPECT_EQ(small, std::string(size - 1, 'x'));
    std::string url(size, 'x');
    EXPECT_TRUE(InternetQueryOptionA(request, INTERNET_OPTION_URL, url.data(), &size));
    EXPECT_EQ(size, url.size() - 1);  // the text without its zero
    EXPECT_EQ(url.back(), '\0');
    // Drops the zero so the result compares equal to plain text.
    url.resize(size);
    return url;
}

TEST(InetUrl, WinInetRequestGivesWhereTheRedirectsLed) {
    CaServer server;
    Redirect(server, "install/old.asp", "/install/moved.asp");
    Redirect(server, "install/moved.asp", "/TestUsers/ping.asp");
    HINTERNET s = InternetOpenA("t", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET c = InternetConnectA(s, "127.0.0.1", static_cast<INTERNET_PORT>(server.httpPort()), nullptr, nullptr,
                                   INTERNET_SERVICE_HTTP, 0, 1);
    // The object name has no leading slash, yet the URL is expected with one and is complete
    // before anything is sent; after sending it must name where both redirects ended.
    HINTERNET r = HttpOpenRequestA(c, "GET", "install/old.asp", nullptr, nullptr, nullptr, 0, 1);
    EXPECT_EQ(WinInetUrl(r), Base(server) + "/install/old.asp");
    ASSERT_TRUE(HttpSendRequestA(r, nullptr, 0, nullptr, 0)) << GetLastError();
    EXPECT_EQ(WinInetUrl(r), Base(server) + "/TestUsers/ping.asp");
    char body[8] = {};
    DWORD read = 0;
    // Reading one byte less than the buffer keeps the last zero, so EXPECT_STREQ reads a
    // terminated string.
    EXPECT_TRUE(InternetReadFile(r, body, sizeof body - 1, &read));
    EXPECT_STREQ(body, "PONG");

    DWORD size = 64;
    char buf[64];
    SetLastError(0xdeadbeef);
    // A connection handle has no URL of its own, so the option is refused with the handle-type
    // error even though the buffer would be large enough.
    EXPECT_FALSE(InternetQueryOptionA(c, INTERNET_OPTION_URL, buf, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_TYPE));
    InternetCloseHandle(s);
}

TEST(InetUrl, WinHttpRequestGivesWhereTheRedirectsLed) {
    CaServer server;
    Redirect(server, "install/old.asp", "/TestUsers/ping.asp");
    HINTERNET s = WinHttpOpen(u"t", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    HINTERNET c = WinHttpConnect(s, u"127.0.0.1", static_cast<INTERNET_PORT>(server.httpPort()), 0);
    HINTERNET r = WinHttpOpenRequest(c, u"GET", u"install/old.asp", nullptr, nullptr, nullptr, 0);
    ASSERT_TRUE(WinHttpSendRequest(r, nullptr, 0, nullptr, 0, 0, 0));
    ASSERT_TRUE(WinHttpReceiveResponse(r, nullptr));
    // WinHTTP counts bytes of UTF-16: for a URL of n characters the failed query reports (n+1)*2
    // and the good one n*2, so 39 characters give 80 and then 78.
    DWORD size = 0;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(WinHttpQueryOption(r, WINHTTP_OPTION_URL, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::u16string want = inet_test::W(Base(server) + "/TestUsers/ping.asp");
    EXPECT_EQ(size, (want.size() + 1) * sizeof(WCHAR));
    std::u16string url(want.size() + 1, u'x');
    EXPECT_TRUE(WinHttpQueryOption(r, WINHTTP_OPTION_URL, url.data(), &size));
    EXPECT_EQ(size, want.size() * sizeof(WCHAR));
    // The buffer starts full of 'x', so matching want plus a zero shows the terminator was written
    // too.
    EXPECT_EQ(url, want + u'\0');
    WinHttpCloseHandle(s);
}

struct ProxyAnswer {
    DWORD access = 0;
    std::string proxy, bypass;
};

// Same size rules for the proxy option, with the required size covering at least the fixed struct;
// a null handle asks for the process-wide setting, and the strings are copied into std::string
// before buffer is freed on return.
ProxyAnswer QueryProxy(HINTERNET handle) {
    ProxyAnswer a;
    DWORD size = 0;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(InternetQueryOptionA(handle, INTERNET_OPTION_PROXY, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_GE(size, sizeof(INTERNET_PROXY_INFO));
    std::vector<char> buffer(size);
    // On failure the answer stays zero and empty, so the caller's comparisons fail as well and
    // name the row.
    if (!InternetQueryOptionA(handle, INTERNET_OPTION_PROXY, buffer.data(), &size)) {
        ADD_FAILURE() << GetLastError();
        return a;
    }
    const auto* info = reinterpret_cast<const INTERNET_PROXY_INFO*>(buffer.data());
    a.access = info->dwAccessType;
    a.proxy = info->lpszProxy ? info->lpszProxy : "";
    a.bypass = info->lpszProxyBypass ? info->lpszProxyBypass : "";
    return a;
}

// Proxy variables and the user's proxy setting are cleared before and after each test so neither
// carries into the next; TearDown simply runs SetUp again.
class ProxyQuery : public testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            unsetenv(v);
        ulko::test::ClearUserProxy();
    }
    void TearDown() override { SetUp(); }
};

// The first argument of SetUserProxy switches the setting on. The null handle and the
// preconfigured session both answer with the user's proxy and bypass; the explicit session answers
// with what InternetOpenA got and its connection inherits that; the direct session answers with
// empty strings.
TEST_F(ProxyQuery, HandlesAnswerWhatTheyGoThrough) {
    ulko::test::SetUserProxy(1, "proxy.corp:3128", "<local>;*.rzd");
    HINTERNET preconfig = InternetOpenA("t", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    HINTERNET explicitly = InternetOpenA("t", INTERNET_OPEN_TYPE_PROXY, "other:8080", "ca.local", 0);
    HINTERNET direct = InternetOpenA("t", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET connection =
        InternetConnectA(explicitly, "127.0.0.1", 80, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 1);
    struct Row {
        const char* name;
        HINTERNET handle;
        DWORD access;
        const char* proxy;
        const char* bypass;
    } rows[] = {
        {"process", nullptr, INTERNET_OPEN_TYPE_PROXY, "proxy.corp:3128", "<local>;*.rzd"},
        {"preconfigured session", preconfig, INTERNET_OPEN_TYPE_PROXY, "proxy.corp:3128", "<local>;*.rzd"},
        {"explicit session", explicitly, INTERNET_OPEN_TYPE_PROXY, "other:8080", "ca.local"},
        {"its connection", connection, INTERNET_OPEN_TYPE_PROXY, "other:8080", "ca.local"},
        {"direct session", direct, INTERNET_OPEN_TYPE_DIRECT, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ProxyAnswer a = QueryProxy(row.handle);
        EXPECT_EQ(a.access, row.access);
        EXPECT_EQ(a.proxy, row.proxy);
        EXPECT_EQ(a.bypass, row.bypass);
    }
    // Switched off, the user's settings mean no proxy; without any, the environment's proxy is used.
    ulko::test::SetUserProxy(0, "proxy.corp:3128", "");
    EXPECT_EQ(QueryProxy(preconfig).access, static_cast<DWORD>(INTERNET_OPEN_TYPE_DIRECT));
    ulko::test::ClearUserProxy();
    setenv("http_proxy", "http://127.0.0.1:3128/", 1);
    setenv("no_proxy", "localhost,.rzd", 1);
    ProxyAnswer env = QueryProxy(preconfig);
    EXPECT_EQ(env.proxy, "http=127.0.0.1:3128");
    EXPECT_EQ(env.bypass, "localhost;.rzd");
    InternetCloseHandle(preconfig);
    InternetCloseHandle(explicitly);
    InternetCloseHandle(direct);
}

// The five options GetProxyInfo asks for, in its order.
struct PerConnection {
    BOOL ok = FALSE;
    DWORD error = 0;
    // flags comes from the third option; optionError is the list's dwOptionError as the call left
    // it.
    DWORD flags = 0, optionError = 0;
    std::string script, server, bypass;
};

// Asks for the per-user options through a null handle in a fixed order, plus an optional sixth id
// that raises the count from 5 to 6; dwOptionError starts at the marker so a written value shows.
// Returned strings are copied, then released with GlobalFree, which returns null on success; the
// autodiscovery flags at index 1 are requested but not kept.
PerConnection QueryPerConnection(DWORD extraOption = 0) {
    INTERNET_PER_CONN_OPTIONA options[6] = {};
    DWORD ids[] = {INTERNET_PER_CONN_AUTOCONFIG_URL, INTERNET_PER_CONN_AUTODISCOVERY_FLAGS, INTERNET_PER_CONN_FLAGS,
                   INTERNET_PER_CONN_PROXY_BYPASS, INTERNET_PER_CONN_PROXY_SERVER, extraOption};
    for (int i = 0; i < 6; ++i) options[i].dwOption = ids[i];
    INTERNET_PER_CONN_OPTION_LISTA list{sizeof list, nullptr, extraOption ? 6u : 5u, 0xdeadbeef, options};
    DWORD size = sizeof list;
    PerConnection p;
    SetLastError(0xdeadbeef);
    p.ok = InternetQueryOptionA(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size);
    p.error = GetLastError();
    p.optionError = list.dwOptionError;
    // After a failure no string is read or freed.
    if (!p.ok) return p;
    auto take = [](LPSTR text) {
        std::string s = text ? text : "";
        if (text) {
            EXPECT_EQ(GlobalFree(text), nullptr);
        }
        return s;
    };
    p.script = take(options[0].Value.pszValue);
    p.flags = options[2].Value.dwValue;
    p.bypass = take(options[3].Value.pszValue);
    p.server = take(options[4].Value.pszValue);
    return p;
}

TEST_F(ProxyQuery, PerConnectionOptionsAreTheUsersSettings) {
    // With nothing set, the flags are PROXY_TYPE_DIRECT alone and there is no server.
    PerConnection none = QueryPerConnection();
    ASSERT_TRUE(none.ok);
    EXPECT_EQ(none.flags, static_cast<DWORD>(PROXY_TYPE_DIRECT));
    EXPECT_EQ(none.server, "");

    ulko::test::SetUserProxy(1, "http=proxy.corp:3128", "<local>");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                            KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    const char script[] = "http://wpad.corp/proxy.pac";
    // sizeof script counts the zero, so the value is stored with its terminator.
    RegSetValueExA(key, "AutoConfigURL", 0, REG_SZ, reinterpret_cast<const BYTE*>(script), sizeof script);
    RegCloseKey(key);
    PerConnection user = QueryPerConnection();
    ASSERT_TRUE(user.ok);
    // With the proxy switched on and a script URL set, the flags combine direct, proxy and
    // auto-proxy-URL, and each string comes back as it was set.
    EXPECT_EQ(user.flags, static_cast<DWORD>(PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY | PROXY_TYPE_AUTO_PROXY_URL));
    EXPECT_EQ(user.server, "http=proxy.corp:3128");
    EXPECT_EQ(user.bypass, "<local>");
    EXPECT_EQ(user.script, script);

    // An unknown id at index 5 fails the whole call with ERROR_INVALID_PARAMETER and reports 5,
    // the zero-based index of that entry, in dwOptionError.
    PerConnection bad = QueryPerConnection(77);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(bad.optionError, 5u);

    // A list whose dwSize is one byte short of the struct is refused with the same error.
    INTERNET_PER_CONN_OPTION_LISTA list{sizeof list - 1, nullptr, 0, 0, nullptr};
    DWORD size = sizeof list;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(InternetQueryOptionA(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The client-certificate option of both fronts: a request's, with the whole context; the context is the
// request's own reference from then on.
TEST(InetClientCert, TheOptionTakesAContextOnARequestOnly) {
    CaServer server;
    const std::string der = server.RootCertificate();
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                       static_cast<DWORD>(der.size()));
    ASSERT_NE(cert, nullptr);
    // The set-option calls take a non-const buffer, hence the cast on the context the root
    // certificate's DER was wrapped in.
    auto* buffer = const_cast<CERT_CONTEXT*>(cert);
    HINTERNET s = InternetOpenA("t", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET c = InternetConnectA(s, "127.0.0.1", 443, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 1);
    HINTERNET r = HttpOpenRequestA(c, "GET", "x", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 1);
    struct Row {
        const char* name;
        HINTERNET handle;
        DWORD length;
        DWORD error;  // 0: accepted
    } rows[] = {
        {"the process", nullptr, sizeof(CERT_CONTEXT), ERROR_INTERNET_INVALID_OPTION},
        {"a session", s, sizeof(CERT_CONTEXT), ERROR_INTERNET_INCORRECT_HANDLE_TYPE},
        {"a short length", r, sizeof(void*), ERROR_INTERNET_BAD_OPTION_LENGTH},
        {"a request", r, sizeof(CERT_CONTEXT), 0},
    };
    // Only a request takes the option, and only with the whole CERT_CONTEXT as its length: the
    // null handle, the session and a pointer-sized length each fail with their own error, while a
    // success leaves the marker in place.
    for (const Row& row : rows) {
        SetLastError(0xdeadbeef);
        BOOL ok = InternetSetOptionA(row.handle, INTERNET_OPTION_CLIENT_CERT_CONTEXT, buffer, row.length);
        EXPECT_EQ(ok != FALSE, row.error == 0) << row.name;
        EXPECT_EQ(GetLastError(), row.error ? row.error : 0xdeadbeef) << row.name;
    }
    HINTERNET ws = WinHttpOpen(u"t", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    HINTERNET wc = WinHttpConnect(ws, u"127.0.0.1", 443, 0);
    HINTERNET wr = WinHttpOpenRequest(wc, u"GET", u"x", nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE);
    SetLastError(0xdeadbeef);
    // WinHTTP likewise refuses the option on a connection and takes it on a request.
    EXPECT_FALSE(WinHttpSetOption(wc, WINHTTP_OPTION_CLIENT_CERT_CONTEXT, buffer, sizeof(CERT_CONTEXT)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE));
    EXPECT_TRUE(WinHttpSetOption(wr, WINHTTP_OPTION_CLIENT_CERT_CONTEXT, buffer, sizeof(CERT_CONTEXT)));
    // Freed by its caller, the context lives on in the requests until they close.
    EXPECT_TRUE(CertFreeCertificateContext(cert));
    EXPECT_TRUE(InternetCloseHandle(s));
    EXPECT_TRUE(WinHttpCloseHandle(ws));
}

}  // namespace
