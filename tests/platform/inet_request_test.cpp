// What both fronts put into a request they open (the Referer and Accept lines, added header blocks)
// and what they tell of a reply ready to read, as a server on 127.0.0.1 sees and sends it.
#include <openssl/x509v3.h>  // before the crypt32 macros (X509_NAME...), which its names must not see

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "platform/win32.h"

#include <httplib.h>  // after the layer's names: its resolver header defines DELETE its own way

namespace {

std::u16string W(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Answers every GET with "hello" and keeps the last request's headers.
class HeaderServer {
public:
    HeaderServer() {
        server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard guard(lock_);
            seen_ = request.headers;
            response.set_content("hello", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~HeaderServer() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::string Header(const std::string& name) {
        std::lock_guard guard(lock_);
        auto at = seen_.find(name);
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
    DWORD available = 0;
};

Seen ThroughWinInet(int port, bool withExtras) {
    Seen seen;
    HINTERNET s = InternetOpenA("test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET c = InternetConnectA(s, "127.0.0.1", static_cast<INTERNET_PORT>(port), nullptr, nullptr,
                                   INTERNET_SERVICE_HTTP, 0, 0);
    LPCSTR accept[] = {"text/plain", "*/*", nullptr};
    HINTERNET r = HttpOpenRequestA(c, "GET", "page", nullptr, withExtras ? "http://from/here" : "",
                                   withExtras ? accept : nullptr, INTERNET_FLAG_RELOAD, 0);
    EXPECT_NE(r, nullptr);
    EXPECT_TRUE(HttpAddRequestHeadersA(r, "X-Added: 1\r\n", static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(InternetQueryDataAvailable(r, &seen.available, 0, 0)) << "nothing is sent yet";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_STATE));
    EXPECT_TRUE(HttpSendRequestA(r, nullptr, 0, nullptr, 0));
    EXPECT_TRUE(InternetQueryDataAvailable(r, &seen.available, 0, 0));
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
            EXPECT_EQ(seen.available, 5u);
        }
    }
}

}  // namespace
