// The system root: where it lies, its layout on first use, and Windows paths mapped onto it.
#include "kernel/internal.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform::detail {
namespace {

std::mutex rootLock;
std::string rootPath;  // "" until first asked
bool laidOut = false;
std::string currentDir = "C:\\";
std::vector<void (*)()>& resetHooks() {
    static std::vector<void (*)()> hooks;
    return hooks;
}

std::string EnvOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

std::string HomeDir() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (passwd* pw = getpwuid(getuid())) return pw->pw_dir;
    return "/tmp";
}

bool MakeDirs(const std::string& path) {
    std::string partial;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            partial = path.substr(0, i);
            if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

std::string LinuxUserName() {
    if (passwd* pw = getpwuid(getuid())) return pw->pw_name;
    return "user";
}

void LayOut(const std::string& root) {
    const std::string c = root + "/c";
    const std::string user = LinuxUserName();
    for (const char* sub : {"/Windows/System32/drivers/etc", "/Windows/Tarvo", "/Windows/Temp",
                            "/Program Files/Common Files"}) {
        MakeDirs(c + sub);
    }
    MakeDirs(c + "/Users/" + user + "/AppData/Roaming");
    MakeDirs(c + "/Users/" + user + "/AppData/Local/Temp");
    MakeDirs(root + "/registry");
    MakeDirs(root + "/tokens");
}

char16_t Fold(char16_t ch) {
    if (ch >= u'a' && ch <= u'z') return static_cast<char16_t>(ch - 32);
    if (ch >= 0x00E0 && ch <= 0x00FE && ch != 0x00F7) return static_cast<char16_t>(ch - 32);
    if (ch >= 0x0430 && ch <= 0x044F) return static_cast<char16_t>(ch - 32);
    if (ch >= 0x0450 && ch <= 0x045F) return static_cast<char16_t>(ch - 80);
    if (ch == 0x0491) return 0x0490;
    return ch;
}

// Windows drops trailing dots and blanks of a path component.
std::string TrimComponent(const std::string& c) {
    if (c == "." || c == "..") return c;
    std::size_t end = c.size();
    while (end > 0 && (c[end - 1] == '.' || c[end - 1] == ' ')) --end;
    return c.substr(0, end);
}

bool HasBadCharacter(const std::string& component) {
    for (unsigned char ch : component) {
        if (ch < 32 || ch == '<' || ch == '>' || ch == ':' || ch == '"' || ch == '|') return true;
    }
    return false;
}

// The entry of dir whose name equals want without regard to case; want itself when none does.
std::string MatchEntry(const std::string& dir, const std::string& want) {
    struct stat st;
    if (lstat((dir + "/" + want).c_str(), &st) == 0) return want;
    DIR* d = opendir(dir.c_str());
    if (!d) return want;
    std::string found = want;
    while (dirent* e = readdir(d)) {
        if (NamesEqualIgnoreCase(e->d_name, want)) {
            found = e->d_name;
            break;
        }
    }
    closedir(d);
    return found;
}

// Splits an absolute Windows path "X:\a\b" into its drive and components; false when it is not one.
bool SplitAbsolute(const std::string& path, char* drive, std::vector<std::string>* parts, DWORD* error) {
    if (path.size() < 2 || path[1] != ':' || !std::isalpha(static_cast<unsigned char>(path[0]))) {
        *error = ERROR_BAD_PATHNAME;
        return false;
    }
    *drive = static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])));
    std::size_t i = 2;
    while (i <= path.size()) {
        std::size_t j = path.find('\\', i);
        if (j == std::string::npos) j = path.size();
        std::string c = TrimComponent(path.substr(i, j - i));
        i = j + 1;
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (parts->empty()) {
                *error = ERROR_BAD_PATHNAME;  // would leave the root
                return false;
            }
            parts->pop_back();
            continue;
        }
        if (HasBadCharacter(c)) {
            *error = ERROR_INVALID_NAME;
            return false;
        }
        parts->push_back(c);
    }
    return true;
}

}  // namespace

std::string RootPath() {
    std::lock_guard guard(rootLock);
    if (rootPath.empty()) {
        rootPath = EnvOr("ULKO_ROOT", EnvOr("XDG_DATA_HOME", HomeDir() + "/.local/share") + "/ulko/root");
        while (rootPath.size() > 1 && rootPath.back() == '/') rootPath.pop_back();
    }
    return rootPath;
}

