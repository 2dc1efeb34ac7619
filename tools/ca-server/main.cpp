// The CA server emulator: the CA's web pages on 127.0.0.1 over HTTP and HTTPS, for tests and the demo.
// Tests script replies per page, inject faults and read back every request it received.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "ca.h"
#include "pages.h"
#include "registrations.h"
#include "tsa.h"
#include "wait.h"

namespace {

struct Options {
    std::string host = "127.0.0.1";
    int httpPort = 0;
    int httpsPort = 0;
    bool https = true;
    std::string state;    // folder for the test CA, the request log and the port file
    std::string docroot;  // static files
    std::string ca;       // folder of the GOST CA, kept between runs (default: state/ca)
    bool gostTls = false; // HTTPS with a GOST 2012-256 server certificate from the GOST CA
};

// One scripted answer of a page.
struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "text/html; charset=windows-1251";
    int delayMs = 0;
    long dropAfter = -1;  // close the connection after this many body bytes, announcing the full length
    bool sticky = false;  // stays after use (the last answer of a sequence)
    std::string location;  // a redirect's target
    bool pass = false;     // only the delay: the page then answers as it would
};

class Emulator {
public:
    explicit Emulator(Options o) : opt_(std::move(o)) {}

    void Record(const httplib::Request& req, bool tls) {
        std::lock_guard g(lock_);
        std::ostringstream line;
        line << ++seq_ << '\t' << (tls ? "https" : "http") << '\t' << req.method << '\t' << Page(req.path) << '\t'
             << req.get_header_value("Content-Type") << '\t' << Escape(req.body) << '\n';
        log_ += line.str();
        std::ofstream(opt_.state + "/requests.log", std::ios::app) << line.str();
    }

    std::string Log() {
        std::lock_guard g(lock_);
        return log_;
    }

    void Reset() {
        std::lock_guard g(lock_);
        log_.clear();
        scripts_.clear();
        std::ofstream(opt_.state + "/requests.log", std::ios::trunc);
    }

    void Script(const std::string& page, Reply r) {
        std::lock_guard g(lock_);
        scripts_[Lower(page)].push_back(std::move(r));
    }

    bool Next(const std::string& page, Reply* out) {
        std::lock_guard g(lock_);
        auto it = scripts_.find(Lower(page));
        if (it == scripts_.end() || it->second.empty()) return false;
        *out = it->second.front();
        if (!out->sticky || it->second.size() > 1) it->second.pop_front();
        return true;
    }

    const Options& options() const { return opt_; }

    static std::string Page(const std::string& path) { return path.size() > 1 ? path.substr(1) : path; }

private:
    static std::string Lower(std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
    // Bytes outside printable ASCII as %XX, so the log keeps the exact body on one line.
    static std::string Escape(const std::string& body) {
        return caemu::EscapeBytes(body, '\\',
                                  [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '%' && c != '\\'; });
    }

    Options opt_;
    std::mutex lock_;
    long seq_ = 0;
    std::string log_;
    std::map<std::string, std::deque<Reply>> scripts_;
};

// Deterministic bytes of the generated downloads: a test can check any range without the file.
char GeneratedByte(std::size_t i) { return static_cast<char>((i * 131 + 7) & 0xff); }

void Send(httplib::Response& res, const Reply& r) {
    if (r.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.delayMs));
    res.status = r.status;
    if (!r.location.empty()) res.set_header("Location", r.location);
    if (r.dropAfter < 0) {
        res.set_content(r.body, r.contentType);
        return;
    }
    auto body = std::make_shared<std::string>(r.body);
    long cut = r.dropAfter;
    res.set_content_provider(body->size(), r.contentType,
                             [body, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 std::size_t end = std::min<std::size_t>(offset + length, cut);
                                 if (offset < end) sink.write(body->data() + offset, end - offset);
                                 return offset + length <= static_cast<std::size_t>(cut);
                             });
}

