// The WinInet front: sessions, connections and requests over the shared engine, with the ANSI entry
// points, their options, header queries and the error dialog hook.
#include "inet/internal.h"
#include "kit/kit.h"
#include "platform/crypt32.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>

using namespace platform::inet;

namespace platform {
namespace {
// Guards dialogHandler; InternetErrorDlg copies the handler under this lock and calls the copy
// after releasing it.
std::mutex dialogLock;
InternetDialogHandler dialogHandler;
}  // namespace

void SetInternetDialogHandler(InternetDialogHandler handler) {
    std::lock_guard guard(dialogLock);
    dialogHandler = std::move(handler);
}
}  // namespace platform

namespace {

// A null ANSI argument becomes an empty string.
std::string Text(LPCSTR s) { return s ? std::string(s) : std::string(); }

}  // namespace

HINTERNET WINAPI InternetOpenA(LPCSTR agent, DWORD accessType, LPCSTR proxy, LPCSTR proxyBypass, DWORD flags) {
    // Both preconfigured types map to the system proxy; unknown types become ProxyAccess::Unknown,
    // and the ANSI strings go to OpenSession unconverted.
    ProxyAccess access = accessType == INTERNET_OPEN_TYPE_PRECONFIG ||
                                 accessType == INTERNET_OPEN_TYPE_PRECONFIG_WITH_NO_AUTOPROXY
                             ? ProxyAccess::System
                         : accessType == INTERNET_OPEN_TYPE_DIRECT ? ProxyAccess::Direct
                         : accessType == INTERNET_OPEN_TYPE_PROXY  ? ProxyAccess::Named
                                                                   : ProxyAccess::Unknown;
    return OpenSession(Front::WinInet, flags, Text(agent), access, Text(proxy), Text(proxyBypass));
}

