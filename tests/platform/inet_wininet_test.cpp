// WinInet conformance: handle checks, header queries and their buffer rules, moving the read position,
// options and the error dialog hook.
#include <gtest/gtest.h>

#include <cstring>

#include "inet_support.h"

namespace {

using ulko::test::CaServer;

// Checks WinInet's rules against the emulator's test server: how handles are checked, header
// queries and their byte-count rules, seeking in a reply by a range request, option sizes and
// inheritance with security flags that never relax checks, the error dialog hook, and the
// certificate structure of an HTTPS reply. Tree builds a session, connection and request, by
// default a GET of the ping page, and closes all of them through the session on scope exit. Tests
// that need a scripted reply register it on the server before building the Tree. They set a
// sentinel last error before each call expected to fail.
struct Tree {
    explicit Tree(int port, const char* page = "TestUsers/ping.asp", const char* verb = "GET") {
        session = InternetOpenA("test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
        connection = InternetConnectA(session, "127.0.0.1", static_cast<INTERNET_PORT>(port), nullptr, nullptr,
                                      INTERNET_SERVICE_HTTP, 0, 1);
        // Both the connection and the request carry context 1.
        request = HttpOpenRequestA(connection, verb, page, nullptr, nullptr, nullptr, 0, 1);
    }
    // Closing the session closes the connection and request under it.
    ~Tree() { InternetCloseHandle(session); }
    HINTERNET session, connection, request;
};

TEST(WinInetHandles, AreCheckedBeforeUse) {
    CaServer server;
    Tree t(server.httpPort());
    ASSERT_NE(t.request, nullptr);
    // A WinHTTP session, used to show that WinInet refuses the other front's handles.
    HINTERNET http = WinHttpOpen(u"x", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    struct Row {
        const char* name;
        HINTERNET handle;
        DWORD error;
    } rows[] = {
        {"null", nullptr, ERROR_INVALID_HANDLE},
        {"stranger", reinterpret_cast<HINTERNET>(0x1234), ERROR_INVALID_HANDLE},
        {"request as session", t.request, ERROR_INTERNET_INCORRECT_HANDLE_TYPE},
        {"WinHTTP session", http, ERROR_INTERNET_INCORRECT_HANDLE_TYPE},
    };
    // Each bad first argument makes InternetConnectA return null. Unknown values give
    // ERROR_INVALID_HANDLE, and real handles of the wrong kind or from WinHTTP give the type
    // error.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetLastError(0xdeadbeef);
        EXPECT_EQ(InternetConnectA(row.handle, "h", 80, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0), nullptr);
        EXPECT_EQ(GetLastError(), row.error);
    }
    SetLastError(0xdeadbeef);
    // A connection handle where a request is needed is refused by its type.
    EXPECT_FALSE(HttpSendRequestA(t.connection, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_TYPE));
    DWORD read = 7;
    char buf[4];
    SetLastError(0xdeadbeef);
    // WinHTTP refuses a WinInet request. The count staying at 7 shows that a failed read leaves it
    // untouched.
    EXPECT_FALSE(WinHttpReadData(t.request, buf, sizeof buf, &read));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE));
    EXPECT_EQ(read, 7u);
    EXPECT_TRUE(WinHttpCloseHandle(http));

