// Private to the inet area: the handle tree both fronts share and the transfer engine under them.
#pragma once
#include <openssl/types.h>

#include "kit/kit.h"
#include "platform/inet.h"
#include "platform/kernel.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform::inet {

// Why a transfer failed, before a front gives it its own number.
enum class Fault {
    None,
    Timeout,
    NameNotResolved,
    CannotConnect,
    ConnectionReset,
    InvalidCa,
    CertNameInvalid,
    CertDateInvalid,
    SecureChannel,
    InvalidResponse,
    RedirectFailed,
    RedirectToHttps,
    RedirectToHttp,
    ClientCertNeeded,
    Cancelled,
    Internal,
};

enum class Front { WinInet, WinHttp };
enum class Kind { Session, Connection, Request };

DWORD FaultToError(Front front, Fault fault);

// A request's client certificate: none chosen (a server that asks for one and refuses the handshake
// without it fails the send with 12044), none on purpose, or one whose linked key signs the handshake.
enum class ClientCertChoice { Unset, None, Given };

// What a handshake authenticates with and what it trusts: made in tls.cpp, where crypt32 meets OpenSSL.
struct ClientIdentity;
struct TrustAnchors;
// A reference of our own to a certificate context (the option's caller keeps its own).
std::shared_ptr<const _CERT_CONTEXT> HoldCertificate(const _CERT_CONTEXT* cert);
// The certificate with the private key its key-provider link names; nullptr with a trace line when the
// key cannot be had (no link, no token, the PIN refused).
std::shared_ptr<ClientIdentity> LoadIdentity(const _CERT_CONTEXT* cert);
// The server's anchors: the file of tls.roots (when it exists) and the Root stores of the user and the
// machine; the certificates of their CA stores help build the chain but are never anchors.
std::shared_ptr<TrustAnchors> LoadTrust();
bool UseIdentity(SSL_CTX* ctx, const ClientIdentity& identity);
// The server's chain checked against the anchors, with the checks libssl asked of ctx; 1 when trusted,
// else 0 with the error set on ctx.
int VerifyServerChain(X509_STORE_CTX* ctx, const TrustAnchors& trust);

struct Response {
    long status = 0;
    std::string version;     // "HTTP/1.1"
    std::string statusText;  // "OK"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string rawHeaders;  // status line and headers, each ending in CR LF, then an empty line
    long long contentLength = -1;
};

// One HTTP exchange on libcurl. The body arrives into a bounded buffer: when the caller does not read,
// the transfer pauses, so a download never sits in memory whole.
struct TransferPlan {
    std::string url;
    std::string method;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    bool hasBody = false;
    std::string agent;
    std::string proxy;  // "" = direct
    std::string proxyUser, proxyPassword;
    std::string user, password;
    bool followRedirects = true;
    bool allowSchemeChange = false;
    bool http10 = false;
    DWORD connectTimeoutMs = 0;  // 0 = no limit
    ClientCertChoice certChoice = ClientCertChoice::Unset;
    std::shared_ptr<ClientIdentity> identity;  // with Given
};

class Transfer {
public:
    ~Transfer();
    // Starts the exchange; nullptr with the fault on failure to set it up.
    static std::unique_ptr<Transfer> Start(const TransferPlan& plan, void* share, Fault* fault);

    // Each waits at most idleMs (0 = no limit) without any traffic before failing with Timeout.
    Fault WaitSent(DWORD idleMs);
    Fault WaitHeaders(DWORD idleMs);
    // Copies what has arrived (at least one byte unless the body has ended: then *got = 0).
    Fault Read(void* buffer, std::size_t size, std::size_t* got, DWORD idleMs);
    Fault Available(std::size_t* count, DWORD idleMs);

