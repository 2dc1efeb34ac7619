// The emulator's install pages: what they recorded per token, the documents they hand out, and the forms
// every page received.
#include <httplib.h>

#include <strings.h>

#include "support/ca_control.h"
#include "support/ca_server.h"

namespace ulko::test {

using namespace ca_control;

// Scripts a delay of delayMs on one page with pass set; sticky is sent as "1" or "0". Control
// aborts the test if the emulator refuses.
void CaServer::Delay(const std::string& page, int delayMs, bool sticky) {
    Control(http_, "/_control/script",
            {{"page", page}, {"delay_ms", std::to_string(delayMs)}, {"pass", "1"}, {"sticky", sticky ? "1" : "0"}});
}

// Collects the decoded form of each recorded request whose page matches, ignoring case, in
// recorded order; within one form a repeated name keeps its last value.
std::vector<std::map<std::string, std::string>> CaServer::Forms(const std::string& page) const {
    std::vector<std::map<std::string, std::string>> forms;
    for (const RecordedRequest& request : Requests()) {
        if (strcasecmp(request.page.c_str(), page.c_str()) != 0) continue;
        std::map<std::string, std::string> form;
        for (auto& [name, value] : DecodeForm(request.body)) form[name] = value;
        forms.push_back(std::move(form));
    }
    return forms;
}

// Returns nullopt when the emulator does not answer or answers other than 200. Names it does not
// know are skipped, and each flag is true only for the value "1".
std::optional<InstallState> CaServer::Install(const std::string& tsn) const {
    httplib::Client cli("127.0.0.1", http_);
    auto res = cli.Get("/_control/install", httplib::Params{{"tsn", tsn}}, httplib::Headers{});
    if (!res || res->status != 200) return std::nullopt;
    InstallState out;
    for (const auto& [name, value] : NameValueLines(res->body)) {
        if (name == "number") out.number = std::stol(value);
        else if (name == "pending") out.pending = value == "1";
        else if (name == "printed") out.printed = value == "1";
        else if (name == "installed") out.installed = value == "1";
        else if (name == "tested") out.tested = value == "1";
        else if (name == "pin_changed") out.pinChanged = value == "1";
        else if (name == "test_result") out.testResult = PercentDecode(value, '%', false);
        else if (name == "bits") out.bits = value;
    }
    return out;
}

// Only the fields set in the change are posted, so every other install value stays as the emulator
// has it.
void CaServer::SetInstall(const std::string& tsn, const InstallChange& change) {
    httplib::Params p{{"tsn", tsn}};
    auto flag = [&p](const char* name, const std::optional<bool>& value) {
        if (value) p.emplace(name, *value ? "1" : "0");
    };
    flag("pending", change.pending);
    flag("printed", change.printed);
    flag("installed", change.installed);
    flag("tested", change.tested);
    flag("pin_changed", change.pinChanged);
    if (change.bits) p.emplace("bits", *change.bits);
    if (change.certFormat) p.emplace("cert_format", *change.certFormat);
    Control(http_, "/_control/install", p);
}

// Returns an empty string when the request fails, the same as an empty document.
std::string CaServer::Documents(const std::string& tsn) const {
    httplib::Client cli("127.0.0.1", http_);
    auto res = cli.Get("/_control/documents", httplib::Params{{"tsn", tsn}}, httplib::Headers{});
    return res && res->status == 200 ? res->body : std::string();
}

void CaServer::SetDocumentPages(int pages) {
    Control(http_, "/_control/documents", {{"pages", std::to_string(pages)}});
}

TestCertificate CaServer::IssueFreightCertificate(const FreightCertificate& wanted) {
    httplib::Params p{{"cn", wanted.cn},
                      {"title", wanted.title},
                      {"user", wanted.user},
                      {"eku", wanted.eku},
                      {"tsn", wanted.tsn},
                      {"key_period", wanted.keyPeriod ? "1" : "0"},
                      {"generation", std::to_string(wanted.generation)}};
    // Empty time strings are left out of the request entirely.
    const std::pair<const char*, const std::string*> times[] = {{"not_before", &wanted.notBefore},
                                                                {"not_after", &wanted.notAfter},
                                                                {"key_not_before", &wanted.keyNotBefore},
                                                                {"key_not_after", &wanted.keyNotAfter}};
    for (const auto& [name, value] : times)
        if (!value->empty()) p.emplace(name, *value);
    return ParseTestCertificate(Control(http_, "/_control/issue_test", p));
}

// Returns the new generation's number and its root and issuing certificates, hex-decoded from the
// answer's name=value lines; names it does not know are ignored.
CaGeneration CaServer::MakeCaGeneration(const std::string& notBefore, const std::string& eku) {
    CaGeneration out;
    for (const auto& [name, value] :
         NameValueLines(Control(http_, "/_control/ca_generation", {{"not_before", notBefore}, {"eku", eku}}))) {
        if (name == "generation") out.number = std::stoi(value);
        else if (name == "root") out.root = HexDecode(value);
        else if (name == "issuing") out.issuing = HexDecode(value);
    }
    return out;
}

}  // namespace ulko::test
