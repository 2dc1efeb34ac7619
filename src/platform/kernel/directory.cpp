// Folders, attributes, deleting, moving and copying files, temporary files and the current directory.
#include "kernel/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::detail {
namespace {

const char kAttributeName[] = "user.ulko.attributes";
// The bits kept beside the mode; READONLY of a file is its write permission, of a folder kept here too.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool FailWith(DWORD error) {
    SetLastError(error);
    return false;
}

// The kept bits of a file, or the default Windows gives a file no one has set: ARCHIVE for a file,
// nothing for a folder. A file system without user attributes always reads as the default.
DWORD KeptBits(const std::string& path, bool directory) {
    char text[16] = {};
    ssize_t n = getxattr(path.c_str(), kAttributeName, text, sizeof text - 1);
    if (n <= 0) return directory ? 0 : FILE_ATTRIBUTE_ARCHIVE;
    return static_cast<DWORD>(std::strtoul(text, nullptr, 16)) & kKeptAttributes;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool IsDirectoryAt(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat of a mapped path, the mapping's own when it found the name, or false with the Windows error for
// a missing one set.
bool LinkStatOrFail(const std::string& path, struct stat* st, const MappedName& found = {}) {
    if (found.exists) {
        *st = found.st;
        return true;
    }
    if (lstat(path.c_str(), st) == 0) return true;
    return FailWith((errno == ENOENT || errno == ENOTDIR) ? MissingError(path) : ErrnoToWin32(errno));
}

// Copies the bytes of an open file into a new temporary file beside target; its name on success.
bool WriteTemporaryCopy(int from, const std::string& target, mode_t mode, std::string* temporary) {
    std::size_t slash = target.rfind('/');
    std::string name = target.substr(0, slash + 1) + ".ulko-copy-XXXXXX";
    int to = mkstemp(name.data());
    if (to < 0) return FailWith(ErrnoToWin32(errno));
    char buffer[65536];
    bool ok = true;
    for (ssize_t n; ok && (n = read(from, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = write(to, buffer + done, static_cast<std::size_t>(n - done));
            ok = w > 0;
            done += ok ? w : 0;
        }
    }
    DWORD error = ok ? 0 : ErrnoToWin32(errno);
    ok = ok && fchmod(to, mode & 07777) == 0 && fsync(to) == 0;
    if (!ok && !error) error = ErrnoToWin32(errno);
    close(to);
    if (!ok) {
        unlink(name.c_str());
        return FailWith(error);
    }
    *temporary = name;
    return true;
}

// Windows refuses to replace a folder, a read-only file, or (for a copy) a hidden or system one.
enum class Replacement { ByMove, ByCopy };
DWORD ReplaceRefusal(const std::string& target, Replacement by) {
    struct stat st;
    if (lstat(target.c_str(), &st) != 0) return 0;
    if (S_ISDIR(st.st_mode) || IsReadOnlyMode(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (by == Replacement::ByCopy && (AttributesOf(target, st) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)))
        return ERROR_ACCESS_DENIED;
    return 0;
}

DWORD RenameErrno(int err) {
    if (err == -1) return ERROR_SHARING_VIOLATION;
    if (err == EEXIST || err == ENOTEMPTY) return ERROR_ALREADY_EXISTS;
    if (err == ENOENT || err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    return ErrnoToWin32(err);
}

// The target's Linux path with its last component as the caller spelled it (a rename that changes only
// the letter case of a name must not land on the name it already has).
bool MapTargetAsSpelled(LPCSTR to, std::string* linuxPath, MappedName* found) {
    return MapFileNameOrFail(to, linuxPath, LastComponent::AsSpelled, found);
}

// The file a name stands for in another letter case when nothing has the name as spelled: Windows's
// names are one file whatever their case, so a move onto it replaces that file.
bool OtherSpelling(LPCSTR to, const std::string& spelled, const MappedName& spelledFound, std::string* other,
                   MappedName* otherFound) {
    if (!spelledFound.looked || spelledFound.exists) return false;
    const DWORD error = GetLastError();
    const bool found = MapFileNameOrFail(to, other, LastComponent::Itself, otherFound) && otherFound->exists &&
                       *other != spelled;
    SetLastError(error);
    return found;
}

// Renames one file or folder; toFound is what the target's mapping found there. A Win32 error,
// ERROR_NOT_SAME_DEVICE when it would cross file systems.
DWORD MoveOne(const std::string& from, const struct stat& source, const std::string& to, const MappedName& toFound,
              DWORD flags) {
    struct stat target = toFound.st;
    bool exists = toFound.looked ? toFound.exists : lstat(to.c_str(), &target) == 0;
    if (exists && SameFile(source, target)) exists = false;  // the same file under another spelling
    if (exists && !(flags & MOVEFILE_REPLACE_EXISTING)) return ERROR_ALREADY_EXISTS;
    if (exists && S_ISDIR(source.st_mode)) return ERROR_ACCESS_DENIED;
    if (exists)
        if (DWORD refused = ReplaceRefusal(to, Replacement::ByMove)) return refused;
    unsigned how = exists ? 0 : RENAME_NOREPLACE;
    int err = WithDeleteAccess(from, [&] {
        return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), how) == 0 ? 0 : static_cast<int>(errno);
    });
    return err ? RenameErrno(err) : 0;
}

std::string HexNumber(UINT n) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", n);
    return text;
}

}  // namespace

DWORD AttributesOf(const std::string& linuxPath, const struct stat& linkStat) {
    struct stat st = linkStat;
    DWORD extra = 0;
    if (S_ISLNK(linkStat.st_mode)) {
        extra = FILE_ATTRIBUTE_REPARSE_POINT;
        if (stat(linuxPath.c_str(), &st) != 0) return extra;  // a link that leads nowhere
    }
    bool directory = S_ISDIR(st.st_mode);
    DWORD bits = KeptBits(linuxPath, directory) | extra;
    if (directory) {
        bits |= FILE_ATTRIBUTE_DIRECTORY;
    } else {
        bits &= ~FILE_ATTRIBUTE_READONLY;
        if (IsReadOnlyMode(st.st_mode)) bits |= FILE_ATTRIBUTE_READONLY;
    }
    return bits ? bits : FILE_ATTRIBUTE_NORMAL;
}

bool StoreExtraAttributes(const std::string& linuxPath, DWORD attributes) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", attributes & kKeptAttributes);
    if (setxattr(linuxPath.c_str(), kAttributeName, text, std::strlen(text), 0) == 0) return true;
    if (errno == ENOTSUP) return true;  // such a file system keeps only READONLY: the rest reads as default
    return FailWith(ErrnoToWin32(errno));
}

}  // namespace platform::detail

