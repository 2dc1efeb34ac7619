// The WinHTTP front: UTF-16 entry points over the same handle tree and engine as WinInet.
#include "inet/internal.h"
#include "kit/kit.h"
#include "platform/crypt32.h"

#include <cstring>

using namespace platform::inet;
using platform::detail::AnsiToUtf16;
using platform::detail::Utf16ToAnsi;
using platform::detail::Utf16ToUtf8;

namespace platform::inet {
bool FindHeader(const Response& r, DWORD level, const std::string& custom, DWORD* index, std::string* value,
                DWORD* error);
void EnsureMessages();
}  // namespace platform::inet

namespace {

std::u16string Wide(LPCWSTR s, DWORD length = static_cast<DWORD>(-1)) {
    if (!s) return {};
    if (length == static_cast<DWORD>(-1)) return std::u16string(s);
    return std::u16string(s, length);
}

bool StoreTimeout(int ms, long long* field) {
    if (ms < -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    *field = ms == -1 ? 0 : ms;  // -1 and 0 both wait without a limit
    return true;
}

}  // namespace

HINTERNET WINAPI WinHttpOpen(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR proxyBypass, DWORD flags) {
    EnsureMessages();
    if (flags & WINHTTP_FLAG_ASYNC) {
        OutputDebugStringA("inet: asynchronous WinHTTP sessions are not provided");
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto s = std::make_shared<Session>(Front::WinHttp, Kind::Session);
    s->agent = Utf16ToUtf8(Wide(agent));
    switch (accessType) {
        case WINHTTP_ACCESS_TYPE_DEFAULT_PROXY: break;
        case WINHTTP_ACCESS_TYPE_NO_PROXY: s->proxy.fromSystem = false; break;
        case WINHTTP_ACCESS_TYPE_NAMED_PROXY:
            if (!proxy || !*proxy) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
            s->proxy = {false, Utf16ToAnsi(Wide(proxy)), Utf16ToAnsi(Wide(proxyBypass))};
            break;
        default:
            OutputDebugStringA("inet: WinHTTP access type not provided; the default proxy setting is used");
            break;
    }
    return Insert(s);
}

HINTERNET WINAPI WinHttpConnect(HINTERNET session, LPCWSTR server, INTERNET_PORT port, DWORD reserved) {
    auto s = LookupAs<Session>(session, Front::WinHttp, Kind::Session);
    if (!s) return nullptr;
    if (!server || !*server || reserved) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string name = Utf16ToUtf8(Wide(server));
    if (!ValidServerName(name)) {
        SetLastError(ERROR_WINHTTP_INVALID_URL);
        return nullptr;
    }
    auto c = std::make_shared<Connection>(Front::WinHttp, Kind::Connection);
    c->parent = s;
    c->server = name;
    c->port = port;
    return Insert(c);
}

HINTERNET WINAPI WinHttpOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR object, LPCWSTR version,
                                    LPCWSTR referrer, LPCWSTR* acceptTypes, DWORD flags) {
    auto c = LookupAs<Connection>(connection, Front::WinHttp, Kind::Connection);
    if (!c) return nullptr;
    std::string referer;
    if (referrer && *referrer) referer = Utf16ToAnsi(Wide(referrer));
    std::vector<std::string> accept;
    for (LPCWSTR* a = acceptTypes; a && *a; ++a) accept.push_back(Utf16ToAnsi(Wide(*a)));
    return Insert(NewRequest(c, verb && *verb ? Utf16ToUtf8(Wide(verb)) : "GET", Utf16ToUtf8(Wide(object)),
                             !(flags & WINHTTP_FLAG_ESCAPE_DISABLE), Utf16ToUtf8(Wide(version)), flags,
                             (flags & WINHTTP_FLAG_SECURE) != 0, referrer && *referrer ? &referer : nullptr, accept));
}

BOOL WINAPI WinHttpAddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD length, DWORD modifiers) {
    auto r = LookupAs<Request>(request, Front::WinHttp, Kind::Request);
    if (!r) return FALSE;
    if (!headers) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return AddRequestHeaderBlock(*r, Utf16ToAnsi(Wide(headers, length)), modifiers);
}