std::string RootDriveDir(char driveLetter) {
    return std::string(SystemRootDir()) + "/" +
           static_cast<char>(std::tolower(static_cast<unsigned char>(driveLetter)));
}

std::string UserConfigDir() {
    std::string dir = EnvOr("XDG_CONFIG_HOME", HomeDir() + "/.config") + "/ulko";
    MakeDirs(dir);
    return dir;
}

std::string UserRuntimeDir() {
    std::string dir = EnvOr("XDG_RUNTIME_DIR", "/tmp/ulko-" + std::to_string(getuid())) + "/ulko";
    MakeDirs(dir);
    chmod(dir.c_str(), 0700);
    return dir;
}

std::string CurrentDirectory() {
    std::lock_guard guard(rootLock);
    return currentDir;
}

void SetCurrentDirectoryPath(const std::string& windowsPath) {
    std::lock_guard guard(rootLock);
    currentDir = windowsPath;
}

void RegisterResetHook(void (*hook)()) {
    std::lock_guard guard(rootLock);
    for (auto h : resetHooks())
        if (h == hook) return;
    resetHooks().push_back(hook);
}

bool NamesEqualIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() == b.size() && a == b) return true;
    std::u16string wa = Utf8ToUtf16(a), wb = Utf8ToUtf16(b);
    if (wa.size() != wb.size()) return false;
    for (std::size_t i = 0; i < wa.size(); ++i)
        if (Fold(wa[i]) != Fold(wb[i])) return false;
    return true;
}

std::u16string FoldName(std::u16string_view name) {
    std::u16string out(name);
    for (char16_t& ch : out) ch = Fold(ch);
    return out;
}

bool MapPathOrFail(const char* windowsPath, std::string* linuxPath) {
    DWORD error = 0;
    if (!MapWindowsPath(windowsPath, linuxPath, &error)) {
        SetLastError(error);
        return false;
    }
    return true;
}

}  // namespace platform::detail

namespace platform {

const char* SystemRootDir() {
    static thread_local std::string answer;
    std::string root = detail::RootPath();
    {
        std::lock_guard guard(detail::rootLock);
        if (!detail::laidOut) {
            detail::MakeDirs(root);
            detail::LayOut(root);
            detail::laidOut = true;
        }
    }
    answer = root;
    return answer.c_str();
}

bool MapWindowsPath(const char* windowsPath, std::string* linuxPath, DWORD* error) {
    DWORD dummy = 0;
    if (!error) error = &dummy;
    if (!windowsPath || !linuxPath) {
        *error = ERROR_INVALID_PARAMETER;
        return false;
    }
    std::string path(windowsPath);
    if (path.empty()) {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    // A Linux absolute path is not a Windows one; a path given with '\' keeps Windows's meaning.
    if (path[0] == '/' && (path.size() < 2 || path[1] != '/')) {
        *error = ERROR_BAD_PATHNAME;
        return false;
    }
    for (char& ch : path)
        if (ch == '/') ch = '\\';
    if (path.rfind("\\\\?\\", 0) == 0) path = path.substr(4);
    if (path.rfind("\\\\", 0) == 0) {
        *error = ERROR_BAD_PATHNAME;  // UNC shares and devices are not files here
        return false;
    }
    std::string absolute;
    std::string cwd = detail::CurrentDirectory();
    if (path.size() >= 2 && path[1] == ':') {
        absolute = (path.size() == 2 || path[2] != '\\') ? path.substr(0, 2) + "\\" + path.substr(2) : path;
    } else if (path[0] == '\\') {
        absolute = cwd.substr(0, 2) + path;
    } else {
        absolute = cwd + (cwd.back() == '\\' ? "" : "\\") + path;
    }
    char drive = 0;
    std::vector<std::string> parts;
    if (!detail::SplitAbsolute(absolute, &drive, &parts, error)) return false;

    std::string out = detail::RootDriveDir(drive);
    for (const std::string& part : parts) {
        out = out + "/" + detail::MatchEntry(out, detail::AnsiToUtf8(part));
    }
    *linuxPath = out;
    return true;
}

void ResetSystemRootForTests() {
    std::vector<void (*)()> hooks;
    {
        std::lock_guard guard(detail::rootLock);
        detail::rootPath.clear();
        detail::laidOut = false;
        detail::currentDir = "C:\\";
        hooks = detail::resetHooks();
    }
    for (auto hook : hooks) hook();
}

}  // namespace platform
