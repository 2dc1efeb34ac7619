// The transfer engine: one libcurl easy handle per exchange, driven by a multi handle inside the calls,
// with a bounded body buffer (the transfer pauses while the caller is not reading).
#include "inet/internal.h"
#include "platform/ascii.h"
#include "kernel/kernel.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "crypt/gost_engine.h"

#include <cstring>
#include <ctime>
#include <mutex>

namespace platform::inet {
namespace {

// A chunk from curl is at most its buffer size; once this much waits unread the transfer pauses.
constexpr std::size_t kPendingLimit = 256 * 1024;
constexpr long kMaxRedirects = 10;

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

Fault FaultOf(CURLcode code, long verify, bool headersDone, bool secure) {
    switch (code) {
        case CURLE_OK: return Fault::None;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return Fault::NameNotResolved;
        case CURLE_COULDNT_CONNECT: return Fault::CannotConnect;
        case CURLE_OPERATION_TIMEDOUT: return Fault::Timeout;
        case CURLE_SSL_CACERT_BADFILE: return Fault::InvalidCa;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_USE_SSL_FAILED: {
            // A chain OpenSSL refused may end the handshake itself; a chain that verified leaves OK (or
            // curl's "unspecified") behind, and then it was curl's name check that failed.
            bool chainGood = verify == X509_V_OK || verify == X509_V_ERR_UNSPECIFIED;
            if (verify == X509_V_ERR_CERT_HAS_EXPIRED || verify == X509_V_ERR_CERT_NOT_YET_VALID)
                return Fault::CertDateInvalid;
            if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH ||
                (chainGood && code == CURLE_PEER_FAILED_VERIFICATION))
                return Fault::CertNameInvalid;
            if (!chainGood) return Fault::InvalidCa;
            return Fault::SecureChannel;
        }
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY: return headersDone ? Fault::ConnectionReset : Fault::InvalidResponse;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: return Fault::ConnectionReset;
        case CURLE_TOO_MANY_REDIRECTS: return Fault::RedirectFailed;
        case CURLE_UNSUPPORTED_PROTOCOL: return secure ? Fault::RedirectToHttp : Fault::RedirectToHttps;
        case CURLE_ABORTED_BY_CALLBACK: return Fault::Cancelled;
        default: return Fault::Internal;
    }
}

// The transfer a TLS context belongs to: curl makes one context per connection and hands it over once.
int CtxIndex() {
    static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

CURLcode OnSslContext(CURL*, void* ctx, void* self) {
    return static_cast<Transfer*>(self)->PrepareTls(static_cast<SSL_CTX*>(ctx)) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

}  // namespace

DWORD FaultToError(Front front, Fault fault) {
    bool http = front == Front::WinHttp;
    switch (fault) {
        case Fault::None: return ERROR_SUCCESS;
        case Fault::Timeout: return ERROR_INTERNET_TIMEOUT;
        case Fault::NameNotResolved: return ERROR_INTERNET_NAME_NOT_RESOLVED;
        case Fault::CannotConnect: return ERROR_INTERNET_CANNOT_CONNECT;
        case Fault::ConnectionReset: return http ? ERROR_WINHTTP_CONNECTION_ERROR : ERROR_INTERNET_CONNECTION_RESET;
        // WinHTTP answers every certificate and channel failure of a synchronous send with one code.
        case Fault::InvalidCa: return http ? ERROR_WINHTTP_SECURE_FAILURE : ERROR_INTERNET_INVALID_CA;
        case Fault::CertNameInvalid: return http ? ERROR_WINHTTP_SECURE_FAILURE : ERROR_INTERNET_SEC_CERT_CN_INVALID;
        case Fault::CertDateInvalid: return http ? ERROR_WINHTTP_SECURE_FAILURE : ERROR_INTERNET_SEC_CERT_DATE_INVALID;
        case Fault::SecureChannel: return http ? ERROR_WINHTTP_SECURE_FAILURE : ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
        case Fault::InvalidResponse: return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        case Fault::RedirectFailed: return ERROR_HTTP_REDIRECT_FAILED;
        case Fault::RedirectToHttps: return http ? ERROR_WINHTTP_REDIRECT_FAILED : ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR;
        case Fault::RedirectToHttp: return http ? ERROR_WINHTTP_REDIRECT_FAILED : ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR;
        case Fault::ClientCertNeeded:
            return http ? ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED : ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED;
        case Fault::Cancelled: return ERROR_INTERNET_OPERATION_CANCELLED;
        case Fault::Internal: return ERROR_INTERNET_INTERNAL_ERROR;
    }
    return ERROR_INTERNET_INTERNAL_ERROR;
}

Transfer::~Transfer() {
    if (multi_ && easy_) curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(easy_));
    if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
    if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
    if (headerList_) curl_slist_free_all(static_cast<curl_slist*>(headerList_));
}

std::unique_ptr<Transfer> Transfer::Start(const TransferPlan& plan, void* share, Fault* fault) {
    GlobalInit();
    std::unique_ptr<Transfer> t(new Transfer);
    CURL* e = curl_easy_init();
    CURLM* m = curl_multi_init();
    t->easy_ = e;
    t->multi_ = m;
    if (!e || !m) {
        *fault = Fault::Internal;
        return nullptr;
    }
    t->secure_ = platform::StartsWithIgnoringAsciiCase(plan.url, "https:");
    // GOST server certificates and suites come from the engine, which must be the default before curl
    // makes its TLS context; without it the other suites still work.
    if (t->secure_) crypt::GostEngine();
    t->body_ = plan.body;
    t->follow_ = plan.followRedirects;
    t->proxyAuth_ = !plan.proxyUser.empty();
    curl_easy_setopt(e, CURLOPT_URL, plan.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    if (share) curl_easy_setopt(e, CURLOPT_SHARE, share);
    if (!plan.agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, plan.agent.c_str());
    if (plan.http10) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    if (plan.connectTimeoutMs) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(plan.connectTimeoutMs));

    // Server certificates are always checked: against the Root stores and the trust file (PrepareTls),
    // never against the system's bundle. An HTTPS proxy is checked against the file.
    std::string trust = TrustFile();
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, trust.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
    t->certChoice_ = plan.certChoice;
    t->identity_ = plan.identity;
    if (t->secure_ && plan.certChoice == ClientCertChoice::Given) {
        // A connection or session of another identity (or of none) must not carry this request.
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }

    // The proxy is always given, so that curl never takes one from the environment on its own.
    curl_easy_setopt(e, CURLOPT_PROXY, plan.proxy.c_str());
    if (!plan.proxyUser.empty()) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, plan.proxyUser.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, plan.proxyPassword.c_str());
        // Only when the proxy asks (407), with the safest scheme it offers: never Basic up front.
        curl_easy_setopt(e, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    }
    if (!plan.user.empty()) {
        curl_easy_setopt(e, CURLOPT_USERNAME, plan.user.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, plan.password.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    }

    if (plan.followRedirects) {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
        const char* protocols = plan.allowSchemeChange ? "http,https" : (t->secure_ ? "https" : "http");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    }

    if (plan.method == "GET" && !plan.hasBody) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (plan.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        if (plan.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, plan.method.c_str());
        if (plan.hasBody || plan.method == "POST" || plan.method == "PUT") {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body_.data());
        }
    }

