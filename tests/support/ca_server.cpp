// The CA server emulator as a child process of a test.
#include "support/ca_server.h"
#include "support/ca_control.h"
#include "support/test_root.h"

#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ulko::test {
namespace {

// Maps one hex digit of either case to 0–15. Anything else gives -1, which lets PercentDecode
// leave a malformed escape as literal text.
int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Plain-HTTP GET on loopback. A transport failure and any non-200 status both give an empty
// string, so a caller cannot tell a missing page from an empty one.
std::string Get(int port, const std::string& path) {
    httplib::Client cli("127.0.0.1", port);
    auto res = cli.Get(path);
    return res && res->status == 200 ? res->body : std::string();
}

}  // namespace

namespace ca_control {

// Turns marker plus two hex digits into one byte, so with '%' the text "a%41b" becomes "aAb". A
// marker without two valid hex digits after it is copied unchanged. plusIsBlank turns '+' into a
// space as form bodies need; recorded request bodies use '\\' as the marker and keep '+'.
std::string PercentDecode(const std::string& s, char marker, bool plusIsBlank) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+' && plusIsBlank) {
            out += ' ';
        } else if (s[i] == marker && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
            out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
            // Skips the two digits just consumed; the loop's ++i then moves past the second one.
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Decodes each pair of characters into one byte, so "4142" gives "AB". A trailing odd character is
// dropped because the loop needs two characters left.
std::string HexDecode(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(Hex(hex[i]) * 16 + Hex(hex[i + 1]));
    return out;
}

// The control pages' "name=value" lines.
std::vector<std::pair<std::string, std::string>> NameValueLines(const std::string& body) {
    // Splits each line at its first '=' only, so a value may itself contain '='. Lines without '='
    // are skipped.
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t eq = line.find('=');
        if (eq != std::string::npos) out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

// A control the test relies on: a refusal leaves the test without its premise, so it stops there.
std::string Control(int port, const std::string& path, const httplib::Params& params) {
    // Posts params as a form. On a transport failure it prints status -1 and the library's error
    // text; on a non-200 reply it prints the status and body. Either way it aborts, so the body is
    // returned only for 200.
    httplib::Client cli("127.0.0.1", port);
    auto res = cli.Post(path, params);
    if (!res || res->status != 200) {
        std::fprintf(stderr, "ca-server control %s failed: %d %s\n", path.c_str(), res ? res->status : -1,
                     res ? res->body.c_str() : httplib::to_string(res.error()).c_str());
        std::abort();
    }
    return res->body;
}

// Names it does not know are ignored, and absent ones keep their defaults. std::stol throws if
// "number" is not numeric.
TestCertificate ParseTestCertificate(const std::string& body) {
    TestCertificate out;
    for (const auto& [name, value] : NameValueLines(body)) {
        if (name == "number") out.number = std::stol(value);
        else if (name == "cert") out.certDer = HexDecode(value);
        else if (name == "key") out.keyPem = HexDecode(value);
    }
    return out;
}

}  // namespace ca_control

using namespace ca_control;

// mkdtemp rewrites the XXXXXX suffix in place, which is why it gets tmpl.data(). The default caDir
// lies inside state_, so the destructor's remove_all deletes it too.
CaServer::CaServer(const std::string& docroot, const std::string& caDir, bool gostTls) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ulko-ca-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    state_ = tmpl;
    caDir_ = caDir.empty() ? state_ + "/ca" : caDir;
    // Taken before fork so the child can compare it with getppid().
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // The emulator dies with its test or benchmark, an abort included, and never holds their output open.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
        // The pointers refer to the child's copies of state_, caDir_ and docroot. They only need
        // to stay valid until execv.
        std::vector<const char*> args = {ULKO_CA_SERVER, "--state", state_.c_str(), "--ca", caDir_.c_str()};
        if (!docroot.empty()) {
            args.push_back("--docroot");
            args.push_back(docroot.c_str());
        }
        if (gostTls) args.push_back("--tls-gost");
        args.push_back(nullptr);
        // execv returns only on failure. _exit then ends the child without running the parent's
        // destructors or atexit handlers.
        execv(ULKO_CA_SERVER, const_cast<char* const*>(args.data()));
        _exit(127);
    }
    // Polls up to 3000 × 10 ms, that is 30 s, for the emulator to write its ports file.
    for (int i = 0; i < 3000 && !std::filesystem::exists(state_ + "/ports"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream ports(state_ + "/ports");
    std::string word;
    // The file is read as words: "http" or "https" followed by a port number. Other words are
    // ignored, and https_ stays 0 if its word never appears.
    while (ports >> word) {
        if (word == "http") ports >> http_;
        if (word == "https") ports >> https_;
    }
    if (http_ == 0) std::abort();  // the emulator did not start: nothing in this test can work
}

// SIGTERM followed by a blocking waitpid reaps the emulator so no zombie is left. remove_all's
// error is captured in ec rather than thrown.
CaServer::~CaServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(state_, ec);
}

