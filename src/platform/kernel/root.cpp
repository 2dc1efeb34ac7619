// The system root: where it lies, its layout on first use, and Windows paths mapped onto it.
#include "image/image.h"
#include "platform/ascii.h"
#include "kernel/internal.h"
#include "platform/kernel/settings.h"
#include "platform/version/block.h"
#include "posix/posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

namespace platform::detail {
namespace {

std::mutex rootLock;
std::string rootPath;  // "" until first asked
std::mutex layoutLock;  // taken before rootLock: the layout reads settings, which read RootPath
bool laidOut = false;
std::string currentDir = "C:\\";
std::vector<std::string>& programFolders() {  // under the Windows folder; guarded by layoutLock
    static auto* folders = new std::vector<std::string>;
    return *folders;
}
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

// Folders it makes are the owner's alone: the root and the HKCU folder hold keys and the hives.
bool MakeDirs(const std::string& path) {
    std::string partial;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            partial = path.substr(0, i);
            if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

std::string LinuxUserName() {
    if (passwd* pw = getpwuid(getuid())) return pw->pw_name;
    return "user";
}

std::string MatchEntry(const std::string& dir, const std::string& want);

// Makes a folder of drive C: under the root, meeting what exists without regard to case (the layout runs
// before paths can be mapped), and gives its Linux path.
std::string MakeLayoutDir(const std::string& root, const std::string& windowsPath) {
    std::string out = root + "/c";
    std::size_t i = 3;
    while (i < windowsPath.size()) {
        std::size_t j = windowsPath.find('\\', i);
        if (j == std::string::npos) j = windowsPath.size();
        out += "/" + MatchEntry(out, AnsiToUtf8(windowsPath.substr(i, j - i)));
        if (mkdir(out.c_str(), 0755) != 0 && errno != EEXIST) return out;
        i = j + 1;
    }
    return out;
}

// The hosts file as Windows ships it: comments only, so that every name goes to DNS. CR LF, as Windows
// writes it.
constexpr char kDefaultHosts[] =
    "# The hosts file: IP addresses mapped to host names.\r\n"
    "#\r\n"
    "# Each entry stands on a line of its own: the IP address in the first column, then the host name,\r\n"
    "# the two separated by at least one blank.\r\n"
    "#\r\n"
    "# A '#' starts a comment, on a line of its own or after the host name.\r\n"
    "#\r\n"
    "# For example:\r\n"
    "#\r\n"
    "#      192.0.2.10     server.example.com      # the file server\r\n"
    "#      192.0.2.24     client.example.com      # a client host\r\n"
    "\r\n"
    "# localhost name resolution is handled within DNS itself.\r\n"
    "#\t127.0.0.1       localhost\r\n"
    "#\t::1             localhost\r\n";

// winver.exe carries the declared Windows version ("windows.version" and "windows.revision"); the hosts
// file is laid out once, and a root's own hosts file, whatever its spelling, is never replaced.
void LayOutSystemFiles(const std::string& systemDir) {
    std::string etc = systemDir + "/" + MatchEntry(systemDir, "drivers");
    etc += "/" + MatchEntry(etc, "etc");
    if (!posix::Exists(etc + "/" + MatchEntry(etc, "hosts")))
        posix::WriteFileAtomic(etc + "/hosts", kDefaultHosts, sizeof(kDefaultHosts) - 1, 0644);

    WORD v[4] = {};
    std::sscanf(Setting("windows.version").c_str(), "%hu.%hu.%hu", &v[0], &v[1], &v[2]);
    v[3] = static_cast<WORD>(SettingInt("windows.revision"));
    char text[64];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
    std::u16string version = Utf8ToUtf16(text);
    const VersionText texts[] = {
        {u"CompanyName", u"Microsoft Corporation"},    {u"FileDescription", u"Version Reporter Applet"},
        {u"FileVersion", version.c_str()},             {u"InternalName", u"winver"},
        {u"OriginalFilename", u"WINVER.EXE"},          {u"ProductName", u"Microsoft\u00AE Windows\u00AE"},
        {u"ProductVersion", version.c_str()},
    };
    VersionFields fields{{v[0], v[1], v[2], v[3]}, {v[0], v[1], v[2], v[3]}, 1, 0x0419, 0x04B0, texts, std::size(texts)};
    std::vector<BYTE> block = BuildVersionBlock(fields);
    std::vector<BYTE> pe = BuildVersionPe(block, 0x0419);
    posix::WriteFileAtomic(systemDir + "/winver.exe", pe.data(), pe.size(), 0666);
}

void LayOut(const std::string& root) {
    const WindowsFolders f = RootWindowsFolders();
    MakeDirs(root + "/c");
    for (const char* sub : {"\\System32\\drivers\\etc", "\\System32\\Wbem", "\\Temp"})
        MakeLayoutDir(root, f.windows + sub);
    for (const std::string& sub : programFolders()) MakeLayoutDir(root, f.windows + "\\" + sub);
    for (const std::string* dir : {&f.system, &f.appData, &f.localAppData, &f.temp, &f.desktop, &f.allUsers,
                                   &f.publicProfile, &f.commonFiles, &f.commonFiles64}) {
        if (!dir->empty()) MakeLayoutDir(root, *dir);
    }
    MakeDirs(root + "/registry");
    MakeDirs(root + "/tokens");
    LayOutSystemFiles(MakeLayoutDir(root, f.system));
}

// Windows drops trailing dots and blanks of a path component.
std::string TrimComponent(const std::string& c) {
    if (c == "." || c == "..") return c;
    std::size_t end = c.size();
    while (end > 0 && (c[end - 1] == '.' || c[end - 1] == ' ')) --end;
    return c.substr(0, end);
}

// Wildcards are no part of a file name: only FindFirstFile takes them, in its last component.
bool HasBadCharacter(const std::string& component) {
    for (unsigned char ch : component) {
        if (ch < 32 || ch == '<' || ch == '>' || ch == ':' || ch == '"' || ch == '|' || ch == '*' || ch == '?')
            return true;
    }
    return false;
}

// The entry of dir whose name equals want without regard to case; want itself when none does.
std::string MatchListedEntry(const std::string& dir, const std::string& want) {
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

// The same, want itself when it stands there as spelled.
std::string MatchEntry(const std::string& dir, const std::string& want) {
    struct stat st;
    if (lstat((dir + "/" + want).c_str(), &st) == 0) return want;
    return MatchListedEntry(dir, want);
}

// Splits a full Windows path "X:\a\b" into its drive and components.
void SplitFull(const std::string& full, char* drive, std::vector<std::string>* parts) {
    *drive = platform::AsciiLower(full[0]);
    *parts = SplitNonEmpty(std::string_view(full).substr(3), '\\');
}

std::string ReadLink(const std::string& path) {
    std::string target(PATH_MAX, '\0');
    ssize_t n = readlink(path.c_str(), target.data(), target.size());
    target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return target;
}

// The components of an absolute link target beneath base (its own spelling or its real one), or false.
bool InsideBase(const std::string& base, const std::string& target, std::vector<std::string>* rest) {
    std::vector<std::string> want = SplitNonEmpty(target, '/');
    char* real = realpath(base.c_str(), nullptr);
    std::string realBase = real ? real : base;
    std::free(real);
    for (const std::string& spelling : {base, realBase}) {
        std::vector<std::string> prefix = SplitNonEmpty(spelling, '/');
        if (prefix.size() <= want.size() && std::equal(prefix.begin(), prefix.end(), want.begin())) {
            rest->assign(want.begin() + static_cast<long>(prefix.size()), want.end());
            return true;
        }
    }
    return false;
}

// Walks the components beneath base as the kernel resolves them, following links (with the last one
// too when followLast), and says whether the walk stays inside: no link or ".." above base, no
// absolute link elsewhere, no other file system mounted inside. What does not exist yet ends the walk:
// nothing beyond it can lead out.
bool StaysBeneath(const std::string& base, const std::vector<std::string>& parts, bool followLast) {
    struct stat baseStat;
    if (stat(base.c_str(), &baseStat) != 0) return true;
    std::vector<std::string> walked;  // real folders beneath base
    std::deque<std::string> pending(parts.begin(), parts.end());
    int links = 0;
    while (!pending.empty()) {
        std::string c = std::move(pending.front());
        pending.pop_front();
        if (c == ".") continue;
        if (c == "..") {
            if (walked.empty()) return false;
            walked.pop_back();
            continue;
        }
        std::string path = base;
        for (const std::string& w : walked) path += "/" + w;
        path += "/" + c;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return true;
        if (S_ISLNK(st.st_mode) && (followLast || !pending.empty())) {
            if (++links > 40) return false;  // the kernel's own limit
            std::string target = ReadLink(path);
            std::vector<std::string> next = SplitNonEmpty(target, '/');
            if (target.empty()) return false;
            if (target[0] == '/') {
                if (!InsideBase(base, target, &next)) return false;
                walked.clear();
            }
            pending.insert(pending.begin(), next.begin(), next.end());
            continue;
        }
        if (st.st_dev != baseStat.st_dev) return false;
        walked.push_back(c);
    }
    return true;
}

// The drive folder this thread last mapped a path beneath, held open so that the kernel can walk a
// path's folders beneath it in one call. Taken only while it is still the folder that base names and
// the descriptor still that folder's: one closed by mistake elsewhere may come back as another file,
// which is then neither used nor closed.
struct HeldBase {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    bool Holds(dev_t d, ino_t i) const {
        struct stat st;
        return fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == d && st.st_ino == i;
    }
    ~HeldBase() {
        if (Holds(dev, ino)) close(fd);
    }
};
thread_local HeldBase heldBase;

// base's folder open, or -1; baseStat is what stat(base) gave just now.
int HeldBaseFolder(const std::string& base, const struct stat& baseStat) {
    HeldBase& held = heldBase;
    const bool ours = held.Holds(held.dev, held.ino);
    if (ours && held.path == base && held.dev == baseStat.st_dev && held.ino == baseStat.st_ino) return held.fd;
    if (ours) close(held.fd);
    held.fd = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    held.path = base;
    held.dev = baseStat.st_dev;
    held.ino = baseStat.st_ino;
    if (held.fd >= 0 && !held.Holds(baseStat.st_dev, baseStat.st_ino)) {
        close(held.fd);
        held.fd = -1;
    }
    return held.fd;
}

// The folder of the last component, opened when the kernel finds every component but the last beneath
// base as spelled, each a real folder on base's file system reached through no link, in one call. Then
// they go into *mapped and *out as the walk below would put them; otherwise (-1) that walk looks at
// each (missing, spelled otherwise, a link or a mount). The caller closes the descriptor.
int FoldersAsSpelled(const std::string& base, const struct stat& baseStat, const std::vector<std::string>& parts,
                     std::vector<std::string>* mapped, std::string* out) {
    if (parts.size() < 2) return -1;
    int baseFd = HeldBaseFolder(base, baseStat);
    if (baseFd < 0) return -1;
    std::vector<std::string> folders;
    std::string relative;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        folders.push_back(AnsiToUtf8(parts[i]));
        relative += (i ? "/" : "") + folders.back();
    }
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
    long fd = syscall(SYS_openat2, baseFd, relative.c_str(), &how, sizeof how);
    if (fd < 0) return -1;
    *out += "/" + relative;
    for (std::string& folder : folders) mapped->push_back(std::move(folder));
    return static_cast<int>(fd);
}

// Spells each component as the entry that stands there without regard to case (the caller's spelling
// where none does) into *mapped and the Linux path into *out, and what stands under the last into
// *found. True when the walk alone shows that the path stays beneath base: every component that exists
// is no link and on base's file system, and nothing exists past the first missing one. False when it
// passed a link, which StaysBeneath then follows, or another file system.
bool MapComponents(const std::string& base, const std::vector<std::string>& parts, bool lastAsSpelled,
                   std::vector<std::string>* mapped, std::string* out, MappedName* found) {
    struct stat baseStat;
    bool checked = stat(base.c_str(), &baseStat) == 0;
    bool inside = true;
    bool missing = !checked;  // a base that is not there yet holds nothing to look at
    *out = base;
    // With the folders found in one call, the last name is looked at in the folder found.
    const int folder = checked ? FoldersAsSpelled(base, baseStat, parts, mapped, out) : -1;
    auto look = [&](const std::string& name, struct stat* st) {
        return (folder >= 0 ? fstatat(folder, name.c_str(), st, AT_SYMLINK_NOFOLLOW)
                            : lstat((*out + "/" + name).c_str(), st)) == 0;
    };
    for (std::size_t i = folder >= 0 ? parts.size() - 1 : 0; i < parts.size(); ++i) {
        std::string want = AnsiToUtf8(parts[i]);
        struct stat st;
        bool exists = false;
        if (!missing) {
            exists = look(want, &st);
            if (!exists && !(lastAsSpelled && i + 1 == parts.size())) {
                std::string other = MatchListedEntry(*out, want);
                exists = other != want && look(other, &st);
                if (exists) want = other;
            }
            if (i + 1 == parts.size()) {
                found->looked = true;
                found->exists = exists;
                if (exists) found->st = st;
            }
        }
        if (exists && (S_ISLNK(st.st_mode) || st.st_dev != baseStat.st_dev)) inside = false;
        missing = missing || !exists;
        *out += "/" + want;
        mapped->push_back(std::move(want));
    }
    if (folder >= 0) close(folder);
    return inside;
}

// The declared Windows version's major number ("6.1.7601" -> 6).
long DeclaredMajorVersion() {
    std::string v = Setting("windows.version");
    return std::strtol(v.c_str(), nullptr, 10);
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
    return std::string(SystemRootDir()) + "/" + platform::AsciiLower(driveLetter);
}

std::string UserConfigDir() {
    std::string dir = EnvOr("XDG_CONFIG_HOME", HomeDir() + "/.config") + "/ulko";
    MakeDirs(dir);
    return dir;
}

// A root that was there before (made by hand, or by a script at 0755) is closed to others as a new one
// is made: beneath it lie the keys, the hives and the printed documents. Once a process, at start-up:
// what its owner opens while the program runs stays open.
static void CloseRoot(const std::string& root) {
    static auto* closed = new std::set<std::string>;  // guarded by layoutLock
    if (!closed->insert(root).second) return;
    struct stat st;
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0077) == 0)
        return;
    chmod(root.c_str(), st.st_mode & 07700);  // the owner's own root: only a vanished one refuses
}

// A folder of ours alone: a real folder (not a link), owned by this user, closed to others.
static bool PrivateFolder(const std::string& dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return false;
    return (st.st_mode & 0077) == 0 || chmod(dir.c_str(), 0700) == 0;
}

std::string UserRuntimeDir() {
    // Without XDG_RUNTIME_DIR the folder lies in the shared /tmp, where another user could have made
    // it first: then the debug channel and the windows move under the user's configuration folder.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime && *runtime ? std::string(runtime) : "/tmp/ulko-" + std::to_string(getuid());
    MakeDirs(base);
    if (!runtime || !*runtime) chmod(base.c_str(), 0700);
    std::string dir = base + "/ulko";
    MakeDirs(dir);
    if (PrivateFolder(base) && PrivateFolder(dir)) return dir;
    dir = UserConfigDir() + "/run";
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

bool MapPathOrFail(const char* windowsPath, std::string* linuxPath, LastComponent last, MappedName* found) {
    DWORD error = 0;
    if (!MapWindowsPathAs(windowsPath, last, linuxPath, &error, found)) {
        SetLastError(error);
        return false;
    }
    return true;
}

bool FullWindowsPath(const std::string& path, AboveRoot above, std::string* full, DWORD* error) {
    std::string p = path;
    for (char& ch : p)
        if (ch == '/') ch = '\\';
    if (p.rfind("\\\\?\\", 0) == 0) {
        p = p.substr(4);
        // "\\?\UNC\server\share" is the long form of "\\server\share"
        if (p.size() >= 4 && NamesEqualIgnoreCase(p.substr(0, 3), "UNC") && p[3] == '\\') p = "\\" + p.substr(3);
    }
    if (p.rfind("\\\\", 0) == 0) {
        *full = p;
        return true;
    }
    std::string cwd = CurrentDirectory();
    std::string absolute;
    if (p.size() >= 2 && p[1] == ':') {
        if (!std::isalpha(static_cast<unsigned char>(p[0]))) {
            *error = ERROR_INVALID_NAME;
            return false;
        }
        absolute = (p.size() == 2 || p[2] != '\\') ? p.substr(0, 2) + "\\" + p.substr(2) : p;
    } else if (!p.empty() && p[0] == '\\') {
        absolute = cwd.substr(0, 2) + p;
    } else {
        absolute = cwd + (cwd.back() == '\\' ? "" : "\\") + p;
    }
    std::vector<std::string> parts;
    std::size_t i = 3;
    while (i <= absolute.size()) {
        std::size_t j = absolute.find('\\', i);
        if (j == std::string::npos) j = absolute.size();
        std::string c = TrimComponent(absolute.substr(i, j - i));
        i = j + 1;
        if (c.empty() || c == ".") continue;
        if (c != "..") {
            parts.push_back(c);
        } else if (!parts.empty()) {
            parts.pop_back();
        } else if (above == AboveRoot::Fail) {
            *error = ERROR_BAD_PATHNAME;  // would leave the root
            return false;
        }
    }
    std::string out = absolute.substr(0, 3);
    for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? "\\" : "") + parts[k];
    if (!parts.empty() && (absolute.back() == '\\' || p.empty())) out += '\\';
    *full = out;
    return true;
}

WindowsFolders RootWindowsFolders() {
    WindowsFolders f;
    f.xp = DeclaredMajorVersion() < 6;
    f.win64 = SettingFlag("windows.64bit");
    f.user = Utf8ToAnsi(LinuxUserName());
    f.windows = "C:\\Windows";
    f.system = f.windows + "\\system32";
    if (f.xp) {
        f.profile = "C:\\Documents and Settings\\" + f.user;
        f.appData = f.profile + "\\Application Data";
        f.localAppData = f.profile + "\\Local Settings\\Application Data";
        f.temp = f.profile + "\\Local Settings\\Temp";
        f.allUsers = "C:\\Documents and Settings\\All Users";
    } else {
        f.profile = "C:\\Users\\" + f.user;
        f.appData = f.profile + "\\AppData\\Roaming";
        f.localAppData = f.profile + "\\AppData\\Local";
        f.temp = f.localAppData + "\\Temp";
        f.allUsers = "C:\\ProgramData";
        f.publicProfile = "C:\\Users\\Public";
    }
    f.desktop = f.profile + "\\Desktop";
    f.programFiles = f.win64 ? "C:\\Program Files (x86)" : "C:\\Program Files";
    f.commonFiles = f.programFiles + "\\Common Files";
    if (f.win64) {
        f.programFiles64 = "C:\\Program Files";
        f.commonFiles64 = f.programFiles64 + "\\Common Files";
    }
    return f;
}

bool MapWindowsPathAs(const char* windowsPath, LastComponent last, std::string* linuxPath, DWORD* error,
                      MappedName* found) {
    DWORD dummy = 0;
    if (!error) error = &dummy;
    MappedName unused;
    if (!found) found = &unused;
    *found = MappedName{};
    if (!windowsPath || !linuxPath) {
        *error = ERROR_INVALID_PARAMETER;
        return false;
    }
    std::string path(windowsPath);
    if (path.empty()) {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    // The ANSI calls of Windows take at most MAX_PATH - 1 characters.
    if (path.size() >= MAX_PATH) {
        *error = ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    // A Linux absolute path is not a Windows one; a path given with '\' keeps Windows's meaning.
    if (path[0] == '/' && (path.size() < 2 || path[1] != '/')) {
        *error = ERROR_BAD_PATHNAME;
        return false;
    }
    std::string full;
    if (!FullWindowsPath(path, AboveRoot::Fail, &full, error)) return false;
    if (full.rfind("\\\\", 0) == 0) {
        *error = ERROR_BAD_PATHNAME;  // UNC shares and devices are not files here
        return false;
    }
    if (full.size() >= MAX_PATH) {
        *error = ERROR_PATH_NOT_FOUND;  // short but relative to a long current directory
        return false;
    }
    char drive = 0;
    std::vector<std::string> parts;
    SplitFull(full, &drive, &parts);
    for (const std::string& part : parts) {
        if (HasBadCharacter(part)) {
            *error = ERROR_INVALID_NAME;
            return false;
        }
    }
    std::string driveDir = RootDriveDir(drive);
    std::string out;
    std::vector<std::string> mapped;
    // The spelling walk looks at each component once; only a path through a link is walked again as
    // the kernel resolves it, to keep it beneath the drive.
    const bool lastAsSpelled =
        (last == LastComponent::AsSpelled || last == LastComponent::FollowedAsSpelled) && full.back() != '\\';
    const bool followLast = last == LastComponent::Followed || last == LastComponent::FollowedAsSpelled;
    if (!MapComponents(driveDir, parts, lastAsSpelled, &mapped, &out, found) &&
        !StaysBeneath(driveDir, mapped, followLast)) {
        *error = ERROR_BAD_PATHNAME;  // a link or a mount inside the root leads out of it
        return false;
    }
    *linuxPath = out;
    return true;
}

}  // namespace platform::detail

namespace platform {

const char* SystemRootDir() {
    static thread_local std::string answer;
    std::string root = detail::RootPath();
    {
        std::lock_guard guard(detail::layoutLock);
        if (!detail::laidOut) {
            detail::MakeDirs(root);
            detail::CloseRoot(root);
            detail::LayOut(root);
            detail::laidOut = true;
        }
    }
    answer = root;
    return answer.c_str();
}

void RegisterRootFolder(const std::string& underWindows) {
    std::string root = detail::RootPath();
    std::lock_guard guard(detail::layoutLock);
    for (const std::string& known : detail::programFolders())
        if (detail::NamesEqualIgnoreCase(known, underWindows)) return;
    detail::programFolders().push_back(underWindows);
    if (detail::laidOut) detail::MakeLayoutDir(root, detail::RootWindowsFolders().windows + "\\" + underWindows);
}

bool MapWindowsPath(const char* windowsPath, std::string* linuxPath, DWORD* error) {
    return detail::MapWindowsPathAs(windowsPath, detail::LastComponent::Followed, linuxPath, error);
}

void RegisterRootResetHook(void (*hook)()) { detail::RegisterResetHook(hook); }

void ResetSystemRootForTests() {
    std::vector<void (*)()> hooks;
    {
        std::lock_guard layout(detail::layoutLock);
        std::lock_guard guard(detail::rootLock);
        detail::rootPath.clear();
        detail::laidOut = false;
        detail::currentDir = "C:\\";
        hooks = detail::resetHooks();
    }
    for (auto hook : hooks) hook();
}

}  // namespace platform