BOOL WINAPI WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                               DWORD optionalLength, DWORD totalLength, DWORD_PTR) {
    auto r = LookupAs<Request>(request, Front::WinHttp, Kind::Request);
    if (!r) return FALSE;
    if (totalLength > optionalLength) {
        OutputDebugStringA("inet: request bodies written after the send are not provided");
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    std::lock_guard guard(r->lock);
    std::string extra = headers ? Utf16ToAnsi(Wide(headers, headersLength)) : std::string();
    if (!Send(*r, extra, optional, optionalLength, false)) return FALSE;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI WinHttpReceiveResponse(HINTERNET request, LPVOID reserved) {
    auto r = LookupAs<Request>(request, Front::WinHttp, Kind::Request);
    if (!r) return FALSE;
    if (reserved) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard guard(r->lock);
    if (!r->sent) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        return FALSE;
    }
    return WaitReply(*r) ? TRUE : FALSE;
}

BOOL WINAPI WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer,
                                LPDWORD bufferLength, LPDWORD index) {
    auto r = LookupAs<Request>(request, Front::WinHttp, Kind::Request);
    if (!r) return FALSE;
    if (!bufferLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard guard(r->lock);
    if (infoLevel & WINHTTP_QUERY_FLAG_REQUEST_HEADERS) {
        OutputDebugStringA("inet: queries of request headers are not provided");
        SetLastError(ERROR_WINHTTP_HEADER_NOT_FOUND);
        return FALSE;
    }
    if (!r->received) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        return FALSE;
    }
    std::string custom;
    if ((infoLevel & HTTP_QUERY_HEADER_MASK) == WINHTTP_QUERY_CUSTOM) {
        if (!name) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        custom = Utf16ToAnsi(Wide(name));
    }
    std::string value;
    DWORD error = ERROR_SUCCESS;
    if (!FindHeader(r->first, infoLevel, custom, index, &value, &error)) {
        SetLastError(error == ERROR_HTTP_INVALID_QUERY_REQUEST ? ERROR_WINHTTP_INVALID_OPTION : error);
        return FALSE;
    }
    if (infoLevel & WINHTTP_QUERY_FLAG_NUMBER) {
        DWORD n = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
        return DeliverValue(n, buffer, bufferLength);
    }
    std::u16string text = AnsiToUtf16(value);
    DWORD need = static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR));
    if (!buffer || *bufferLength < need) {
        *bufferLength = need;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, text.c_str(), need);
    *bufferLength = need - sizeof(WCHAR);
    return TRUE;
}

BOOL WINAPI WinHttpQueryDataAvailable(HINTERNET request, LPDWORD available) {
    auto r = LookupAs<Request>(request, Front::WinHttp, Kind::Request);
    if (!r) return FALSE;
    std::lock_guard guard(r->lock);
    if (!r->received || !r->transfer) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        return FALSE;
    }
    return QueryAvailable(*r, available);
}

BOOL WINAPI WinHttpReadData(HINTERNET request, LPVOID buffer, DWORD toRead, LPDWORD read) {
    auto r = LookupAs<Request>(request, Front::WinHttp, Kind::Request);
    if (!r) return FALSE;
    if ((!buffer && toRead) || !read) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard guard(r->lock);
    if (!r->received) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        return FALSE;
    }
    return ReadBody(*r, buffer, toRead, read) ? TRUE : FALSE;
}

BOOL WINAPI WinHttpSetTimeouts(HINTERNET handle, int resolveMs, int connectMs, int sendMs, int receiveMs) {
    auto o = Lookup(handle, Front::WinHttp);
    if (!o) return FALSE;
    if (o->kind == Kind::Connection) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return FALSE;
    }
    if (resolveMs < -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard guard(o->lock);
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
    std::lock_guard guard(o->lock);
    auto dword = [&](DWORD* v) {
        if (!buffer || length < sizeof(DWORD)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return false;
        }
        std::memcpy(v, buffer, sizeof *v);
        return true;
    };
    auto request = [&]() -> Request* {
        if (o->kind != Kind::Request) {
            SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
            return nullptr;
        }
        return static_cast<Request*>(o.get());
    };
    switch (option) {
        case WINHTTP_OPTION_CONNECT_TIMEOUT:
        case WINHTTP_OPTION_SEND_TIMEOUT:
        case WINHTTP_OPTION_RECEIVE_TIMEOUT:
        case WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT: {
            DWORD v = 0;
            if (!dword(&v)) return FALSE;
            long long ms = static_cast<int>(v) == -1 ? 0 : v;
            if (option == WINHTTP_OPTION_CONNECT_TIMEOUT) o->connectTimeout = ms;
            else if (option == WINHTTP_OPTION_SEND_TIMEOUT) o->sendTimeout = ms;
            else o->receiveTimeout = ms;
            return TRUE;
        }
        case WINHTTP_OPTION_SECURITY_FLAGS: {
            Request* r = request();
            DWORD v = 0;
            if (!r || !dword(&v)) return FALSE;
            if (v & (SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                     SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_WRONG_USAGE))
                OutputDebugStringA("inet: server certificates are always checked; the ignore flags have no effect");
            r->securityFlags = v;
            return TRUE;
        }
        case WINHTTP_OPTION_PROXY_USERNAME:
        case WINHTTP_OPTION_PROXY_PASSWORD: {
            Request* r = request();
            if (!r) return FALSE;
            // The length counts characters; the text need not end in a zero.
            const auto* text = static_cast<const WCHAR*>(buffer);
            std::u16string value = text ? std::u16string(text, length) : std::u16string();
            while (!value.empty() && value.back() == 0) value.pop_back();
            (option == WINHTTP_OPTION_PROXY_USERNAME ? r->proxyUser : r->proxyPassword) = Utf16ToUtf8(value);
            return TRUE;
        }
        case WINHTTP_OPTION_CLIENT_CERT_CONTEXT: {
            Request* r = request();
            if (!r) return FALSE;
            // No context: the server is told that no certificate comes.
            if (buffer == WINHTTP_NO_CLIENT_CERT_CONTEXT) {
                r->clientCert.reset();
                r->certChoice = ClientCertChoice::None;
                return TRUE;
            }
            if (length < sizeof(CERT_CONTEXT)) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return FALSE;
            }
            r->clientCert = HoldCertificate(static_cast<PCCERT_CONTEXT>(buffer));
            if (!r->clientCert) return FALSE;
            r->certChoice = ClientCertChoice::Given;
            return TRUE;
        }
        default:
            OutputDebugStringA(("inet: WinHttpSetOption " + std::to_string(option) + " is not provided").c_str());
            SetLastError(ERROR_WINHTTP_INVALID_OPTION);
            return FALSE;
    }
}