using namespace platform::detail;

DWORD WINAPI GetFileAttributesA(LPCSTR name) {
    std::string path;
    struct stat st;
    MappedName found;
    if (!MapFileNameOrFail(name, &path, LastComponent::Itself, &found) || !LinkStatOrFail(path, &st, found))
        return INVALID_FILE_ATTRIBUTES;
    return AttributesOf(path, st);
}

BOOL WINAPI SetFileAttributesA(LPCSTR name, DWORD attributes) {
    std::string path;
    struct stat st;
    if (!MapFileNameOrFail(name, &path) || !LinkStatOrFail(path, &st)) return FALSE;
    if (stat(path.c_str(), &st) != 0) return FailWith(ErrnoToWin32(errno));
    if (!S_ISDIR(st.st_mode)) {
        mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (st.st_mode & ~0222) : (st.st_mode | S_IWUSR);
        if (chmod(path.c_str(), mode & 07777) != 0) return FailWith(ErrnoToWin32(errno));
    }
    return StoreExtraAttributes(path, attributes) ? TRUE : FALSE;
}

BOOL WINAPI DeleteFileA(LPCSTR name) {
    std::string path;
    struct stat st;
    MappedName found;
    if (!MapFileNameOrFail(name, &path, LastComponent::Itself, &found) || !LinkStatOrFail(path, &st, found))
        return FALSE;
    bool linkToFolder = S_ISLNK(st.st_mode) && IsDirectoryAt(path);
    if (S_ISDIR(st.st_mode) || linkToFolder) return FailWith(ERROR_ACCESS_DENIED);
    if (!S_ISLNK(st.st_mode) && IsReadOnlyMode(st.st_mode)) return FailWith(ERROR_ACCESS_DENIED);
    int err = WithDeleteAccess(path, [&] { return unlink(path.c_str()) == 0 ? 0 : static_cast<int>(errno); });
    if (err == -1) return FailWith(ERROR_SHARING_VIOLATION);
    return err ? FailWith(ErrnoToWin32(err)) : TRUE;
}