// Every argument travels as form text: dropAfter -1 by default, sticky as "1" or "0".
void CaServer::Script(const std::string& page, const std::string& body, int status, int delayMs, long dropAfter,
                      bool sticky) {
    httplib::Params p{{"page", page},
                      {"body", body},
                      {"status", std::to_string(status)},
                      {"delay_ms", std::to_string(delayMs)},
                      {"drop_after", std::to_string(dropAfter)},
                      {"sticky", sticky ? "1" : "0"}};
    Control(http_, "/_control/script", p);
}

// Each line holds tab-separated fields, and lines with fewer than six are skipped. Field 0 is not
// kept; fields 1–4 are scheme, method, page and content type. Field 5 is the body with '\\'
// escapes decoded and '+' kept, so "\\0A" becomes a newline byte. An unreachable server gives an
// empty list.
std::vector<RecordedRequest> CaServer::Requests() const {
    httplib::Client cli("127.0.0.1", http_);
    auto res = cli.Get("/_control/requests");
    std::vector<RecordedRequest> out;
    if (!res) return out;
    std::istringstream in(res->body);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::size_t start = 0;
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            f.push_back(line.substr(start, tab - start));
        f.push_back(line.substr(start));
        if (f.size() < 6) continue;
        out.push_back({f[1], f[2], f[3], f[4], PercentDecode(f[5], '\\', false)});
    }
    return out;
}

// The three certificate pages go through Get, so each is empty on any failure.
std::string CaServer::RootCertificate() const { return Get(http_, "/certificates/root.cer"); }
std::string CaServer::IssuingCertificate() const { return Get(http_, "/certificates/ca1.cer"); }
std::string CaServer::ChainPkcs7() const { return Get(http_, "/certificates/Certnew.p7b"); }

// The path is built from the list and the format; Issuing with base64 gives "/crl/ca1.b64".
std::string CaServer::List(CaList which, bool base64) const {
    std::string name = which == CaList::Root ? "/crl/root" : "/crl/ca1";
    return Get(http_, name + (base64 ? ".b64" : ".crl"));
}

// Always names the DER ".crl" page, whatever SetListsAsBase64 chose.
std::string CaServer::ListUrl(CaList which) const {
    return "http://127.0.0.1:" + std::to_string(http_) + (which == CaList::Root ? "/crl/root.crl" : "/crl/ca1.crl");
}

void CaServer::Revoke(const std::string& serialHex, int reason) {
    Control(http_, "/_control/revoke", {{"serial", serialHex}, {"reason", std::to_string(reason)}});
}

// Uses the same control page as Revoke; only the key "number" instead of "serial" differs.
void CaServer::RevokeRequest(long number, int reason) {
    Control(http_, "/_control/revoke", {{"number", std::to_string(number)}, {"reason", std::to_string(reason)}});
}

void CaServer::PublishList(CaList which) {
    Control(http_, "/_control/publish_crl", {{"list", which == CaList::Root ? "root" : "ca1"}});
}

void CaServer::SetListsAsBase64(bool base64) {
    Control(http_, "/_control/crl_format", {{"format", base64 ? "base64" : "der"}});
}

void CaServer::SetChainRootLast(bool rootLast) {
    Control(http_, "/_control/chain_order", {{"order", rootLast ? "root_last" : "root_first"}});
}

void CaServer::SetTlsClientAuth(const std::string& mode) {
    Control(http_, "/_control/tls_client_auth", {{"mode", mode}});
}

// Empty time strings are sent as they are. httplib::Params is a multimap, so crl_point repeats
// once per URL in the vector's order.
void CaServer::SetIssueOptions(const IssueOptions& o) {
    httplib::Params p{{"not_before", o.notBefore},
                      {"not_after", o.notAfter},
                      {"key_not_before", o.keyNotBefore},
                      {"key_not_after", o.keyNotAfter},
                      {"key_period", o.keyPeriod ? "1" : "0"}};
    for (const std::string& url : o.crlPoints) p.emplace("crl_point", url);
    Control(http_, "/_control/issue_options", p);
}

