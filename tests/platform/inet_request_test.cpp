// What both fronts put into a request they open (the Referer and Accept lines, added header blocks)
// and what they tell of a reply ready to read, as a server on 127.0.0.1 sees and sends it.
#include <openssl/x509v3.h>  // before the crypt32 macros (X509_NAME...), which its names must not see

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "platform/win32.h"

#include <httplib.h>  // after the layer's names: its resolver header defines DELETE its own way

namespace {

// Checks, against a local server that records headers, which Referer, Accept and added header
// lines each front puts on a request, and how many body bytes it reports ready once the reply is
// in. A second test runs a fixed series of calls through each front, gathers their error codes
// into an Answers record, and compares the whole record with the expected one, so a single
// mismatch prints both full sets. HeaderServer runs an httplib server on its own thread and keeps
// the latest request's headers under a mutex, and the tests read those headers between one request
// and the next. W widens ASCII text byte by byte for the UTF-16 calls.
std::u16string W(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Answers every GET with "hello" and keeps the last request's headers.
class HeaderServer {
public:
    HeaderServer() {
        // The pattern matches every path. Each request replaces seen_, so only the latest
        // request's headers are kept.
        server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard guard(lock_);
            seen_ = request.headers;
            response.set_content("hello", "text/plain");
        });
        // Binding before the listening thread starts makes the port known when the constructor
        // returns. The wait loop then holds the caller until the server is accepting requests.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~HeaderServer() {
        // stop makes listen_after_bind return, which lets the join complete.
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::string Header(const std::string& name) {
        std::lock_guard guard(lock_);
        auto at = seen_.find(name);
        // "(none)" stands for a header the last request did not carry, and the test compares
        // against that text.
        return at == seen_.end() ? "(none)" : at->second;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    httplib::Headers seen_;
};

struct Seen {
    std::string referer, accept, added;
    // This is the byte count the data-available query gave once the reply had arrived.
    DWORD available = 0;
};

Seen ThroughWinInet(int port, bool withExtras) {
    Seen seen;
    HINTERNET s = InternetOpenA("test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET c = InternetConnectA(s, "127.0.0.1", static_cast<INTERNET_PORT>(port), nullptr, nullptr,
                                   INTERNET_SERVICE_HTTP, 0, 0);
    LPCSTR accept[] = {"text/plain", "*/*", nullptr};
    // Without extras the referrer is an empty string, and the test expects that to send no Referer
    // line at all.
    HINTERNET r = HttpOpenRequestA(c, "GET", "page", nullptr, withExtras ? "http://from/here" : "",
                                   withExtras ? accept : nullptr, INTERNET_FLAG_RELOAD, 0);
    EXPECT_NE(r, nullptr);
    // A length of -1 makes the front measure the header text itself.
    EXPECT_TRUE(HttpAddRequestHeadersA(r, "X-Added: 1\r\n", static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD));
    SetLastError(0xdeadbeef);
    // Before the send there is no reply to count, so the query fails with the handle-state error.
    // The sentinel shows that this call wrote the error.
    EXPECT_FALSE(InternetQueryDataAvailable(r, &seen.available, 0, 0)) << "nothing is sent yet";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_STATE));
    // WinInet's send also takes in the reply, so the data query can follow at once. WinHTTP needs
    // WinHttpReceiveResponse first.
    EXPECT_TRUE(HttpSendRequestA(r, nullptr, 0, nullptr, 0));
    EXPECT_TRUE(InternetQueryDataAvailable(r, &seen.available, 0, 0));
    // Closing the session closes the connection and request with it.
    InternetCloseHandle(s);
    return seen;
}

