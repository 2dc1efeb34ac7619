// The routes of the emulator's listeners.
#include "routes.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "install.h"
#include "ossl.h"
#include "ocsp.h"
#include "registrations.h"
#include "software.h"

namespace caemu {
namespace {

// Deterministic bytes of the generated downloads: a test can check any range without the file.
char GeneratedByte(std::size_t i) { return static_cast<char>((i * 131 + 7) & 0xff); }

// The size comes from the path's digits. drop_after cuts the body after that many bytes, slow_ms
// sleeps before each chunk, and block sets the chunk size (default 64 KiB, at least 1).
void ServeGenerated(const httplib::Request& req, httplib::Response& res) {
    std::size_t size = std::stoull(req.matches[1]);
    long drop = req.has_param("drop_after") ? std::stol(req.get_param_value("drop_after")) : -1;
    int slowMs = req.has_param("slow_ms") ? std::stoi(req.get_param_value("slow_ms")) : 0;
    std::size_t block = req.has_param("block") ? std::max<std::size_t>(std::stoul(req.get_param_value("block")), 1)
                                               : 64 * 1024;
    // The library calls this repeatedly at growing offsets, and returning false aborts the
    // response short of the announced length. With size 100000, block 65536 and drop_after 70000,
    // the first call writes bytes 0 to 65535. The next, at offset 65536, writes 70000 - 65536 =
    // 4464 bytes and stops.
    res.set_content_provider(size, "application/octet-stream",
                             [drop, slowMs, block](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (slowMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
                                 std::size_t n = std::min<std::size_t>(length, block);
                                 if (drop >= 0 && offset + n > static_cast<std::size_t>(drop)) {
                                     // When drop lies at or below offset, nothing is written
                                     // before stopping; drop_after=0 sends the headers with an
                                     // empty body.
                                     n = drop > static_cast<long>(offset) ? drop - offset : 0;
                                     std::string chunk(n, 0);
                                     // Each byte depends only on its absolute offset, so the block
                                     // size and the range asked for never change the content.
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

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

void Refuse(httplib::Response& r, int status, const std::string& reason) {
    r.status = status;
    r.set_content(reason, "text/plain");
}

// A control takes the fields its row of the README names; any other is refused by name, so that a
// misspelt field is not silently taken for its default.
Handler Takes(std::initializer_list<const char*> fields, Handler handler) {
    // The names are copied into the handler because the initializer_list's backing array ends with
    // this call.
    std::vector<std::string> names(fields.begin(), fields.end());
    return [names = std::move(names), handler = std::move(handler)](const httplib::Request& q, httplib::Response& r) {
        // params holds both query and form fields. The first unknown one is refused with 400 and
        // the list of accepted names, and the handler does not run; Takes({}) refuses every field.
        for (const auto& [name, value] : q.params) {
            if (std::find(names.begin(), names.end(), name) != names.end()) continue;
            std::string known;
            for (const std::string& n : names) known += (known.empty() ? "" : ", ") + n;
            return Refuse(r, 400, "unknown field " + name + ": " + q.path + " takes " +
                                      (known.empty() ? "no field" : known));
        }
        handler(q, r);
    };
}

// Every handler captures ca by reference, so the CaPages must outlive the server.
void CaControls(httplib::Server& srv, CaPages& ca) {
    srv.Post("/_control/can_request",
             Takes({"field", "value", "reply"}, [&ca](const httplib::Request& q, httplib::Response& r) {
                 ca.SetRule(q.get_param_value("field"), q.get_param_value("value"), q.get_param_value("reply"));
                 r.set_content("OK", "text/plain");
             }));
    srv.Get("/_control/issued",
            Takes({"field", "value"}, [&ca](const httplib::Request& q, httplib::Response& r) { ca.ServeIssued(q, r); }));
    srv.Post("/_control/issue_options",
             Takes({"not_before", "not_after", "key_not_before", "key_not_after", "key_period", "crl_point"},
                   [&ca](const httplib::Request& q, httplib::Response& r) { ca.SetIssueOptions(q, r); }));
    srv.Post("/_control/revoke", Takes({"serial", "number", "reason"},
                                       [&ca](const httplib::Request& q, httplib::Response& r) { ca.Revoke(q, r); }));
    srv.Post("/_control/publish_crl",
             Takes({"list"}, [&ca](const httplib::Request& q, httplib::Response& r) { ca.Publish(q, r); }));
    srv.Post("/_control/issue_test",
             Takes({"cn", "rdn", "title", "user", "eku", "tsn", "not_before", "not_after", "key_not_before",
                    "key_not_after", "key_period", "generation"},
                   [&ca](const httplib::Request& q, httplib::Response& r) { ca.IssueTest(q, r); }));
    srv.Post("/_control/ca_generation", Takes({"not_before", "eku"}, [&ca](const httplib::Request& q,
                                                                           httplib::Response& r) {
                 ca.MakeGeneration(q, r);
             }));
    srv.Post("/_control/crl_format",
             Takes({"format"}, [&ca](const httplib::Request& q, httplib::Response& r) { ca.SetListFormat(q, r); }));
    srv.Post("/_control/chain_order",
             Takes({"order"}, [&ca](const httplib::Request& q, httplib::Response& r) { ca.SetChainOrder(q, r); }));
    // The check runs on each request, so without a CA every install control answers 503 instead of
    // dereferencing null.
    auto install = [&ca](void (InstallPages::*serve)(const httplib::Request&, httplib::Response&)) {
        return [&ca, serve](const httplib::Request& q, httplib::Response& r) {
            if (ca.install()) return (ca.install()->*serve)(q, r);
            Refuse(r, 503, "no install pages");
        };
    };
    // One Control member serves both methods: GET takes only tsn, while POST also takes the state
    // fields.
    srv.Get("/_control/install", Takes({"tsn"}, install(&InstallPages::Control)));
    srv.Post("/_control/install", Takes({"tsn", "pending", "printed", "installed", "tested", "pin_changed", "bits",
                                         "cert_format"},
                                        install(&InstallPages::Control)));
    srv.Post("/_control/documents", Takes({"pages"}, install(&InstallPages::SetDocumentOptions)));
    srv.Get("/_control/documents", Takes({"tsn"}, install(&InstallPages::ServeDocuments)));
    srv.Post("/_control/software",
             Takes({"reset", "permission", "link", "fault", "times", "installer", "pad_bytes", "signature", "signer"},
                   [&ca](const httplib::Request& q, httplib::Response& r) {
                       if (ca.software()) return ca.software()->Control(q, r);
                       Refuse(r, 503, "no software pages");
                   }));
    srv.Post("/_control/ocsp", Takes({"mode", "delay_ms", "status", "signer", "nonce", "cert_status", "this_update",
                                      "next_update", "produced_at"},
                                     [&ca](const httplib::Request& q, httplib::Response& r) {
                                         if (ca.ocsp()) return ca.ocsp()->Control(q, r);
                                         Refuse(r, 503, "no OCSP responder");
                                     }));
}

}  // namespace

// httplib tries a method's handlers in the order they were registered, so every /_control/ and
// /_gen/ route has to come before the catch-all pattern at the end.
void Routes(httplib::Server& srv, Emulator& emu, CaPages& ca, const TsaHolder& tsa, bool tls) {
    // A request with neither a length nor chunks has no body (RFC 9112, 6.3), as `curl -X POST` sends
    // a control without fields; the library would refuse it unread.
    srv.set_pre_routing_handler([](const httplib::Request& q, httplib::Response&) {
        // The pre-routing handler sees the request as const. The cast lets it add "Content-Length:
        // 0" so the library reads an empty body instead of refusing the request.
        if (!q.has_header("Content-Length") && !q.has_header("Transfer-Encoding"))
            const_cast<httplib::Request&>(q).headers.emplace("Content-Length", "0");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Every refusal of a control says why, also one the library makes before a handler runs.
    srv.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& q, httplib::Response& r) {
        // The body text applies only to /_control/ paths and only when nothing set a body already,
        // so a handler's own message is kept; other paths keep the library's default.
        if (!r.body.empty() || q.path.rfind("/_control/", 0) != 0) return httplib::Server::HandlerResponse::Unhandled;
        r.set_content(r.status == 404 ? "no such control: " + q.path
                                      : "the request was refused before reading it (HTTP " + std::to_string(r.status) + ")",
                      "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    }));
    CaControls(srv, ca);
    srv.Post("/_control/tsa", Takes({"mode", "delay_ms", "status", "hold_ms", "skew_s", "size"},
                                    [&tsa](const httplib::Request& q, httplib::Response& r) {
                                        if (tsa) return tsa->Control(q, r);
                                        Refuse(r, 503, "no time-stamp service");
                                    }));
    srv.Post("/_control/registrations", Takes({"user", "row"}, [](const httplib::Request& q, httplib::Response& r) {
                 RegistrationPages::Instance().Set(q, r);
             }));
    srv.Post("/_control/script", Takes({"page", "body", "status", "delay_ms", "drop_after", "content_type", "sticky",
                                        "location", "pass"},
                                       [&emu](const httplib::Request& q, httplib::Response& r) {
                                           ScriptFromForm(emu, q, r);
                                       }));
    // Every kind of state returns to its default: the emulator's scripts and log, the CA controls,
    // the TSA and the shared registrations. The reset takes no fields.
    srv.Post("/_control/reset", Takes({}, [&emu, &ca, &tsa](const httplib::Request&, httplib::Response& r) {
                 emu.Reset();
                 ca.ResetControls();
                 if (tsa) tsa->Reset();
                 RegistrationPages::Instance().Reset();
                 r.set_content("OK", "text/plain");
             }));
    srv.Get("/_control/requests", Takes({}, [&emu](const httplib::Request&, httplib::Response& r) {
                r.set_content(emu.Log(), "text/plain");
            }));
    // Requests are recorded in the handlers, where the body has been read.
    srv.Get(R"(/_gen/(\d+))", [&emu, tls](const httplib::Request& req, httplib::Response& res) {
        emu.Record(req, tls);
        ServeGenerated(req, res);
    });

    auto page = [&emu, &ca, &tsa, tls](const httplib::Request& req, httplib::Response& res) {
        emu.Record(req, tls);
        std::string name = Emulator::Page(req.path);
        Reply r;
        // A scripted reply wins first. Without pass it is sent as given; with pass the handler
        // waits delayMs and then serves the page as usual.
        if (emu.Next(name, &r)) {
            if (!r.pass) return Send(res, r);
            std::this_thread::sleep_for(std::chrono::milliseconds(r.delayMs));
        }
        // Dispatch uses the lower-cased name, but the docroot lookup below uses name as sent, so
        // letter case there follows the file system.
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "testusers/ping.asp") return res.set_content("PONG", "text/html");
        if (lower == "install/testres.asp") return res.set_content("OK", "text/html");
        // The CA, the TSA, the registrations and the docroot are tried in that order, and the
        // first to claim the page answers it.
        if (ca.Answer(lower, req, res)) return;
        if (tsa && tsa->Answer(lower, req, res)) return;
        if (RegistrationPages::Instance().Answer(lower, req, res)) return;
        const std::string& docroot = emu.options().docroot;
        // A name containing ".." is never read from disk. A file that is found is sent whole as
        // octet-stream.
        if (!docroot.empty() && name.find("..") == std::string::npos) {
            std::ifstream in(docroot + "/" + name, std::ios::binary);
            if (in) {
                std::stringstream ss;
                ss << in.rdbuf();
                return res.set_content(ss.str(), "application/octet-stream");
            }
        }
        // Anything no source claims is answered 404.
        res.status = 404;
        res.set_content("Not Found", "text/html");
    };
    srv.Get(R"(/(.*))", page);
    srv.Post(R"(/(.*))", page);
}

// The verify mode is set on the shared SSL_CTX, so it affects SSL objects created after this call.
// With a null callback OpenSSL's own verification result decides, and "require" fails a handshake
// in which the client sends no certificate.
void TlsControls(httplib::Server& srv, SSL_CTX* ctx) {
    srv.Post("/_control/tls_client_auth", Takes({"mode"}, [ctx](const httplib::Request& q, httplib::Response& r) {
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
    }));
}

void ClientCertificatePage(httplib::Server& srv) {
    srv.Get("/_tls/client", [](const httplib::Request& q, httplib::Response& r) {
        // SSL_get1_peer_certificate returns a new reference, which is handed to Cert; a plain HTTP
        // request has no ssl and yields none.
        Cert peer(q.ssl ? SSL_get1_peer_certificate(q.ssl) : nullptr);
        // The answer is "none" without a peer certificate, empty when the certificate has no CN or
        // the CN does not convert, and otherwise the first CN in UTF-8.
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