// The control reply is name=value lines, with the certificate and key hex-encoded.
TestCertificate CaServer::IssueTestCertificate(const std::string& cn, const std::string& tsn) {
    return ParseTestCertificate(Control(http_, "/_control/issue_test", {{"cn", cn}, {"tsn", tsn}}));
}

std::string CaServer::OcspUrl() const { return "http://127.0.0.1:" + std::to_string(http_) + "/ocsp"; }

// An absent nextUpdate is sent as the word "none".
void CaServer::SetOcsp(const OcspBehaviour& b) {
    Control(http_, "/_control/ocsp",
            {{"mode", b.mode},
             {"delay_ms", std::to_string(b.delayMs)},
             {"status", std::to_string(b.errorStatus)},
             {"signer", b.signer},
             {"nonce", b.nonce},
             {"cert_status", b.allUnknown ? "unknown" : "records"},
             {"this_update", std::to_string(b.thisUpdate)},
             {"next_update", b.nextUpdate ? std::to_string(*b.nextUpdate) : "none"},
             {"produced_at", std::to_string(b.producedAt)}});
}

// Unlike Control, a refusal aborts without printing anything to stderr.
void CaServer::SetCanRequest(const std::string& field, const std::string& value, const std::string& reply) {
    httplib::Client cli("127.0.0.1", http_);
    auto res = cli.Post("/_control/can_request", httplib::Params{{"field", field}, {"value", value}, {"reply", reply}});
    if (!res || res->status != 200) std::abort();
}

// Any non-200 reply, such as no certificate for that value, gives nullopt. Lines named "field.X"
// fill fields["X"], with '%' escapes decoded and '+' kept.
std::optional<IssuedCertificate> CaServer::Issued(const std::string& value, const std::string& field) const {
    httplib::Client cli("127.0.0.1", http_);
    auto res = cli.Get("/_control/issued", httplib::Params{{"field", field}, {"value", value}}, httplib::Headers{});
    if (!res || res->status != 200) return std::nullopt;
    IssuedCertificate out;
    for (const auto& [name, value] : NameValueLines(res->body)) {
        if (name == "number") out.number = std::stol(value);
        else if (name == "request") out.requestDer = HexDecode(value);
        else if (name == "cert") out.certDer = HexDecode(value);
        else if (name.rfind("field.", 0) == 0) out.fields[name.substr(6)] = PercentDecode(value, '%', false);
    }
    return out;
}

std::string CaServer::TspUrl() const { return "http://127.0.0.1:" + std::to_string(http_) + "/tsp"; }

// kModes is indexed by TsaMode's underlying value, so its order must follow the enum's declaration
// order: Normal maps to "normal" and Oversized to "oversized".
void CaServer::SetTsa(const TsaBehaviour& b) {
    static const char* const kModes[] = {"normal",   "error",         "bad_signature", "silent",
                                         "no_usage", "other_imprint", "replay",        "oversized"};
    Control(http_, "/_control/tsa",
            {{"mode", kModes[static_cast<int>(b.mode)]},
             {"delay_ms", std::to_string(b.delayMs)},
             {"status", std::to_string(b.status)},
             {"hold_ms", std::to_string(b.holdMs)},
             {"skew_s", std::to_string(b.skewSeconds)},
             {"size", std::to_string(b.replyBytes)}});
}

// Writes the contents of the server's tlsCaFile to trust/roots.pem under the directory named by
// ULKO_ROOT.
void TrustTlsRoot(const CaServer& server) {
    WriteFile(std::string(std::getenv("ULKO_ROOT")) + "/trust/roots.pem", ReadFile(server.tlsCaFile()));
}

// Pairs split on '&', then on the first '='. A pair without '=' gets an empty value. An empty body
// gives no pairs, and a trailing '&' adds one pair of empty name and value, so "a=1&" gives
// ("a","1") and ("",""). "a+b=%41" gives ("a b","A").
std::vector<std::pair<std::string, std::string>> DecodeForm(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    while (start <= body.size() && !body.empty()) {
        std::size_t amp = body.find('&', start);
        std::string pair = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        std::size_t eq = pair.find('=');
        out.emplace_back(PercentDecode(pair.substr(0, eq), '%', true),
                         eq == std::string::npos ? "" : PercentDecode(pair.substr(eq + 1), '%', true));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return out;
}

}  // namespace ulko::test
