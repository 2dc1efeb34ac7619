// Which proxy a request goes through: the session's own, the user's settings where Windows keeps them
// (WinInet: the user's Internet Settings; WinHTTP: its machine-wide default), else http_proxy and kin.
#include "inet/internal.h"
#include "platform/ascii.h"
#include "platform/registry.h"

#include <cstdlib>
#include <cstring>
#include <optional>

namespace platform::inet {
namespace {

// This is a path under HKEY_CURRENT_USER, where ProxyEnable, ProxyServer, ProxyOverride,
// AutoConfigURL and AutoDetect are read.
const char kInternetSettings[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// This is a path under HKEY_LOCAL_MACHINE, where the binary WinHttpSettings value is read.
const char kConnections[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// Guards processProxy, which SetProcessProxy writes and which Resolve and ProxyFor read.
std::mutex processLock;
// Holds the proxy set for the whole process. While it is empty, settings marked fromSystem fall
// through to the registry and then to the environment.
std::optional<ProxySetting> processProxy;

std::string Lower(std::string s) {
    return platform::AsciiLowerText(s);
}

// Reads a value in two calls: the first asks only for the size, and the second fills a buffer of
// that size. Returns false when the key or the value can't be read. One trailing NUL is dropped
// from REG_SZ and REG_EXPAND_SZ data, so a stored "p:80" plus its terminator (5 bytes) comes back
// as 4 characters.
bool ReadValue(HKEY root, const char* path, const char* name, DWORD* type, std::string* data) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD size = 0;
    LONG rc = RegQueryValueExA(key, name, nullptr, type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
        data->assign(size, '\0');
        rc = RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(data->data()), &size);
        // The second call may write fewer bytes than the first one reported, so the string is cut
        // to the count actually written.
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
    // If ProxyEnable is missing, the result is nullopt, so callers go on to the environment. If
    // ProxyEnable is present and 0, the result is an empty setting, which means a direct
    // connection.
    if (!ReadValue(HKEY_CURRENT_USER, kInternetSettings, "ProxyEnable", &type, &enable)) return std::nullopt;
    ProxySetting s;
    // fromSystem false marks the result as concrete, so Resolve and ProxyFor use it as it stands
    // instead of looking it up again.
    s.fromSystem = false;
    DWORD on = 0;
    // ProxyEnable is a 4-byte DWORD; any shorter value stays 0 and counts as switched off.
    if (enable.size() >= 4) std::memcpy(&on, enable.data(), 4);
    if (!on) return s;
    // A failed read leaves proxy or bypass empty, and an empty proxy means a direct connection.
    ReadValue(HKEY_CURRENT_USER, kInternetSettings, "ProxyServer", &type, &s.proxy);
    ReadValue(HKEY_CURRENT_USER, kInternetSettings, "ProxyOverride", &type, &s.bypass);
    return s;
}

// Copies 4 bytes at offset at in host order, which is little-endian on Windows. It yields 0 when
// fewer than 4 bytes remain, so a short record reads as zeros instead of reading past the end.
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
    // Anything under 16 bytes can't hold the size, counter, flags and proxy length.
    if (!ReadValue(HKEY_LOCAL_MACHINE, kConnections, "WinHttpSettings", &type, &b) || b.size() < 16)
        return std::nullopt;
    ProxySetting s;
    s.fromSystem = false;
    std::uint32_t flags = Le32(b, 8);
    std::uint32_t proxyLen = Le32(b, 12);
    // The proxy text must fit and still leave room for the 4-byte bypass length. For example,
    // proxyLen 12 needs at least 16+12+4 = 32 bytes.
    if (16 + static_cast<std::size_t>(proxyLen) + 4 > b.size()) return std::nullopt;
    std::uint32_t bypassLen = Le32(b, 16 + proxyLen);
    // The bypass text must fit as well. For example, proxyLen 12 with bypassLen 9 needs 41 bytes.
    if (20 + static_cast<std::size_t>(proxyLen) + bypassLen > b.size()) return std::nullopt;
    // Without bit 2 the result is an empty setting, not nullopt, so ProxyFor goes direct instead
    // of falling back to the environment.
    if (flags & 2) {
        s.proxy = b.substr(16, proxyLen);
        s.bypass = b.substr(20 + proxyLen, bypassLen);
    }
    return s;
}

// Matches the whole string. '*' matches any run of characters, including none, by first trying the
// empty run and then consuming one character. '?' matches exactly one character, and any other
// character matches only itself. For example, "*.corp" matches "a.corp" but not "corp".
bool Wildcard(const char* p, const char* s) {
    if (*p == 0) return *s == 0;
    if (*p == '*') return Wildcard(p + 1, s) || (*s && Wildcard(p, s + 1));
    if (*s && (*p == '?' || *p == *s)) return Wildcard(p + 1, s + 1);
    return false;
}

// Windows bypass list: entries split by ';', ',' or blanks; "<local>" is any name without a dot.
bool WindowsBypass(const std::string& list, const std::string& host) {
    // Both the host and each entry are lowercased, so matching ignores ASCII case.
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
    // The appended ';' flushes the last entry. Runs of separators produce empty entries, which
    // test rejects.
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
    // plain keeps the last entry without '=', exact keeps the last entry for this request's
    // scheme, and socks keeps the last socks= entry. Entries for any other scheme are ignored.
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
        // Unlike the bypass list, commas don't separate entries here.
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
    // An entry that already names a scheme is kept exactly as written.
    if (chosen.find("://") == std::string::npos) chosen = "http://" + chosen;
    return chosen;
}

// An empty value counts as unset, so no_proxy="" falls back to NO_PROXY. Passing upper as null
// consults only the lower-case name.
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
        // A leading dot is dropped, so ".corp" and "corp" both match "corp" and "a.corp".
        if (e[0] == '.') e = e.substr(1);
        if (h == e) return true;
        // The suffix must start at a label boundary, so "corp" matches "a.corp" but not "acorp".
        if (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 &&
            h[h.size() - e.size() - 1] == '.')
            return true;
    }
    return false;
}