Seen ThroughWinHttp(int port, bool withExtras) {
    Seen seen;
    HINTERNET s = WinHttpOpen(u"test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    HINTERNET c = WinHttpConnect(s, u"127.0.0.1", static_cast<INTERNET_PORT>(port), 0);
    LPCWSTR accept[] = {u"text/plain", u"*/*", nullptr};
    HINTERNET r = WinHttpOpenRequest(c, u"GET", u"page", nullptr, withExtras ? u"http://from/here" : u"",
                                     withExtras ? accept : nullptr, WINHTTP_FLAG_REFRESH);
    EXPECT_NE(r, nullptr);
    const std::u16string added = W("X-Added: 1\r\n");
    EXPECT_TRUE(WinHttpAddRequestHeaders(r, added.c_str(), static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(WinHttpQueryDataAvailable(r, &seen.available)) << "nothing is received yet";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INCORRECT_HANDLE_STATE));
    EXPECT_TRUE(WinHttpSendRequest(r, nullptr, 0, nullptr, 0, 0, 0));
    // In WinHTTP the reply is read in only here, which is why the data query waits until after
    // this call.
    EXPECT_TRUE(WinHttpReceiveResponse(r, nullptr));
    EXPECT_TRUE(WinHttpQueryDataAvailable(r, &seen.available));
    WinHttpCloseHandle(s);
    return seen;
}

TEST(InetRequest, BothFrontsSendTheOpenedHeadersAndCountTheBodyReady) {
    HeaderServer server;
    for (bool withExtras : {true, false}) {
        for (auto* front : {&ThroughWinInet, &ThroughWinHttp}) {
            SCOPED_TRACE(std::string(front == &ThroughWinInet ? "WinInet" : "WinHTTP") +
                         (withExtras ? ", referrer and accept types" : ", none"));
            Seen seen = front(server.port(), withExtras);
            EXPECT_EQ(server.Header("Referer"), withExtras ? "http://from/here" : "(none)");
            // Without types the front adds no Accept line of its own (the transfer's default may stand).
            if (withExtras) {
                EXPECT_EQ(server.Header("Accept"), "text/plain, */*");
            }
            EXPECT_EQ(server.Header("X-Added"), "1");
            // The server's body is "hello", so 5 bytes are ready.
            EXPECT_EQ(seen.available, 5u);
        }
    }
}

// The answers in which the two fronts differ by their documentation; the same calls share one body.
struct Answers {
    DWORD unknownAccess = 0;      // the open call with an access type it does not know (0: opened)
    DWORD async = 0;              // the open call asking for an asynchronous session
    DWORD requestType = 0;        // the handle type option of a request
    DWORD noOptionBuffer = 0;     // security flags set without a buffer
    DWORD shortOptionBuffer = 0;  // ... with two bytes
    DWORD notSent = 0;            // a header query before the send
    DWORD requestHeaders = 0;     // a query of the request's own headers
    DWORD unknownLevel = 0;       // a query level that is not provided
    DWORD noServerCert = 0;       // the certificate struct of a plain HTTP reply
    // The defaulted comparison checks every field, so one EXPECT_EQ covers all nine answers.
    bool operator==(const Answers&) const = default;
};

// gtest uses this to print both records field by field when they differ.
std::ostream& operator<<(std::ostream& out, const Answers& a) {
    return out << "access " << a.unknownAccess << ", async " << a.async << ", type " << a.requestType
               << ", no buffer " << a.noOptionBuffer << ", short " << a.shortOptionBuffer << ", not sent "
               << a.notSent << ", request headers " << a.requestHeaders << ", level " << a.unknownLevel
               << ", certificate " << a.noServerCert;
}

// Gives 0 for success, or the last error the failed call left.
DWORD Failed(BOOL ok) { return ok ? 0 : GetLastError(); }
// An open that succeeds counts as 0, and its handle is closed at once so no probe session stays
// open.
DWORD FailedOpen(HINTERNET h, BOOL (*close)(HINTERNET)) {
    if (!h) return GetLastError();
    close(h);
    return 0;
}

Answers AnswersOfWinInet(int port) {
    Answers a;
    // 99 is an access type this front does not know.
    a.unknownAccess = FailedOpen(InternetOpenA("test", 99, nullptr, nullptr, 0), InternetCloseHandle);
    a.async = FailedOpen(InternetOpenA("test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, WINHTTP_FLAG_ASYNC),
                         InternetCloseHandle);
    HINTERNET s = InternetOpenA("test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET c = InternetConnectA(s, "127.0.0.1", static_cast<INTERNET_PORT>(port), nullptr, nullptr,
                                   INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET r = HttpOpenRequestA(c, "GET", "page", nullptr, nullptr, nullptr, INTERNET_FLAG_RELOAD, 0);
    // The size goes in as the buffer's size and comes back as the bytes written.
    DWORD size = sizeof a.requestType;
    EXPECT_TRUE(InternetQueryOptionA(r, INTERNET_OPTION_HANDLE_TYPE, &a.requestType, &size));
    DWORD flags = 0;
    // A null buffer with a nonzero length: WinInet answers ERROR_INVALID_PARAMETER, WinHTTP
    // ERROR_INSUFFICIENT_BUFFER.
    a.noOptionBuffer = Failed(InternetSetOptionA(r, INTERNET_OPTION_SECURITY_FLAGS, nullptr, sizeof flags));
    // Two bytes is shorter than the DWORD the flags need.
    a.shortOptionBuffer = Failed(InternetSetOptionA(r, INTERNET_OPTION_SECURITY_FLAGS, &flags, 2));
    char text[256] = {};
    size = sizeof text;
    // A status query before the send, when no reply exists yet.
    a.notSent = Failed(HttpQueryInfoA(r, HTTP_QUERY_STATUS_CODE, text, &size, nullptr));
    EXPECT_TRUE(HttpSendRequestA(r, nullptr, 0, nullptr, 0));
    size = sizeof text;
    a.requestHeaders =
        Failed(HttpQueryInfoA(r, HTTP_QUERY_CONTENT_TYPE | HTTP_QUERY_FLAG_REQUEST_HEADERS, text, &size, nullptr));
    size = sizeof text;
    // 999 is a query level that is not provided.
    a.unknownLevel = Failed(HttpQueryInfoA(r, 999, text, &size, nullptr));
    INTERNET_CERTIFICATE_INFO info{};
    size = sizeof info;
    // The request is plain HTTP, so there is no server certificate to describe.
    a.noServerCert = Failed(InternetQueryOptionA(r, INTERNET_OPTION_SECURITY_CERTIFICATE_STRUCT, &info, &size));
    InternetCloseHandle(s);
    return a;
}

Answers AnswersOfWinHttp(int port) {
    Answers a;
    a.unknownAccess = FailedOpen(WinHttpOpen(u"test", 99, nullptr, nullptr, 0), WinHttpCloseHandle);
    a.async = FailedOpen(WinHttpOpen(u"test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC),
                         WinHttpCloseHandle);
    HINTERNET s = WinHttpOpen(u"test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    HINTERNET c = WinHttpConnect(s, u"127.0.0.1", static_cast<INTERNET_PORT>(port), 0);
    HINTERNET r = WinHttpOpenRequest(c, u"GET", u"page", nullptr, nullptr, nullptr, WINHTTP_FLAG_REFRESH);
    DWORD size = sizeof a.requestType;
    EXPECT_TRUE(WinHttpQueryOption(r, WINHTTP_OPTION_HANDLE_TYPE, &a.requestType, &size));
    DWORD flags = 0;
    a.noOptionBuffer = Failed(WinHttpSetOption(r, WINHTTP_OPTION_SECURITY_FLAGS, nullptr, sizeof flags));
    a.shortOptionBuffer = Failed(WinHttpSetOption(r, WINHTTP_OPTION_SECURITY_FLAGS, &flags, 2));
    WCHAR text[256] = {};
    size = sizeof text;
    a.notSent = Failed(WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE, nullptr, text, &size, nullptr));
    EXPECT_TRUE(WinHttpSendRequest(r, nullptr, 0, nullptr, 0, 0, 0));
    // WinHTTP needs the receive before the header queries that follow.
    EXPECT_TRUE(WinHttpReceiveResponse(r, nullptr));
    size = sizeof text;
    a.requestHeaders = Failed(WinHttpQueryHeaders(
        r, WINHTTP_QUERY_CONTENT_TYPE | WINHTTP_QUERY_FLAG_REQUEST_HEADERS, nullptr, text, &size, nullptr));
    size = sizeof text;
    a.unknownLevel = Failed(WinHttpQueryHeaders(r, 999, nullptr, text, &size, nullptr));
    WINHTTP_CERTIFICATE_INFO info{};
    size = sizeof info;
    a.noServerCert = Failed(WinHttpQueryOption(r, WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT, &info, &size));
    WinHttpCloseHandle(s);
    return a;
}

TEST(InetRequest, EachFrontGivesItsOwnAnswersWhereTheyAreDocumentedApart) {
    HeaderServer server;
    const struct {
        const char* front;
        Answers (*ask)(int port);
        Answers expected;
    } cases[] = {
        {"WinInet", &AnswersOfWinInet,
         {ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED, INTERNET_HANDLE_TYPE_HTTP_REQUEST, ERROR_INVALID_PARAMETER,
          ERROR_INTERNET_BAD_OPTION_LENGTH, ERROR_INTERNET_INCORRECT_HANDLE_STATE, ERROR_HTTP_INVALID_QUERY_REQUEST,
          ERROR_HTTP_INVALID_QUERY_REQUEST, ERROR_INTERNET_INVALID_OPERATION}},
        {"WinHTTP", &AnswersOfWinHttp,
         {0, ERROR_NOT_SUPPORTED, WINHTTP_HANDLE_TYPE_REQUEST, ERROR_INSUFFICIENT_BUFFER, ERROR_INSUFFICIENT_BUFFER,
          ERROR_WINHTTP_INCORRECT_HANDLE_STATE, ERROR_WINHTTP_HEADER_NOT_FOUND, ERROR_WINHTTP_INVALID_OPTION,
          ERROR_WINHTTP_INCORRECT_HANDLE_STATE}},
    };
    // The expected records differ only where the fronts are documented apart. For example, WinHTTP
    // opens with the unknown access type, so its entry is 0, while WinInet gives
    // ERROR_INVALID_PARAMETER.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.front);
        // One server serves both cases in turn, so the two fronts never run at the same time.
        EXPECT_EQ(c.ask(server.port()), c.expected);
    }
}

}  // namespace