    const Response& response() const { return response_; }
    // Where the exchange stands now: after the redirects followed so far, default port left out.
    std::string EffectiveUrl() const;
    bool headersComplete() const { return headersDone_; }
    int osErrno() const { return osErrno_; }
    struct Peer {
        bool present = false;
        long long notBefore = 0, notAfter = 0;  // FILETIME ticks
        std::string subject, issuer, protocol, signature, cipher;  // UTF-8
        DWORD keyBits = 0;
    };
    const Peer& peer() const { return peer_; }
    // curl's TLS context of the connection, before its handshake: the client certificate, the anchors.
    bool PrepareTls(SSL_CTX* ctx);

private:
    Transfer() = default;
    template <class Pred>
    Fault Pump(Pred until, DWORD idleMs);
    void Finish(int code);
    void Resume();
    void CapturePeer();
    static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self);
    static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* self);
    static int OnCertRequest(SSL* ssl, X509** cert, EVP_PKEY** key);
    static int OnServerChain(X509_STORE_CTX* ctx, void* self);

    void* easy_ = nullptr;
    void* multi_ = nullptr;
    void* headerList_ = nullptr;
    std::string body_;
    bool secure_ = false;
    bool follow_ = false;
    bool done_ = false;
    Fault fault_ = Fault::None;
    int osErrno_ = 0;
    int chainError_ = 0;  // first X509 error of the server's chain
    ClientCertChoice certChoice_ = ClientCertChoice::Unset;
    std::shared_ptr<ClientIdentity> identity_;
    std::shared_ptr<TrustAnchors> trust_;
    bool certAsked_ = false;  // the server asked for a certificate that the request has not got
    bool headersDone_ = false;
    bool downgrade_ = false;
    bool proxyAuth_ = false;        // credentials for the proxy, sent only when it asks
    bool proxyChallenged_ = false;  // a redirect from HTTPS to HTTP ended the exchange
    bool activity_ = false;
    bool paused_ = false;
    std::string pending_;
    std::size_t pendingAt_ = 0;
    Response response_;
    Response building_;
    Peer peer_;
};

// The handle tree, in the layer's handle table, one kind of handle per front. A closed value or one of
// another area fails with ERROR_INVALID_HANDLE; a handle of the other front, or of the wrong kind in the
// tree, with ERROR_INTERNET_INCORRECT_HANDLE_TYPE, as both fronts document.
constexpr detail::HandleType HandleTypeOf(Front front) {
    return front == Front::WinInet ? detail::HandleType::Internet : detail::HandleType::WinHttp;
}
struct Object : detail::HandleObject {
    Object(Front f, Kind k) : HandleObject(HandleTypeOf(f)), front(f), kind(k) {}
    Front front;
    Kind kind;
    HINTERNET handle = nullptr;
    std::shared_ptr<Object> parent;
    std::vector<HINTERNET> children;  // guarded by the tree's lock in handle.cpp
    std::mutex lock;  // one call at a time on a handle
    // Options set on this handle; -1 = the parent's value.
    long long connectTimeout = -1, sendTimeout = -1, receiveTimeout = -1;
};

struct ProxySetting {
    bool fromSystem = true;  // the user's configuration, else the fields below
    std::string proxy;       // WinInet/WinHTTP form: "host:port" or "http=host:port https=host:port"
    std::string bypass;      // "<local>;*.example.com"
};

struct Session : Object {
    using Object::Object;
    std::string agent;
    ProxySetting proxy;
    DWORD extendedError = 0;
};

struct Connection : Object {
    using Object::Object;
    ~Connection() override;
    std::string server;  // UTF-8
    INTERNET_PORT port = 0;
    std::string user, password;
    void* share = nullptr;  // connections, TLS sessions and DNS kept for the requests of this connection
    // WinInet: the certificate chosen in InternetErrorDlg serves the connection's later requests too.
    std::shared_ptr<const _CERT_CONTEXT> chosenCert;
};

struct Request : Object {
    using Object::Object;
    std::string verb;
    std::string object;  // path as sent, escaped
    std::string version;
    std::string url;  // as the request was opened; after a send, where the redirects led
    DWORD flags = 0;
    bool secure = false;
    std::vector<std::string> headers;  // added with the AddRequestHeaders calls
    std::string proxyUser, proxyPassword;
    std::string user, password;
    DWORD securityFlags = 0;
    ClientCertChoice certChoice = ClientCertChoice::Unset;
    std::shared_ptr<const _CERT_CONTEXT> clientCert;  // with Given
    // The last send, kept so that a seek can ask again for a byte range.
    TransferPlan plan;
    std::unique_ptr<Transfer> transfer;
    Response first;            // the reply of the send (a range request keeps it)
    Transfer::Peer peer;       // the server's certificate of that reply
    long long position = 0;    // next body byte the caller reads
    long long skip = 0;        // bytes still to drop before the position (server ignored the range)
    bool sent = false;
    bool received = false;     // WinHTTP: the reply headers were asked for
};