// Secure requests take https_proxy and plain ones take http_proxy, each falling back to all_proxy.
// Returns "" (direct) when nothing is set or the host is listed in no_proxy. The value is returned
// as written.
std::string EnvironmentProxy(bool secure, const std::string& host) {
    // Only the lower-case http_proxy is honoured: HTTP_PROXY may come from a CGI request header.
    const char* p = secure ? Env("https_proxy", "HTTPS_PROXY") : Env("http_proxy", nullptr);
    if (!p) p = Env("all_proxy", "ALL_PROXY");
    if (!p || EnvBypass(host)) return "";
    return p;
}

// An empty result means connect directly.
std::string FromSetting(const ProxySetting& s, bool secure, const std::string& host) {
    if (s.proxy.empty() || WindowsBypass(s.bypass, host)) return "";
    return WindowsProxy(s.proxy, secure);
}

// The environment's proxies in the Windows form: "http=host:port;https=host:port" and a bypass list.
ProxySetting EnvironmentSetting() {
    auto hostPort = [](std::string url) {
        std::size_t scheme = url.find("://");
        if (scheme != std::string::npos) url = url.substr(scheme + 3);
        while (!url.empty() && url.back() == '/') url.pop_back();
        return url;
    };
    ProxySetting s;
    s.fromSystem = false;
    const char* plain = Env("http_proxy", nullptr);
    const char* secure = Env("https_proxy", "HTTPS_PROXY");
    if (plain) s.proxy = "http=" + hostPort(plain);
    if (secure) s.proxy += (s.proxy.empty() ? "https=" : ";https=") + hostPort(secure);
    // all_proxy is used only when neither is set. It is stored without '=', so WindowsProxy treats
    // it as a plain entry that serves both schemes.
    if (s.proxy.empty())
        if (const char* all = Env("all_proxy", "ALL_PROXY")) s.proxy = hostPort(all);
    if (const char* list = Env("no_proxy", "NO_PROXY"))
        for (char c : std::string(list)) s.bypass += c == ',' ? ';' : c;
    return s;
}

