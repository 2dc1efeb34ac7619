// The CA server's path table, one for the process.
#include "http/Paths.h"

// An entry's position is the index MakeServerPath takes, so inserting or reordering entries
// changes every path built by index.
PathDatabase::PathDatabase()
    : prefixes{"install",    "cert_tarvo",    "CA1/test_tarvo", "certificates",    "certcheck_tarvo",
               "ca1/setup",  "revoke",        "rs/install",     "rs/cert",         "rs/certificates",
               "rs/setup",   "rs/revoke",     "ca_templates",   "rs/ca_templates", "rs/certcheck"} {}

std::string MakeServerPath(int index, const char* page) {
    // The table is built once, on the first call, and shared by every later call. A NULL page
    // still leaves the trailing "/".
    static const PathDatabase table;
    return table.At(index) + "/" + (page ? page : "");
}

bool PostInstallForm(TAllHTTP* client, const char* page, THttpForm* form, std::string* err) {
    if (client->ExecuteFormRequest(MakeServerPath(kInstallPages, page), form, HTTP_METHOD_POST) == 0) return true;
    *err = client->GetLastErrorText();
    return false;
}