HINTERNET WINAPI InternetConnectA(HINTERNET session, LPCSTR server, INTERNET_PORT port, LPCSTR user,
                                  LPCSTR password, DWORD service, DWORD, DWORD_PTR) {
    // The server name is converted from ANSI to UTF-8 and the connection is always built with true
    // where WinHTTP passes reserved == 0.
    auto c = NewConnection(session, Front::WinInet, platform::detail::AnsiToUtf8(Text(server)), true, port);
    if (!c) return nullptr;
    // A connection built for any service but HTTP is never inserted, so no handle comes back and
    // the call fails with ERROR_INVALID_PARAMETER.
    if (service != INTERNET_SERVICE_HTTP) {
        OutputDebugStringA("inet: only the HTTP service is provided");
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Credentials are kept as the caller's ANSI text.
    c->user = Text(user);
    c->password = Text(password);
    return Insert(c);
}

HINTERNET WINAPI HttpOpenRequestA(HINTERNET connection, LPCSTR verb, LPCSTR object, LPCSTR version,
                                  LPCSTR referrer, LPCSTR* acceptTypes, DWORD flags, DWORD_PTR) {
    auto c = LookupAs<Connection>(connection, Front::WinInet, Kind::Connection);
    if (!c) return nullptr;
    const std::string referer = Text(referrer);
    std::vector<std::string> accept;
    for (LPCSTR* a = acceptTypes; a && *a; ++a) accept.push_back(*a);
    // Missing or empty verb means "GET", escaping is always on, and INTERNET_FLAG_SECURE alone
    // selects TLS; an empty referrer is passed as none.
    return Insert(NewRequest(c, verb && *verb ? verb : "GET", Text(object), true, Text(version), flags,
                             (flags & INTERNET_FLAG_SECURE) != 0, referer.empty() ? nullptr : &referer, accept));
}

BOOL WINAPI HttpAddRequestHeadersA(HINTERNET request, LPCSTR headers, DWORD length, DWORD modifiers) {
    auto r = LockRequest(request, Front::WinInet, headers != nullptr);
    if (!r) return FALSE;
    // A length of -1 reads to the zero terminator; otherwise exactly length bytes are taken.
    std::string block = length == static_cast<DWORD>(-1) ? std::string(headers) : std::string(headers, length);
    return AddRequestHeaderBlock(*r, block, modifiers);
}

BOOL WINAPI HttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headersLength, LPVOID optional,
                             DWORD optionalLength) {
    auto r = LockRequest(request, Front::WinInet, true);
    if (!r) return FALSE;
    std::string extra;
    // Null headers add nothing; a headersLength of -1 reads up to the terminator.
    if (headers) extra = headersLength == static_cast<DWORD>(-1) ? std::string(headers) : std::string(headers, headersLength);
    if (!Send(*r, extra, optional, optionalLength, true)) return FALSE;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI HttpQueryInfoA(HINTERNET request, DWORD infoLevel, LPVOID buffer, LPDWORD bufferLength, LPDWORD index) {
    // A custom header's name stands in the buffer itself, within the given length.
    auto nameInBuffer = [&](std::string* name) {
        if (!buffer) return false;
        // The name ends at the first zero or at *bufferLength, whichever comes first, so "X-Id" in
        // a 64-byte buffer yields "X-Id".
        name->assign(static_cast<const char*>(buffer), strnlen(static_cast<const char*>(buffer), *bufferLength));
        return true;
    };
    std::string value;
    if (!QueryReplyHeader(request, Front::WinInet, infoLevel, bufferLength, nameInBuffer, index, &value)) return FALSE;
    if (infoLevel & HTTP_QUERY_FLAG_NUMBER) return DeliverNumber(value, buffer, bufferLength);
    // The ANSI value is copied out as it is, with no conversion.
    return DeliverText(value, buffer, bufferLength);
}

BOOL WINAPI InternetReadFile(HINTERNET file, LPVOID buffer, DWORD toRead, LPDWORD read) {
    // A null read pointer fails before the handle is even looked up; unlike WinHttpReadData no
    // received response is required.
    if (!read) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto r = LockRequest(file, Front::WinInet, buffer || !toRead);
    if (!r) return FALSE;
    return ReadBody(*r, buffer, toRead, read) ? TRUE : FALSE;
}

BOOL WINAPI InternetQueryDataAvailable(HINTERNET file, LPDWORD available, DWORD, DWORD_PTR) {
    // available must be non-null and a body transfer must exist.
    auto r = LockRequest(file, Front::WinInet, available != nullptr, [](const Request& q) { return !!q.transfer; });
    if (!r) return FALSE;
    return QueryAvailable(*r, available);
}

DWORD WINAPI InternetSetFilePointer(HINTERNET file, LONG distance, PLONG distanceHigh, DWORD moveMethod, DWORD_PTR) {
    constexpr DWORD kFailed = static_cast<DWORD>(-1);
    // Only 32-bit distances are taken: distanceHigh may be null, 0 or -1, anything else fails in
    // LockRequest; every failure returns kFailed (0xFFFFFFFF).
    auto r = LockRequest(file, Front::WinInet, !distanceHigh || *distanceHigh == 0 || *distanceHigh == -1);
    if (!r) return kFailed;
    // Seeking needs a sent request with a reply to measure.
    if (!r->sent) {
        SetLastError(ERROR_INTERNET_INVALID_OPERATION);
        return kFailed;
    }
    // A partial reply's length is not the body's.
    long long length = r->first.status == 206 ? -1 : r->first.contentLength;
    // The target is an absolute offset in the body, -1 in length meaning no known end.
    long long target = 0;
    switch (moveMethod) {
        case FILE_BEGIN: target = distance; break;
        // FILE_CURRENT counts from the request's read position.
        case FILE_CURRENT: target = r->position + distance; break;
        case FILE_END:
            if (length < 0) {  // a reply without a length has no end to seek from
                SetLastError(ERROR_INTERNET_INVALID_OPERATION);
                return kFailed;
            }
            target = length + distance;
            break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return kFailed;
    }
    // With length 1000, FILE_END plus 10 gives 1010 and fails with ERROR_NEGATIVE_SEEK; with no
    // known length any target up to 0x7FFFFFFF passes.
    if (target < 0 || (length >= 0 && target > length) || target > 0x7FFFFFFF) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return kFailed;
    }
    // Asking where the end lies does not move the read position.
    if (moveMethod == FILE_END && distance == 0) return static_cast<DWORD>(target);
    // Seeking exactly to the end drops the transfer and the skip count instead of repositioning:
    // FILE_BEGIN 1000 on a 1000-byte body just sets the position.
    if (target == length) {
        r->position = target;
        r->transfer.reset();
        r->skip = 0;
        return static_cast<DWORD>(target);
    }
    // Every other target goes through Reposition, whose failure is returned as kFailed.
    if (!Reposition(*r, target)) return kFailed;
    return static_cast<DWORD>(target);
}