void ServeGenerated(const httplib::Request& req, httplib::Response& res) {
    std::size_t size = std::stoull(req.matches[1]);
    long drop = req.has_param("drop_after") ? std::stol(req.get_param_value("drop_after")) : -1;
    int slowMs = req.has_param("slow_ms") ? std::stoi(req.get_param_value("slow_ms")) : 0;
    res.set_content_provider(size, "application/octet-stream",
                             [drop, slowMs](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (slowMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
                                 std::size_t n = std::min<std::size_t>(length, 64 * 1024);
                                 if (drop >= 0 && offset + n > static_cast<std::size_t>(drop)) {
                                     n = drop > static_cast<long>(offset) ? drop - offset : 0;
                                     std::string chunk(n, 0);
                                     for (std::size_t i = 0; i < n; ++i) chunk[i] = GeneratedByte(offset + i);
                                     if (n) sink.write(chunk.data(), n);
                                     return false;
                                 }
                                 std::string chunk(n, 0);
                                 for (std::size_t i = 0; i < n; ++i) chunk[i] = GeneratedByte(offset + i);
                                 sink.write(chunk.data(), n);
                                 return true;
                             });
}

void ScriptFromForm(Emulator& emu, const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("page")) {
        res.status = 400;
        res.set_content("page missing", "text/plain");
        return;
    }
    Reply r;
    r.body = req.get_param_value("body");
    if (req.has_param("status")) r.status = std::stoi(req.get_param_value("status"));
    if (req.has_param("delay_ms")) r.delayMs = std::stoi(req.get_param_value("delay_ms"));
    if (req.has_param("drop_after")) r.dropAfter = std::stol(req.get_param_value("drop_after"));
    if (req.has_param("content_type")) r.contentType = req.get_param_value("content_type");
    r.sticky = req.get_param_value("sticky") == "1";
    r.location = req.get_param_value("location");
    r.pass = req.get_param_value("pass") == "1";
    emu.Script(req.get_param_value("page"), r);
    res.set_content("OK", "text/plain");
}

void CaControls(httplib::Server& srv, caemu::CaPages& ca) {
    srv.Post("/_control/can_request", [&ca](const httplib::Request& q, httplib::Response& r) {
        ca.SetRule(q.get_param_value("field"), q.get_param_value("value"), q.get_param_value("reply"));
        r.set_content("OK", "text/plain");
    });
    srv.Get("/_control/issued", [&ca](const httplib::Request& q, httplib::Response& r) { ca.ServeIssued(q, r); });
    srv.Post("/_control/issue_options",
             [&ca](const httplib::Request& q, httplib::Response& r) { ca.SetIssueOptions(q, r); });
    srv.Post("/_control/revoke", [&ca](const httplib::Request& q, httplib::Response& r) { ca.Revoke(q, r); });
    srv.Post("/_control/publish_crl", [&ca](const httplib::Request& q, httplib::Response& r) { ca.Publish(q, r); });
    srv.Post("/_control/issue_test", [&ca](const httplib::Request& q, httplib::Response& r) { ca.IssueTest(q, r); });
    srv.Post("/_control/ca_generation",
             [&ca](const httplib::Request& q, httplib::Response& r) { ca.MakeGeneration(q, r); });
    srv.Post("/_control/crl_format", [&ca](const httplib::Request& q, httplib::Response& r) { ca.SetListFormat(q, r); });
    srv.Post("/_control/chain_order", [&ca](const httplib::Request& q, httplib::Response& r) { ca.SetChainOrder(q, r); });
    auto install = [&ca](void (caemu::InstallPages::*serve)(const httplib::Request&, httplib::Response&)) {
        return [&ca, serve](const httplib::Request& q, httplib::Response& r) {
            if (ca.install()) return (ca.install()->*serve)(q, r);
            r.status = 503;
        };
    };
    srv.Get("/_control/install", install(&caemu::InstallPages::Control));
    srv.Post("/_control/install", install(&caemu::InstallPages::Control));
    srv.Post("/_control/documents", install(&caemu::InstallPages::SetDocumentOptions));
    srv.Get("/_control/documents", install(&caemu::InstallPages::ServeDocuments));
    srv.Post("/_control/software", [&ca](const httplib::Request& q, httplib::Response& r) {
        if (ca.software()) return ca.software()->Control(q, r);
        r.status = 503;
    });
    srv.Post("/_control/ocsp", [&ca](const httplib::Request& q, httplib::Response& r) {
        if (ca.ocsp()) return ca.ocsp()->Control(q, r);
        r.status = 503;
    });
}

// tsa is made once the listener's address is known, before the listeners run; it may stay null.
using TsaHolder = std::unique_ptr<caemu::TimeStampService>;

