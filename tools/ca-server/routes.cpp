// The routes of the emulator's listeners.
#include "routes.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "install.h"
#include "ossl.h"
#include "ocsp.h"
#include "registrations.h"
#include "software.h"

namespace caemu {
namespace {

// Deterministic bytes of the generated downloads: a test can check any range without the file.
char GeneratedByte(std::size_t i) { return static_cast<char>((i * 131 + 7) & 0xff); }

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

void CaControls(httplib::Server& srv, CaPages& ca) {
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
    auto install = [&ca](void (InstallPages::*serve)(const httplib::Request&, httplib::Response&)) {
        return [&ca, serve](const httplib::Request& q, httplib::Response& r) {
            if (ca.install()) return (ca.install()->*serve)(q, r);
            r.status = 503;
        };
    };
    srv.Get("/_control/install", install(&InstallPages::Control));
    srv.Post("/_control/install", install(&InstallPages::Control));
    srv.Post("/_control/documents", install(&InstallPages::SetDocumentOptions));
    srv.Get("/_control/documents", install(&InstallPages::ServeDocuments));
    srv.Post("/_control/software", [&ca](const httplib::Request& q, httplib::Response& r) {
        if (ca.software()) return ca.software()->Control(q, r);
        r.status = 503;
    });
    srv.Post("/_control/ocsp", [&ca](const httplib::Request& q, httplib::Response& r) {
        if (ca.ocsp()) return ca.ocsp()->Control(q, r);
        r.status = 503;
    });
}

}  // namespace

void Routes(httplib::Server& srv, Emulator& emu, CaPages& ca, const TsaHolder& tsa, bool tls) {
    CaControls(srv, ca);
    srv.Post("/_control/tsa", [&tsa](const httplib::Request& q, httplib::Response& r) {
        if (tsa) return tsa->Control(q, r);
        r.status = 503;
        r.set_content("no time-stamp service", "text/plain");
    });
    srv.Post("/_control/registrations", [](const httplib::Request& q, httplib::Response& r) {
        RegistrationPages::Instance().Set(q, r);
    });
    srv.Post("/_control/script", [&emu](const httplib::Request& q, httplib::Response& r) { ScriptFromForm(emu, q, r); });
    srv.Post("/_control/reset", [&emu, &ca, &tsa](const httplib::Request&, httplib::Response& r) {
        emu.Reset();
        ca.ResetControls();
        if (tsa) tsa->Reset();
        RegistrationPages::Instance().Reset();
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
        if (RegistrationPages::Instance().Answer(lower, req, res)) return;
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

void ClientCertificatePage(httplib::Server& srv) {
    srv.Get("/_tls/client", [](const httplib::Request& q, httplib::Response& r) {
        Cert peer(q.ssl ? SSL_get1_peer_certificate(q.ssl) : nullptr);
        std::string cn = "none";
        if (peer) {
            X509_NAME* name = X509_get_subject_name(peer.get());
            int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
            unsigned char* utf8 = nullptr;
            int n = at < 0 ? -1 : ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
            cn = n < 0 ? "" : std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
            OPENSSL_free(utf8);
        }
        r.set_content(cn, "text/plain; charset=utf-8");
    });
}

}  // namespace caemu