namespace {

// The text ends at the first zero within length; a zero length scans up to 0xFFFF bytes for a
// terminator, and a null buffer gives an empty string.
std::string ReadText(LPVOID buffer, DWORD length) {
    const char* p = static_cast<const char*>(buffer);
    return p ? std::string(p, strnlen(p, length ? length : 0xFFFF)) : std::string();
}

// INTERNET_OPTION_CLIENT_CERT_CONTEXT: the buffer is the context; the request keeps a reference of its own.
BOOL SetClientCert(Request& r, LPVOID buffer, DWORD length) {
    // Unlike WinHTTP there is no value for declining a certificate: a null buffer or a short
    // length fails with ERROR_INTERNET_BAD_OPTION_LENGTH.
    if (!buffer || length < sizeof(CERT_CONTEXT)) {
        SetLastError(ERROR_INTERNET_BAD_OPTION_LENGTH);
        return FALSE;
    }
    return GiveClientCert(r, static_cast<PCCERT_CONTEXT>(buffer));
}

// Process-wide defaults that InternetSetOption with a NULL handle sets.
std::mutex defaultsLock;
// Created on first use and kept for the rest of the process; its fields are guarded by
// defaultsLock, not by its own lock.
Object& Defaults() {
    static Object* o = new Object(Front::WinInet, Kind::Session);
    return *o;
}

// The object an option call names; a NULL handle names the process's defaults (nullptr, true).
bool OptionTarget(HINTERNET handle, std::shared_ptr<Object>* o) {
    // A null handle succeeds with *o left empty, which the callers read as the process defaults.
    if (!handle) return true;
    *o = Lookup(handle, Front::WinInet);
    return *o != nullptr;
}

}  // namespace

BOOL WINAPI InternetSetOptionA(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
    std::shared_ptr<Object> o;
    if (!OptionTarget(handle, &o)) return FALSE;
    switch (option) {
        case INTERNET_OPTION_CONNECT_TIMEOUT:
        case INTERNET_OPTION_SEND_TIMEOUT:
        case INTERNET_OPTION_RECEIVE_TIMEOUT:
        case INTERNET_OPTION_DATA_SEND_TIMEOUT:
        case INTERNET_OPTION_DATA_RECEIVE_TIMEOUT: {
            DWORD v = 0;
            // The value is read before any lock is taken; WinInet stores it as given, with no -1
            // mapping.
            if (!ReadOptionDword(Front::WinInet, buffer, length, &v)) return FALSE;
            Object& target = o ? *o : Defaults();
            // Locks the handle's own lock, or defaultsLock for the defaults; the DATA_ variants
            // share the send and receive fields.
            std::lock_guard guard(o ? o->lock : defaultsLock);
            if (option == INTERNET_OPTION_CONNECT_TIMEOUT) target.connectTimeout = v;
            else if (option == INTERNET_OPTION_SEND_TIMEOUT || option == INTERNET_OPTION_DATA_SEND_TIMEOUT)
                target.sendTimeout = v;
            else
                target.receiveTimeout = v;
            return TRUE;
        }
        case INTERNET_OPTION_PROXY: {
            if (!buffer || length < sizeof(INTERNET_PROXY_INFO)) {
                SetLastError(ERROR_INTERNET_BAD_OPTION_LENGTH);
                return FALSE;
            }
            const auto* info = static_cast<const INTERNET_PROXY_INFO*>(buffer);
            // Starts from the direct setting; only INTERNET_OPEN_TYPE_PROXY fills in the proxy and
            // bypass lists, and types other than direct or proxy are rejected.
            ProxySetting setting{false, "", ""};
            if (info->dwAccessType == INTERNET_OPEN_TYPE_PROXY) {
                setting.proxy = info->lpszProxy ? info->lpszProxy : "";
                setting.bypass = info->lpszProxyBypass ? info->lpszProxyBypass : "";
            } else if (info->dwAccessType != INTERNET_OPEN_TYPE_DIRECT) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            // A null handle sets the process-wide proxy, and otherwise only a session handle takes
            // one.
            if (!o) {
                SetProcessProxy(setting);
                return TRUE;
            }
            if (o->kind != Kind::Session) {
                SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
                return FALSE;
            }
            std::lock_guard guard(o->lock);
            static_cast<Session&>(*o).proxy = setting;
            return TRUE;
        }
        case INTERNET_OPTION_PROXY_USERNAME:
        case INTERNET_OPTION_PROXY_PASSWORD:
        case INTERNET_OPTION_SECURITY_FLAGS:
        case INTERNET_OPTION_CLIENT_CERT_CONTEXT: {
            // These four options belong to a request, so there are no process defaults for them.
            if (!o) {
                SetLastError(ERROR_INTERNET_INVALID_OPTION);
                return FALSE;
            }
            Request* r = AsRequest(*o);
            if (!r) return FALSE;
            // The client certificate and security flags paths also run under the request's lock.
            std::lock_guard guard(r->lock);
            if (option == INTERNET_OPTION_PROXY_USERNAME) r->proxyUser = ReadText(buffer, length);
            else if (option == INTERNET_OPTION_PROXY_PASSWORD) r->proxyPassword = ReadText(buffer, length);
            else if (option == INTERNET_OPTION_CLIENT_CERT_CONTEXT) return SetClientCert(*r, buffer, length);
            else {
                DWORD v = 0;
                if (!ReadOptionDword(Front::WinInet, buffer, length, &v)) return FALSE;
                SetSecurityFlags(*r, v);
            }
            return TRUE;
        }
        default:
            OutputDebugStringA(("inet: InternetSetOption " + std::to_string(option) + " is not provided").c_str());
            SetLastError(ERROR_INTERNET_INVALID_OPTION);
            return FALSE;
    }
}