HINTERNET Insert(std::shared_ptr<Object> object);
// The object of a handle of the wanted front and kind; nullptr with the last error set.
std::shared_ptr<Object> Lookup(HINTERNET handle, Front front);
template <class T>
std::shared_ptr<T> LookupAs(HINTERNET handle, Front front, Kind kind) {
    std::shared_ptr<Object> o = Lookup(handle, front);
    if (!o) return nullptr;
    if (o->kind != kind) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(o);
}
// A call on a request: its handle looked up, its arguments checked (ERROR_INVALID_PARAMETER when not
// valid) and the request locked for the call; with inState, ERROR_INTERNET_INCORRECT_HANDLE_STATE (the
// same number in both fronts) when the request is not in the state the call needs.
struct RequestCall {
    std::shared_ptr<Request> request;
    std::unique_lock<std::mutex> guard;
    explicit operator bool() const { return request != nullptr; }
    Request& operator*() const { return *request; }
    Request* operator->() const { return request.get(); }
};
RequestCall LockRequest(HINTERNET handle, Front front, bool argumentsValid,
                        bool (*inState)(const Request&) = nullptr);
// Closes a handle and every handle under it.
bool Close(HINTERNET handle, Front front);

// Time-outs in milliseconds as the handle sees them: its own, else its parents', else the front's default.
DWORD ConnectTimeout(const Object& o);
DWORD SendTimeout(const Object& o);
DWORD ReceiveTimeout(const Object& o);

// The proxy URL for curl for one request ("" = direct), from the session's setting or the user's.
std::string ProxyFor(Front front, const ProxySetting& setting, bool secure, const std::string& host);
// The process-wide proxy that InternetSetOption with a NULL handle sets.
void SetProcessProxy(const ProxySetting& setting);
// INTERNET_OPTION_PROXY of a handle (NULL: the process): the proxy its requests really go through.
BOOL QueryProxy(const Object* handle, LPVOID buffer, LPDWORD length);
// INTERNET_OPTION_PER_CONNECTION_OPTION: the user's settings of the LAN connection.
BOOL QueryPerConnection(LPVOID buffer, LPDWORD length);

// A send of a request: builds the plan from the tree and waits until the reply headers arrived.
// Sets the last error (the front's numbers) and returns false on failure.
bool Send(Request& r, const std::string& extraHeaders, const void* body, DWORD length, bool waitHeaders);
bool WaitReply(Request& r);
// A new request under c, from what both fronts' open calls give, converted: the verb, the object
// (escaped unless escape is off), the version, the flags and whether they ask for TLS; a Referer header
// when referrer is given, an Accept header when accept names a type.
std::shared_ptr<Request> NewRequest(const std::shared_ptr<Connection>& c, std::string verb, const std::string& object,
                                    bool escape, std::string version, DWORD flags, bool secure,
                                    const std::string* referrer, const std::vector<std::string>& accept);
// Adds a block of request headers; the caller holds the lock. FALSE with the last error of a bad block.
BOOL AddRequestHeaderBlock(Request& r, const std::string& block, DWORD modifiers);
// The bytes of the reply that can be read without waiting (at most 0xFFFFFFFF) into *available when it
// is given; the caller holds the lock and has checked that the reply is there.
BOOL QueryAvailable(Request& r, LPDWORD available);
// A server name that a URL can be built from: a path, query, fragment or user part in it would change
// where the request goes.
inline bool ValidServerName(const std::string& name) { return name.find_first_of("/?#@") == std::string::npos; }
// The security flags of a request as they are really applied: the ignore bits never are.
DWORD AppliedSecurityFlags(const Request& r);
// The URL of a request as opened: scheme, host, the port when not the scheme's default, the object.
std::string RequestUrl(const Request& r);
// Re-asks for the body from offset (a Range request); false with the last error set.
bool Reposition(Request& r, long long offset);
bool ReadBody(Request& r, void* buffer, DWORD size, DWORD* read);