    // Closing the session closes what was opened under it.
    HINTERNET request = t.request;
    EXPECT_TRUE(InternetCloseHandle(t.session));
    // Cleared so the Tree destructor does not close the session again.
    t.session = nullptr;
    SetLastError(0xdeadbeef);
    // The request went with its session, so its handle is no longer known.
    EXPECT_FALSE(HttpSendRequestA(request, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(InternetCloseHandle(request));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(WinInetQueries, FollowTheBufferRules) {
    CaServer server;
    // The scripted page answers 201 with the 5-byte body "12345". The rows below expect status 201
    // and length 5.
    server.Script("install/GetCertBits.asp", "12345", 201);
    Tree t(server.httpPort(), "install/GetCertBits.asp", "POST");
    SetLastError(0xdeadbeef);
    DWORD number = 0, size = sizeof number;
    // Before the send no reply exists, so the query fails on the handle's state.
    EXPECT_FALSE(HttpQueryInfoA(t.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &number, &size, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_STATE));
    ASSERT_TRUE(HttpSendRequestA(t.request, nullptr, 0, nullptr, 0));

    // Numeric queries need a 4-byte DWORD, and with 3 bytes they ask for 4. Status text "201"
    // comes back with size 3. With 3 bytes it is short and asks for 4, counting the terminator.
    // The Content-Type value has 31 characters, so 12 bytes are short and 32 are asked for.
    struct Row {
        const char* name;
        DWORD level;
        const char* custom;  // HTTP_QUERY_CUSTOM: the name in the buffer
        DWORD size;
        BOOL ok;
        DWORD error;
        DWORD size_after;
        const char* text;  // expected text, or nullptr for a number
        DWORD number;
    } rows[] = {
        {"status number", HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, nullptr, 4, TRUE, 0xdeadbeef, 4, nullptr, 201},
        {"status number short", HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, nullptr, 3, FALSE,
         ERROR_INSUFFICIENT_BUFFER, 4, nullptr, 0},
        {"status text", HTTP_QUERY_STATUS_CODE, nullptr, 64, TRUE, 0xdeadbeef, 3, "201", 0},
        {"status text exact", HTTP_QUERY_STATUS_CODE, nullptr, 3, FALSE, ERROR_INSUFFICIENT_BUFFER, 4, nullptr, 0},
        {"length", HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, nullptr, 4, TRUE, 0xdeadbeef, 4, nullptr, 5},
        {"custom", HTTP_QUERY_CUSTOM, "content-type", 64, TRUE, 0xdeadbeef, 30, "text/html; charset=windows-1251", 0},
        {"custom short", HTTP_QUERY_CUSTOM, "Content-Type", 12, FALSE, ERROR_INSUFFICIENT_BUFFER, 32, nullptr, 0},
        {"custom missing", HTTP_QUERY_CUSTOM, "X-None", 64, FALSE, ERROR_HTTP_HEADER_NOT_FOUND, 64, nullptr, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        char buffer[64];
        std::memset(buffer, '#', sizeof buffer);
        // For HTTP_QUERY_CUSTOM the header name goes in the buffer, and a successful query
        // overwrites it with the value.
        if (row.custom) std::strcpy(buffer, row.custom);
        DWORD size = row.size;
        SetLastError(0xdeadbeef);
        EXPECT_EQ(HttpQueryInfoA(t.request, row.level, buffer, &size, nullptr), row.ok);
        EXPECT_EQ(GetLastError(), row.error);
        if (row.text) {
            // On success, size is the text length without its terminator.
            EXPECT_EQ(size, std::strlen(row.text));
            EXPECT_STREQ(buffer, row.text);
        } else if (row.ok) {
            DWORD n = 0;
            // Numeric rows expect the value as the first 4 bytes of the buffer.
            std::memcpy(&n, buffer, 4);
            EXPECT_EQ(n, row.number);
        } else {
            EXPECT_EQ(size, row.size_after);
            // Custom rows hold their header name in the buffer, so the '#' check applies only to
            // the others.
            if (!row.custom) {
                EXPECT_EQ(buffer[0], '#');  // a failed query leaves the buffer alone
            }
        }
    }
}

TEST(WinInetFilePointer, GivesTheLengthAndResumesWithARange) {
    CaServer server;
    // The generated page is 100000 bytes long.
    Tree t(server.httpPort(), "_gen/100000");
    ASSERT_TRUE(HttpSendRequestA(t.request, nullptr, 0, nullptr, 0));
    // Moving 0 from FILE_END gives the full body length.
    EXPECT_EQ(InternetSetFilePointer(t.request, 0, nullptr, FILE_END, 0), 100000u);
    // Moving to 40000 makes the following reads return bytes 40000 to 99999. The server sees a
    // second request for that range.
    EXPECT_EQ(InternetSetFilePointer(t.request, 40000, nullptr, FILE_BEGIN, 0), 40000u);
    std::string body;
    char buf[8192];
    DWORD got = 0;
    while (InternetReadFile(t.request, buf, sizeof buf, &got) && got) body.append(buf, got);
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(body == inet_test::Generated(40000, 100000)) << body.size();
    EXPECT_EQ(server.Requests().size(), 2u);  // the first reply and the range

    struct Row {
        LONG distance;
        DWORD method;
        DWORD error;
    } bad[] = {{100001, FILE_BEGIN, ERROR_NEGATIVE_SEEK}, {-1, FILE_BEGIN, ERROR_NEGATIVE_SEEK}, {0, 7, ERROR_INVALID_PARAMETER}};
    for (const Row& row : bad) {
        SCOPED_TRACE(row.distance);
        SetLastError(0xdeadbeef);
        EXPECT_EQ(InternetSetFilePointer(t.request, row.distance, nullptr, row.method, 0), static_cast<DWORD>(-1));
        EXPECT_EQ(GetLastError(), row.error);
    }
}

TEST(WinInetOptions, TimeoutsInheritAndSecurityFlagsNeverRelaxChecks) {
    CaServer server;
    inet_test::Trust(server);
    HINTERNET s = InternetOpenA("t", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET c = InternetConnectA(s, "127.0.0.1", static_cast<INTERNET_PORT>(server.httpsPort()), nullptr, nullptr,
                                   INTERNET_SERVICE_HTTP, 0, 0);
    DWORD ms = 1234;
    // The timeout is set on the session after the connection exists and before the request is
    // opened. The request then reports the same 1234.
    ASSERT_TRUE(InternetSetOptionA(s, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms));
    HINTERNET r = HttpOpenRequestA(c, "GET", "TestUsers/ping.asp", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0);
    DWORD value = 0, size = sizeof value;
    ASSERT_TRUE(InternetQueryOptionA(r, INTERNET_OPTION_RECEIVE_TIMEOUT, &value, &size));
    EXPECT_EQ(value, 1234u);
    SetLastError(0xdeadbeef);
    // A 2-byte length is refused, because the timeout is a DWORD.
    EXPECT_FALSE(InternetSetOptionA(s, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, 2));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_BAD_OPTION_LENGTH));
    SetLastError(0xdeadbeef);
    // A 1-byte size is refused, and size comes back as the 4 bytes needed.
    size = 1;
    EXPECT_FALSE(InternetQueryOptionA(r, INTERNET_OPTION_HANDLE_TYPE, &value, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, 4u);

    // With no trusted roots, the send fails on the unknown CA even though the ignore bits are set
    // next.
    inet_test::TrustNothing();
    DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    ASSERT_TRUE(InternetSetOptionA(r, INTERNET_OPTION_SECURITY_FLAGS, &ignore, sizeof ignore));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(HttpSendRequestA(r, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INVALID_CA));
    size = sizeof value;
    ASSERT_TRUE(InternetQueryOptionA(r, INTERNET_OPTION_SECURITY_FLAGS, &value, &size));
    EXPECT_EQ(value & SECURITY_FLAG_SECURE, static_cast<DWORD>(SECURITY_FLAG_SECURE));
    // The query answers what is applied: the ignore bits were taken but never relax a check.
    EXPECT_EQ(value & ignore, 0u);
    InternetCloseHandle(s);
}

TEST(WinInetDialogs, AreCancelledWithoutAHandlerAndAnsweredByOne) {
    CaServer server;
    // The page answers 401 with "who are you".
    server.Script("install/LoginUser.asp", "who are you", 401);
    Tree t(server.httpPort(), "install/LoginUser.asp", "POST");
    ASSERT_TRUE(HttpSendRequestA(t.request, nullptr, 0, nullptr, 0));
    // FILTER_FOR_ERRORS makes the call look at the reply's status, and the last call in this test
    // shows that effect.
    DWORD flags = FLAGS_ERROR_UI_FILTER_FOR_ERRORS | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS | FLAGS_ERROR_UI_FLAGS_GENERATE_DATA;
    // With no handler set, the prompt is cancelled.
    EXPECT_EQ(InternetErrorDlg(nullptr, t.request, ERROR_INTERNET_INCORRECT_PASSWORD, flags, nullptr),
              static_cast<DWORD>(ERROR_CANCELLED));

    std::vector<platform::InternetDialog> asked;
    // The handler keeps a reference to asked and must be removed before asked goes out of scope,
    // as at the end of this test.
    platform::SetInternetDialogHandler([&](const platform::InternetDialog& d) {
        asked.push_back(d);
        platform::InternetDialogAnswer a;
        a.result = ERROR_INTERNET_FORCE_RETRY;
        a.user = "user";
        a.password = "secret";
        return a;
    });
    EXPECT_EQ(InternetErrorDlg(nullptr, t.request, ERROR_INTERNET_INCORRECT_PASSWORD, flags, nullptr),
              static_cast<DWORD>(ERROR_INTERNET_FORCE_RETRY));
    ASSERT_EQ(asked.size(), 1u);
    // The handler is told the reply's status and the server's name.
    EXPECT_EQ(asked[0].status, 401u);
    EXPECT_EQ(asked[0].server, "127.0.0.1");
    // The retry goes out and gets the page's next reply.
    ASSERT_TRUE(HttpSendRequestA(t.request, nullptr, 0, nullptr, 0));
    DWORD status = 0, size = sizeof status;
    ASSERT_TRUE(HttpQueryInfoA(t.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr));
    EXPECT_EQ(status, 404u);
    // With the filter, a reply that did not ask for a password brings up no prompt.
    EXPECT_EQ(InternetErrorDlg(nullptr, t.request, ERROR_INTERNET_INCORRECT_PASSWORD, flags, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(asked.size(), 1u);
    // Removing the handler leaves later tests without one and ends the reference to asked.
    platform::SetInternetDialogHandler(nullptr);
}

}  // namespace

namespace {

TEST(WinInetOptions, GiveTheServerCertificateOfASecureRequest) {
    ulko::test::CaServer server;
    inet_test::Trust(server);
    HINTERNET s = InternetOpenA("t", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET c = InternetConnectA(s, "127.0.0.1", static_cast<INTERNET_PORT>(server.httpsPort()), nullptr, nullptr,
                                   INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET r = HttpOpenRequestA(c, "GET", "TestUsers/ping.asp", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0);
    INTERNET_CERTIFICATE_INFO info{};
    DWORD size = sizeof info;
    SetLastError(0xdeadbeef);
    // Before the send there is no certificate, so the query is an invalid operation.
    EXPECT_FALSE(InternetQueryOptionA(r, INTERNET_OPTION_SECURITY_CERTIFICATE_STRUCT, &info, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INVALID_OPERATION));
    ASSERT_TRUE(HttpSendRequestA(r, nullptr, 0, nullptr, 0)) << GetLastError();
    // 8 bytes are too few. The query fails and reports the full struct size, and the next call
    // uses that size.
    size = 8;
    EXPECT_FALSE(InternetQueryOptionA(r, INTERNET_OPTION_SECURITY_CERTIFICATE_STRUCT, &info, &size));
    EXPECT_EQ(size, sizeof info);
    ASSERT_TRUE(InternetQueryOptionA(r, INTERNET_OPTION_SECURITY_CERTIFICATE_STRUCT, &info, &size));
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // Joins the two FILETIME halves into one count of 100 ns ticks.
    auto ticks = [](const FILETIME& f) { return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    // The emulator's certificate runs from an hour ago for a year.
    EXPECT_GT(ticks(info.ftExpiry), ticks(now) + 300ull * 86400 * 10000000);
    EXPECT_LT(ticks(info.ftStart), ticks(now));
    ASSERT_NE(info.lpszSubjectInfo, nullptr);
    EXPECT_NE(std::string(info.lpszSubjectInfo).find("CN=127.0.0.1"), std::string::npos) << info.lpszSubjectInfo;
    EXPECT_NE(std::string(info.lpszIssuerInfo).find("CN=CA emulator test root"), std::string::npos);
    EXPECT_EQ(info.dwKeySize, 256u);  // the emulator serves a P-256 key
    // The caller owns each returned string and frees it with LocalFree.
    for (LPSTR p : {info.lpszSubjectInfo, info.lpszIssuerInfo, info.lpszProtocolName, info.lpszSignatureAlgName,
                    info.lpszEncryptionAlgName})
        LocalFree(p);
    // Closing the session also closes the connection and request.
    InternetCloseHandle(s);
}

}  // namespace
