// Token discovery and PINs over the CSP.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "pki/Func_csp.h"

#include <vector>

#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/LocalFree.h"
#include "pki/Cryptoapi.h"

namespace {

// Every piece between separators, empty ones included.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        pieces.push_back(text.substr(start, at - start));
    pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace

int ParseUniqueContainerName(const char* uniqueName, std::string* serial, std::string* type) {
    serial->clear();
    type->clear();
    const std::vector<std::string> components = Split(uniqueName ? uniqueName : "", '\\');
    if (components.size() < 4) return 1;
    std::vector<std::string> pieces = Split(components[components.size() - 3], '_');
    // An empty serial would read as "no token" above and skip the server's checks.
    if (pieces.size() < 2 || pieces.back().empty()) return 2;
    *serial = pieces.back();
    pieces.pop_back();
    for (std::size_t i = 0; i < pieces.size(); ++i) *type += (i ? "_" : "") + pieces[i];
    return 0;
}