BOOL WINAPI MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
    std::string source, target;
    struct stat st;
    MappedName sourceFound, targetFound;
    if (!MapFileNameOrFail(from, &source, LastComponent::Itself, &sourceFound) ||
        !LinkStatOrFail(source, &st, sourceFound))
        return FALSE;
    if (!to || (flags & MOVEFILE_DELAY_UNTIL_REBOOT)) return FailWith(ERROR_INVALID_PARAMETER);  // no reboot here
    if (!MapTargetAsSpelled(to, &target, &targetFound)) return FALSE;
    std::string other;
    MappedName otherFound;
    DWORD error = 0;
    if (OtherSpelling(to, target, targetFound, &other, &otherFound) && !SameFile(st, otherFound.st)) {
        // The existing file is replaced under its own name at once, then takes the spelling asked for.
        error = MoveOne(source, st, other, otherFound, flags);
        if (!error) renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    } else {
        error = MoveOne(source, st, target, targetFound, flags);
    }
    if (error == ERROR_NOT_SAME_DEVICE && (flags & MOVEFILE_COPY_ALLOWED) && !S_ISDIR(st.st_mode)) {
        if (!CopyFileA(from, to, !(flags & MOVEFILE_REPLACE_EXISTING))) return FALSE;
        return DeleteFileA(from);
    }
    return error ? FailWith(error) : TRUE;
}

BOOL WINAPI MoveFileA(LPCSTR from, LPCSTR to) { return MoveFileExA(from, to, MOVEFILE_COPY_ALLOWED); }

BOOL WINAPI CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists) {
    std::string target;
    if (!from || !to) return FailWith(ERROR_PATH_NOT_FOUND);
    HANDLE source = CreateFileA(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    if (source == INVALID_HANDLE_VALUE) return FALSE;
    std::string sourcePath;
    MapFileNameOrFail(from, &sourcePath);
    BOOL ok = FALSE;
    struct stat st;
    int fd = open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
    HANDLE held = INVALID_HANDLE_VALUE;
    std::string temporary;
    if (fd < 0 || fstat(fd, &st) != 0) {
        SetLastError(ErrnoToWin32(errno));
    } else if (!MapFileNameOrFail(to, &target)) {
    } else if (failIfExists && access(target.c_str(), F_OK) == 0) {
        SetLastError(ERROR_FILE_EXISTS);
    } else if (DWORD refused = ReplaceRefusal(target, Replacement::ByCopy)) {
        SetLastError(refused);
    } else if (access(target.c_str(), F_OK) == 0 &&
               (held = CreateFileA(to, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)) ==
                   INVALID_HANDLE_VALUE) {
        // an open handle on the target refuses writers: Windows reports its sharing violation
    } else if (WriteTemporaryCopy(fd, target, st.st_mode, &temporary)) {
        DWORD attributes = AttributesOf(sourcePath, st) | FILE_ATTRIBUTE_ARCHIVE;
        StoreExtraAttributes(temporary, attributes);
        timespec times[2] = {st.st_atim, st.st_mtim};  // a copy keeps its source's write time
        utimensat(AT_FDCWD, temporary.c_str(), times, 0);
        unsigned how = failIfExists ? RENAME_NOREPLACE : 0;
        ok = renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), how) == 0;
        if (!ok) {
            SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : RenameErrno(errno));
            unlink(temporary.c_str());
        }
    }
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    if (fd >= 0) close(fd);
    DWORD error = GetLastError();
    CloseHandle(source);
    SetLastError(error);
    return ok;
}

BOOL WINAPI CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES sa) {
    (void)sa;
    // Room must stay for an 8.3 name inside the new folder.
    if (name && std::strlen(name) >= MAX_PATH - 12) return FailWith(ERROR_FILENAME_EXCED_RANGE);
    std::string path;
    if (!MapFileNameOrFail(name, &path)) return FALSE;
    if (mkdir(path.c_str(), 0777) == 0) return TRUE;
    if (errno == EEXIST) return FailWith(ERROR_ALREADY_EXISTS);
    return FailWith((errno == ENOENT || errno == ENOTDIR) ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno));
}

BOOL WINAPI RemoveDirectoryA(LPCSTR name) {
    std::string path;
    struct stat st;
    if (!MapFileNameOrFail(name, &path, LastComponent::Itself) || !LinkStatOrFail(path, &st)) return FALSE;
    if (S_ISLNK(st.st_mode)) {
        // A link to a folder stands for a junction: the link goes, its target stays.
        if (!IsDirectoryAt(path)) return FailWith(ERROR_DIRECTORY);
        return unlink(path.c_str()) == 0 ? TRUE : FailWith(ErrnoToWin32(errno));
    }
    if (!S_ISDIR(st.st_mode)) return FailWith(ERROR_DIRECTORY);
    if (IsDriveRoot(path) || (AttributesOf(path, st) & FILE_ATTRIBUTE_READONLY)) return FailWith(ERROR_ACCESS_DENIED);
    if (rmdir(path.c_str()) == 0) return TRUE;
    return FailWith(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrnoToWin32(errno));
}

