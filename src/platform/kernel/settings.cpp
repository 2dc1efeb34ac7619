// Installation settings: defaults in code, overridden line by line by the root's settings.ini.
#include "kernel/internal.h"

#include <fstream>
#include <map>
#include <mutex>

namespace platform {
namespace {

// Every installation setting with its default. Later areas add their rows here.
const std::map<std::string, std::string>& Defaults() {
    static const std::map<std::string, std::string> defaults = {
        // The Windows that the root declares: "major.minor.build", product type, service pack.
        {"windows.version", "6.1.7601"},
        {"windows.product_type", "1"},
        {"windows.service_pack", "Service Pack 1"},
        {"windows.64bit", "0"},
        // Token media: factory user PINs by model, PIN tries, containers per token, and the key
        // derivation that new PINs get (tests lower its cost).
        {"token.factory_pin.aks", "5820374619"},
        {"token.factory_pin.aktiv", "31415926"},
        {"token.pin_retries", "15"},
        {"token.container_limit", "16"},
        {"token.pin_kdf", "scrypt"},
        {"token.pin_scrypt_n", "16384"},
        {"token.pin_scrypt_r", "8"},
        {"token.pin_scrypt_p", "2"},
        {"token.pin_pbkdf2_iterations", "200000"},
        // The GOST providers' names by provider type; the wizard asks for type 80 by this name.
        {"csp.name.75", "Ulko GOST R 34.10-2001 Cryptographic Service Provider"},
        {"csp.name.80", "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"},
        {"csp.name.81", "Ulko GOST R 34.10-2012 Strong Cryptographic Service Provider"},
        // "nt" or "9x"; "0" in versioninfoex refuses the 156-byte version structure, as NT 4 did.
        {"windows.platform", "nt"},
        {"windows.versioninfoex", "1"},
        // The fourth field of winver.exe's FileVersion.
        {"windows.revision", "17514"},
        // Where the program's own module lies in the Windows tree.
        {"program.dir", "C:\\Program Files\\Ulko"},
        {"program.exe", "ulko.exe"},
        // Linux groups whose members are Windows administrators (root always is).
        {"admin.groups", "sudo,wheel,admin"},
        // The ANSI and OEM code pages of the installation.
        {"codepage.acp", "1251"},
        {"codepage.oem", "866"},
        // The hosts file the resolver reads first; empty: the root's Windows\System32\drivers\etc\hosts.
        {"hosts.path", ""},
        // The PEM file of the roots that HTTPS servers are checked against; empty: the root's
        // trust/roots.pem. A relative path is taken from the system root.
        {"tls.roots", ""},
        // The CA site whose support page tells how to install the CA's certificate chain.
        {"ca.site_host", "pki.ulko.example"},
        // 1: the CA's own pages (event reports, the login's checks, the workflows) over plain HTTP, for
        // a CA that serves no HTTPS; 0: HTTPS with the server's certificate checked.
        {"ca.plain_http", "0"},
        // GOST R 34.11-2012 256-bit digest (hex, as "openssl dgst -md_gost12_256" prints it) of the
        // CA's copy of the authorisation module's zlib.dll; empty: no copy can be verified, so none
        // replaces the module's own.
        {"tarvo.zlib_digest", ""},
        // The largest reply body an HTTP client holds in memory, in bytes (downloads to a file have no limit).
        {"http.max_reply_bytes", "67108864"},
    };
    return defaults;
}

std::mutex lock;
bool loaded = false;
std::map<std::string, std::string> values;

std::string Trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

void Reset() {
    std::lock_guard guard(lock);
    loaded = false;
    values.clear();
}

void LoadLocked() {
    if (loaded) return;
    values = Defaults();
    std::ifstream in(detail::RootPath() + "/settings.ini");
    std::string line;
    while (std::getline(in, line)) {
        std::string t = Trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        std::size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        values[Trim(t.substr(0, eq))] = Trim(t.substr(eq + 1));
    }
    loaded = true;
    detail::RegisterResetHook(&Reset);
}

}  // namespace

std::string Setting(const std::string& name) {
    std::lock_guard guard(lock);
    LoadLocked();
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
}

long SettingInt(const std::string& name, long fallback) {
    std::string v = Setting(name);
    if (v.empty()) return fallback;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 0);
    return (end && *end == 0) ? n : fallback;
}

}  // namespace platform