void Routes(httplib::Server& srv, Emulator& emu, caemu::CaPages& ca, const TsaHolder& tsa, bool tls) {
    CaControls(srv, ca);
    srv.Post("/_control/tsa", [&tsa](const httplib::Request& q, httplib::Response& r) {
        if (tsa) return tsa->Control(q, r);
        r.status = 503;
        r.set_content("no time-stamp service", "text/plain");
    });
    srv.Post("/_control/registrations", [](const httplib::Request& q, httplib::Response& r) {
        caemu::RegistrationPages::Instance().Set(q, r);
    });
    srv.Post("/_control/script", [&emu](const httplib::Request& q, httplib::Response& r) { ScriptFromForm(emu, q, r); });
    srv.Post("/_control/reset", [&emu, &ca, &tsa](const httplib::Request&, httplib::Response& r) {
        emu.Reset();
        ca.ResetControls();
        if (tsa) tsa->Reset();
        caemu::RegistrationPages::Instance().Reset();
        r.set_content("OK", "text/plain");
    });
    srv.Get("/_control/requests",
            [&emu](const httplib::Request&, httplib::Response& r) { r.set_content(emu.Log(), "text/plain"); });
    // Requests are recorded in the handlers, where the body has been read.
    srv.Get(R"(/_gen/(\d+))", [&emu, tls](const httplib::Request& req, httplib::Response& res) {
        emu.Record(req, tls);
        ServeGenerated(req, res);
    });

    auto page = [&emu, &ca, &tsa, tls](const httplib::Request& req, httplib::Response& res) {
        emu.Record(req, tls);
        std::string name = Emulator::Page(req.path);
        Reply r;
        if (emu.Next(name, &r)) {
            if (!r.pass) return Send(res, r);
            std::this_thread::sleep_for(std::chrono::milliseconds(r.delayMs));
        }
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "testusers/ping.asp") return res.set_content("PONG", "text/html");
        if (lower == "install/testres.asp") return res.set_content("OK", "text/html");
        if (ca.Answer(lower, req, res)) return;
        if (tsa && tsa->Answer(lower, req, res)) return;
        if (caemu::RegistrationPages::Instance().Answer(lower, req, res)) return;
        const std::string& docroot = emu.options().docroot;
        if (!docroot.empty() && name.find("..") == std::string::npos) {
            std::ifstream in(docroot + "/" + name, std::ios::binary);
            if (in) {
                std::stringstream ss;
                ss << in.rdbuf();
                return res.set_content(ss.str(), "application/octet-stream");
            }
        }
        res.status = 404;
        res.set_content("Not Found", "text/html");
    };
    srv.Get(R"(/(.*))", page);
    srv.Post(R"(/(.*))", page);
}

// Whether the HTTPS listener asks for a client certificate: "off" (the default), "request" (asked for,
// none will do) or "require"; a certificate given must lead to the CA's root. A change holds for the
// connections made after it.
void TlsControls(httplib::Server& srv, SSL_CTX* ctx) {
    srv.Post("/_control/tls_client_auth", [ctx](const httplib::Request& q, httplib::Response& r) {
        std::string mode = q.get_param_value("mode");
        if (!ctx || (mode != "off" && mode != "request" && mode != "require")) {
            r.status = 400;
            return r.set_content(ctx ? "mode: off, request or require" : "no HTTPS listener", "text/plain");
        }
        int flags = mode == "require"   ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                    : mode == "request" ? SSL_VERIFY_PEER
                                        : SSL_VERIFY_NONE;
        SSL_CTX_set_verify(ctx, flags, nullptr);
        r.set_content("OK", "text/plain");
    });
}

// The subject common name (UTF-8) of the certificate the client authenticated the connection with,
// "none" without one.
void ClientCertificatePage(httplib::Server& srv) {
    srv.Get("/_tls/client", [](const httplib::Request& q, httplib::Response& r) {
        X509* peer = q.ssl ? SSL_get1_peer_certificate(q.ssl) : nullptr;
        std::string cn = "none";
        if (peer) {
            X509_NAME* name = X509_get_subject_name(peer);
            int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
            unsigned char* utf8 = nullptr;
            int n = at < 0 ? -1 : ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
            cn = n < 0 ? "" : std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
            OPENSSL_free(utf8);
            X509_free(peer);
        }
        r.set_content(cn, "text/plain; charset=utf-8");
    });
}

