// The system's and the user's folders, and this process's PATH.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include "common/SystemFolders.h"

#include <mutex>

#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/OsVersion.h"
#include "common/ProgramFacts.h"
#include "common/Registry.h"
#include "common/Text.h"
#include "platform/kernel.h"

namespace {

// Room for the whole PATH in one call; a longer PATH is reported as a failure, not read a second
// time.
constexpr DWORD kPathBufferSize = 40960;

// Guards both caches, which CachedVariable fills and ForgetVariables clears.
std::mutex gCacheLock;
std::string gWinDir;
std::string gAppDataDir;

std::string ReadEnvironment(const char* name) {
    char small[MAX_PATH] = {};
    // GetEnvironmentVariableA returns the length without the NUL when the value fits, the size
    // needed with the NUL when it does not, and 0 for a missing variable, so a result below
    // MAX_PATH is the whole value, or "" when missing.
    DWORD length = GetEnvironmentVariableA(name, small, MAX_PATH);
    if (length < MAX_PATH) return std::string(small, length);
    // Example: a 300-character value gives 301 here; the second call fills the 301-byte buffer and
    // returns 300, which becomes the size; a value that grew in between gives "".
    std::string value(length, '\0');
    length = GetEnvironmentVariableA(name, value.data(), length);
    value.resize(length < value.size() ? length : 0);
    return value;
}

// Clearing both at once makes the next GetWinDir and GetAppDataDir read the environment again.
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
        // Empty means unread or missing, so a missing variable is read again on every call and
        // never cached.
        if (cache.empty()) {
            cache = ReadEnvironment(name);
            if (trailingBackslash && !cache.empty() && cache.back() != '\\') cache += '\\';
            // Only the call that filled the cache sets read, so the hook below is registered per
            // fill, after the lock is released.
            read = !cache.empty();
        }
        value = cache;
    }
    // Another root in the same process (a test's) has folders of its own.
    if (read) platform::RegisterRootResetHook(&ForgetVariables);
    return value;
}

}  // namespace

std::string GetWinDir() { return CachedVariable(gWinDir, "WinDir", false); }

std::string GetTarvoDir() {
    std::string windows = GetWinDir();
    // Example: WinDir "C:\WINDOWS" gives "C:\WINDOWS\" followed by kTarvoFolder.
    return windows.empty() ? std::string() : windows + "\\" + kTarvoFolder;
}

std::string GetAppDataDir() { return CachedVariable(gAppDataDir, "AppData", true); }

std::string ProgramFilesDir(int versionCode, std::string* err) {
    if (versionCode == 0 && !GetWinVersion(&versionCode, nullptr)) {
        SetErrorOrLog(err, Cp1251("ProgramFilesDir. Не удалось получить информацию о версии ОС."));
        return {};
    }
    // Codes follow GetWinVersion (major * 100 + minor * 10, plus 1 for a server), so 500 and above
    // is NT 5.0 or later, where the registry holds the folder.
    if (versionCode >= 500) {
        // On 64-bit Windows the "(x86)" value is read, the folder for 32-bit programs.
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
    // Older systems: the drive letter of WinDir, so "C:\WINDOWS" gives "C:\Program Files".
    return windows.substr(0, 1) + ":\\Program Files";
}

bool Path_To_Process(const std::string& folder, std::string* err) {
    if (!PathFileExistsA(folder.c_str())) {
        SetErrorOrLog(err, Cp1251("Path_To_Process. Путь не найден: ") + folder);
        return false;
    }
    std::string path(kPathBufferSize, '\0');
    // Cleared first so that 0 with no error means a PATH that exists but is empty; a missing PATH
    // sets an error and fails.
    SetLastError(0);
    DWORD length = GetEnvironmentVariableA("PATH", path.data(), kPathBufferSize);
    if (length >= kPathBufferSize || (length == 0 && GetLastError() != 0)) {
        SetErrorOrLog(err, Cp1251("Path_To_Process. Не удается получить текущие переменные окружения"));
        return false;
    }
    path.resize(length);
    std::string newPath = path;
    // An empty PATH gets just the folder and a separator.
    if (path.empty()) {
        newPath = folder + ";";
    } else {
        std::string wanted = ToUpperRussian(folder);
        bool listed = false;
        // Every entry, empty ones included, is compared upper-cased, so "c:\tools" matches
        // "C:\Tools".
        for (const std::string& entry : SplitString(";", path, true)) listed = listed || ToUpperRussian(entry) == wanted;
        if (!listed) newPath = folder + ";" + path;
    }
    if (!SetEnvironmentVariableA("PATH", newPath.c_str())) {
        SetErrorOrLog(err, Cp1251("Path_To_Process. Не удается установить текущие переменные окружения"));
        return false;
    }
    return true;
}
