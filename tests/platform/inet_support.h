// One request through either front, so that the same behaviour tests run on WinInet and on WinHTTP.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <source_location>
#include <string>

#include "platform/win32.h"
#include "support/ca_server.h"
#include "support/caller.h"
#include "support/test_root.h"

namespace inet_test {

enum class Api { WinInet, WinHttp };

inline const char* Name(Api api) { return api == Api::WinInet ? "WinInet" : "WinHTTP"; }

struct Call {
    std::string server = "127.0.0.1";
    int port = 0;
    bool secure = false;
    std::string verb = "GET";
    std::string page;  // without the leading "/"
    std::string headers;
    std::string body;
    DWORD timeoutMs = 0;  // set on the session after connecting; 0 = defaults
    DWORD chunk = 1024;   // read size
    long long resumeAt = -1;  // WinInet: InternetSetFilePointer to this offset before reading
};

struct Reply {
    bool sent = false;        // the send (and for WinHTTP the receive) succeeded
    bool complete = false;    // the body was read to its end without a failure
    DWORD error = 0;          // last error of the call that failed
    DWORD status = 0;
    long long length = -1;    // WinInet: InternetSetFilePointer (0, FILE_END)
    std::string body;
    // Counts successful reads, including the final zero-byte one.
    int reads = 0;
};


inline std::u16string W(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

inline Reply FetchWinInet(const Call& c, std::source_location where = std::source_location::current()) {
    // The default argument captures the caller's location, and CallerTrace holds it for as long as
    // the fetch runs.
    ulko::test::CallerTrace trace(where);
    Reply out;
    // PRECONFIG lets the user's settings, or the Linux variables when there are none, decide the
    // proxy. The proxy tests rely on this.
    HINTERNET s = InternetOpenA("test", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    EXPECT_NE(s, nullptr);
    HINTERNET conn = InternetConnectA(s, c.server.c_str(), static_cast<INTERNET_PORT>(c.port), nullptr, nullptr,
                                      INTERNET_SERVICE_HTTP, 0, 1);
    EXPECT_NE(conn, nullptr);
    if (c.timeoutMs) {
        DWORD t = c.timeoutMs;
        // All three timeouts get the same value and are set on the session, after the connection
        // is made and before the request is opened.
        for (DWORD option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_RECEIVE_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT})
            EXPECT_TRUE(InternetSetOptionA(s, option, &t, sizeof t));
    }
    LPCSTR accept[] = {"*/*", nullptr};
    DWORD flags = INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_PRAGMA_NOCACHE |
                  (c.secure ? INTERNET_FLAG_SECURE : 0);
    HINTERNET r = HttpOpenRequestA(conn, c.verb.c_str(), c.page.c_str(), nullptr, nullptr, accept, flags, 1);
    EXPECT_NE(r, nullptr);
    // The sentinel shows that a reported error came from this send.
    SetLastError(0xdeadbeef);
    // An empty header or body string is passed as a null pointer with length 0.
    if (!HttpSendRequestA(r, c.headers.empty() ? nullptr : c.headers.c_str(), static_cast<DWORD>(c.headers.size()),
                          c.body.empty() ? nullptr : const_cast<char*>(c.body.data()), static_cast<DWORD>(c.body.size()))) {
        out.error = GetLastError();
        // Closing the session also releases the connection and request under it.
        InternetCloseHandle(s);
        return out;
    }
    out.sent = true;
    DWORD size = sizeof out.status;
    // FLAG_NUMBER makes the status arrive as a DWORD, which fits the 4-byte status field.
    EXPECT_TRUE(HttpQueryInfoA(r, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &out.status, &size, nullptr));
    // Moving 0 bytes from FILE_END gives the body length. A result of (DWORD)-1 means no length is
    // known, and length stays -1.
    DWORD end = InternetSetFilePointer(r, 0, nullptr, FILE_END, 0);
    out.length = end == static_cast<DWORD>(-1) ? -1 : end;
    if (c.resumeAt >= 0) {
        // The pointer must land exactly on resumeAt. Otherwise the fetch ends with the error
        // before any read.
        DWORD at = InternetSetFilePointer(r, static_cast<LONG>(c.resumeAt), nullptr, FILE_BEGIN, 0);
        if (at != static_cast<DWORD>(c.resumeAt)) {
            out.error = GetLastError();
            InternetCloseHandle(s);
            return out;
        }
    }
    // One buffer of chunk bytes is reused for every read, and only the bytes actually read are
    // appended.
    std::string buf(c.chunk, '\0');
    for (;;) {
        DWORD got = 0;
        SetLastError(0xdeadbeef);
        if (!InternetReadFile(r, buf.data(), c.chunk, &got)) {
            out.error = GetLastError();
            break;
        }
        ++out.reads;
        // A successful read of 0 bytes marks the end of the body. Only this sets complete.
        if (got == 0) {
            out.complete = true;
            break;
        }
        out.body.append(buf.data(), got);
    }
    EXPECT_TRUE(InternetCloseHandle(s));
    return out;
}

inline Reply FetchWinHttp(const Call& c, std::source_location where = std::source_location::current()) {
    ulko::test::CallerTrace trace(where);
    Reply out;
    // DEFAULT_PROXY makes WinHTTP take its default proxy, which the proxy tests drive through the
    // Linux variables.
    HINTERNET s = WinHttpOpen(u"test", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
    EXPECT_NE(s, nullptr);
    HINTERNET conn = WinHttpConnect(s, W(c.server).c_str(), static_cast<INTERNET_PORT>(c.port), 0);
    EXPECT_NE(conn, nullptr);
    if (c.timeoutMs) {
        // The same value goes to the resolve, connect, send and receive timeouts.
        int t = static_cast<int>(c.timeoutMs);
        EXPECT_TRUE(WinHttpSetTimeouts(s, t, t, t, t));
    }
    std::u16string verb = W(c.verb), page = W(c.page);
    LPCWSTR accept[] = {u"*/*", nullptr};
    HINTERNET r = WinHttpOpenRequest(conn, verb.c_str(), page.c_str(), nullptr, nullptr, accept,
                                     WINHTTP_FLAG_REFRESH | (c.secure ? WINHTTP_FLAG_SECURE : 0));
    EXPECT_NE(r, nullptr);
    std::u16string headers = W(c.headers);
    SetLastError(0xdeadbeef);
    // The total length equals the body given here, so the whole body goes with the send. The
    // short-circuit skips the receive when the send fails, and either failure is reported the same
    // way.
    if (!WinHttpSendRequest(r, headers.empty() ? nullptr : headers.c_str(), static_cast<DWORD>(headers.size()),
                            c.body.empty() ? nullptr : const_cast<char*>(c.body.data()),
                            static_cast<DWORD>(c.body.size()), static_cast<DWORD>(c.body.size()), 0) ||
        !WinHttpReceiveResponse(r, nullptr)) {
        out.error = GetLastError();
        WinHttpCloseHandle(s);
        return out;
    }
    out.sent = true;
    WCHAR text[128] = {};
    DWORD size = sizeof text;
    EXPECT_TRUE(WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE, nullptr, text, &size, nullptr));
    // The status comes back as UTF-16 text and size counts bytes. For "200", size is 6, giving
    // three units, each narrowed to a char before stoul.
    out.status = static_cast<DWORD>(std::stoul(std::string(text, text + size / 2)));
    std::string buf(c.chunk, '\0');
    for (;;) {
        DWORD available = 0;
        SetLastError(0xdeadbeef);
        // The data query runs before each read. Its failure ends the loop with the error kept.
        if (!WinHttpQueryDataAvailable(r, &available)) {
            out.error = GetLastError();
            break;
        }
        DWORD got = 0;
        if (!WinHttpReadData(r, buf.data(), c.chunk, &got)) {
            out.error = GetLastError();
            break;
        }
        ++out.reads;
        if (got == 0) {
            out.complete = true;
            break;
        }
        out.body.append(buf.data(), got);
    }
    EXPECT_TRUE(WinHttpCloseHandle(s));
    return out;
}

inline Reply Fetch(Api api, const Call& c, std::source_location where = std::source_location::current()) {
    // The caller's location is passed on so the chosen fetch reports the test's line, not this
    // one.
    return api == Api::WinInet ? FetchWinInet(c, where) : FetchWinHttp(c, where);
}

// The emulator's generated download: byte i of "/_gen/<n>".
inline std::string Generated(std::size_t from, std::size_t to) {
    std::string s(to - from, '\0');
    // Byte i is (i * 131 + 7) mod 256. Byte 0 is 7, byte 1 is 138, and byte 2 is 269 - 256 = 13.
    // Starting at from lets a test compare only the tail of a download.
    for (std::size_t i = from; i < to; ++i) s[i - from] = static_cast<char>((i * 131 + 7) & 0xff);
    return s;
}

// The layer's trusted roots: the emulator's test CA, or nothing.
inline std::string TrustPath() {
    // ULKO_ROOT must be set. The roots file sits under it.
    return std::string(std::getenv("ULKO_ROOT")) + "/trust/roots.pem";
}
inline void Trust(const ulko::test::CaServer& server) {
    // Copies the server's CA file into the roots file, so the server's certificate chains to a
    // trusted root.
    ulko::test::WriteFile(TrustPath(), ulko::test::ReadFile(server.tlsCaFile()));
}
// With the file gone, no root is trusted.
inline void TrustNothing() { std::filesystem::remove(TrustPath()); }

}  // namespace inet_test