    // What the caller did not ask for is not sent: no Expect handshake, no invented Content-Type.
    curl_slist* list = nullptr;
    bool hasType = false, hasAccept = false;
    for (const std::string& h : plan.headers) {
        if (platform::StartsWithIgnoringAsciiCase(h, "Content-Type:")) hasType = true;
        if (platform::StartsWithIgnoringAsciiCase(h, "Accept:")) hasAccept = true;
        list = curl_slist_append(list, h.c_str());
    }
    if (!hasType) list = curl_slist_append(list, "Content-Type:");
    if (!hasAccept) list = curl_slist_append(list, "Accept:");
    list = curl_slist_append(list, "Expect:");
    t->headerList_ = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

    if (curl_multi_add_handle(m, e) != CURLM_OK) {
        *fault = Fault::Internal;
        return nullptr;
    }
    *fault = Fault::None;
    return t;
}

std::size_t Transfer::OnHeader(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string line(data, size * n);
    t->activity_ = true;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    Response& b = t->building_;
    if (platform::StartsWithIgnoringAsciiCase(line, "HTTP/")) {
        // A new reply: an interim 100 or a redirect's reply is replaced by the next one.
        b = Response{};
        std::size_t sp = line.find(' ');
        b.version = line.substr(0, sp);
        if (sp != std::string::npos) {
            b.status = std::strtol(line.c_str() + sp + 1, nullptr, 10);
            std::size_t sp2 = line.find(' ', sp + 1);
            if (sp2 != std::string::npos) b.statusText = line.substr(sp2 + 1);
        }
        b.rawHeaders = line + "\r\n";
        return size * n;
    }
    if (line.empty()) {
        b.rawHeaders += "\r\n";
        // A redirect that curl follows is not the reply; the one it lands on is.
        bool redirect = b.status == 301 || b.status == 302 || b.status == 303 || b.status == 307 || b.status == 308;
        bool followed = false;
        bool toPlain = false;
        if (redirect && t->follow_)
            for (const auto& h : b.headers)
                if (platform::EqualIgnoringAsciiCase(h.first, "Location")) {
                    followed = true;
                    toPlain = platform::StartsWithIgnoringAsciiCase(h.second, "http:");
                }
        // A proxy's first challenge is answered by curl with the credentials: its reply is not the reply.
        bool challenged = false;
        if (b.status == 407 && t->proxyAuth_ && !t->proxyChallenged_)
            for (const auto& h : b.headers)
                if (platform::EqualIgnoringAsciiCase(h.first, "Proxy-Authenticate")) challenged = true;
        if (challenged) {
            t->proxyChallenged_ = true;
            return size * n;
        }
        // Once secure, a chain of redirects never leads back to plain HTTP, wherever it started.
        char* at = nullptr;
        if (followed && toPlain && curl_easy_getinfo(static_cast<CURL*>(t->easy_), CURLINFO_EFFECTIVE_URL, &at) == CURLE_OK &&
            at && platform::StartsWithIgnoringAsciiCase(at, "https:")) {
            t->downgrade_ = true;
            return 0;  // ends the transfer
        }
        if (b.status >= 200 && !followed) {
            t->response_ = b;
            t->headersDone_ = true;
            t->CapturePeer();
        }
        return size * n;
    }
    b.rawHeaders += line + "\r\n";
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::size_t v = line.find_first_not_of(" \t", colon + 1);
        std::string value = v == std::string::npos ? std::string() : line.substr(v);
        if (platform::EqualIgnoringAsciiCase(name, "Content-Length")) b.contentLength = std::strtoll(value.c_str(), nullptr, 10);
        b.headers.emplace_back(std::move(name), std::move(value));
    }
    return size * n;
}

