// The user's proxy settings as WinHTTP reads them from the Internet Explorer values, and the automatic
// proxy search, which has no discovery service to ask here.
#include "inet/internal.h"
#include "platform/registry.h"

namespace {

const char kSettings[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// A string value of the user's Internet Settings as a new LocalAlloc'd UTF-16 text; NULL when absent
// or empty.
LPWSTR SettingText(HKEY key, const char* name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ || size < 2)
        return nullptr;
    std::string text(size, '\0');
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS)
        return nullptr;
    text.resize(std::strlen(text.c_str()));
    int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (n <= 1) return nullptr;
    auto* wide = static_cast<LPWSTR>(LocalAlloc(LPTR, static_cast<SIZE_T>(n) * sizeof(WCHAR)));
    if (wide) MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide, n);
    return wide;
}

DWORD SettingNumber(HKEY key, const char* name) {
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return 0;
    return value;
}

}  // namespace

BOOL WINAPI WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
    if (!config) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *config = {};
    HKEY key = nullptr;
    // A user who never changed the settings has none: that is a success with nothing set.
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettings, 0, KEY_READ, &key) != ERROR_SUCCESS) return TRUE;
    if (SettingNumber(key, "ProxyEnable")) {
        config->lpszProxy = SettingText(key, "ProxyServer");
        config->lpszProxyBypass = SettingText(key, "ProxyOverride");
    }
    config->lpszAutoConfigUrl = SettingText(key, "AutoConfigURL");
    config->fAutoDetect = SettingNumber(key, "AutoDetect") ? TRUE : FALSE;
    RegCloseKey(key);
    return TRUE;
}

BOOL WINAPI WinHttpGetProxyForUrl(HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* options,
                                  WINHTTP_PROXY_INFO* info) {
    if (!platform::inet::LookupAs<platform::inet::Session>(session, platform::inet::Front::WinHttp,
                                                            platform::inet::Kind::Session))
        return FALSE;
    if (!url || !options || !info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    OutputDebugStringA("winhttp: automatic proxy discovery (WPAD, PAC scripts) is not supported");
    SetLastError(ERROR_WINHTTP_AUTODETECTION_FAILED);
    return FALSE;
}
