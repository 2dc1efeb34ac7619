// Descriptors, whole-file reads and atomic writes.
#include "posix/posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::posix {

Fd::~Fd() {
    // A negative value owns nothing, as after release or a failed open.
    if (fd_ >= 0) close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed before the other one's is taken; self-assignment
        // does nothing.
        if (fd_ >= 0) close(fd_);
        fd_ = other.release();
    }
    return *this;
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

int ReadWholeFile(const std::string& path, std::size_t maxSize, std::string* out) {
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return errno;
    std::string data;
    char buffer[8192];
    for (;;) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A read cut short by a signal is retried, not failed.
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        // Checked after each read of up to 8192 bytes, so at most maxSize + 8192 bytes are read
        // before EFBIG; a file of exactly maxSize passes.
        if (data.size() > maxSize) return EFBIG;
    }
    *out = std::move(data);
    return 0;
}

void MakePrivateFolders(const std::string& folder) {
    // Makes each prefix ending before a '/', then the whole path; starting at 1 skips a lone
    // leading '/'. Failures, EEXIST among them, are ignored.
    for (std::size_t i = 1; i <= folder.size(); ++i)
        if (i == folder.size() || folder[i] == '/') mkdir(folder.substr(0, i).c_str(), 0700);
}

int PreparePrivateFile(const std::string& path, bool fresh) {
    const std::size_t slash = path.rfind('/');
    // A slash at position 0 puts the file in the root, which needs no folder.
    if (slash != std::string::npos && slash > 0) MakePrivateFolders(path.substr(0, slash));
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (fresh ? O_EXCL : O_TRUNC);
    Fd fd(open(path.c_str(), flags, 0600));
    if (!fd.valid()) return errno;
    // open's mode is masked by the umask and unused for an existing file, so fchmod sets 0600
    // either way.
    return fchmod(fd.get(), 0600) == 0 ? 0 : errno;
}

namespace {

constexpr char kTemporaryMark[] = ".tmp";

// The process number keeps two processes' temporaries for one file apart, and
// RemoveStaleTemporaries reads it back.
std::string TemporaryOf(const std::string& path) { return path + kTemporaryMark + std::to_string(getpid()); }

int WriteAll(int fd, const char* p, std::size_t left) {
    while (left > 0) {
        // write may take fewer bytes than asked; the loop goes on from where it stopped.
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

int SyncFolderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    // The folder keeps its trailing slash; a bare name syncs ".".
    return SyncFolder(slash == std::string::npos ? "." : path.substr(0, slash + 1));
}

}  // namespace

int SyncFolder(const std::string& dir) {
    Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && fsync(fd.get()) == 0 ? 0 : errno;
}

int WriteFileAtomic(const std::string& path, const void* data, std::size_t size, unsigned mode, Durability durability) {
    const std::string temp = TemporaryOf(path);
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    Fd fd(open(temp.c_str(), flags, mode));
    // One of a dead process that had this number goes first.
    if (!fd.valid() && errno == EEXIST && unlink(temp.c_str()) == 0) fd = Fd(open(temp.c_str(), flags, mode));
    if (!fd.valid()) return errno;
    int err = WriteAll(fd.get(), static_cast<const char*>(data), size);
    // Whole and Synced put the data on the disk before the rename, so after a crash the name never
    // shows a partial file.
    if (!err && durability != Durability::Cached && fsync(fd.get()) != 0) err = errno;
    // A failing close counts as a failed write; release empties fd so its destructor does not
    // close again.
    if (!err && close(fd.release()) != 0) err = errno;
    if (!err && rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        // Whatever step failed, the temporary is unlinked and the target keeps its old contents.
        unlink(temp.c_str());
        return err;
    }
    // Only Synced also syncs the folder; its errno is returned even though the new file is already
    // in place.
    return durability == Durability::Synced ? SyncFolderOf(path) : 0;
}

void RemoveStaleTemporaries(const std::string& dir) {
    for (const std::string& name : DirEntries(dir)) {
        std::size_t mark = name.rfind(kTemporaryMark);
        if (mark == std::string::npos) continue;
        // The digits after the last ".tmp": "hosts.tmp1234" gives "1234". At most nine digits
        // keeps stol from overflowing.
        std::string digits = name.substr(mark + sizeof kTemporaryMark - 1);
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::stol(digits));
        // Signal 0 only probes: ESRCH means no such process, so the file goes, while any other
        // outcome keeps it.
        if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) unlink((dir + "/" + name).c_str());
    }
}

}  // namespace platform::posix
