// Installation settings: one table of defaults in code, overridden line by line by the root's settings.ini.
#include "kernel/internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

namespace platform {
namespace {

// Windows's own settings and those of the layer's areas; the layers above register theirs.
constexpr SettingRow kPlatformRows[] = {
        // The Windows that the root declares: "major.minor.build", product type, service pack.
        {"windows.version", SettingType::Text, "6.1.7601"},
        {"windows.product_type", SettingType::Integer, "1"},
        {"windows.service_pack", SettingType::Text, "Service Pack 1"},
        {"windows.64bit", SettingType::Flag, "0"},
        // Token media: factory user PINs by model, PIN tries, containers per token, and the key
        // derivation that new PINs get (tests lower its cost).
        {"token.factory_pin.aks", SettingType::Text, "5820374619"},
        {"token.factory_pin.aktiv", SettingType::Text, "31415926"},
        {"token.pin_retries", SettingType::Integer, "15"},
        {"token.container_limit", SettingType::Integer, "16"},
        {"token.pin_kdf", SettingType::Text, "scrypt"},
        {"token.pin_scrypt_n", SettingType::Integer, "16384"},
        {"token.pin_scrypt_r", SettingType::Integer, "8"},
        {"token.pin_scrypt_p", SettingType::Integer, "2"},
        {"token.pin_pbkdf2_iterations", SettingType::Integer, "200000"},
        // The GOST providers' names by provider type; the wizard asks for type 80 by this name.
        {"csp.name.75", SettingType::Text, "Ulko GOST R 34.10-2001 Cryptographic Service Provider"},
        {"csp.name.80", SettingType::Text, "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"},
        {"csp.name.81", SettingType::Text, "Ulko GOST R 34.10-2012 Strong Cryptographic Service Provider"},
        // "nt" or "9x"; "0" in versioninfoex refuses the 156-byte version structure, as NT 4 did.
        {"windows.platform", SettingType::Text, "nt"},
        {"windows.versioninfoex", SettingType::Flag, "1"},
        // The fourth field of winver.exe's FileVersion.
        {"windows.revision", SettingType::Integer, "17514"},
        // Where the program's own module lies in the Windows tree.
        {"program.dir", SettingType::Text, "C:\\Program Files\\Ulko"},
        {"program.exe", SettingType::Text, "ulko.exe"},
        // Linux groups whose members are Windows administrators (root always is).
        {"admin.groups", SettingType::Text, "sudo,wheel,admin"},
        // The ANSI and OEM code pages of the installation.
        {"codepage.acp", SettingType::Integer, "1251"},
        {"codepage.oem", SettingType::Integer, "866"},
        // The hosts file the resolver reads first; empty: the root's Windows\System32\drivers\etc\hosts.
        {"hosts.path", SettingType::Text, ""},
        // The PEM file of the roots that HTTPS servers are checked against; empty: the root's
        // trust/roots.pem. A relative path is taken from the system root.
        {"tls.roots", SettingType::Text, ""},
        // The OCSP component: the responder it asks (empty: the one the certificate names), how long one
        // exchange may take in all, and the largest reply it reads.
        {"ocspcom.url", SettingType::Text, ""},
        {"ocspcom.timeout_ms", SettingType::Integer, "15000"},
        {"ocspcom.max_reply", SettingType::Integer, "1048576"},
        // Printing: 1 sends every job to a PDF file even where printers are installed; the file (relative:
        // from the system root; %n the first job number free in its folder); what the print dialogs answer
        // on the offscreen platform, where nobody sees them ("confirm", "cancel", or "show" for a test
        // that answers them), and the file the user names there when they confirm ("" for none).
        {"print.to_pdf", SettingType::Flag, "0"},
        {"print.pdf_file", SettingType::Text, "print/job-%n.pdf"},
        {"print.dialog_answer", SettingType::Text, "confirm"},
        {"print.dialog_file", SettingType::Text, ""},
        // How long one exchange of the time-stamp client with its service may take in all.
        {"tspcom.timeout_ms", SettingType::Integer, "30000"},
        // Word.Application: the office program it starts, how long the office may take to answer, and
        // how long one call on it may take before it counts as hung and is ended.
        {"office.program", SettingType::Text, "/usr/lib/libreoffice/program/soffice"},
        {"office.start_ms", SettingType::Integer, "60000"},
        {"office.call_ms", SettingType::Integer, "30000"},
};

struct Entry {
    SettingType type;
    std::string fallback;
};

std::mutex lock;
bool loaded = false;
std::map<std::string, Entry, std::less<>>& table() {
    static auto* rows = new std::map<std::string, Entry, std::less<>>;
    return *rows;
}
std::map<std::string, std::string, std::less<>> values;

[[noreturn]] void ProgrammingError(const std::string& what) {
    std::fprintf(stderr, "ulko: %s\n", what.c_str());
    std::abort();
}

void AddRowsLocked(std::span<const SettingRow> rows) {
    auto& t = table();
    for (const SettingRow& row : rows) {
        auto [it, added] = t.try_emplace(row.name, Entry{row.type, row.value});
        if (!added && (it->second.type != row.type || it->second.fallback != row.value))
            ProgrammingError(std::string("the setting ") + row.name + " is registered twice with different defaults");
    }
    loaded = false;  // the file's lines for the new rows are checked on the next read
}

void PlatformRowsLocked() {
    static bool added = false;
    if (added) return;
    added = true;
    AddRowsLocked(kPlatformRows);
}

std::string Trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool ParseInteger(const std::string& text, long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(text.c_str(), &end, 0);
    if (errno == ERANGE || !end || *end != 0) return false;
    *out = n;
    return true;
}

bool Valid(SettingType type, const std::string& value) {
    long n = 0;
    switch (type) {
    case SettingType::Text: return true;
    case SettingType::Integer: return ParseInteger(value, &n);
    case SettingType::Flag: return ParseInteger(value, &n) && (n == 0 || n == 1);
    }
    return false;
}

void Reset() {
    std::lock_guard guard(lock);
    loaded = false;
    values.clear();
}

// The file's lines over the defaults; a value that does not fit its row's type leaves the default and
// a line in *refused.
void LoadLocked(std::vector<std::string>* refused) {
    PlatformRowsLocked();
    if (loaded) return;
    values.clear();
    for (const auto& [name, entry] : table()) values[name] = entry.fallback;
    std::ifstream in(detail::RootPath() + "/settings.ini");
    std::string line;
    while (std::getline(in, line)) {
        std::string t = Trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        std::size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string name = Trim(t.substr(0, eq)), value = Trim(t.substr(eq + 1));
        auto row = table().find(name);
        if (row != table().end() && !Valid(row->second.type, value)) {
            refused->push_back("settings.ini: " + name + " = \"" + value + "\" is not " +
                               (row->second.type == SettingType::Flag ? "0 or 1" : "an integer") + "; the default " +
                               row->second.fallback + " holds");
            value = row->second.fallback;
        }
        values[name] = value;
    }
    loaded = true;
    detail::RegisterResetHook(&Reset);
}

// The value of a setting read as the given type.
std::string Read(std::string_view name, SettingType type) {
    std::vector<std::string> refused;
    std::string value;
    {
        std::lock_guard guard(lock);
        LoadLocked(&refused);
        auto row = table().find(name);
        if (row == table().end()) ProgrammingError("no installation setting is named " + std::string(name));
        if (row->second.type != type)
            ProgrammingError("the installation setting " + std::string(name) + " is read as another type than its own");
        value = values.find(name)->second;
    }
    // Logged outside the lock: the debug channel reads settings of its own.
    for (const std::string& line : refused) OutputDebugStringA(line.c_str());
    return value;
}

long Integer(const std::string& text) {
    long n = 0;
    ParseInteger(text, &n);
    return n;
}

}  // namespace

void RegisterSettings(std::span<const SettingRow> rows) {
    std::lock_guard guard(lock);
    PlatformRowsLocked();
    AddRowsLocked(rows);
}

std::string Setting(std::string_view name) { return Read(name, SettingType::Text); }

long SettingInt(std::string_view name) { return Integer(Read(name, SettingType::Integer)); }

bool SettingFlag(std::string_view name) { return Integer(Read(name, SettingType::Flag)) == 1; }

long SettingIntDefault(std::string_view name) {
    Read(name, SettingType::Integer);  // the same checks of the name
    std::lock_guard guard(lock);
    return Integer(table().find(name)->second.fallback);
}

std::map<std::string, std::string> SettingDefaults() {
    std::lock_guard guard(lock);
    PlatformRowsLocked();
    std::map<std::string, std::string> defaults;
    for (const auto& [name, entry] : table()) defaults[name] = entry.fallback;
    return defaults;
}

}  // namespace platform