std::size_t Transfer::OnBody(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t bytes = size * n;
    std::size_t waiting = t->pending_.size() - t->pendingAt_;
    if (waiting > 0 && waiting + bytes > kPendingLimit) {
        t->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again after the unpause
    }
    if (!t->headersDone_) {
        t->response_ = t->building_;
        t->headersDone_ = true;
        t->CapturePeer();
    }
    if (t->pendingAt_ > 0 && t->pendingAt_ == t->pending_.size()) {
        t->pending_.clear();
        t->pendingAt_ = 0;
    }
    t->pending_.append(data, bytes);
    t->activity_ = true;
    return bytes;
}

void Transfer::Finish(int code) {
    done_ = true;
    CURL* e = static_cast<CURL*>(easy_);
    long verify = X509_V_OK;
    curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &verify);
    if (chainError_ != X509_V_OK) verify = chainError_;
    long err = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &err);
    osErrno_ = static_cast<int>(err);
    fault_ = FaultOf(static_cast<CURLcode>(code), verify, headersDone_, secure_);
    if (downgrade_) fault_ = Fault::RedirectToHttp;
    // The server asked for a certificate and ended the handshake without one: the caller may choose one.
    if (certAsked_ && fault_ != Fault::None && !headersDone_) fault_ = Fault::ClientCertNeeded;
    if (code == CURLE_OK && !headersDone_) {
        if (building_.status >= 200) {
            response_ = building_;
            headersDone_ = true;
        } else {
            fault_ = Fault::InvalidResponse;
        }
    }
}

