// Facts about the workstation that the other subsystems decide by.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include "common/WinEnv.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/LocalFree.h"
#include "common/ProgramFacts.h"
#include "common/Registry.h"
#include "common/Strings.h"
#include "platform/kernel.h"

namespace {

// The extended structure is tried first; the plain size is the fallback for a GetVersionExA that
// rejects the larger one.
constexpr DWORD kVersionInfoExSize = sizeof(OSVERSIONINFOEXA);
constexpr DWORD kVersionInfoSize = sizeof(OSVERSIONINFOA);
// Size of both buffers GetWinverVersion hands to GetFileVersionString.
constexpr int kVersionBufferSize = 256;
constexpr DWORD kLanguageNameSize = 80;
constexpr std::size_t kMinPkiPrefix = 10;
const char kTspPolicyKey[] = "SOFTWARE\\Policies\\Crypto-Pro\\TSP";

// Guards both folder caches between CachedVariable and ForgetVariables.
std::mutex gCacheLock;
std::string gWinDir;
std::string gAppDataDir;

std::string ReadEnvironment(const char* name) {
    char small[MAX_PATH] = {};
    // Below MAX_PATH the result is the full value without its NUL, or 0 for a missing variable;
    // otherwise it is the size needed, NUL included.
    DWORD length = GetEnvironmentVariableA(name, small, MAX_PATH);
    if (length < MAX_PATH) return std::string(small, length);
    std::string value(length, '\0');
    length = GetEnvironmentVariableA(name, value.data(), length);
    // The second answer is the length without the NUL while the value still fits; a value that
    // grew in between gives "".
    value.resize(length < value.size() ? length : 0);
    return value;
}

// Lets the next GetWinDir and GetAppDataDir read the environment again.
void ForgetVariables() {
    std::lock_guard<std::mutex> lock(gCacheLock);
    gWinDir.clear();
    gAppDataDir.clear();
}

// A folder variable, cached once it has a value.
std::string CachedVariable(std::string& cache, const char* name, bool trailingBackslash) {
    std::string value;
    bool read = false;
    {
        std::lock_guard<std::mutex> lock(gCacheLock);
        // Empty means unread or missing, so a missing variable is asked for on every call.
        if (cache.empty()) {
            cache = ReadEnvironment(name);
            if (trailingBackslash && !cache.empty() && cache.back() != '\\') cache += '\\';
            // Only the call that filled the cache sets read and so registers the reset hook, after
            // the lock is released.
            read = !cache.empty();
        }
        value = cache;
    }
    // Another root in the same process (a test's) has folders of its own.
    if (read) platform::RegisterRootResetHook(&ForgetVariables);
    return value;
}

// Owns the SID from AllocateAndInitializeSid and frees it with FreeSid on every return of IsAdmin;
// copying is deleted, so it is freed once.
class SidHolder {
public:
    SidHolder() = default;
    ~SidHolder() {
        if (sid_) FreeSid(sid_);
    }
    SidHolder(const SidHolder&) = delete;
    SidHolder& operator=(const SidHolder&) = delete;
    // The address the allocating call writes the SID into.
    PSID* Out() { return &sid_; }
    PSID Get() const { return sid_; }

private:
    PSID sid_ = nullptr;
};

// Owns the handle from OpenProcessToken and closes it on every return of IsAdmin.
class TokenHolder {
public:
    TokenHolder() = default;
    ~TokenHolder() {
        if (token_) CloseHandle(token_);
    }
    TokenHolder(const TokenHolder&) = delete;
    TokenHolder& operator=(const TokenHolder&) = delete;
    PHANDLE Out() { return &token_; }
    HANDLE Get() const { return token_; }

private:
    HANDLE token_ = nullptr;
};

// The token's groups in a block sized by a first query, since a user may be in any number of groups.
TOKEN_GROUPS* QueryTokenGroups(HANDLE token, TLocalFree<BYTE>* block, std::string* err) {
    DWORD needed = 0;
    // The first call, with no buffer, fails with ERROR_INSUFFICIENT_BUFFER and sets needed; any
    // other error ends the query.
    if (!GetTokenInformation(token, TokenGroups, nullptr, 0, &needed) && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        SetErrorOrLog(err, "IsAdmin. GetTokenInformation failed");
        return nullptr;
    }
    // LPTR gives zeroed memory kept in *block, so the returned pointer is valid only while block
    // lives.
    block->Reset(static_cast<BYTE*>(LocalAlloc(LPTR, needed)));
    if (!block->Get()) {
        SetErrorOrLog(err, Cp1251("IsAdmin. Ошибка выделения памяти"));
        return nullptr;
    }
    if (!GetTokenInformation(token, TokenGroups, block->Get(), needed, &needed)) {
        SetErrorOrLog(err, "IsAdmin. GetTokenInformation failed");
        return nullptr;
    }
    return reinterpret_cast<TOKEN_GROUPS*>(block->Get());
}

bool ListsSid(const TOKEN_GROUPS* groups, PSID sid) {
    // Compares SID values, not pointers; a group matches whatever its attributes.
    for (DWORD i = 0; i < groups->GroupCount; ++i)
        if (EqualSid(groups->Groups[i].Sid, sid)) return true;
    return false;
}

// The file's version information block, as GetFileVersionInfoA gives it.
bool ReadVersionInfo(const char* fileName, std::vector<BYTE>* block) {
    DWORD handle = 0;
    // A NULL name, a missing file or a file with no version resource gives size 0 and false.
    DWORD size = fileName ? GetFileVersionInfoSizeA(fileName, &handle) : 0;
    if (size == 0) return false;
    block->assign(size, 0);
    return GetFileVersionInfoA(fileName, handle, size, block->data());
}

// The first entry of the translation table: language in the low word, code page in the high word.
bool FirstTranslation(const void* block, WORD* language, WORD* codePage) {
    void* table = nullptr;
    UINT length = 0;
    // Each translation entry is two WORDs, so fewer than 4 bytes holds none.
    if (!VerQueryValueA(block, "\\VarFileInfo\\Translation", &table, &length) || !table || length < 4) return false;
    const WORD* words = static_cast<const WORD*>(table);
    *language = words[0];
    *codePage = words[1];
    return true;
}

std::string VersionString(const void* block, WORD language, WORD codePage, const char* name) {
    char query[64];
    // Example: language 0x1234 and code page 0x5678 query "\StringFileInfo\12345678\FileVersion",
    // each as four upper-case hex digits.
    std::snprintf(query, sizeof(query), "\\StringFileInfo\\%04X%04X\\%s", language, codePage, name);
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block, query, &value, &length) || !value) return {};
    const char* text = static_cast<const char*>(value);
    // strnlen stops at the reported length, so a value with no NUL inside it is still bounded.
    return std::string(text, strnlen(text, length));
}

}  // namespace