namespace {

// Copies a text with its NUL into a caller's buffer: its length when it fits, else the size it needs.
DWORD CopyOut(const std::string& text, DWORD size, LPSTR buffer) {
    if (size <= text.size() || !buffer) return static_cast<DWORD>(text.size() + 1);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

}  // namespace

DWORD WINAPI GetTempPathA(DWORD size, LPSTR buffer) {
    char value[MAX_PATH];
    std::string folder;
    for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
        DWORD n = GetEnvironmentVariableA(name, value, MAX_PATH);
        if (n > 0 && n < MAX_PATH) {
            folder = value;
            break;
        }
    }
    DWORD error = 0;
    std::string full;
    if (folder.empty() || !FullWindowsPath(folder, AboveRoot::Clamp, &full, &error))
        full = RootWindowsFolders().windows;
    if (full.back() != '\\') full += '\\';
    DWORD result = CopyOut(full, size, buffer);
    if (result > size && buffer && size) std::memset(buffer, 0, size);  // Windows clears a short buffer
    return result;
}

UINT WINAPI GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR out) {
    if (!path || !out) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (std::strlen(path) > MAX_PATH - 14) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return 0;
    }
    std::string base = path;
    if (base.empty() || base.back() != '\\') base += '\\';
    base += std::string(prefix ? prefix : "").substr(0, 3);
    if (unique) {
        unique &= 0xFFFF;
        std::strcpy(out, (base + HexNumber(unique) + ".tmp").c_str());
        return unique;
    }
    std::string folder;
    if (!MapFileNameOrFail(path, &folder) || !IsDirectoryAt(folder)) {
        SetLastError(ERROR_DIRECTORY);
        return 0;
    }
    // A number nobody can foresee, and a file made only where no file or link stands, the owner's alone.
    UINT start = 0;
    if (getrandom(&start, sizeof start, 0) != static_cast<ssize_t>(sizeof start)) start = static_cast<UINT>(getpid());
    for (UINT i = 0; i < 0x10000; ++i) {
        UINT number = (start + i) & 0xFFFF;
        if (number == 0) continue;  // 0 asks for a number; it is never one
        std::string name = base + HexNumber(number) + ".tmp";
        std::string linuxName;
        if (!MapFileNameOrFail(name.c_str(), &linuxName)) return 0;
        int fd = open(linuxName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) {
            close(fd);
            std::strcpy(out, name.c_str());
            SetLastError(ERROR_SUCCESS);
            return number;
        }
        if (errno != EEXIST) {
            SetLastError(ErrnoToWin32(errno));
            return 0;
        }
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

DWORD WINAPI GetCurrentDirectoryA(DWORD size, LPSTR buffer) { return CopyOut(CurrentDirectory(), size, buffer); }

BOOL WINAPI SetCurrentDirectoryA(LPCSTR name) {
    std::string path, full;
    struct stat st;
    DWORD error = 0;
    if (!MapFileNameOrFail(name, &path) || !LinkStatOrFail(path, &st)) return FALSE;
    if (!IsDirectoryAt(path)) return FailWith(ERROR_DIRECTORY);
    if (!FullWindowsPath(name, AboveRoot::Fail, &full, &error)) return FailWith(error);
    if (full.size() > 3 && full.back() == '\\') full.pop_back();
    SetCurrentDirectoryPath(full);
    return TRUE;
}

DWORD WINAPI GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* filePart) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::string full;
    DWORD error = 0;
    if (!FullWindowsPath(name, AboveRoot::Clamp, &full, &error)) {
        SetLastError(error);
        return 0;
    }
    DWORD result = CopyOut(full, size, buffer);
    if (result < size && filePart) {
        std::size_t back = full.rfind('\\');
        *filePart = (back == std::string::npos || back + 1 == full.size()) ? nullptr : buffer + back + 1;
    }
    return result;
}

BOOL WINAPI PathFileExistsA(LPCSTR name) {
    std::string path;
    struct stat st;
    return MapFileNameOrFail(name, &path) && LinkStatOrFail(path, &st) ? TRUE : FALSE;
}
