// The components' exchange with a network service (OCSP responder, time-stamp service): one POST through
// WinHTTP, bounded in time as a whole and in the size of the reply.
#include <algorithm>
#include <chrono>

#include "com/internal.h"
#include "platform/inet.h"
#include "platform/kernel.h"
#include "platform/owner.h"

namespace platform::com {
namespace {

struct Target {
    bool secure = false;
    std::u16string host, path;
    INTERNET_PORT port = 0;
};

// Widens each byte to one char16_t, which only gives the right text for ASCII.
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// "http[s]://host[:port][/path]"; an IPv6 host in brackets. False for anything else.
bool ParseUrl(const std::string& url, Target* t) {
    std::string rest;
    // The scheme is matched in lower case only.
    if (url.rfind("http://", 0) == 0) rest = url.substr(7);
    else if (url.rfind("https://", 0) == 0) rest = url.substr(8), t->secure = true;
    else return false;
    // The query and fragment stay in the path; a URL with no slash after the authority posts to
    // "/".
    std::size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string host = authority, port;
    // "[::1]:8443" gives host ::1 and port 8443; anything after ] other than :port is refused.
    if (!authority.empty() && authority[0] == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return false;
            port = authority.substr(close + 2);
        }
    } else if (std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    // A host that carries user information, marked by @, is refused.
    if (host.empty() || host.find('@') != std::string::npos) return false;
    long number = t->secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    if (!port.empty()) {
        // At most five digits are allowed, so stol cannot overflow; the range check below then
        // refuses 0 and values such as 99999, and "host:" leaves port empty and keeps the default.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        number = std::stol(port);
    }
    if (number <= 0 || number > 65535) return false;
    t->port = static_cast<INTERNET_PORT>(number);
    t->host = Wide(host);
    t->path = Wide(path);
    return true;
}

using Handle = TOwner<HINTERNET, &WinHttpCloseHandle>;

// Even with no last error a failing code comes back, because HRESULT_FROM_WIN32(0) would be S_OK.
HRESULT Failed(std::u16string what, std::u16string* why) {
    const DWORD e = GetLastError();
    const HRESULT hr = HRESULT_FROM_WIN32(e ? e : ERROR_WINHTTP_INTERNAL_ERROR);
    *why = what + u": " + SystemText(hr);
    return hr;
}

}  // namespace

HRESULT PostToService(const std::string& url, const char* contentType, const std::string& body,
                      const ServiceLimits& limits, ServiceReply* reply, std::u16string* why) {
    Target t;
    if (!ParseUrl(url, &t)) {
        *why = u"Неверный адрес службы: " + Wide(url);
        return HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_URL);
    }
    using Clock = std::chrono::steady_clock;
    // One deadline covers connecting, sending, receiving and every read.
    const auto deadline = Clock::now() + std::chrono::milliseconds(limits.timeoutMs);
    // What is left of the whole exchange's time, given to WinHTTP before each step.
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The result is never below 1 ms, so a spent deadline still gives WinHTTP the shortest
        // positive time-out rather than zero or a negative value.
        return static_cast<int>(std::max<long long>(ms, 1));
    };
    auto expired = [&] { return Clock::now() >= deadline; };
    // Declared in this order so that destruction closes the request first, then the connection,
    // then the session.
    Handle session, connection, request;
    *session.Out() = WinHttpOpen(u"Ulko service client", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
    if (!session.Get()) return Failed(u"WinHttpOpen", why);
    *connection.Out() = WinHttpConnect(session.Get(), t.host.c_str(), t.port, 0);
    if (!connection.Get()) return Failed(u"WinHttpConnect", why);
    *request.Out() = WinHttpOpenRequest(connection.Get(), u"POST", t.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, t.secure ? WINHTTP_FLAG_SECURE : 0);
    if (!request.Get()) return Failed(u"WinHttpOpenRequest", why);
    const std::u16string headers = u"Content-Type: " + Wide(contentType) + u"\r\n";
    // Time-outs are set again before each step so that each step gets only the time that remains.
    WinHttpSetTimeouts(request.Get(), left(), left(), left(), left());
    if (!WinHttpSendRequest(request.Get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                            const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                            static_cast<DWORD>(body.size()), 0))
        return Failed(u"WinHttpSendRequest", why);
    WinHttpSetTimeouts(request.Get(), left(), left(), left(), left());
    if (!WinHttpReceiveResponse(request.Get(), nullptr)) return Failed(u"WinHttpReceiveResponse", why);
    // The status is read as a number but not judged here; the caller gets it in reply->status
    // along with the body.
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(request.Get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return Failed(u"WinHttpQueryHeaders", why);
    std::string data;
    char buffer[16384];
    for (;;) {
        // The deadline is checked before each read as well, because per-call time-outs alone would
        // let a server that sends small chunks keep the loop running past it.
        if (expired()) {
            SetLastError(ERROR_WINHTTP_TIMEOUT);
            return Failed(u"WinHttpReadData", why);
        }
        WinHttpSetTimeouts(request.Get(), left(), left(), left(), left());
        DWORD got = 0;
        if (!WinHttpReadData(request.Get(), buffer, sizeof buffer, &got)) return Failed(u"WinHttpReadData", why);
        if (got == 0) break;
        // The limit is checked before appending: with maxReply 100 and 90 bytes held, a read of 20
        // fails the whole exchange.
        if (data.size() + got > limits.maxReply) {
            *why = u"Ответ службы больше " + Wide(std::to_string(limits.maxReply)) + u" байт.";
            return HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
        }
        data.append(buffer, got);
    }
    // reply is written only on success.
    reply->status = status;
    reply->body = std::move(data);
    return S_OK;
}

}  // namespace platform::com