bool GetWinVersion(int* code, std::string* servicePack) {
    OSVERSIONINFOEXA info{};
    info.dwOSVersionInfoSize = kVersionInfoExSize;
    // The extended structure carries wProductType, which tells a server from a workstation.
    bool extended = GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&info));
    if (!extended) {
        info.dwOSVersionInfoSize = kVersionInfoSize;
        // Plain structure only: no product type, and the NT code below becomes 390.
        if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&info))) return false;
    }
    // Windows 9x gives 100; any other platform leaves *code as it was and still returns true.
    if (info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS && code) {
        *code = 100;
    } else if (info.dwPlatformId == VER_PLATFORM_WIN32_NT) {
        int server = info.wProductType == VER_NT_SERVER ? 1 : 0;
        // Example: 6.1 gives 610 on a workstation and 611 on a server; 5.1 gives 510.
        int value = static_cast<int>(info.dwMajorVersion * 100 + info.dwMinorVersion * 10) + server;
        if (code) *code = extended ? value : 390;
        // szCSDVersion holds 128 characters, so the copy stops there even without a NUL.
        if (servicePack) *servicePack = std::string(info.szCSDVersion, strnlen(info.szCSDVersion, 128));
    }
    return true;
}

bool Is64BitWindows() {
    using NativeInfo = void (*)(LPSYSTEM_INFO);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    // GetNativeSystemInfo is looked up at run time; under WOW64, GetSystemInfo reports the
    // emulated x86 architecture to a 32-bit process, so the native call is used wherever kernel32
    // has it.
    auto native = kernel ? reinterpret_cast<NativeInfo>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetNativeSystemInfo"))) : nullptr;
    SYSTEM_INFO info{};
    if (native)
        native(&info);
    else
        GetSystemInfo(&info);
    // Only AMD64 counts; any other architecture gives false.
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
}

std::string GetWinDir() { return CachedVariable(gWinDir, "WinDir", false); }

std::string GetTarvoDir() {
    std::string windows = GetWinDir();
    return windows.empty() ? std::string() : windows + "\\" + kTarvoFolder;
}

std::string GetAppDataDir() { return CachedVariable(gAppDataDir, "AppData", true); }

std::string ProgramFilesDir(int versionCode, std::string* err) {
    if (versionCode == 0 && !GetWinVersion(&versionCode, nullptr)) {
        SetErrorOrLog(err, Cp1251("ProgramFilesDir. Не удалось получить информацию о версии ОС."));
        return {};
    }
    // By GetWinVersion's codes, 500 and above is NT 5.0 or later, where the folder is read from
    // the registry.
    if (versionCode >= 500) {
        const char* name = Is64BitWindows() ? "ProgramFilesDir (x86)" : "ProgramFilesDir";
        std::string folder;
        HRESULT hr = RegGetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", name, &folder);
        if (FAILED(hr)) {
            SetErrorOrLog(err, Cp1251("ProgramFilesDir. Не удается получить информацию из реестра ProgramFilesDir."),
                          static_cast<DWORD>(hr));
            return {};
        }
        return folder;
    }
    std::string windows = GetWinDir();
    if (windows.empty()) {
        SetErrorOrLog(err, Cp1251("ProgramFilesDir. Не удается получить ProgramFilesDir."));
        return {};
    }
    // Example: WinDir "C:\WINDOWS" gives "C:\Program Files".
    return windows.substr(0, 1) + ":\\Program Files";
}