bool Transfer::PrepareTls(SSL_CTX* ctx) {
    if (!trust_) trust_ = LoadTrust();  // read when a handshake comes, so that plain HTTP never reads it
    SSL_CTX_set_ex_data(ctx, CtxIndex(), this);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &Transfer::OnServerChain, this);
    if (certChoice_ == ClientCertChoice::Given) return identity_ && UseIdentity(ctx, *identity_);
    // Only asked when the context holds no certificate of its own.
    SSL_CTX_set_client_cert_cb(ctx, &Transfer::OnCertRequest);
    return true;
}

int Transfer::OnCertRequest(SSL* ssl, X509**, EVP_PKEY**) {
    auto* t = static_cast<Transfer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CtxIndex()));
    if (t && t->certChoice_ == ClientCertChoice::Unset) t->certAsked_ = true;
    return 0;  // no certificate: the server decides whether it goes on without one
}

int Transfer::OnServerChain(X509_STORE_CTX* ctx, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (!t->trust_) {
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
        t->chainError_ = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
        return 0;
    }
    int ok = VerifyServerChain(ctx, *t->trust_);
    if (!ok && t->chainError_ == X509_V_OK) t->chainError_ = X509_STORE_CTX_get_error(ctx);
    return ok;
}

// The server's certificate as the connection holds it; read when the reply's headers are in, while
// curl's TLS object is still the one of this exchange (a reused connection has one too).
void Transfer::CapturePeer() {
    if (!secure_ || peer_.present) return;
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(static_cast<CURL*>(easy_), CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
        info->backend != CURLSSLBACKEND_OPENSSL || !info->internals)
        return;
    SSL* ssl = static_cast<SSL*>(info->internals);
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert) return;
    auto ticks = [](const ASN1_TIME* t) {
        std::tm tm{};
        if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0ll;
        return static_cast<long long>(detail::DaysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday)) *
                   detail::kTicksPerDay +
               (tm.tm_hour * 3600ll + tm.tm_min * 60 + tm.tm_sec) * detail::kTicksPerSecond + detail::kUnixEpochTicks;
    };
    auto name = [](X509_NAME* n) {
        std::string out;
        for (int i = 0; n && i < X509_NAME_entry_count(n); ++i) {
            X509_NAME_ENTRY* e = X509_NAME_get_entry(n, i);
            unsigned char* utf8 = nullptr;
            int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
            if (len < 0) continue;
            const char* sn = OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)));
            if (!out.empty()) out += "\r\n";
            out += std::string(sn ? sn : "?") + "=" + std::string(reinterpret_cast<char*>(utf8), len);
            OPENSSL_free(utf8);
        }
        return out;
    };
    peer_.present = true;
    peer_.notBefore = ticks(X509_get0_notBefore(cert));
    peer_.notAfter = ticks(X509_get0_notAfter(cert));
    peer_.subject = name(X509_get_subject_name(cert));
    peer_.issuer = name(X509_get_issuer_name(cert));
    peer_.protocol = SSL_get_version(ssl);
    const char* sig = OBJ_nid2ln(X509_get_signature_nid(cert));
    peer_.signature = sig ? sig : "";
    const char* cipher = SSL_get_cipher_name(ssl);
    peer_.cipher = cipher ? cipher : "";
    EVP_PKEY* key = X509_get0_pubkey(cert);
    peer_.keyBits = key ? static_cast<DWORD>(EVP_PKEY_get_bits(key)) : 0;
    X509_free(cert);
}

