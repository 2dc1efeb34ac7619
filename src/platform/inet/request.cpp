// A request's exchange, shared by both fronts: the request made and given its headers, the send built
// from the handle tree, reading the body and what of it is ready, and moving the read position by
// asking again for a byte range.
#include "inet/internal.h"
#include "platform/ascii.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>

namespace platform::inet {

std::shared_ptr<Request> NewRequest(const std::shared_ptr<Connection>& c, std::string verb, const std::string& object,
                                    bool escape, std::string version, DWORD flags, bool secure,
                                    const std::string* referrer, const std::vector<std::string>& accept) {
    auto r = std::make_shared<Request>(c->front, Kind::Request);
    r->parent = c;
    r->verb = std::move(verb);
    r->object = EscapeObject(object, escape);
    r->version = std::move(version);
    r->flags = flags;
    r->secure = secure;
    // RequestUrl reads r->parent, so parent must be set before this line.
    r->url = RequestUrl(*r);
    if (referrer) r->headers.push_back("Referer: " + *referrer);
    if (!accept.empty()) {
        std::string line = "Accept: ";
        for (std::size_t i = 0; i < accept.size(); ++i) line += (i ? ", " : "") + accept[i];
        r->headers.push_back(line);
    }
    return r;
}

BOOL AddRequestHeaderBlock(Request& r, const std::string& block, DWORD modifiers) {
    DWORD error = ERROR_SUCCESS;
    // Any error that AddHeaders reports becomes the thread's last error, and the call returns
    // FALSE.
    AddHeaders(&r.headers, block, modifiers, &error);
    if (error) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

// Expects a started transfer and waits up to the receive timeout. The count is capped at
// 0xFFFFFFFF to fit a DWORD.
BOOL QueryAvailable(Request& r, LPDWORD available) {
    std::size_t n = 0;
    Fault f = r.transfer->Available(&n, ReceiveTimeout(r));
    if (f != Fault::None) {
        SetLastError(FaultToError(r.front, f));
        return FALSE;
    }
    if (available) *available = static_cast<DWORD>(std::min<std::size_t>(n, 0xFFFFFFFFu));
    return TRUE;
}

namespace {

// Maps errno to the Winsock codes, for example ECONNREFUSED to 10061. Other values become
// 10000+errno, so 13 gives 10013, and 0 stays 0.
DWORD WinsockError(int err) {
    switch (err) {
        case 0: return 0;
        case ECONNREFUSED: return 10061;
        case ETIMEDOUT: return 10060;
        case ECONNRESET: return 10054;
        case ECONNABORTED: return 10053;
        case ENETUNREACH: return 10051;
        case EHOSTUNREACH: return 10065;
        default: return 10000 + static_cast<DWORD>(err);
    }
}

// The share is created once per connection and lets that connection's requests reuse DNS results,
// TLS sessions and open connections.
void* ShareOf(Connection& c) {
    if (!c.share) {
        CURLSH* s = curl_share_init();
        // The share belongs to one connection handle, used under that handle's lock: no locking here.
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        c.share = s;
    }
    return c.share;
}

// Brackets an IPv6 literal, so "::1" becomes "[::1]". A host already in brackets is kept as is.
std::string UrlHost(const std::string& host) {
    if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
    return host;
}

// Stores the Winsock code on the session (the grandparent) when that chain exists, drops the
// transfer, and sets the last error. It always returns false, so callers can return its result
// directly.
bool Fail(Request& r, Fault fault, int osErrno) {
    if (auto* s = r.parent && r.parent->parent ? static_cast<Session*>(r.parent->parent.get()) : nullptr)
        s->extendedError = WinsockError(osErrno);
    r.transfer.reset();
    SetLastError(FaultToError(r.front, fault));
    return false;
}

// With waitHeaders set, it waits for the response headers under the receive timeout; otherwise it
// waits only for the send, under the send timeout. A failed start records OS error 0.
bool StartAndWait(Request& r, const TransferPlan& plan, bool waitHeaders) {
    auto& conn = static_cast<Connection&>(*r.parent);
    Fault fault = Fault::None;
    r.transfer = Transfer::Start(plan, ShareOf(conn), &fault);
    if (!r.transfer) return Fail(r, fault, 0);
    fault = waitHeaders ? r.transfer->WaitHeaders(ReceiveTimeout(r)) : r.transfer->WaitSent(SendTimeout(r));
    if (fault != Fault::None) return Fail(r, fault, r.transfer->osErrno());
    return true;
}

}  // namespace

DWORD AppliedSecurityFlags(const Request& r) {
    constexpr DWORD kNeverApplied = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_WRONG_USAGE |
                                    SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                                    SECURITY_FLAG_IGNORE_REDIRECT_TO_HTTPS | SECURITY_FLAG_IGNORE_REDIRECT_TO_HTTP;
    // The listed ignore flags are never reported. Secure requests always gain SECURITY_FLAG_SECURE
    // and SECURITY_FLAG_STRENGTH_STRONG.
    return (r.securityFlags & ~kNeverApplied) | (r.secure ? SECURITY_FLAG_SECURE | SECURITY_FLAG_STRENGTH_STRONG : 0);
}

std::string RequestUrl(const Request& r) {
    const auto& conn = static_cast<const Connection&>(*r.parent);
    INTERNET_PORT standard = r.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    std::string url = std::string(r.secure ? "https://" : "http://") + UrlHost(conn.server);
    if (conn.port && conn.port != standard) url += ":" + std::to_string(conn.port);
    return url + r.object;
}

bool Send(Request& r, const std::string& extraHeaders, const void* body, DWORD length, bool waitHeaders) {
    auto& conn = static_cast<Connection&>(*r.parent);
    auto& session = static_cast<Session&>(*conn.parent);
    // Clears every piece of per-send state, so a repeated Send starts clean.
    r.transfer.reset();
    r.sent = r.received = false;
    r.first = Response{};
    r.peer = Transfer::Peer{};
    r.position = r.skip = 0;
    r.url = RequestUrl(r);

    TransferPlan plan;
    INTERNET_PORT port = conn.port ? conn.port : (r.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
    // Unlike RequestUrl, the transfer URL always carries an explicit port.
    plan.url = std::string(r.secure ? "https://" : "http://") + UrlHost(conn.server) + ":" + std::to_string(port) +
               r.object;
    plan.method = r.verb;
    plan.headers = r.headers;
    for (const std::string& line : SplitHeaderLines(extraHeaders)) plan.headers.push_back(line);
    if (r.flags & (INTERNET_FLAG_PRAGMA_NOCACHE | WINHTTP_FLAG_REFRESH)) plan.headers.push_back("Pragma: no-cache");
    if (body && length) plan.body.assign(static_cast<const char*>(body), length);
    plan.hasBody = body && length;
    plan.agent = session.agent;
    // The proxy is chosen for the connection's server, not for any redirect target.
    plan.proxy = ProxyFor(r.front, session.proxy, r.secure, conn.server);
    plan.proxyUser = r.proxyUser;
    plan.proxyPassword = r.proxyPassword;
    // A user on the request overrides the connection's user. The password always comes from the
    // same source as the user.
    plan.user = !r.user.empty() ? r.user : conn.user;
    plan.password = !r.user.empty() ? r.password : conn.password;
    if (r.front == Front::WinInet) {
        plan.followRedirects = !(r.flags & INTERNET_FLAG_NO_AUTO_REDIRECT);
        // A secure request never goes on in clear, whatever INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP asks.
        plan.allowSchemeChange = !r.secure && (r.flags & INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS);
    } else {
        plan.followRedirects = true;
        plan.allowSchemeChange = !r.secure;  // WinHTTP's default policy: never from HTTPS down to HTTP
    }
    plan.http10 = r.version == "HTTP/1.0";
    plan.connectTimeoutMs = ConnectTimeout(r);
    // A certificate choice applies only to secure requests. If it is still Unset, a certificate
    // chosen earlier on the connection is used, read under the connection's lock.
    plan.certChoice = r.secure ? r.certChoice : ClientCertChoice::None;
    std::shared_ptr<const _CERT_CONTEXT> cert = r.clientCert;
    if (plan.certChoice == ClientCertChoice::Unset) {
        std::lock_guard guard(conn.lock);
        if (conn.chosenCert) {
            plan.certChoice = ClientCertChoice::Given;
            cert = conn.chosenCert;
        }
    }
    if (plan.certChoice == ClientCertChoice::Given) {
        plan.identity = LoadIdentity(cert.get());
        if (!plan.identity) return Fail(r, Fault::SecureChannel, 0);
    }
    // The plan is saved so Reposition can re-issue it.
    r.plan = plan;
    if (!StartAndWait(r, plan, waitHeaders)) return false;
    r.sent = true;
    // When only the send was awaited, the headers may not have arrived yet, and WaitReply fills
    // them in later.
    if (r.transfer->headersComplete()) {
        r.first = r.transfer->response();
        r.peer = r.transfer->peer();
        r.url = r.transfer->EffectiveUrl();
    }
    return true;
}

bool WaitReply(Request& r) {
    if (!r.transfer) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return false;
    }
    Fault fault = r.transfer->WaitHeaders(ReceiveTimeout(r));
    if (fault != Fault::None) return Fail(r, fault, r.transfer->osErrno());
    r.first = r.transfer->response();
    r.peer = r.transfer->peer();
    r.url = r.transfer->EffectiveUrl();
    r.received = true;
    return true;
}

// Re-issues the saved plan with its Range header replaced, so offset 1000 gives "Range:
// bytes=1000-". A 206 reply starts at the offset, and a 200 reply has 1000 bytes skipped first.
// Any other status fails and drops the transfer.
bool Reposition(Request& r, long long offset) {
    if (offset == r.position) return true;
    TransferPlan plan = r.plan;
    std::vector<std::string> headers;
    for (const std::string& h : plan.headers)
        if (!(h.size() >= 6 && platform::EqualIgnoringAsciiCase(h.substr(0, 6), "Range:"))) headers.push_back(h);
    headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
    plan.headers = headers;
    if (!StartAndWait(r, plan, true)) return false;
    long status = r.transfer->response().status;
    if (status == 206) {
        r.skip = 0;
    } else if (status == 200) {
        r.skip = offset;  // the server sends the whole body: drop what lies before the offset
    } else {
        r.transfer.reset();
        SetLastError(ERROR_INTERNET_INVALID_OPERATION);
        return false;
    }
    r.position = offset;
    return true;
}

bool ReadBody(Request& r, void* buffer, DWORD size, DWORD* read) {
    *read = 0;
    // A body read to its end, or moved there with InternetSetFilePointer, reads as ended, as on Windows.
    if (!r.transfer && r.sent && r.first.status != 206 && r.first.contentLength >= 0 &&
        r.position == r.first.contentLength)
        return true;
    if (!r.transfer) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return false;
    }
    // Bytes before the position are discarded in chunks of up to 16 KiB.
    char scratch[16384];
    while (r.skip > 0) {
        std::size_t got = 0;
        std::size_t want = static_cast<std::size_t>(std::min<long long>(r.skip, sizeof scratch));
        Fault f = r.transfer->Read(scratch, want, &got, ReceiveTimeout(r));
        if (f != Fault::None) return Fail(r, f, r.transfer->osErrno());
        // Returns success with *read at 0, which reads as the end of the body.
        if (got == 0) return true;  // the body ends before the position
        r.skip -= static_cast<long long>(got);
    }
    std::size_t got = 0;
    Fault f = r.transfer->Read(buffer, size, &got, ReceiveTimeout(r));
    if (f != Fault::None) return Fail(r, f, r.transfer->osErrno());
    *read = static_cast<DWORD>(got);
    // position counts only the bytes handed to the caller, not the skipped ones.
    r.position += static_cast<long long>(got);
    return true;
}

}  // namespace platform::inet
