// Files by Windows path: CreateFileA with Windows's dispositions and sharing, and the calls on a file handle.
#include "kernel/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace platform::detail {
namespace {

// The share record. Each handle holds read locks, of the open-file-description kind so that they tie
// handles of this process as well as of others, on bytes far beyond any data: one byte for each access
// the handle has and one for each sharing it refuses. A new open probes the bytes it would collide with.
constexpr off_t kRecordBase = 0x7FFFFFFFFFFF0000;
constexpr off_t kHasAccess = 0;
constexpr off_t kDenies = 3;
constexpr DWORD kShareBits[3] = {kShareRead, kShareWrite, kShareDelete};

// Bit i stands for the record's byte i.
using RecordBytes = unsigned;

// Calls op(offset, length) for each run of adjacent bytes, so that one lock call covers a run; false
// as soon as op gives false.
template <class Op>
bool EachRun(RecordBytes bytes, Op op) {
    for (off_t start = 0; bytes >> start; ++start) {
        if (!((bytes >> start) & 1)) continue;
        off_t end = start;
        while ((bytes >> end) & 1) ++end;
        if (!op(start, end - start)) return false;
        start = end;
    }
    return true;
}

bool RecordLocked(int fd, off_t offset, off_t length) {
    struct flock probe {};
    probe.l_type = F_WRLCK;  // reports any lock another description holds there
    probe.l_whence = SEEK_SET;
    probe.l_start = kRecordBase + offset;
    probe.l_len = length;
    return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// A description open only for writing cannot hold read locks: such a handle goes unrecorded.
void RecordHold(int fd, off_t offset, off_t length) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kRecordBase + offset;
    lock.l_len = length;
    fcntl(fd, F_OFD_SETLK, &lock);
}

// Makes probe and record one step between processes; flock does not meet the record's locks.
class RecordGuard {
public:
    explicit RecordGuard(int fd) : fd_(fd) {
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~RecordGuard() { flock(fd_, LOCK_UN); }
    RecordGuard(const RecordGuard&) = delete;
    RecordGuard& operator=(const RecordGuard&) = delete;

private:
    int fd_;
};

// The bytes from accessAt on for the access a handle has, and from unsharedAt on for the sharing it
// refuses. A handle holds (access, kHasAccess, share, kDenies); a new one collides with those it would
// meet there, (access, kDenies, share, kHasAccess).
RecordBytes RecordBytesOf(DWORD access, off_t accessAt, DWORD share, off_t unsharedAt) {
    RecordBytes bytes = 0;
    for (off_t i = 0; i < 3; ++i) {
        if (access & kShareBits[i]) bytes |= 1u << (accessAt + i);
        if (!(share & kShareBits[i])) bytes |= 1u << (unsharedAt + i);
    }
    return bytes;
}

bool ShareConflicts(int fd, DWORD access, DWORD share) {
    return !EachRun(RecordBytesOf(access, kDenies, share, kHasAccess),
                    [fd](off_t at, off_t n) { return !RecordLocked(fd, at, n); });
}

struct FileObject : HandleObject {
    FileObject() : HandleObject(HandleType::File) {}
    ~FileObject() override {
        struct stat st;
        if (deleteOnClose && stat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
            unlink(path.c_str());
        if (fd >= 0) close(fd);
    }
    int fd = -1;
    DWORD access = 0;  // kShare* bits
    bool deleteOnClose = false;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
};

constexpr DWORD kCreateAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

DWORD AccessBits(DWORD access, DWORD flags) {
    DWORD bits = 0;
    if (access & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA)) bits |= kShareRead;
    if (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) bits |= kShareWrite;
    if ((access & (DELETE | GENERIC_ALL)) || (flags & FILE_FLAG_DELETE_ON_CLOSE)) bits |= kShareDelete;
    return bits;
}

bool Truncates(DWORD disposition) { return disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING; }

// Why Windows refuses to open an existing file so: 0 when it does not.
DWORD ExistingFileRefusal(const std::string& path, const struct stat& st, DWORD bits, DWORD disposition,
                          DWORD flags) {
    if (S_ISDIR(st.st_mode)) return disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED;
    if (disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
    bool changes = (bits & kShareWrite) || Truncates(disposition) || (flags & FILE_FLAG_DELETE_ON_CLOSE);
    if (changes && IsReadOnlyMode(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (disposition == CREATE_ALWAYS) {
        DWORD kept = AttributesOf(path, st) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        if (kept & ~flags) return ERROR_ACCESS_DENIED;  // overwriting must restate HIDDEN and SYSTEM
    }
    return 0;
}

int OpenExisting(const std::string& path, bool write, int extra) {
    int common = O_CLOEXEC | O_NOCTTY | extra;
    if (!write) return open(path.c_str(), O_RDONLY | common);
    int fd = open(path.c_str(), O_RDWR | common);  // readable, so that the share record can be held
    if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_WRONLY | common);
    return fd;
}

struct Opened {
    int fd = -1;
    bool existed = false;
    DWORD error = 0;
};

// Opens or creates the file as the disposition says, without the share check.
Opened OpenByDisposition(const std::string& path, DWORD bits, DWORD disposition, DWORD flags, int extra) {
    Opened r;
    // A link itself cannot be opened for its data here: with FILE_FLAG_OPEN_REPARSE_POINT one is refused.
    const bool itself = (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    if (itself) extra |= O_NOFOLLOW;
    const mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    const int createFlags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | extra;
    for (int attempt = 0; attempt < 8; ++attempt) {
        // A new file is made at once; what stands under the name is looked at only when that fails.
        if (disposition == CREATE_NEW) {
            r.fd = open(path.c_str(), createFlags, mode);
            if (r.fd >= 0) return r;
            if (errno != EEXIST) break;
        }
        struct stat st;
        if ((itself ? lstat(path.c_str(), &st) : stat(path.c_str(), &st)) == 0) {
            if (S_ISLNK(st.st_mode)) {
                r.error = ERROR_ACCESS_DENIED;
                return r;
            }
            if ((r.error = ExistingFileRefusal(path, st, bits, disposition, flags)) != 0) return r;
            r.fd = OpenExisting(path, (bits & kShareWrite) || Truncates(disposition), extra);
            if (r.fd >= 0 || errno != ENOENT) break;
            continue;  // removed meanwhile
        }
        if (errno != ENOENT) break;
        if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
            r.error = MissingError(path);
            return r;
        }
        r.fd = open(path.c_str(), createFlags, mode);
        if (r.fd >= 0) return r;
        if (errno != EEXIST) break;  // else made by someone else meanwhile
    }
    r.existed = r.fd >= 0;
    if (r.fd < 0) r.error = (errno == ENOENT || errno == ENOTDIR) ? MissingError(path) : ErrnoToWin32(errno);
    if (r.fd < 0 && r.error == ERROR_GEN_FAILURE) r.error = ERROR_ACCESS_DENIED;
    return r;
}

// What CREATE_ALWAYS and a new file set: the given attributes, ARCHIVE always.
void ApplyCreateAttributes(int fd, const std::string& path, DWORD flags, bool overwritten) {
    DWORD attributes = (flags & kCreateAttributes) | FILE_ATTRIBUTE_ARCHIVE;
    struct stat st;
    if (overwritten && (flags & FILE_ATTRIBUTE_READONLY) && fstat(fd, &st) == 0) fchmod(fd, st.st_mode & ~0222);
    if (overwritten || attributes != FILE_ATTRIBUTE_ARCHIVE) StoreExtraAttributes(path, attributes);
}

bool ValidCreateArguments(DWORD bits, DWORD share, DWORD disposition) {
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING || (share & ~7u)) return false;
    return disposition != TRUNCATE_EXISTING || (bits & kShareWrite);
}

std::shared_ptr<FileObject> LookupFile(HANDLE file) { return HandleLookupAs<FileObject>(file, HandleType::File); }

// The handle's file for a call that needs the given access; nullptr with the last error set.
std::shared_ptr<FileObject> FileWithAccess(HANDLE file, DWORD bit) {
    auto f = LookupFile(file);
    if (f && !(f->access & bit)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return f;
}

bool FailWith(DWORD error) {
    SetLastError(error);
    return false;
}

// The new position of a move, or false with the last error set.
bool MovePointer(const FileObject& f, LONGLONG distance, DWORD method, LONGLONG* position) {
    LONGLONG base = 0;
    struct stat st;
    if (method == FILE_CURRENT) {
        base = lseek(f.fd, 0, SEEK_CUR);
    } else if (method == FILE_END) {
        base = fstat(f.fd, &st) == 0 ? st.st_size : -1;
    } else if (method != FILE_BEGIN) {
        return FailWith(ERROR_INVALID_PARAMETER);
    }
    if (base < 0) return FailWith(ErrnoToWin32(errno));
    LONGLONG target = 0;
    if (__builtin_add_overflow(base, distance, &target)) return FailWith(ERROR_INVALID_PARAMETER);
    if (target < 0) return FailWith(ERROR_NEGATIVE_SEEK);
    *position = target;
    return true;
}

}  // namespace

bool MapFileNameOrFail(LPCSTR name, std::string* linuxPath, LastComponent last, MappedName* found) {
    if (!name) return FailWith(ERROR_PATH_NOT_FOUND);
    return MapPathOrFail(name, linuxPath, last, found);
}

DWORD MissingError(const std::string& linuxPath) {
    std::size_t slash = linuxPath.rfind('/');
    struct stat st;
    if (slash != std::string::npos && stat(linuxPath.substr(0, slash).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

bool IsDriveRoot(const std::string& linuxPath) {
    std::size_t slash = linuxPath.rfind('/');
    return slash != std::string::npos && linuxPath.size() == slash + 2 && linuxPath.substr(0, slash) == RootPath();
}

FILETIME FileTimeFromTimespec(const timespec& ts) {
    ULONGLONG ticks = static_cast<ULONGLONG>(kUnixEpochTicks + ts.tv_sec * kTicksPerSecond + ts.tv_nsec / 100);
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

void FileTimesOf(int dirFd, const char* path, int statFlags, FILETIME* creation, FILETIME* access,
                 FILETIME* write) {
    struct statx sx {};
    if (statx(dirFd, path, statFlags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return;
    auto convert = [](const statx_timestamp& t) { return FileTimeFromTimespec(timespec{t.tv_sec, t.tv_nsec}); };
    if (creation) *creation = convert((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime);
    if (access) *access = convert(sx.stx_atime);
    if (write) *write = convert(sx.stx_mtime);
}

DWORD ClaimShareAccess(int fd, DWORD access, DWORD share) {
    if (!access) return 0;  // a handle without data access takes no part in sharing, as on Windows
    RecordGuard guard(fd);
    if (ShareConflicts(fd, access, share)) return ERROR_SHARING_VIOLATION;
    EachRun(RecordBytesOf(access, kHasAccess, share, kDenies), [fd](off_t at, off_t n) {
        RecordHold(fd, at, n);
        return true;
    });
    return 0;
}

int WithDeleteAccess(const std::string& linuxPath, const std::function<int()>& op) {
    int fd = open(linuxPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return op();  // a link or an unreadable file: nothing to probe
    int result = 0;
    {
        RecordGuard guard(fd);
        result = RecordLocked(fd, kDenies + 2, 1) ? -1 : op();
    }
    close(fd);
    return result;
}

}  // namespace platform::detail

using namespace platform::detail;

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                          DWORD flags, HANDLE templateFile) {
    (void)templateFile;  // attributes of a template: the system passes none
    std::string path;
    // POSIX semantics: the name is the file's as spelled, no file under another spelling is looked for.
    LastComponent last =
        (flags & FILE_FLAG_POSIX_SEMANTICS) ? LastComponent::FollowedAsSpelled : LastComponent::Followed;
    if (!MapFileNameOrFail(name, &path, last)) return INVALID_HANDLE_VALUE;
    DWORD bits = AccessBits(access, flags);
    if (!ValidCreateArguments(bits, share, disposition)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int extra = (flags & FILE_FLAG_WRITE_THROUGH) ? O_DSYNC : 0;
    if (sa && sa->bInheritHandle) extra &= ~O_CLOEXEC;
    Opened opened = OpenByDisposition(path, bits, disposition, flags, extra);
    if (opened.fd < 0) {
        SetLastError(opened.error);
        return INVALID_HANDLE_VALUE;
    }
    auto object = std::make_shared<FileObject>();
    object->fd = opened.fd;
    object->access = bits;
    object->path = path;
    object->deleteOnClose = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    struct stat st;
    if (object->deleteOnClose && fstat(opened.fd, &st) == 0) {
        object->dev = st.st_dev;
        object->ino = st.st_ino;
    }
    if (DWORD refused = ClaimShareAccess(opened.fd, bits, share)) {
        object->deleteOnClose = false;
        SetLastError(refused);
        return INVALID_HANDLE_VALUE;
    }
    if (opened.existed && Truncates(disposition) && ftruncate(opened.fd, 0) != 0) {
        SetLastError(ErrnoToWin32(errno));
        return INVALID_HANDLE_VALUE;
    }
    if (!opened.existed || disposition == CREATE_ALWAYS)
        ApplyCreateAttributes(opened.fd, path, flags, opened.existed);
    HANDLE handle = HandleInsert(object);
    bool reused = opened.existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
    SetLastError(reused ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, void* overlapped) {
    if (read) *read = 0;
    auto f = FileWithAccess(file, kShareRead);
    if (!f) return FALSE;
    if (overlapped || !read) return FailWith(ERROR_INVALID_PARAMETER);  // overlapped reads: not here
    if (!buffer && toRead) return FailWith(ERROR_NOACCESS);
    DWORD done = 0;
    while (done < toRead) {
        ssize_t n = ::read(f->fd, static_cast<char*>(buffer) + done, toRead - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FailWith(ErrnoToWin32(errno));
        if (n == 0) break;  // end of file: success with what was read
        done += static_cast<DWORD>(n);
    }
    *read = done;
    return TRUE;
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, void* overlapped) {
    if (written) *written = 0;
    auto f = FileWithAccess(file, kShareWrite);
    if (!f) return FALSE;
    if (overlapped || !written) return FailWith(ERROR_INVALID_PARAMETER);
    if (!buffer && toWrite) return FailWith(ERROR_NOACCESS);
    DWORD done = 0;
    while (done < toWrite) {
        ssize_t n = ::write(f->fd, static_cast<const char*>(buffer) + done, toWrite - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *written = done;
            return FailWith(n < 0 ? ErrnoToWin32(errno) : ERROR_WRITE_FAULT);
        }
        done += static_cast<DWORD>(n);
    }
    *written = done;
    return TRUE;
}

DWORD WINAPI SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
    auto f = LookupFile(file);
    if (!f) return INVALID_SET_FILE_POINTER;
    LONGLONG move = distanceHigh ? static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*distanceHigh))
                                                          << 32) |
                                                         static_cast<DWORD>(distance))
                                 : static_cast<LONGLONG>(distance);
    LONGLONG position = 0;
    if (!MovePointer(*f, move, method, &position)) return INVALID_SET_FILE_POINTER;
    if (!distanceHigh && position > static_cast<LONGLONG>(0xFFFFFFFEu)) {
        SetLastError(ERROR_INVALID_PARAMETER);  // the new position does not fit the one part asked for
        return INVALID_SET_FILE_POINTER;
    }
    if (lseek(f->fd, position, SEEK_SET) < 0) {
        SetLastError(ErrnoToWin32(errno));
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh) *distanceHigh = static_cast<LONG>(position >> 32);
    DWORD low = static_cast<DWORD>(position);
    if (low == INVALID_SET_FILE_POINTER) SetLastError(ERROR_SUCCESS);  // tells a real position from a failure
    return low;
}

BOOL WINAPI SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD method) {
    auto f = LookupFile(file);
    if (!f) return FALSE;
    LONGLONG position = 0;
    if (!MovePointer(*f, distance.QuadPart, method, &position)) return FALSE;
    if (lseek(f->fd, position, SEEK_SET) < 0) return FailWith(ErrnoToWin32(errno));
    if (newPosition) newPosition->QuadPart = position;
    return TRUE;
}

BOOL WINAPI SetEndOfFile(HANDLE file) {
    auto f = FileWithAccess(file, kShareWrite);
    if (!f) return FALSE;
    off_t here = lseek(f->fd, 0, SEEK_CUR);
    if (here < 0 || ftruncate(f->fd, here) != 0) return FailWith(ErrnoToWin32(errno));
    return TRUE;
}

BOOL WINAPI GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
    auto f = LookupFile(file);
    if (!f) return FALSE;
    if (!size) return FailWith(ERROR_INVALID_PARAMETER);
    struct stat st;
    if (fstat(f->fd, &st) != 0) return FailWith(ErrnoToWin32(errno));
    size->QuadPart = st.st_size;
    return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
    if (sizeHigh) *sizeHigh = static_cast<DWORD>(size.u.HighPart);
    if (size.u.LowPart == INVALID_FILE_SIZE) SetLastError(ERROR_SUCCESS);
    return size.u.LowPart;
}

BOOL WINAPI FlushFileBuffers(HANDLE file) {
    auto f = FileWithAccess(file, kShareWrite);
    if (!f) return FALSE;
    if (fsync(f->fd) != 0) return FailWith(ErrnoToWin32(errno));
    return TRUE;
}

BOOL WINAPI GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME access, LPFILETIME write) {
    auto f = LookupFile(file);
    if (!f) return FALSE;
    FileTimesOf(f->fd, "", AT_EMPTY_PATH, creation, access, write);
    return TRUE;
}