// Header lines "Name: value" from a block separated by CR LF or LF.
std::vector<std::string> SplitHeaderLines(const std::string& block);
void AddHeaders(std::vector<std::string>* list, const std::string& block, DWORD modifiers, DWORD* error);
// The object name as it goes into the request line: a leading "/", and with escape the bytes that
// cannot stand there as %XX.
std::string EscapeObject(const std::string& object, bool escape);

// A fixed-size option or query value by the buffer rules of both fronts.
template <class T>
BOOL DeliverValue(const T& v, LPVOID buffer, LPDWORD length) {
    if (!buffer || *length < sizeof v) {
        *length = sizeof v;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, &v, sizeof v);
    *length = sizeof v;
    return TRUE;
}

// The texts of the two modules, registered once when either front is first used.
void RegisterInetMessages();
void EnsureMessages();

// Where the two fronts' documented answers differ; everything else they answer alike.
struct FrontRules {
    const char* name;             // in trace lines
    DWORD requestHeadersQuery;    // a query of the request's own headers
    DWORD unknownQueryLevel;      // a header query level that is not provided
    bool queriesAfterReceive;     // WinHTTP's reply headers are there once received, WinInet's once sent
    bool refusesUnknownAccess;    // an unknown proxy access type: WinInet refuses it, WinHTTP takes the default
    DWORD noServerCertificate;    // the certificate struct of a request without a TLS reply
    DWORD noOptionBuffer;         // a DWORD option set without a buffer
    DWORD shortOptionBuffer;      // ... or with a buffer shorter than a DWORD
    DWORD handleTypes[3];         // the HANDLE_TYPE option's value by Kind
};
const FrontRules& RulesOf(Front front);

// The bodies of the calls both fronts have, over what each front has converted of its arguments.
// How a session's open call chooses its proxy: the user's settings, none, the one named, or a way that
// the front does not know.
enum class ProxyAccess { System, Direct, Named, Unknown };
// A new session's handle; NULL with the last error for the flags not provided or a named proxy without
// a name.
HINTERNET OpenSession(Front front, DWORD flags, std::string agent, ProxyAccess access, std::string proxy,
                      std::string bypass);
// A connection under a session to a UTF-8 server name, before the front adds its own fields and inserts it.
std::shared_ptr<Connection> NewConnection(HINTERNET session, Front front, const std::string& server,
                                          bool argumentsValid, INTERNET_PORT port);
// One header of a reply by name (index counts repeated ones) or by a query level; false with *error.
bool FindHeader(const Response& r, DWORD level, const std::string& custom, DWORD* index, std::string* value,
                DWORD* error);
// The reply header a query of a request asks for, its custom name taken by customName (false: none
// given); false with the last error set, by the front's rules.
bool QueryReplyHeader(HINTERNET request, Front front, DWORD level, LPDWORD bufferLength,
                      const std::function<bool(std::string*)>& customName, LPDWORD index, std::string* value);
// A header's text as a DWORD, and texts by the buffer rules of both fronts: the length asked for counts
// the closing zero, the length given back does not.
BOOL DeliverNumber(const std::string& value, LPVOID buffer, LPDWORD length);
BOOL DeliverText(const std::string& ansi, LPVOID buffer, LPDWORD length);
BOOL DeliverText(const std::u16string& text, LPVOID buffer, LPDWORD length);
// The request an option names; nullptr with ERROR_INTERNET_INCORRECT_HANDLE_TYPE for another kind.
Request* AsRequest(Object& o);
// A DWORD option's value; false with the front's error for a missing or short buffer.
bool ReadOptionDword(Front front, const void* buffer, DWORD length, DWORD* value);
void SetSecurityFlags(Request& r, DWORD flags);
// The request's client certificate; it keeps a reference of its own, the caller keeps theirs.
BOOL GiveClientCert(Request& r, const _CERT_CONTEXT* cert);
DWORD HandleTypeValue(const Object& o);
BOOL QuerySecurityFlags(Object& o, LPVOID buffer, LPDWORD length);
// The server's certificate of the last reply as the front's certificate struct, its texts LocalAlloc'ed.
BOOL QueryServerCertificate(Object& o, LPVOID buffer, LPDWORD length);

std::string TrustFile();

}  // namespace platform::inet
