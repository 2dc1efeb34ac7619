// What the two fronts' entry points share: one body for each call both have, with the table of the
// few places where their documented errors and values differ.
#include "inet/internal.h"
#include "platform/ascii.h"
#include "kit/kit.h"
#include "platform/crypt32.h"

#include <cstdlib>
#include <type_traits>

namespace platform::inet {

// Both tables are function-local statics, built once on the first call and kept until exit, so the
// returned reference never dangles. Any Front other than WinInet gets the WinHTTP table.
const FrontRules& RulesOf(Front front) {
    // handleTypes is indexed by the numeric value of Kind, so its three entries must stay in the
    // order Session, Connection, Request.
    static const FrontRules kWinInet{
        .name = "WinInet",
        .requestHeadersQuery = ERROR_HTTP_INVALID_QUERY_REQUEST,
        .unknownQueryLevel = ERROR_HTTP_INVALID_QUERY_REQUEST,
        .queriesAfterReceive = false,
        .refusesUnknownAccess = true,
        .noServerCertificate = ERROR_INTERNET_INVALID_OPERATION,
        .noOptionBuffer = ERROR_INVALID_PARAMETER,
        .shortOptionBuffer = ERROR_INTERNET_BAD_OPTION_LENGTH,
        .handleTypes = {INTERNET_HANDLE_TYPE_INTERNET, INTERNET_HANDLE_TYPE_CONNECT_HTTP,
                        INTERNET_HANDLE_TYPE_HTTP_REQUEST},
    };
    static const FrontRules kWinHttp{
        .name = "WinHTTP",
        .requestHeadersQuery = ERROR_WINHTTP_HEADER_NOT_FOUND,
        .unknownQueryLevel = ERROR_WINHTTP_INVALID_OPTION,
        .queriesAfterReceive = true,
        .refusesUnknownAccess = false,
        .noServerCertificate = ERROR_WINHTTP_INCORRECT_HANDLE_STATE,
        .noOptionBuffer = ERROR_INSUFFICIENT_BUFFER,
        .shortOptionBuffer = ERROR_INSUFFICIENT_BUFFER,
        .handleTypes = {WINHTTP_HANDLE_TYPE_SESSION, WINHTTP_HANDLE_TYPE_CONNECT, WINHTTP_HANDLE_TYPE_REQUEST},
    };
    return front == Front::WinInet ? kWinInet : kWinHttp;
}

// Only the bits under HTTP_QUERY_HEADER_MASK choose the header; any modifier bits above them are
// ignored here. A lookup by name uses *index as a zero-based count of repeats and, on a hit, moves
// it to the next one. Example: with two Set-Cookie headers and *index 1, the second is returned
// and *index becomes 2; the next call then fails with ERROR_HTTP_HEADER_NOT_FOUND.
bool FindHeader(const Response& r, DWORD level, const std::string& custom, DWORD* index, std::string* value,
                DWORD* error) {
    DWORD header = level & HTTP_QUERY_HEADER_MASK;
    // Without an index the first occurrence is returned and nothing is written back.
    DWORD wanted = index ? *index : 0;
    auto byName = [&](const std::string& name) {
        DWORD seen = 0;
        for (const auto& [n, v] : r.headers) {
            if (!platform::EqualIgnoringAsciiCase(n, name)) continue;
            // The count is compared before it is incremented, so wanted 0 matches the first header
            // whose name fits.
            if (seen++ == wanted) {
                *value = v;
                if (index) *index = wanted + 1;
                return true;
            }
        }
        *error = ERROR_HTTP_HEADER_NOT_FOUND;
        return false;
    };
    switch (header) {
        // These four levels read Response fields directly and neither read nor advance *index. The
        // status becomes decimal text, so 200 gives "200".
        case HTTP_QUERY_STATUS_CODE: *value = std::to_string(r.status); return true;
        case HTTP_QUERY_STATUS_TEXT: *value = r.statusText; return true;
        case HTTP_QUERY_VERSION: *value = r.version; return true;
        case HTTP_QUERY_RAW_HEADERS_CRLF: *value = r.rawHeaders; return true;
        case HTTP_QUERY_CONTENT_TYPE: return byName("Content-Type");
        case HTTP_QUERY_CONTENT_LENGTH: return byName("Content-Length");
        case HTTP_QUERY_LOCATION: return byName("Location");
        case HTTP_QUERY_CUSTOM: return byName(custom);
        // This is the only path that yields ERROR_HTTP_INVALID_QUERY_REQUEST. QueryReplyHeader
        // relies on that to swap in the front's own number.
        default:
            OutputDebugStringA(("inet: header query level " + std::to_string(header) + " is not provided").c_str());
            *error = ERROR_HTTP_INVALID_QUERY_REQUEST;
            return false;
    }
}

// call_once registers the messages exactly once, even when two threads open their first sessions
// at the same moment.
void EnsureMessages() {
    static std::once_flag once;
    std::call_once(once, RegisterInetMessages);
}

HINTERNET OpenSession(Front front, DWORD flags, std::string agent, ProxyAccess access, std::string proxy,
                      std::string bypass) {
    EnsureMessages();
    const FrontRules& rules = RulesOf(front);
    // The check runs before any object exists, so a refused call allocates nothing and leaves no
    // handle behind.
    if (flags & WINHTTP_FLAG_ASYNC) {
        OutputDebugStringA((std::string("inet: asynchronous ") + rules.name + " sessions are not provided").c_str());
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto s = std::make_shared<Session>(front, Kind::Session);
    s->agent = std::move(agent);
    // System keeps ProxySetting's defaults. Direct clears fromSystem and leaves the proxy empty.
    // Named takes the given proxy and bypass and refuses an empty proxy name.
    switch (access) {
        case ProxyAccess::System: break;
        case ProxyAccess::Direct: s->proxy.fromSystem = false; break;
        case ProxyAccess::Named:
            if (proxy.empty()) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
            s->proxy = {false, std::move(proxy), std::move(bypass)};
            break;
        // On WinHTTP an unknown access type is traced and the session keeps the user's proxy
        // settings.
        case ProxyAccess::Unknown:
            if (rules.refusesUnknownAccess) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
            OutputDebugStringA((std::string("inet: ") + rules.name +
                                " access type not provided; the default proxy setting is used")
                                   .c_str());
            break;
    }
    // The session gets a handle only here. Every earlier return leaves nothing in the table.
    return Insert(s);
}

// A failed session lookup returns nullptr with the error that Lookup or LookupAs set. The
// connection is returned without being inserted and holds a shared reference to its session
// through parent.
std::shared_ptr<Connection> NewConnection(HINTERNET session, Front front, const std::string& server,
                                          bool argumentsValid, INTERNET_PORT port) {
    auto s = LookupAs<Session>(session, front, Kind::Session);
    if (!s) return nullptr;
    if (server.empty() || !argumentsValid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // This rejects names such as "host/x" or "user@host", whose '/', '?', '#' or '@' would change
    // the URL built from them.
    if (!ValidServerName(server)) {
        SetLastError(ERROR_INTERNET_INVALID_URL);  // the same number in both fronts
        return nullptr;
    }
    auto c = std::make_shared<Connection>(front, Kind::Connection);
    c->parent = s;
    c->server = server;
    c->port = port;
    return c;
}

// The steps run in a fixed order: lookup, argument check, lock, state check. Because the state is
// tested under the request's lock, no other call on the handle can change it between the check and
// the caller's use. Returning {} destroys the local call, which releases the lock.
RequestCall LockRequest(HINTERNET handle, Front front, bool argumentsValid, bool (*inState)(const Request&)) {
    RequestCall call{LookupAs<Request>(handle, front, Kind::Request), {}};
    if (!call) return call;
    if (!argumentsValid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    call.guard = std::unique_lock(call.request->lock);
    if (inState && !inState(*call.request)) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return {};
    }
    return call;
}

// Here bufferLength only has to be non-null; its value is not examined.
bool QueryReplyHeader(HINTERNET request, Front front, DWORD level, LPDWORD bufferLength,
                      const std::function<bool(std::string*)>& customName, LPDWORD index, std::string* value) {
    auto r = LockRequest(request, front, bufferLength != nullptr);
    if (!r) return false;
    const FrontRules& rules = RulesOf(front);
    if (level & HTTP_QUERY_FLAG_REQUEST_HEADERS) {
        OutputDebugStringA("inet: queries of request headers are not provided");
        SetLastError(rules.requestHeadersQuery);
        return false;
    }
    // WinHTTP needs the reply to have been received and WinInet only needs it to have been sent.
    // Both fail with the same state error.
    if (!(rules.queriesAfterReceive ? r->received : r->sent)) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return false;
    }
    std::string custom;
    // customName is called only for HTTP_QUERY_CUSTOM, so other levels never touch the caller's
    // name argument.
    if ((level & HTTP_QUERY_HEADER_MASK) == HTTP_QUERY_CUSTOM && !customName(&custom)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    DWORD error = ERROR_SUCCESS;
    if (!FindHeader(r->first, level, custom, index, value, &error)) {
        // Only the unknown-level error is translated to the front's number;
        // ERROR_HTTP_HEADER_NOT_FOUND passes through unchanged.
        SetLastError(error == ERROR_HTTP_INVALID_QUERY_REQUEST ? rules.unknownQueryLevel : error);
        return false;
    }
    return true;
}

// strtoul reads the leading decimal digits, so "123abc" gives 123 and text without digits gives 0.
BOOL DeliverNumber(const std::string& value, LPVOID buffer, LPDWORD length) {
    DWORD n = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
    return DeliverValue(n, buffer, length);
}

namespace {

// A text by the buffer rules of both fronts: the length asked for counts the closing zero, the length
// given back does not.
template <class Char>
BOOL DeliverString(const std::basic_string<Char>& text, LPVOID buffer, LPDWORD length) {
    // Example: the char16_t text "abc" needs (3+1)*2 = 8 bytes. A successful copy reports 6, and a
    // null or short buffer reports 8.
    DWORD need = static_cast<DWORD>((text.size() + 1) * sizeof(Char));
    if (!buffer || *length < need) {
        *length = need;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The copy includes the closing zero that need counts.
    std::memcpy(buffer, text.c_str(), need);
    *length = need - sizeof(Char);
    return TRUE;
}

// A copy the caller frees with LocalFree.
template <class Char>
Char* LocalCopy(const std::basic_string<Char>& text) {
    // LPTR zero-fills the block. When the allocation fails, null is returned and becomes a null
    // field in the certificate struct.
    auto* p = static_cast<Char*>(LocalAlloc(LPTR, (text.size() + 1) * sizeof(Char)));
    if (p) std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(Char));
    return p;
}

template <class Info>
BOOL DeliverCertificateInfo(const Transfer::Peer& peer, LPVOID buffer, LPDWORD length) {
    // The size check comes before any text is allocated, so a call that only asks for the size
    // allocates nothing.
    if (!buffer || *length < sizeof(Info)) {
        *length = sizeof(Info);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto text = [](const std::string& utf8) {
        // The type of Info's string field chooses UTF-16 or ANSI at compile time, so one template
        // serves the certificate structs of both fronts.
        if constexpr (std::is_same_v<decltype(Info::lpszSubjectInfo), LPWSTR>)
            return LocalCopy(detail::Utf8ToUtf16(utf8));
        else
            return LocalCopy(detail::Utf8ToAnsi(utf8));
    };
    Info info{};
    // The 64-bit tick count is split into FILETIME's low and high DWORDs. Example:
    // 0x0000000100000002 becomes low 2, high 1.
    info.ftExpiry = {static_cast<DWORD>(peer.notAfter), static_cast<DWORD>(peer.notAfter >> 32)};
    info.ftStart = {static_cast<DWORD>(peer.notBefore), static_cast<DWORD>(peer.notBefore >> 32)};
    info.lpszSubjectInfo = text(peer.subject);
    info.lpszIssuerInfo = text(peer.issuer);
    info.lpszProtocolName = text(peer.protocol);
    info.lpszSignatureAlgName = text(peer.signature);
    info.lpszEncryptionAlgName = text(peer.cipher);
    info.dwKeySize = peer.keyBits;
    // The struct is copied byte for byte, and the strings it points to become the caller's to free
    // with LocalFree.
    std::memcpy(buffer, &info, sizeof info);
    *length = sizeof info;
    return TRUE;
}

}  // namespace

BOOL DeliverText(const std::string& ansi, LPVOID buffer, LPDWORD length) {
    return DeliverString(ansi, buffer, length);
}

BOOL DeliverText(const std::u16string& text, LPVOID buffer, LPDWORD length) {
    return DeliverString(text, buffer, length);
}

Request* AsRequest(Object& o) {
    if (o.kind != Kind::Request) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return static_cast<Request*>(&o);
}

// A null buffer gets the front's noOptionBuffer error and a short one gets shortOptionBuffer; on
// WinHTTP both are ERROR_INSUFFICIENT_BUFFER. memcpy reads the DWORD whatever the buffer's
// alignment.
bool ReadOptionDword(Front front, const void* buffer, DWORD length, DWORD* value) {
    const FrontRules& rules = RulesOf(front);
    if (!buffer || length < sizeof(DWORD)) {
        SetLastError(buffer ? rules.shortOptionBuffer : rules.noOptionBuffer);
        return false;
    }
    std::memcpy(value, buffer, sizeof *value);
    return true;
}

// The flags are stored exactly as given, ignore bits included. What is really applied is reported
// by AppliedSecurityFlags.
void SetSecurityFlags(Request& r, DWORD flags) {
    if (flags & (SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                 SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_WRONG_USAGE))
        OutputDebugStringA("inet: server certificates are always checked; the ignore flags have no effect");
    r.securityFlags = flags;
}

BOOL GiveClientCert(Request& r, const _CERT_CONTEXT* cert) {
    // If HoldCertificate fails, the request's certificate and its choice are left unchanged.
    auto held = HoldCertificate(cert);
    if (!held) return FALSE;
    r.clientCert = std::move(held);
    r.certChoice = ClientCertChoice::Given;
    return TRUE;
}

// Kind's numeric value indexes the front's handleTypes array directly.
DWORD HandleTypeValue(const Object& o) {
    return RulesOf(o.front).handleTypes[static_cast<int>(o.kind)];
}

BOOL QuerySecurityFlags(Object& o, LPVOID buffer, LPDWORD length) {
    Request* r = AsRequest(o);
    if (!r) return FALSE;
    DWORD flags = AppliedSecurityFlags(*r);
    return DeliverValue(flags, buffer, length);
}

BOOL QueryServerCertificate(Object& o, LPVOID buffer, LPDWORD length) {
    Request* r = AsRequest(o);
    if (!r) return FALSE;
    // Without a TLS reply the front's own error is set and the buffer is left untouched.
    if (!r->peer.present) {
        SetLastError(RulesOf(o.front).noServerCertificate);
        return FALSE;
    }
    return o.front == Front::WinInet ? DeliverCertificateInfo<INTERNET_CERTIFICATE_INFO>(r->peer, buffer, length)
                                     : DeliverCertificateInfo<WINHTTP_CERTIFICATE_INFO>(r->peer, buffer, length);
}

}  // namespace platform::inet