BOOL WINAPI WinHttpQueryOption(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD length) {
    auto o = Lookup(handle, Front::WinHttp);
    if (!o) return FALSE;
    if (!length) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard guard(o->lock);
    switch (option) {
        case WINHTTP_OPTION_CONNECT_TIMEOUT: return DeliverValue(ConnectTimeout(*o), buffer, length);
        case WINHTTP_OPTION_SEND_TIMEOUT: return DeliverValue(SendTimeout(*o), buffer, length);
        case WINHTTP_OPTION_RECEIVE_TIMEOUT: return DeliverValue(ReceiveTimeout(*o), buffer, length);
        case WINHTTP_OPTION_HANDLE_TYPE: {
            DWORD type = o->kind == Kind::Session      ? WINHTTP_HANDLE_TYPE_SESSION
                         : o->kind == Kind::Connection ? WINHTTP_HANDLE_TYPE_CONNECT
                                                       : WINHTTP_HANDLE_TYPE_REQUEST;
            return DeliverValue(type, buffer, length);
        }
        case WINHTTP_OPTION_SECURITY_FLAGS: {
            if (o->kind != Kind::Request) {
                SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
                return FALSE;
            }
            auto& r = static_cast<Request&>(*o);
            DWORD flags = AppliedSecurityFlags(r);
            return DeliverValue(flags, buffer, length);
        }
        case WINHTTP_OPTION_URL: {
            if (o->kind != Kind::Request) {
                SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
                return FALSE;
            }
            std::u16string url = platform::detail::Utf8ToUtf16(static_cast<Request&>(*o).url);
            DWORD need = static_cast<DWORD>((url.size() + 1) * sizeof(WCHAR));
            if (!buffer || *length < need) {
                *length = need;
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return FALSE;
            }
            std::memcpy(buffer, url.c_str(), need);
            *length = need - sizeof(WCHAR);
            return TRUE;
        }
        case WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT: {
            if (o->kind != Kind::Request) {
                SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
                return FALSE;
            }
            auto& r = static_cast<Request&>(*o);
            if (!r.peer.present) {
                SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
                return FALSE;
            }
            if (!buffer || *length < sizeof(WINHTTP_CERTIFICATE_INFO)) {
                *length = sizeof(WINHTTP_CERTIFICATE_INFO);
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return FALSE;
            }
            auto text = [](const std::string& utf8) {
                std::u16string w = platform::detail::Utf8ToUtf16(utf8);
                auto* p = static_cast<LPWSTR>(LocalAlloc(LPTR, (w.size() + 1) * sizeof(WCHAR)));
                if (p) std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
                return p;
            };
            WINHTTP_CERTIFICATE_INFO info{};
            info.ftExpiry = {static_cast<DWORD>(r.peer.notAfter), static_cast<DWORD>(r.peer.notAfter >> 32)};
            info.ftStart = {static_cast<DWORD>(r.peer.notBefore), static_cast<DWORD>(r.peer.notBefore >> 32)};
            info.lpszSubjectInfo = text(r.peer.subject);
            info.lpszIssuerInfo = text(r.peer.issuer);
            info.lpszProtocolName = text(r.peer.protocol);
            info.lpszSignatureAlgName = text(r.peer.signature);
            info.lpszEncryptionAlgName = text(r.peer.cipher);
            info.dwKeySize = r.peer.keyBits;
            std::memcpy(buffer, &info, sizeof info);
            *length = sizeof info;
            return TRUE;
        }
        default:
            OutputDebugStringA(("inet: WinHttpQueryOption " + std::to_string(option) + " is not provided").c_str());
            SetLastError(ERROR_WINHTTP_INVALID_OPTION);
            return FALSE;
    }
}

BOOL WINAPI WinHttpCloseHandle(HINTERNET handle) {
    return Close(handle, Front::WinHttp) ? TRUE : FALSE;
}