BOOL WINAPI InternetQueryOptionA(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD length) {
    // A null length is rejected before the handle is looked up.
    if (!length) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<Object> o;
    if (!OptionTarget(handle, &o)) return FALSE;
    switch (option) {
        case INTERNET_OPTION_CONNECT_TIMEOUT:
        case INTERNET_OPTION_SEND_TIMEOUT:
        case INTERNET_OPTION_RECEIVE_TIMEOUT: {
            // Holds defaultsLock even when a real handle is named; a null handle reads the process
            // defaults.
            std::lock_guard guard(defaultsLock);
            const Object& target = o ? *o : Defaults();
            DWORD v = option == INTERNET_OPTION_CONNECT_TIMEOUT ? ConnectTimeout(target)
                      : option == INTERNET_OPTION_SEND_TIMEOUT  ? SendTimeout(target)
                                                                : ReceiveTimeout(target);
            return DeliverValue(v, buffer, length);
        }
        case INTERNET_OPTION_HANDLE_TYPE: {
            // With a null handle, break falls through to the unsupported-option error at the end.
            if (!o) break;
            return DeliverValue(HandleTypeValue(*o), buffer, length);
        }
        case INTERNET_OPTION_EXTENDED_ERROR: {
            if (!o) break;
            const Object* p = o.get();
            while (p->parent) p = p->parent.get();
            return DeliverValue(static_cast<const Session*>(p)->extendedError, buffer, length);
        }
        case INTERNET_OPTION_SECURITY_FLAGS:
            if (!o) break;
            return QuerySecurityFlags(*o, buffer, length);
        case INTERNET_OPTION_URL: {
            if (!o) break;
            Request* r = AsRequest(*o);
            if (!r) return FALSE;
            std::string url;
            {
                std::lock_guard guard(r->lock);
                // The URL is converted to ANSI and copied under the lock, so DeliverText runs
                // without holding it.
                url = platform::detail::Utf8ToAnsi(r->url);
            }
            return DeliverText(url, buffer, length);
        }
        // Passes the object or null, so a null handle queries the process-wide proxy.
        case INTERNET_OPTION_PROXY: return QueryProxy(o.get(), buffer, length);
        case INTERNET_OPTION_PER_CONNECTION_OPTION:
            // Accepted for a null handle or a session handle; the answer is not tied to either.
            if (o && o->kind != Kind::Session) {
                SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
                return FALSE;
            }
            return QueryPerConnection(buffer, length);
        case INTERNET_OPTION_SECURITY_CERTIFICATE_STRUCT:
            if (!o) break;
            return QueryServerCertificate(*o, buffer, length);
        default: break;
    }
    // Reached by unknown options and by handle-only options asked with a null handle.
    OutputDebugStringA(("inet: InternetQueryOption " + std::to_string(option) + " is not provided").c_str());
    SetLastError(ERROR_INTERNET_INVALID_OPTION);
    return FALSE;
}

BOOL WINAPI InternetCloseHandle(HINTERNET handle) {
    return Close(handle, Front::WinInet) ? TRUE : FALSE;
}