bool IsAdmin(int* isAdmin, std::string* err) {
    // *isAdmin is 0 on every failure; the return tells whether the check ran, *isAdmin whether the
    // Administrators group is listed in the token.
    if (isAdmin) *isAdmin = 0;
    int code = 0;
    if (!GetWinVersion(&code, nullptr)) {
        SetErrorOrLog(err, Cp1251("IsAdmin. Ошибка получения версии Windows"));
        return false;
    }
    // The built-in Administrators group SID: NT authority with the built-in domain and the
    // administrators alias as its two sub-authorities.
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    SidHolder admins;
    if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                  0, 0, admins.Out())) {
        SetErrorOrLog(err, "IsAdmin. AllocateAndInitializeSid failed");
        return false;
    }
    TokenHolder token;
    // TOKEN_QUERY is enough to read the groups.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Out())) {
        SetErrorOrLog(err, "IsAdmin. OpenProcessToken failed");
        return false;
    }
    TLocalFree<BYTE> block;
    const TOKEN_GROUPS* groups = QueryTokenGroups(token.Get(), &block, err);
    if (!groups) return false;
    if (isAdmin && ListsSid(groups, admins.Get())) *isAdmin = 1;
    return true;
}

bool GetFileVersionString(const char* fileName, char* version, int versionSize, char* language,
                          int languageSize) {
    // Both outputs are emptied first, so every false return leaves "" behind, except that language
    // stays filled when only FileVersion is empty.
    CopyStringToBuffer(version, versionSize, "");
    CopyStringToBuffer(language, languageSize, "");
    std::vector<BYTE> block;
    if (!ReadVersionInfo(fileName, &block)) return false;
    WORD lang = 0;
    WORD codePage = 0;
    if (!FirstTranslation(block.data(), &lang, &codePage)) return false;
    char languageName[kLanguageNameSize] = {};
    // The answer is the name length without NUL; strnlen bounds the copy by it, so a 0 from a
    // failed call gives "".
    DWORD nameLength = VerLanguageNameA(lang, languageName, kLanguageNameSize);
    CopyStringToBuffer(language, languageSize, std::string(languageName, strnlen(languageName, nameLength)));
    std::string fileVersion = VersionString(block.data(), lang, codePage, "FileVersion");
    CopyStringToBuffer(version, versionSize, fileVersion);
    return !fileVersion.empty();
}

bool GetFileVersionNumbers(const char* fileName, WORD parts[4]) {
    std::vector<BYTE> block;
    void* value = nullptr;
    UINT length = 0;
    // The root query "\" gives the fixed VS_FIXEDFILEINFO; parts stays untouched on any failure.
    if (!ReadVersionInfo(fileName, &block) || !VerQueryValueA(block.data(), "\\", &value, &length) || !value ||
        length < sizeof(VS_FIXEDFILEINFO))
        return false;
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    // Example: dwFileVersionMS 0x00060001 and dwFileVersionLS 0x1DB10000 give 6, 1, 7601, 0.
    parts[0] = static_cast<WORD>(fixed->dwFileVersionMS >> 16);
    parts[1] = static_cast<WORD>(fixed->dwFileVersionMS & 0xffff);
    parts[2] = static_cast<WORD>(fixed->dwFileVersionLS >> 16);
    parts[3] = static_cast<WORD>(fixed->dwFileVersionLS & 0xffff);
    return true;
}

int GetWinverVersion(std::string* versionText) {
    std::string windows = GetWinDir();
    if (windows.empty()) return 0;
    char version[kVersionBufferSize] = {};
    char language[kVersionBufferSize] = {};
    // Its result is not checked: on failure version is left "" and the split below gives fewer
    // than 2 fields, so 0 is returned.
    GetFileVersionString((windows + "\\system32\\winver.exe").c_str(), version, kVersionBufferSize, language,
                         kVersionBufferSize);
    if (versionText) *versionText = version;
    // Example: "6.1.7601.17514" gives "6" and "1", so 61 * 10 = 610, the scale GetWinVersion uses
    // without its server digit.
    std::vector<std::string> fields = SplitString(".", version, false);
    if (fields.size() < 2) return 0;
    int number = 0;
    if (!ParseDecimal(ReplaceAll(fields[0] + fields[1], ".", "").c_str(), &number)) return 0;
    return number * 10;
}

int GetDefaultTSPURL(std::string* url, std::string* err) {
    std::string value;
    // HKLM is read first; HKCU only when HKLM gives no value.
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
    // A prefix under 10 characters, or nothing after "//", is no usable host; *host then stays
    // unchanged.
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

// When either value is NaN the comparison is false, so b is returned.
float MinFloat(float a, float b) { return a < b ? a : b; }

// As MinFloat: a NaN on either side returns b.
float MaxFloat(float a, float b) { return a > b ? a : b; }
