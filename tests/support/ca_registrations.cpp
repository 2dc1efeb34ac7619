// The emulator's registrations for the wizard's first page and the request forms it received.
#include <httplib.h>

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
    return Forms("install/PutRequest2.asp");
}

}  // namespace ulko::test