// What a setting comes to once "the user's configuration" is looked up.
ProxySetting Resolve(const ProxySetting& setting) {
    // The lookup order is the process proxy, then the user's registry settings, then the
    // environment. WinHttpDefault is never consulted here, whichever front asks.
    if (!setting.fromSystem) return setting;
    {
        // The lock is released before any registry read.
        std::lock_guard guard(processLock);
        if (processProxy) return *processProxy;
    }
    if (auto user = UserSettings()) return *user;
    return EnvironmentSetting();
}

// Returns a zero-initialised LocalAlloc copy, terminator included, which the caller now owns.
// Empty text yields nullptr, and so does a failed allocation.
LPSTR GlobalText(const std::string& text) {
    if (text.empty()) return nullptr;
    auto* p = static_cast<LPSTR>(LocalAlloc(LPTR, text.size() + 1));
    if (p) std::memcpy(p, text.c_str(), text.size() + 1);
    return p;
}

// flags starts as PROXY_TYPE_DIRECT, and the other PROXY_TYPE_* bits are added on top.
struct PerConnection {
    DWORD flags = PROXY_TYPE_DIRECT;
    std::string server, bypass, script;
    DWORD discovery = 0;
};

PerConnection UserPerConnection() {
    PerConnection c;
    DWORD type = 0;
    std::string enable;
    // Without ProxyEnable the environment is used. In that case only PROXY_TYPE_PROXY can be
    // added, with no auto-config or auto-detect bits.
    if (!ReadValue(HKEY_CURRENT_USER, kInternetSettings, "ProxyEnable", &type, &enable)) {
        ProxySetting env = EnvironmentSetting();
        c.server = env.proxy;
        c.bypass = env.bypass;
        if (!c.server.empty()) c.flags |= PROXY_TYPE_PROXY;
        return c;
    }
    // Windows keeps the server and the list while the proxy is switched off; only the flag says so.
    if (Le32(enable, 0)) c.flags |= PROXY_TYPE_PROXY;
    ReadValue(HKEY_CURRENT_USER, kInternetSettings, "ProxyServer", &type, &c.server);
    ReadValue(HKEY_CURRENT_USER, kInternetSettings, "ProxyOverride", &type, &c.bypass);
    // An empty AutoConfigURL sets no flag.
    if (ReadValue(HKEY_CURRENT_USER, kInternetSettings, "AutoConfigURL", &type, &c.script) && !c.script.empty())
        c.flags |= PROXY_TYPE_AUTO_PROXY_URL;
    std::string detect;
    // A nonzero AutoDetect sets both the flag and the discovery value.
    if (ReadValue(HKEY_CURRENT_USER, kInternetSettings, "AutoDetect", &type, &detect) && Le32(detect, 0)) {
        c.flags |= PROXY_TYPE_AUTO_DETECT;
        c.discovery = AUTO_PROXY_FLAG_USER_SET;
    }
    return c;
}

}  // namespace

