// The WinHTTP front: UTF-16 entry points over the same handle tree and engine as WinInet.
#include "inet/internal.h"
#include "kit/kit.h"
#include "platform/crypt32.h"

#include <cstring>

using namespace platform::inet;
using platform::detail::AnsiToUtf16;
using platform::detail::Utf16ToAnsi;
using platform::detail::Utf16ToUtf8;

namespace {

// Converts a UTF-16 argument: a null pointer gives an empty string, a length of -1 (all bits set)
// reads up to the terminating zero, and any other length takes exactly that many units, embedded
// zeros included, so Wide(L"ab\0c", 4) keeps four units.
std::u16string Wide(LPCWSTR s, DWORD length = static_cast<DWORD>(-1)) {
    if (!s) return {};
    if (length == static_cast<DWORD>(-1)) return std::u16string(s);
    return std::u16string(s, length);
}

// Fails with ERROR_INVALID_PARAMETER and leaves *field untouched for anything below -1, so -2 is
// rejected while -1 and 0 are both accepted.
bool StoreTimeout(int ms, long long* field) {
    if (ms < -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    *field = ms == -1 ? 0 : ms;  // -1 and 0 both wait without a limit
    return true;
}

}  // namespace

// Any access type outside the three WinHTTP constants becomes ProxyAccess::Unknown, and
// OpenSession decides what that means; the agent is passed on as UTF-8, the proxy and bypass lists
// as ANSI, and null strings as empty ones.
HINTERNET WINAPI WinHttpOpen(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR proxyBypass, DWORD flags) {
    ProxyAccess access = accessType == WINHTTP_ACCESS_TYPE_DEFAULT_PROXY ? ProxyAccess::System
                         : accessType == WINHTTP_ACCESS_TYPE_NO_PROXY    ? ProxyAccess::Direct
                         : accessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? ProxyAccess::Named
                                                                         : ProxyAccess::Unknown;
    return OpenSession(Front::WinHttp, flags, Utf16ToUtf8(Wide(agent)), access, Utf16ToAnsi(Wide(proxy)),
                       Utf16ToAnsi(Wide(proxyBypass)));
}

HINTERNET WINAPI WinHttpConnect(HINTERNET session, LPCWSTR server, INTERNET_PORT port, DWORD reserved) {
    // Passes reserved == 0 where the WinInet front always passes true, and registers the
    // connection as a handle only when NewConnection produced one.
    auto c = NewConnection(session, Front::WinHttp, Utf16ToUtf8(Wide(server)), reserved == 0, port);
    return c ? Insert(c) : nullptr;
}

HINTERNET WINAPI WinHttpOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR object, LPCWSTR version,
                                    LPCWSTR referrer, LPCWSTR* acceptTypes, DWORD flags) {
    // Fails for a handle of the wrong kind or one opened through the WinInet front, since the
    // lookup is keyed on both.
    auto c = LookupAs<Connection>(connection, Front::WinHttp, Kind::Connection);
    if (!c) return nullptr;
    std::string referer;
    // An empty referrer is treated like a missing one, so NewRequest gets nullptr in both cases.
    if (referrer && *referrer) referer = Utf16ToAnsi(Wide(referrer));
    std::vector<std::string> accept;
    // The accept list stops at the first null entry; a null array gives an empty list.
    for (LPCWSTR* a = acceptTypes; a && *a; ++a) accept.push_back(Utf16ToAnsi(Wide(*a)));
    // A missing or empty verb becomes "GET", escaping stays on unless WINHTTP_FLAG_ESCAPE_DISABLE
    // is set, and WINHTTP_FLAG_SECURE alone selects TLS.
    return Insert(NewRequest(c, verb && *verb ? Utf16ToUtf8(Wide(verb)) : "GET", Utf16ToUtf8(Wide(object)),
                             !(flags & WINHTTP_FLAG_ESCAPE_DISABLE), Utf16ToUtf8(Wide(version)), flags,
                             (flags & WINHTTP_FLAG_SECURE) != 0, referrer && *referrer ? &referer : nullptr, accept));
}

BOOL WINAPI WinHttpAddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD length, DWORD modifiers) {
    // A null header block counts as an invalid argument; a length of -1 makes Wide read up to the
    // zero terminator.
    auto r = LockRequest(request, Front::WinHttp, headers != nullptr);
    if (!r) return FALSE;
    return AddRequestHeaderBlock(*r, Utf16ToAnsi(Wide(headers, length)), modifiers);
}

