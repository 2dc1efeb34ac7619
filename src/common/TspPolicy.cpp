// The CA's PKI host from the CSP's time-stamp policy.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include "common/TspPolicy.h"

#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/Registry.h"

namespace {

constexpr std::size_t kMinPkiPrefix = 10;
const char kTspPolicyKey[] = "SOFTWARE\\Policies\\Crypto-Pro\\TSP";

}  // namespace

int GetDefaultTSPURL(std::string* url, std::string* err) {
    std::string value;
    HRESULT hr = RegGetString(HKEY_LOCAL_MACHINE, kTspPolicyKey, "DefaultTSPURL", &value);
    if (FAILED(hr)) hr = RegGetString(HKEY_CURRENT_USER, kTspPolicyKey, "DefaultTSPURL", &value);
    if (FAILED(hr)) {
        SetErrorOrLog(err,
                      Cp1251("GetPKIurl. Не удается получить доступ к политикам безопаности (TSP: DefaultTSPURL)"),
                      static_cast<DWORD>(hr));
        return 1;
    }
    if (url) *url = value;
    return 0;
}

int GetPKIurl(std::string* host, std::string* err) {
    std::string url;
    int rc = GetDefaultTSPURL(&url, err);
    if (rc != 0) return rc;
    // Scheme and host: up to the first "/" after "//", or the whole URL when it has no path.
    std::size_t slashes = url.find("//");
    std::size_t hostStart = slashes == std::string::npos ? 0 : slashes + 2;
    std::string prefix = url.substr(0, url.find('/', hostStart));
    std::string name = prefix.size() > hostStart ? prefix.substr(hostStart) : std::string();
    if (prefix.size() < kMinPkiPrefix || name.empty()) {
        SetErrorOrLog(err, Cp1251("GetPKIurl. Невозможно получить адресс службы TSP из ") + url);
        return 3;
    }
    if (name.starts_with("tsp.")) name.erase(0, 4);
    if (host) *host = name;
    return 0;
}

bool SplitUrl(const std::string& url, std::string* host, std::string* path) {
    std::size_t slashes = url.find("//");
    if (slashes == std::string::npos) return false;
    std::size_t slash = url.find('/', slashes + 2);
    if (slash == std::string::npos) return false;
    if (host) *host = url.substr(slashes + 2, slash - slashes - 2);
    if (path) *path = url.substr(slash + 1);
    return true;
}