// A non-null handle is followed up its parent chain, and the root is taken to be the Session whose
// proxy is used. A null handle uses a default ProxySetting, which is then resolved.
BOOL QueryProxy(const Object* handle, LPVOID buffer, LPDWORD length) {
    ProxySetting setting;  // the process's: the user's configuration unless set
    if (handle) {
        const Object* root = handle;
        while (root->parent) root = root->parent.get();
        setting = static_cast<const Session*>(root)->proxy;
    }
    ProxySetting used = Resolve(setting);
    // For example, proxy "http=p:80" (9 characters) and an empty bypass need
    // sizeof(INTERNET_PROXY_INFO) + 10 + 1 bytes.
    std::size_t need = sizeof(INTERNET_PROXY_INFO) + used.proxy.size() + 1 + used.bypass.size() + 1;
    // On a null or short buffer, the needed size is written back so the caller can allocate it and
    // call again.
    if (!buffer || *length < need) {
        *length = static_cast<DWORD>(need);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The texts follow the record in the caller's buffer.
    auto* info = static_cast<INTERNET_PROXY_INFO*>(buffer);
    char* text = static_cast<char*>(buffer) + sizeof(INTERNET_PROXY_INFO);
    std::memcpy(text, used.proxy.c_str(), used.proxy.size() + 1);
    char* bypass = text + used.proxy.size() + 1;
    std::memcpy(bypass, used.bypass.c_str(), used.bypass.size() + 1);
    // An empty proxy text is reported as direct access.
    info->dwAccessType = used.proxy.empty() ? INTERNET_OPEN_TYPE_DIRECT : INTERNET_OPEN_TYPE_PROXY;
    info->lpszProxy = text;
    info->lpszProxyBypass = bypass;
    *length = static_cast<DWORD>(need);
    return TRUE;
}

BOOL QueryPerConnection(LPVOID buffer, LPDWORD length) {
    auto* list = static_cast<INTERNET_PER_CONN_OPTION_LISTA*>(buffer);
    // dwSize must equal the structure's size exactly, and a nonzero option count requires an
    // option array.
    if (!list || *length < sizeof *list || list->dwSize != sizeof *list || (list->dwOptionCount && !list->pOptions)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only the LAN settings are served: the connection name must be null or empty.
    if (list->pszConnection && *list->pszConnection) {
        OutputDebugStringA("inet: this system has no dial-up connections; only the LAN settings are provided");
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    PerConnection c = UserPerConnection();
    // Every option is checked before any is written, so a bad one leaves the others untouched and
    // puts its index in dwOptionError.
    for (DWORD i = 0; i < list->dwOptionCount; ++i) {
        switch (list->pOptions[i].dwOption) {
            case INTERNET_PER_CONN_FLAGS:
            case INTERNET_PER_CONN_AUTODISCOVERY_FLAGS:
            case INTERNET_PER_CONN_PROXY_SERVER:
            case INTERNET_PER_CONN_PROXY_BYPASS:
            case INTERNET_PER_CONN_AUTOCONFIG_URL: break;
            default:
                list->dwOptionError = i;
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
        }
    }
    // String options receive LocalAlloc copies that the caller owns, or nullptr when the text is
    // empty.
    for (DWORD i = 0; i < list->dwOptionCount; ++i) {
        auto& option = list->pOptions[i];
        switch (option.dwOption) {
            case INTERNET_PER_CONN_FLAGS: option.Value.dwValue = c.flags; break;
            case INTERNET_PER_CONN_AUTODISCOVERY_FLAGS: option.Value.dwValue = c.discovery; break;
            case INTERNET_PER_CONN_PROXY_SERVER: option.Value.pszValue = GlobalText(c.server); break;
            case INTERNET_PER_CONN_PROXY_BYPASS: option.Value.pszValue = GlobalText(c.bypass); break;
            // Only INTERNET_PER_CONN_AUTOCONFIG_URL can reach this case, because the first pass
            // rejected every other option.
            default: option.Value.pszValue = GlobalText(c.script); break;
        }
    }
    return TRUE;
}

// Affects later lookups through Resolve for either front, but in ProxyFor it affects only WinInet
// requests.
void SetProcessProxy(const ProxySetting& setting) {
    std::lock_guard guard(processLock);
    processProxy = setting;
}

// Explicit settings are used as given. WinInet tries the process proxy, then the user's settings.
// WinHTTP tries the machine default. Both end with the environment, and "" means direct.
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