std::string Transfer::EffectiveUrl() const {
    char* at = nullptr;
    if (curl_easy_getinfo(static_cast<CURL*>(easy_), CURLINFO_EFFECTIVE_URL, &at) != CURLE_OK || !at) return {};
    std::string url = at;
    if (CURLU* u = curl_url()) {
        char* clean = nullptr;
        if (curl_url_set(u, CURLUPART_URL, at, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_URL, &clean, CURLU_NO_DEFAULT_PORT) == CURLUE_OK && clean) {
            url = clean;
            curl_free(clean);
        }
        curl_url_cleanup(u);
    }
    return url;
}

void Transfer::Resume() {
    if (!paused_ || done_) return;
    if (pending_.size() - pendingAt_ >= kPendingLimit / 2) return;
    paused_ = false;
    curl_easy_pause(static_cast<CURL*>(easy_), CURLPAUSE_CONT);
}

template <class Pred>
Fault Transfer::Pump(Pred until, DWORD idleMs) {
    CURLM* m = static_cast<CURLM*>(multi_);
    CURL* e = static_cast<CURL*>(easy_);
    Clock::time_point last = Clock::now();
    bool connected = false;
    for (;;) {
        if (until()) return Fault::None;
        if (done_) return fault_;
        int running = 0;
        curl_multi_perform(m, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left))
            if (msg->msg == CURLMSG_DONE) Finish(msg->data.result);
        if (until()) return Fault::None;
        if (done_) return fault_;
        Clock::time_point now = Clock::now();
        if (activity_) {
            activity_ = false;
            last = now;
        }
        // The connect time-out is curl's; the others count silence once the connection stands.
        if (!connected) {
            curl_off_t pre = 0;
            curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pre);
            if (pre > 0) {
                connected = true;
                last = now;
            }
        } else if (idleMs && !paused_ && now - last >= std::chrono::milliseconds(idleMs)) {
            done_ = true;
            fault_ = Fault::Timeout;
            return fault_;
        }
        curl_multi_poll(m, nullptr, 0, 20, nullptr);
    }
}

Fault Transfer::WaitSent(DWORD idleMs) {
    CURL* e = static_cast<CURL*>(easy_);
    return Pump(
        [&] {
            if (headersDone_) return true;
            curl_off_t pre = 0, up = 0;
            curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pre);
            curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &up);
            return pre > 0 && static_cast<std::size_t>(up) >= body_.size();
        },
        idleMs);
}

// Silence counts as in every step; besides, once the request has gone out its reply's header block must
// come whole within the time-out, or a server trickling header lines would hold the caller for ever.
Fault Transfer::WaitHeaders(DWORD idleMs) {
    CURL* e = static_cast<CURL*>(easy_);
    bool sent = false, late = false;
    Clock::time_point sentAt{};
    Fault f = Pump(
        [&] {
            if (headersDone_) return true;
            if (!idleMs) return false;
            Clock::time_point now = Clock::now();
            if (!sent) {
                curl_off_t pre = 0, up = 0;
                curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pre);
                curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &up);
                if (pre > 0 && static_cast<std::size_t>(up) >= body_.size()) {
                    sent = true;
                    sentAt = now;
                }
            } else if (now - sentAt >= std::chrono::milliseconds(idleMs)) {
                late = true;
            }
            return late;
        },
        idleMs);
    if (!late) return f;
    done_ = true;
    fault_ = Fault::Timeout;
    return fault_;
}

Fault Transfer::Read(void* buffer, std::size_t size, std::size_t* got, DWORD idleMs) {
    *got = 0;
    if (size == 0) return Fault::None;
    Fault f = Pump([&] { return pending_.size() > pendingAt_; }, idleMs);
    std::size_t waiting = pending_.size() - pendingAt_;
    if (waiting == 0) return f;  // the body has ended, or the fault ends it
    std::size_t n = std::min(size, waiting);
    std::memcpy(buffer, pending_.data() + pendingAt_, n);
    pendingAt_ += n;
    *got = n;
    Resume();
    return Fault::None;
}

Fault Transfer::Available(std::size_t* count, DWORD idleMs) {
    Fault f = Pump([&] { return pending_.size() > pendingAt_; }, idleMs);
    *count = pending_.size() - pendingAt_;
    return *count ? Fault::None : f;
}

}  // namespace platform::inet
