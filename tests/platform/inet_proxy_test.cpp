// Requests through a real proxy on loopback: the user's WinInet settings, WinHTTP's default, the Linux
// variables, and the bypass lists of each.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "inet_support.h"
#include "support/tiny_proxy.h"

namespace {

using inet_test::Api;
using inet_test::Call;
using ulko::test::CaServer;

using ulko::test::Proxy;

using ulko::test::ClearUserProxy;
using ulko::test::SetUserProxy;

// Runs pings against the local test server through a logging proxy on loopback and uses the
// proxy's log to tell whether each ping passed through it. Before each test the fixture trusts the
// server's CA, starts the proxy, and clears the proxy variables and the user's proxy settings, so
// each test sets only what it means to test. ThroughProxy notes the log length, fetches a ping
// through the chosen front, and then searches only the new part of the log. Tests change settings,
// variables or bypass lists between pings and expect the route to change with them.
class Proxied : public testing::Test {
protected:
    void SetUp() override {
        inet_test::Trust(server);
        // The proxy is built from the server's state and HTTPS port. A port of zero means it did
        // not start, and the test is skipped rather than failed.
        proxy = std::make_unique<Proxy>(server.state(), server.httpsPort());
        if (!proxy->port()) GTEST_SKIP() << "tinyproxy is not installed or did not start (tools/install-deps.sh)";
        // Variables left over from the shell or from an earlier test would otherwise steer the
        // requests under test.
        unsetenv("http_proxy");
        unsetenv("https_proxy");
        unsetenv("no_proxy");
        ClearUserProxy();
    }
    // Only the variables are reset here. The user's proxy settings are cleared by the next SetUp.
    void TearDown() override {
        unsetenv("http_proxy");
        unsetenv("https_proxy");
        unsetenv("no_proxy");
    }
    Call Ping(bool secure) {
        Call c;
        c.secure = secure;
        c.port = secure ? server.httpsPort() : server.httpPort();
        c.page = "TestUsers/ping.asp";
        return c;
    }
    // Runs a ping and tells whether it went through the proxy.
    bool ThroughProxy(Api api, bool secure) {
        // The log size before the fetch lets the search below skip lines written for earlier pings
        // in the same test.
        std::size_t before = proxy->Log().size();
        inet_test::Reply r = inet_test::Fetch(api, Ping(secure));
        EXPECT_TRUE(r.sent) << r.error;
        EXPECT_EQ(r.body, "PONG");
        // tinyproxy writes its log from its own threads: give the line a moment to appear.
        for (int i = 0; i < 50; ++i) {
            // HTTPS is tunnelled, so the proxy logs a CONNECT and not the page, while plain HTTP
            // logs the page name. The loop waits at most 50 × 20 ms, which is one second.
            if (proxy->Log().substr(before).find(secure ? "CONNECT" : "ping.asp") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    CaServer server;
    std::unique_ptr<Proxy> proxy;
};

TEST_F(Proxied, WinInetUsesTheUsersSettingsAndTheirBypassList) {
    std::string at = "127.0.0.1:" + std::to_string(proxy->port());
    SetUserProxy(1, at, "");
    EXPECT_TRUE(ThroughProxy(Api::WinInet, false));
    EXPECT_TRUE(ThroughProxy(Api::WinInet, true));
    SetUserProxy(1, "http=" + at + ";https=127.0.0.1:1", "*.example.org;127.0.0.*");
    EXPECT_FALSE(ThroughProxy(Api::WinInet, false));
    // Switched off, the settings win over the environment.
    SetUserProxy(0, at, "");
    setenv("http_proxy", ("http://" + at).c_str(), 1);
    EXPECT_FALSE(ThroughProxy(Api::WinInet, false));
}

TEST_F(Proxied, WithoutSettingsTheLinuxVariablesDecide) {
    std::string url = "http://127.0.0.1:" + std::to_string(proxy->port());
    setenv("http_proxy", url.c_str(), 1);
    setenv("https_proxy", url.c_str(), 1);
    for (Api api : {Api::WinInet, Api::WinHttp}) {
        SCOPED_TRACE(inet_test::Name(api));
        unsetenv("no_proxy");
        EXPECT_TRUE(ThroughProxy(api, false));
        EXPECT_TRUE(ThroughProxy(api, true));
        setenv("no_proxy", "example.org,127.0.0.1", 1);
        EXPECT_FALSE(ThroughProxy(api, false));
    }
}

TEST_F(Proxied, AnExplicitSessionProxyIsUsed) {
    std::string at = "127.0.0.1:" + std::to_string(proxy->port());
    // An explicit proxy given at open time is used whatever the user's settings and the variables
    // say.
    HINTERNET s = InternetOpenA("t", INTERNET_OPEN_TYPE_PROXY, at.c_str(), nullptr, 0);
    HINTERNET c = InternetConnectA(s, "127.0.0.1", static_cast<INTERNET_PORT>(server.httpPort()), nullptr, nullptr,
                                   INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET r = HttpOpenRequestA(c, "GET", "TestUsers/ping.asp", nullptr, nullptr, nullptr, 0, 0);
    ASSERT_TRUE(HttpSendRequestA(r, nullptr, 0, nullptr, 0)) << GetLastError();
    EXPECT_NE(proxy->Log().find("ping.asp"), std::string::npos);
    // Closing the session also closes the connection and request opened under it.
    InternetCloseHandle(s);
    // A proxy that does not listen is a connection that cannot be made.
    HINTERNET dead = InternetOpenA("t", INTERNET_OPEN_TYPE_PROXY, "127.0.0.1:1", nullptr, 0);
    c = InternetConnectA(dead, "127.0.0.1", static_cast<INTERNET_PORT>(server.httpPort()), nullptr, nullptr,
                         INTERNET_SERVICE_HTTP, 0, 0);
    r = HttpOpenRequestA(c, "GET", "TestUsers/ping.asp", nullptr, nullptr, nullptr, 0, 0);
    // The sentinel shows that the error read below was written by the failing send.
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(HttpSendRequestA(r, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_CANNOT_CONNECT));
    InternetCloseHandle(dead);
}

}  // namespace