BOOL WINAPI WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                               DWORD optionalLength, DWORD totalLength, DWORD_PTR) {
    auto r = LockRequest(request, Front::WinHttp, true);
    if (!r) return FALSE;
    // The whole body must arrive in this call: totalLength 100 with optionalLength 40 fails with
    // ERROR_NOT_SUPPORTED before anything is sent.
    if (totalLength > optionalLength) {
        OutputDebugStringA("inet: request bodies written after the send are not provided");
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    std::string extra = headers ? Utf16ToAnsi(Wide(headers, headersLength)) : std::string();
    // The final false is the one argument that differs from the WinInet path, which passes true.
    if (!Send(*r, extra, optional, optionalLength, false)) return FALSE;
    // Success clears the thread's last error rather than leaving whatever an earlier step set.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI WinHttpReceiveResponse(HINTERNET request, LPVOID reserved) {
    // Requires reserved to be null and the request to have been sent already; an unsent request
    // fails in LockRequest.
    auto r = LockRequest(request, Front::WinHttp, !reserved, [](const Request& q) { return q.sent; });
    if (!r) return FALSE;
    return WaitReply(*r) ? TRUE : FALSE;
}

BOOL WINAPI WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer,
                                LPDWORD bufferLength, LPDWORD index) {
    // Supplies the custom header name from the name argument, converted to ANSI; with no name it
    // reports false and leaves the string alone.
    auto givenName = [&](std::string* custom) {
        if (!name) return false;
        *custom = Utf16ToAnsi(Wide(name));
        return true;
    };
    std::string value;
    if (!QueryReplyHeader(request, Front::WinHttp, infoLevel, bufferLength, givenName, index, &value)) return FALSE;
    if (infoLevel & WINHTTP_QUERY_FLAG_NUMBER) return DeliverNumber(value, buffer, bufferLength);
    // The engine's header value is ANSI, so textual results are widened to UTF-16 before they are
    // copied out.
    return DeliverText(AnsiToUtf16(value), buffer, bufferLength);
}

BOOL WINAPI WinHttpQueryDataAvailable(HINTERNET request, LPDWORD available) {
    // Needs a received response with a body transfer in place, otherwise LockRequest fails.
    auto r = LockRequest(request, Front::WinHttp, true, [](const Request& q) { return q.received && q.transfer; });
    if (!r) return FALSE;
    return QueryAvailable(*r, available);
}

BOOL WINAPI WinHttpReadData(HINTERNET request, LPVOID buffer, DWORD toRead, LPDWORD read) {
    // read must be non-null and buffer may be null only for a zero-byte read; unlike
    // InternetReadFile the response must already be received.
    auto r = LockRequest(request, Front::WinHttp, (buffer || !toRead) && read, [](const Request& q) { return q.received; });
    if (!r) return FALSE;
    return ReadBody(*r, buffer, toRead, read) ? TRUE : FALSE;
}

BOOL WINAPI WinHttpSetTimeouts(HINTERNET handle, int resolveMs, int connectMs, int sendMs, int receiveMs) {
    auto o = Lookup(handle, Front::WinHttp);
    if (!o) return FALSE;
    // Connection handles are refused, so only sessions and requests take timeouts.
    if (o->kind == Kind::Connection) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return FALSE;
    }
    // resolveMs is range-checked like the other three values.
    if (resolveMs < -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard guard(o->lock);
    // Works on copies so one bad value leaves every field unchanged: connect 5000 with send -2
    // fails on send and nothing is written.
    long long connect = o->connectTimeout, send = o->sendTimeout, receive = o->receiveTimeout;
    if (!StoreTimeout(connectMs, &connect) || !StoreTimeout(sendMs, &send) || !StoreTimeout(receiveMs, &receive))
        return FALSE;
    o->connectTimeout = connect;
    o->sendTimeout = send;
    o->receiveTimeout = receive;
    return TRUE;
}

