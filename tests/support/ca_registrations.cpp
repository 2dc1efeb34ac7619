// The emulator's registrations for the wizard's first page and the request forms it received.
#include <httplib.h>

#include <strings.h>

#include <cstdlib>

#include "support/ca_server.h"

namespace ulko::test {

void CaServer::SetRegistrations(const std::string& rwId, const std::vector<Registration>& rows) {
    httplib::Params params{{"user", rwId}};
    for (const Registration& row : rows) {
        httplib::Params fields(row.begin(), row.end());
        params.emplace("row", httplib::detail::params_to_query_str(fields));
    }
    httplib::Client cli("127.0.0.1", http_);
    auto res = cli.Post("/_control/registrations", params);
    if (!res || res->status != 200) std::abort();
}

std::vector<std::map<std::string, std::string>> CaServer::PutRequestForms() const {
    std::vector<std::map<std::string, std::string>> forms;
    for (const RecordedRequest& request : Requests()) {
        if (strcasecmp(request.page.c_str(), "install/PutRequest2.asp") != 0) continue;
        std::map<std::string, std::string> form;
        for (auto& [name, value] : DecodeForm(request.body)) form[name] = value;
        forms.push_back(std::move(form));
    }
    return forms;
}

}  // namespace ulko::test