BOOL WINAPI InternetGetConnectedState(LPDWORD flags, DWORD) {
    // Connected when a network interface other than loopback is up; there are no modems here.
    bool lan = false;
    ifaddrs* list = nullptr;
    // If the interface list cannot be read, the machine counts as offline.
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a; a = a->ifa_next)
            if ((a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING) && !(a->ifa_flags & IFF_LOOPBACK)) lan = true;
        freeifaddrs(list);
    }
    // CONFIGURED is always reported along with exactly one of LAN or OFFLINE; TRUE only for LAN.
    if (flags) *flags = INTERNET_CONNECTION_CONFIGURED | (lan ? INTERNET_CONNECTION_LAN : INTERNET_CONNECTION_OFFLINE);
    return lan ? TRUE : FALSE;
}

DWORD WINAPI InternetDial(HWND, LPSTR, DWORD, DWORD_PTR* connectionId, DWORD) {
    OutputDebugStringA("inet: this system has no dial-up connections");
    // Always fails; any connection id is zeroed first.
    if (connectionId) *connectionId = 0;
    return ERROR_INTERNET_INTERNAL_ERROR;
}

DWORD WINAPI InternetErrorDlg(HWND window, HINTERNET request, DWORD error, DWORD flags, LPVOID*) {
    // Without a request the dialog carries an empty server and status 0.
    platform::InternetDialog dialog{window, error, flags, "", 0};
    if (request) {
        auto r = LookupAs<Request>(request, Front::WinInet, Kind::Request);
        // A lookup failure is returned as the error code rather than as FALSE.
        if (!r) return GetLastError();
        std::lock_guard guard(r->lock);
        // A request's parent is its connection; the status is that of the first reply.
        dialog.server = static_cast<Connection&>(*r->parent).server;
        dialog.status = static_cast<DWORD>(r->first.status);
    } else if (error == ERROR_INTERNET_INCORRECT_PASSWORD || error == ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED) {
        // The password and certificate errors need a request to store the answer in, so they fail
        // without one.
        return ERROR_INVALID_HANDLE;
    }
    // With the filter, a password prompt comes up only when the reply really asked for one.
    if (error == ERROR_INTERNET_INCORRECT_PASSWORD && (flags & FLAGS_ERROR_UI_FILTER_FOR_ERRORS) &&
        dialog.status != 401 && dialog.status != 407)
        return ERROR_SUCCESS;
    // FLAGS_ERROR_UI_FLAGS_NO_UI cancels before any handler is consulted.
    if (flags & FLAGS_ERROR_UI_FLAGS_NO_UI) return ERROR_CANCELLED;
    platform::InternetDialogHandler handler;
    {
        std::lock_guard guard(platform::dialogLock);
        // The handler runs on a copy after the lock is released, so it may replace itself without
        // deadlocking on the non-recursive mutex.
        handler = platform::dialogHandler;
    }
    if (!handler) return ERROR_CANCELLED;
    platform::InternetDialogAnswer answer = handler(dialog);
    // The answer's certificate is released right after it is held, so the answer's reference ends
    // here.
    std::shared_ptr<const _CERT_CONTEXT> chosen = HoldCertificate(answer.cert);
    if (answer.cert) CertFreeCertificateContext(answer.cert);
    // A chosen certificate is stored on both the request and its connection, taking the request
    // lock before the connection lock.
    if (answer.result == ERROR_SUCCESS && error == ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED && request && chosen) {
        auto r = LookupAs<Request>(request, Front::WinInet, Kind::Request);
        if (!r) return GetLastError();
        std::lock_guard guard(r->lock);
        r->clientCert = chosen;
        r->certChoice = ClientCertChoice::Given;
        auto& conn = static_cast<Connection&>(*r->parent);
        std::lock_guard connectionGuard(conn.lock);
        conn.chosenCert = chosen;
    }
    if (answer.result == ERROR_INTERNET_FORCE_RETRY && error == ERROR_INTERNET_INCORRECT_PASSWORD && request) {
        // Looked up again because the earlier lookup's scope has ended.
        auto r = LookupAs<Request>(request, Front::WinInet, Kind::Request);
        if (!r) return GetLastError();
        std::lock_guard guard(r->lock);
        // A 407 reply asked for proxy credentials; any other status stores server credentials.
        if (dialog.status == 407) {
            r->proxyUser = answer.user;
            r->proxyPassword = answer.password;
        } else {
            r->user = answer.user;
            r->password = answer.password;
        }
    }
    // The handler's result is returned as it is, e.g. ERROR_INTERNET_FORCE_RETRY.
    return answer.result;
}
