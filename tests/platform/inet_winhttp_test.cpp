// WinHTTP conformance: the order of the calls, header queries in UTF-16 and their buffer rules,
// time-outs and options.
#include <gtest/gtest.h>

#include <cstring>

#include "inet_support.h"

namespace {

using ulko::test::CaServer;

// Checks WinHTTP's own rules against the emulator's test server: receive and header queries are
// refused before their turn, timeouts are taken only on a session and within range, header query
// sizes count bytes of UTF-16, and an HTTPS request has client certificate, timeout and security
// options. Tree opens a session, connection and POST request in one step and closes the whole set
// through the session when it leaves scope, so each test only drives the request. The calls
// expected to fail are preceded by a sentinel last error, so the expected code is known to come
// from that call.
struct Tree {
    Tree(int port, const char16_t* page, DWORD flags = 0) {
        session = WinHttpOpen(u"test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
        connection = WinHttpConnect(session, u"127.0.0.1", static_cast<INTERNET_PORT>(port), 0);
        // The request is a POST with no body, and it is sent with zero lengths in every test here.
        request = WinHttpOpenRequest(connection, u"POST", page, nullptr, nullptr, nullptr, flags);
    }
    // Closing the session closes the connection and request under it.
    ~Tree() { WinHttpCloseHandle(session); }
    HINTERNET session, connection, request;
};

TEST(WinHttpCalls, KeepTheirOrder) {
    CaServer server;
    Tree t(server.httpPort(), u"TestUsers/ping.asp");
    DWORD n = 0, size = sizeof n;
    SetLastError(0xdeadbeef);
    // Before any send there is nothing to receive, so the state error comes back.
    EXPECT_FALSE(WinHttpReceiveResponse(t.request, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INCORRECT_HANDLE_STATE));
    ASSERT_TRUE(WinHttpSendRequest(t.request, nullptr, 0, nullptr, 0, 0, 0));
    // Headers come only after the reply was received.
    SetLastError(0xdeadbeef);
    // After the send but before the receive, headers are still refused.
    EXPECT_FALSE(WinHttpQueryHeaders(t.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &n,
                                     &size, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INCORRECT_HANDLE_STATE));
    ASSERT_TRUE(WinHttpReceiveResponse(t.request, nullptr));
    ASSERT_TRUE(WinHttpQueryHeaders(t.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &n,
                                    &size, nullptr));
    EXPECT_EQ(n, 200u);
    SetLastError(0xdeadbeef);
    // A connection handle is the wrong type for timeouts, which go on a session.
    EXPECT_FALSE(WinHttpSetTimeouts(t.connection, 1, 1, 1, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE));
    SetLastError(0xdeadbeef);
    // -2 for the connect timeout is out of range, while -1 is taken for the send timeout below.
    EXPECT_FALSE(WinHttpSetTimeouts(t.session, 0, -2, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0xdeadbeef);
    // WinInet's close refuses a WinHTTP handle by its type.
    EXPECT_FALSE(InternetCloseHandle(t.request));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_TYPE));
}

TEST(WinHttpQueries, FollowTheBufferRulesInBytes) {
    CaServer server;
    Tree t(server.httpPort(), u"TestUsers/ping.asp");
    ASSERT_TRUE(WinHttpSendRequest(t.request, nullptr, 0, nullptr, 0, 0, 0));
    ASSERT_TRUE(WinHttpReceiveResponse(t.request, nullptr));
    // Sizes count bytes. With a null buffer, Content-Length "4" needs 4 bytes, the digit and its
    // terminator. "200" needs 8 bytes, so 6 is short, and after success size is 6, without the
    // terminator. A missing header leaves size at 64. The custom name matches whatever its case.
    struct Row {
        const char* name;
        DWORD level;
        const char16_t* header;
        bool nullBuffer;
        DWORD size;
        BOOL ok;
        DWORD error;
        DWORD sizeAfter;
        const char16_t* text;
    } rows[] = {
        {"size query", WINHTTP_QUERY_CUSTOM, u"Content-Length", true, 0, FALSE, ERROR_INSUFFICIENT_BUFFER, 4, nullptr},
        {"text", WINHTTP_QUERY_CUSTOM, u"content-length", false, 64, TRUE, 0xdeadbeef, 2, u"4"},
        {"short", WINHTTP_QUERY_STATUS_CODE, nullptr, false, 6, FALSE, ERROR_INSUFFICIENT_BUFFER, 8, nullptr},
        {"exact", WINHTTP_QUERY_STATUS_CODE, nullptr, false, 8, TRUE, 0xdeadbeef, 6, u"200"},
        {"missing", WINHTTP_QUERY_CUSTOM, u"X-None", false, 64, FALSE, ERROR_WINHTTP_HEADER_NOT_FOUND, 64, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        char16_t buffer[32];
        // Filling with '#' shows whether a failed query wrote into the buffer.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        DWORD size = row.size;
        SetLastError(0xdeadbeef);
        EXPECT_EQ(WinHttpQueryHeaders(t.request, row.level, row.header, row.nullBuffer ? nullptr : buffer, &size, nullptr),
                  row.ok);
        EXPECT_EQ(GetLastError(), row.error);
        EXPECT_EQ(size, row.sizeAfter);
        // On failure the first unit must still be '#', so nothing was written.
        if (row.text) EXPECT_EQ(std::u16string(buffer), row.text);
        else EXPECT_EQ(buffer[0], u'#');
    }
}

TEST(WinHttpOptions, TakeNoClientCertificateAndGiveTheServers) {
    CaServer server;
    inet_test::Trust(server);
    Tree t(server.httpsPort(), u"TestUsers/ping.asp", WINHTTP_FLAG_SECURE);
    // "No client certificate" is taken with a length of 0.
    EXPECT_TRUE(WinHttpSetOption(t.request, WINHTTP_OPTION_CLIENT_CERT_CONTEXT, WINHTTP_NO_CLIENT_CERT_CONTEXT, 0));
    DWORD ms = 0, size = sizeof ms;
    // Resolve 0, connect 5000, send -1, receive 7000. The request was opened before this, yet
    // reports 7000, so the session's setting reaches it.
    ASSERT_TRUE(WinHttpSetTimeouts(t.session, 0, 5000, -1, 7000));
    ASSERT_TRUE(WinHttpQueryOption(t.request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, &size));
    EXPECT_EQ(ms, 7000u);
    ASSERT_TRUE(WinHttpSendRequest(t.request, nullptr, 0, nullptr, 0, 0, 0)) << GetLastError();
    ASSERT_TRUE(WinHttpReceiveResponse(t.request, nullptr));
    WINHTTP_CERTIFICATE_INFO info{};
    size = sizeof info;
    // The certificate is known only after the reply was received.
    ASSERT_TRUE(WinHttpQueryOption(t.request, WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT, &info, &size));
    ASSERT_NE(info.lpszSubjectInfo, nullptr);
    EXPECT_NE(std::u16string(info.lpszSubjectInfo).find(u"CN=127.0.0.1"), std::u16string::npos);
    // The caller owns the returned strings and frees each with LocalFree.
    for (LPWSTR p : {info.lpszSubjectInfo, info.lpszIssuerInfo, info.lpszProtocolName, info.lpszSignatureAlgName,
                     info.lpszEncryptionAlgName})
        LocalFree(p);
    // Ignore bits are taken but never relax a check, so the query does not echo them.
    DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
    ASSERT_TRUE(WinHttpSetOption(t.request, WINHTTP_OPTION_SECURITY_FLAGS, &ignore, sizeof ignore));
    DWORD flags = 0;
    size = sizeof flags;
    ASSERT_TRUE(WinHttpQueryOption(t.request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, &size));
    // SECURE is set because the request uses TLS.
    EXPECT_EQ(flags & SECURITY_FLAG_SECURE, static_cast<DWORD>(SECURITY_FLAG_SECURE));
    EXPECT_EQ(flags & ignore, 0u);
}

}  // namespace