// The emulator's own test CA and a server certificate for 127.0.0.1 and localhost, made at start.
struct Pki {
    EVP_PKEY* caKey = nullptr;
    X509* ca = nullptr;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }  // quick to make, so a test waits little

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial, bool isCa) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("CA emulator"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* ctxIssuer = issuer ? issuer : cert;
    if (isCa) {
        AddExt(cert, ctxIssuer, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(cert, ctxIssuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExt(cert, ctxIssuer, NID_basic_constraints, "CA:FALSE");
        AddExt(cert, ctxIssuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        AddExt(cert, ctxIssuer, NID_ext_key_usage, "serverAuth");
    }
    AddExt(cert, ctxIssuer, NID_subject_key_identifier, "hash");
    X509_sign(cert, issuerKey, EVP_sha256());
    return cert;
}

void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return;
    if (cert) PEM_write_X509(f, cert);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    std::filesystem::rename(tmp, path);
}

// A GOST R 34.10-2012 256-bit server key and its certificate for 127.0.0.1 and localhost from the issuing CA,
// which the server sends with it; clients trust the root (tls-ca.pem). GOST suites exist in TLS 1.2 only; the
// listener is held to it.
bool MakeGostPki(const std::string& state, caemu::Authority& ca, Pki* p, std::string* err) {
    caemu::PKey key = caemu::NewGostKey(NID_id_GostR3410_2012_256, "A");
    if (!key) return *err = "no GOST server key", false;
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    caemu::SetRandomSerial(cert);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_set_pubkey(cert, key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(ca.Issuing()));
    AddExt(cert, ca.Issuing(), NID_basic_constraints, "CA:FALSE");
    AddExt(cert, ca.Issuing(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddExt(cert, ca.Issuing(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyAgreement");
    AddExt(cert, ca.Issuing(), NID_ext_key_usage, "serverAuth");
    AddExt(cert, ca.Issuing(), NID_authority_key_identifier, "keyid:always");
    if (!ca.AddIssuingListPoint(cert) || !ca.Sign(cert, err)) {
        X509_free(cert);
        return false;
    }
    p->key = key.release();
    p->cert = cert;
    WritePem(state + "/tls-server.pem", p->cert, nullptr);
    WritePem(state + "/tls-ca.pem", ca.Root(), nullptr);
    return true;
}

Pki MakePki(const std::string& state) {
    Pki p;
    p.caKey = NewKey();
    p.ca = MakeCert(p.caKey, "CA emulator test root", nullptr, p.caKey, 1, true);
    p.key = NewKey();
    p.cert = MakeCert(p.key, "127.0.0.1", p.ca, p.caKey, 2, false);
    WritePem(state + "/tls-ca.pem", p.ca, nullptr);
    WritePem(state + "/tls-server.pem", p.cert, nullptr);
    return p;
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--host") o.host = next();
        else if (a == "--http-port") o.httpPort = std::stoi(next());
        else if (a == "--https-port") o.httpsPort = std::stoi(next());
        else if (a == "--no-https") o.https = false;
        else if (a == "--state") o.state = next();
        else if (a == "--docroot") o.docroot = next();
        else if (a == "--ca") o.ca = next();
        else if (a == "--tls-gost") o.gostTls = true;
        else {
            std::fprintf(stderr,
                         "usage: ca-server [--host H] [--http-port N] [--https-port N] [--no-https] "
                         "--state DIR [--docroot DIR] [--ca DIR] [--tls-gost]\n");
            std::exit(2);
        }
    }
    if (o.state.empty()) {
        std::fprintf(stderr, "ca-server: --state DIR is required\n");
        std::exit(2);
    }
    if (o.ca.empty()) o.ca = o.state + "/ca";
    return o;
}

// 127.0.0.0/8, ::1 (also as a mapped IPv4 address) and localhost; any other name may reach a network.
bool IsLoopback(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return host == "localhost";
}

// The host as a URL names it: an any-address listener is reached on loopback, IPv6 goes in brackets.
std::string UrlHost(const std::string& host) {
    if (host == "0.0.0.0" || host.empty()) return "127.0.0.1";
    if (host == "::") return "[::1]";
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Each answer goes out at once: with Nagle's algorithm a reply's last segment waits for the peer's delayed ACK.
int Bind(httplib::Server& srv, const std::string& host, int port) {
    srv.set_tcp_nodelay(true);
    if (port == 0) return srv.bind_to_any_port(host);
    return srv.bind_to_port(host, port) ? port : -1;
}

// SIGTERM and SIGINT are taken by one thread with sigwait, which stops the listeners outside a handler.
std::thread StopOnSignal(httplib::Server* plain, httplib::Server* secure) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return std::thread([set, plain, secure] {
        int sig = 0;
        sigwait(&set, &sig);
        caemu::StopWaiting();
        // A stop that comes before a listener runs is lost: wait until both listen.
        while (!plain->is_running() || (secure && !secure->is_running()))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        plain->stop();
        if (secure) secure->stop();
    });
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = Parse(argc, argv);
    if (!IsLoopback(opt.host)) {
        std::fprintf(stderr,
                     "ca-server: warning: %s is not a loopback address; the /_control pages have no authentication, "
                     "so whoever reaches it can script the replies and read every request\n",
                     opt.host.c_str());
    }
    {
        // Block the stop signals before any thread starts, so only the stopper receives them.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    std::filesystem::create_directories(opt.state);
    Emulator emu(opt);
    emu.Reset();
    std::string caError;
    auto authority = caemu::Authority::Open(opt.ca, &caError);
    if (!authority) std::fprintf(stderr, "ca-server: no CA: %s\n", caError.c_str());
    caemu::Authority* gostCa = authority.get();  // the pages own it; the GOST TLS certificate comes from it
    caemu::CaPages ca(std::move(authority), caError);

    TsaHolder tsa;
    httplib::Server plain;
    int httpPort = Bind(plain, opt.host, opt.httpPort);
    if (httpPort <= 0) {
        std::fprintf(stderr, "ca-server: cannot listen on %s:%d\n", opt.host.c_str(), opt.httpPort);
        return 1;
    }
    if (gostCa) {
        std::string err;
        if (!gostCa->SetListBase("http://" + UrlHost(opt.host) + ":" + std::to_string(httpPort), &err)) {
            std::fprintf(stderr, "ca-server: %s\n", err.c_str());
            return 1;
        }
        tsa = caemu::TimeStampService::Create(*gostCa, &err);
        if (!tsa) std::fprintf(stderr, "ca-server: no time-stamp service: %s\n", err.c_str());
    }

    std::unique_ptr<httplib::SSLServer> secure;
    int httpsPort = 0;
    Pki pki;
    if (opt.https) {
        if (opt.gostTls) {
            std::string err;
            if (!gostCa || !MakeGostPki(opt.state, *gostCa, &pki, &err)) {
                std::fprintf(stderr, "ca-server: no GOST TLS certificate: %s\n", err.empty() ? caError.c_str() : err.c_str());
                return 1;
            }
            secure = std::make_unique<httplib::SSLServer>([&pki, gostCa](SSL_CTX& ctx) {
                // A client's certificate is checked against the CA's root, through its issuing CA.
                X509_STORE* clients = SSL_CTX_get_cert_store(&ctx);
                return SSL_CTX_use_certificate(&ctx, pki.cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, pki.key) == 1 &&
                       SSL_CTX_add1_chain_cert(&ctx, gostCa->Issuing()) == 1 &&
                       X509_STORE_add_cert(clients, gostCa->Root()) == 1 &&
                       X509_STORE_add_cert(clients, gostCa->Issuing()) == 1 &&
                       SSL_CTX_set_max_proto_version(&ctx, TLS1_2_VERSION) == 1;
            });
        } else {
            pki = MakePki(opt.state);
            secure = std::make_unique<httplib::SSLServer>(pki.cert, pki.key);
        }
        TlsControls(*secure, secure->ssl_context());
        ClientCertificatePage(*secure);
        Routes(*secure, emu, ca, tsa, true);
        httpsPort = Bind(*secure, opt.host, opt.httpsPort);
        if (httpsPort <= 0) {
            std::fprintf(stderr, "ca-server: cannot listen for HTTPS on %s:%d\n", opt.host.c_str(), opt.httpsPort);
            return 1;
        }
    }

    TlsControls(plain, secure ? secure->ssl_context() : nullptr);
    Routes(plain, emu, ca, tsa, false);

    std::thread stopper = StopOnSignal(&plain, secure.get());
    stopper.detach();

    // The port file appears only when both listeners are bound: tests wait for it.
    {
        std::ofstream ports(opt.state + "/ports.tmp");
        ports << "http " << httpPort << "\nhttps " << httpsPort << "\n";
    }
    std::filesystem::rename(opt.state + "/ports.tmp", opt.state + "/ports");
    std::printf("ca-server: http://%s:%d/ https://%s:%d/ state %s\n", opt.host.c_str(), httpPort, opt.host.c_str(),
                httpsPort, opt.state.c_str());
    std::fflush(stdout);

    std::thread tlsThread;
    if (secure) tlsThread = std::thread([&] { secure->listen_after_bind(); });
    plain.listen_after_bind();
    if (secure) {
        secure->stop();
        tlsThread.join();
    }
    X509_free(pki.cert);
    X509_free(pki.ca);
    EVP_PKEY_free(pki.key);
    EVP_PKEY_free(pki.caKey);
    return 0;
}
