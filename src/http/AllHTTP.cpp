// The client factory.
#include "http/AllHTTP.h"

#include "common/OsVersion.h"
#include "http/class_http.h"
#include "http/class_winhttp.h"

namespace {

// A forced client type: any value of exactly 4 bytes, whatever its registry type.
bool ReadForcedType(int* type) {
    // On any failure the function returns false and leaves *type untouched, so the default already
    // computed by the caller stands.
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Sorv\\Config", 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD value = 0;
    DWORD size = sizeof value;
    LONG rc = RegQueryValueExA(key, "http_type", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // A value of any other length is ignored rather than read in part. A longer one already fails
    // the query, and a shorter one fails the size check.
    if (rc != ERROR_SUCCESS || size != sizeof value) return false;
    *type = static_cast<int>(value);
    return true;
}

}  // namespace

int GetHttpClientType() {
    int code = 0;
    std::string servicePack;
    // When the version cannot be read, the WinInet client (1) is used.
    if (!GetWinVersion(&code, &servicePack)) return 1;
    // For example: code 600 or above gives 2; code 510 with "Service Pack 3" gives 2; code 510
    // with "Service Pack 2" gives 1.
    int type = (code >= 600 || (code == 510 && servicePack == "Service Pack 3") ||
                (code == 521 && servicePack == "Service Pack 2"))
                   ? 2
                   : 1;
    // A forced value replaces the computed one whatever it is. A stored 5 is returned as 5, and
    // CreateHttpClient then makes a THTTP, because only 2 selects TWinHTTP.
    ReadForcedType(&type);
    return type;
}

TAllHTTP* CreateHttpClient(bool secure, int resumeOffset) {
    if (GetHttpClientType() == 2) return new TWinHTTP(secure);
    return new THTTP(secure, resumeOffset);
}
