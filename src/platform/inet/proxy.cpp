// Which proxy a request goes through: the session's own, the user's settings where Windows keeps them
// (WinInet: the user's Internet Settings; WinHTTP: its machine-wide default), else http_proxy and kin.
#include "inet/internal.h"
#include "platform/registry.h"

#include <cstdlib>
#include <cstring>
#include <optional>

namespace platform::inet {
namespace {

const char kInternetSettings[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const char kConnections[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

std::mutex processLock;
std::optional<ProxySetting> processProxy;

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool ReadValue(HKEY root, const char* path, const char* name, DWORD* type, std::string* data) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD size = 0;
    LONG rc = RegQueryValueExA(key, name, nullptr, type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
        data->assign(size, '\0');
        rc = RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(data->data()), &size);
        data->resize(size);
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return false;
    if ((*type == REG_SZ || *type == REG_EXPAND_SZ) && !data->empty() && data->back() == '\0') data->pop_back();
    return true;
}

// The user's Internet Settings; nothing when ProxyEnable has never been written.
std::optional<ProxySetting> UserSettings() {
    DWORD type = 0;
    std::string enable;
    if (!ReadValue(HKEY_CURRENT_USER, kInternetSettings, "ProxyEnable", &type, &enable)) return std::nullopt;
    ProxySetting s;
    s.fromSystem = false;
    DWORD on = 0;
    if (enable.size() >= 4) std::memcpy(&on, enable.data(), 4);
    if (!on) return s;
    ReadValue(HKEY_CURRENT_USER, kInternetSettings, "ProxyServer", &type, &s.proxy);
    ReadValue(HKEY_CURRENT_USER, kInternetSettings, "ProxyOverride", &type, &s.bypass);
    return s;
}

std::uint32_t Le32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
}

// WinHTTP's default: a binary record of the machine's Connections key ("netsh winhttp set proxy").
// Its layout: size, counter, flags (bit 2 = a named proxy), then the proxy and the bypass list, each as
// a 32-bit length and that many bytes.
std::optional<ProxySetting> WinHttpDefault() {
    DWORD type = 0;
    std::string b;
    if (!ReadValue(HKEY_LOCAL_MACHINE, kConnections, "WinHttpSettings", &type, &b) || b.size() < 16)
        return std::nullopt;
    ProxySetting s;
    s.fromSystem = false;
    std::uint32_t flags = Le32(b, 8);
    std::uint32_t proxyLen = Le32(b, 12);
    if (16 + static_cast<std::size_t>(proxyLen) + 4 > b.size()) return std::nullopt;
    std::uint32_t bypassLen = Le32(b, 16 + proxyLen);
    if (20 + static_cast<std::size_t>(proxyLen) + bypassLen > b.size()) return std::nullopt;
    if (flags & 2) {
        s.proxy = b.substr(16, proxyLen);
        s.bypass = b.substr(20 + proxyLen, bypassLen);
    }
    return s;
}

bool Wildcard(const char* p, const char* s) {
    if (*p == 0) return *s == 0;
    if (*p == '*') return Wildcard(p + 1, s) || (*s && Wildcard(p, s + 1));
    if (*s && (*p == '?' || *p == *s)) return Wildcard(p + 1, s + 1);
    return false;
}

// Windows bypass list: entries split by ';', ',' or blanks; "<local>" is any name without a dot.
bool WindowsBypass(const std::string& list, const std::string& host) {
    std::string h = Lower(host);
    std::string entry;
    auto test = [&](std::string e) {
        if (e.empty()) return false;
        e = Lower(e);
        if (e == "<local>") return h.find('.') == std::string::npos && h.find(':') == std::string::npos;
        std::size_t scheme = e.find("://");
        if (scheme != std::string::npos) e = e.substr(scheme + 3);
        return Wildcard(e.c_str(), h.c_str());
    };
    for (char c : list + ";") {
        if (c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (test(entry)) return true;
            entry.clear();
        } else {
            entry += c;
        }
    }
    return false;
}

// "host:port", "http=host:port;https=host:port" or "socks=host:port" as a curl proxy URL.
std::string WindowsProxy(const std::string& text, bool secure) {
    std::string plain, exact, socks;
    std::string entry;
    auto take = [&](const std::string& e) {
        if (e.empty()) return;
        std::size_t eq = e.find('=');
        if (eq == std::string::npos) {
            plain = e;
            return;
        }
        std::string scheme = Lower(e.substr(0, eq));
        std::string where = e.substr(eq + 1);
        if (scheme == (secure ? "https" : "http")) exact = where;
        if (scheme == "socks") socks = where;
    };
    for (char c : text + ";") {
        if (c == ';' || c == ' ' || c == '\t') {
            take(entry);
            entry.clear();
        } else {
            entry += c;
        }
    }
    std::string chosen = !exact.empty() ? exact : plain;
    if (chosen.empty() && !socks.empty()) return "socks4://" + socks;
    if (chosen.empty()) return "";
    if (chosen.find("://") == std::string::npos) chosen = "http://" + chosen;
    return chosen;
}

const char* Env(const char* lower, const char* upper) {
    const char* v = std::getenv(lower);
    if ((!v || !*v) && upper) v = std::getenv(upper);
    return v && *v ? v : nullptr;
}

// no_proxy: comma-separated names, each matching the host or any name under it; "*" matches all.
bool EnvBypass(const std::string& host) {
    const char* list = Env("no_proxy", "NO_PROXY");
    if (!list) return false;
    std::string h = Lower(host);
    std::string all = std::string(list) + ",";
    std::string entry;
    for (char c : all) {
        if (c != ',' && c != ' ') {
            entry += c;
            continue;
        }
        std::string e = Lower(entry);
        entry.clear();
        if (e.empty()) continue;
        if (e == "*") return true;
        if (e[0] == '.') e = e.substr(1);
        if (h == e) return true;
        if (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 &&
            h[h.size() - e.size() - 1] == '.')
            return true;
    }
    return false;
}

std::string EnvironmentProxy(bool secure, const std::string& host) {
    // Only the lower-case http_proxy is honoured: HTTP_PROXY may come from a CGI request header.
    const char* p = secure ? Env("https_proxy", "HTTPS_PROXY") : Env("http_proxy", nullptr);
    if (!p) p = Env("all_proxy", "ALL_PROXY");
    if (!p || EnvBypass(host)) return "";
    return p;
}

std::string FromSetting(const ProxySetting& s, bool secure, const std::string& host) {
    if (s.proxy.empty() || WindowsBypass(s.bypass, host)) return "";
    return WindowsProxy(s.proxy, secure);
}

}  // namespace

void SetProcessProxy(const ProxySetting& setting) {
    std::lock_guard guard(processLock);
    processProxy = setting;
}

std::string ProxyFor(Front front, const ProxySetting& setting, bool secure, const std::string& host) {
    if (!setting.fromSystem) return FromSetting(setting, secure, host);
    if (front == Front::WinInet) {
        {
            std::lock_guard guard(processLock);
            if (processProxy) return FromSetting(*processProxy, secure, host);
        }
        if (auto user = UserSettings()) return FromSetting(*user, secure, host);
    } else if (auto machine = WinHttpDefault()) {
        return FromSetting(*machine, secure, host);
    }
    return EnvironmentProxy(secure, host);
}

}  // namespace platform::inet