BOOL WINAPI WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
    auto o = Lookup(handle, Front::WinHttp);
    if (!o) return FALSE;
    // The whole option switch runs under the handle's lock.
    std::lock_guard guard(o->lock);
    // Reads a DWORD option value, with the length checks of the WinHTTP front.
    auto dword = [&](DWORD* v) { return ReadOptionDword(Front::WinHttp, buffer, length, v); };
    switch (option) {
        case WINHTTP_OPTION_CONNECT_TIMEOUT:
        case WINHTTP_OPTION_SEND_TIMEOUT:
        case WINHTTP_OPTION_RECEIVE_TIMEOUT:
        // WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT shares receiveTimeout with
        // WINHTTP_OPTION_RECEIVE_TIMEOUT.
        case WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT: {
            DWORD v = 0;
            if (!dword(&v)) return FALSE;
            // Only 0xFFFFFFFF (-1 as int) maps to 0; every other value is stored as an unsigned
            // DWORD, so 0xFFFFFFFE stays 4294967294.
            long long ms = static_cast<int>(v) == -1 ? 0 : v;
            if (option == WINHTTP_OPTION_CONNECT_TIMEOUT) o->connectTimeout = ms;
            else if (option == WINHTTP_OPTION_SEND_TIMEOUT) o->sendTimeout = ms;
            else o->receiveTimeout = ms;
            return TRUE;
        }
        case WINHTTP_OPTION_SECURITY_FLAGS: {
            // Security flags apply only to request handles; any other handle fails here.
            Request* r = AsRequest(*o);
            DWORD v = 0;
            if (!r || !dword(&v)) return FALSE;
            SetSecurityFlags(*r, v);
            return TRUE;
        }
        case WINHTTP_OPTION_PROXY_USERNAME:
        case WINHTTP_OPTION_PROXY_PASSWORD: {
            Request* r = AsRequest(*o);
            if (!r) return FALSE;
            // The length counts characters; the text need not end in a zero.
            const auto* text = static_cast<const WCHAR*>(buffer);
            // Trailing zeros are trimmed afterwards, so L"user" with length 5, terminator
            // included, stores "user"; the result is kept as UTF-8.
            std::u16string value = text ? std::u16string(text, length) : std::u16string();
            while (!value.empty() && value.back() == 0) value.pop_back();
            (option == WINHTTP_OPTION_PROXY_USERNAME ? r->proxyUser : r->proxyPassword) = Utf16ToUtf8(value);
            return TRUE;
        }
        case WINHTTP_OPTION_CLIENT_CERT_CONTEXT: {
            Request* r = AsRequest(*o);
            if (!r) return FALSE;
            // No context: the server is told that no certificate comes.
            if (buffer == WINHTTP_NO_CLIENT_CERT_CONTEXT) {
                // Records an explicit choice of no certificate rather than only dropping the held
                // one.
                r->clientCert.reset();
                r->certChoice = ClientCertChoice::None;
                return TRUE;
            }
            // The buffer must hold a whole CERT_CONTEXT before it is read as one.
            if (length < sizeof(CERT_CONTEXT)) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return FALSE;
            }
            return GiveClientCert(*r, static_cast<PCCERT_CONTEXT>(buffer));
        }
        default:
            // Unknown options are reported to the debugger and fail with
            // ERROR_WINHTTP_INVALID_OPTION.
            OutputDebugStringA(("inet: WinHttpSetOption " + std::to_string(option) + " is not provided").c_str());
            SetLastError(ERROR_WINHTTP_INVALID_OPTION);
            return FALSE;
    }
}

BOOL WINAPI WinHttpQueryOption(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD length) {
    auto o = Lookup(handle, Front::WinHttp);
    if (!o) return FALSE;
    // A bad handle is reported before a null length, the reverse of InternetQueryOptionA's order.
    if (!length) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard guard(o->lock);
    switch (option) {
        case WINHTTP_OPTION_CONNECT_TIMEOUT: return DeliverValue(ConnectTimeout(*o), buffer, length);
        case WINHTTP_OPTION_SEND_TIMEOUT: return DeliverValue(SendTimeout(*o), buffer, length);
        case WINHTTP_OPTION_RECEIVE_TIMEOUT: return DeliverValue(ReceiveTimeout(*o), buffer, length);
        case WINHTTP_OPTION_HANDLE_TYPE: return DeliverValue(HandleTypeValue(*o), buffer, length);
        case WINHTTP_OPTION_SECURITY_FLAGS: return QuerySecurityFlags(*o, buffer, length);
        case WINHTTP_OPTION_URL: {
            Request* r = AsRequest(*o);
            if (!r) return FALSE;
            // The stored URL is UTF-8 and is returned as UTF-16.
            return DeliverText(platform::detail::Utf8ToUtf16(r->url), buffer, length);
        }
        case WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT: return QueryServerCertificate(*o, buffer, length);
        default:
            OutputDebugStringA(("inet: WinHttpQueryOption " + std::to_string(option) + " is not provided").c_str());
            SetLastError(ERROR_WINHTTP_INVALID_OPTION);
            return FALSE;
    }
}

BOOL WINAPI WinHttpCloseHandle(HINTERNET handle) {
    // Closes only handles opened through the WinHTTP front.
    return Close(handle, Front::WinHttp) ? TRUE : FALSE;
}
