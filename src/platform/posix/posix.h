// Private to the layer: the POSIX file work that several areas share (descriptors, whole-file reads,
// atomic writes, locks, folder listings and removals) and the hex encoder (platform/hex.h). Failures are
// errno values, for each area to turn into its own Win32 codes.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hex.h"

namespace platform::posix {

// Owns a file descriptor and closes it when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release();

private:
    int fd_;
};

// The whole file into *out (untouched on failure); EFBIG when it is longer than maxSize.
int ReadWholeFile(const std::string& path, std::size_t maxSize, std::string* out);

// Whether a write is on the disk, its new name included, before WriteFileAtomic returns (a retry counter
// that a crash must not roll back); whole on the disk before its new name, which a crash may still lose
// (Whole: a crash leaves the old file or the new one, never an empty one; the caller syncs the folder once
// after several such files, or takes the old file back as the safe side); or may still sit in the cache.
enum class Durability { Cached, Whole, Synced };

// Writes to a temporary name beside the file (made anew, never through a link) and renames it over, so
// a reader sees the old or the new contents, never a half. The temporary is removed on failure.
int WriteFileAtomic(const std::string& path, const void* data, std::size_t size, unsigned mode = 0600,
                    Durability durability = Durability::Cached);
inline int WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600,
                           Durability durability = Durability::Cached) {
    return WriteFileAtomic(path, data.data(), data.size(), mode, durability);
}
// Puts the folder's entries (new names, renames) on the disk; 0 or errno.
int SyncFolder(const std::string& dir);
// Removes the temporaries of WriteFileAtomic that processes which died left in a folder.
void RemoveStaleTemporaries(const std::string& dir);

// A file that only its owner may read, for a job that holds what others must not see: the folders up
// to it that are missing are made 0700, and the file 0600 (emptied when it is there, refused when it is
// there and fresh is asked; never through a link) before anything is written to it. 0 or errno.
void MakePrivateFolders(const std::string& folder);
int PreparePrivateFile(const std::string& path, bool fresh);

// An flock on a lock file (made when missing), released when it goes.
enum class LockKind { Shared, Exclusive };
class FileLock {
public:
    FileLock(const std::string& path, LockKind kind);
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    int error() const { return error_; }

private:
    Fd fd_;
    int error_ = 0;
};

// Whether anything (a link included) is at path.
bool Exists(const std::string& path);
// Removes a folder with everything below it, links not followed; what cannot go is left.
void RemoveTree(const std::string& path);
// The names in a folder, those that begin with "." left out, sorted; none for a folder that cannot be read.
std::vector<std::string> DirEntries(const std::string& path);

// The hex encoder, for the layer's areas under the names they know it by.
using platform::Hex;
using platform::HexCase;
using platform::Unhex;

// Fills out with the kernel's random bytes; false (errno set) when it gives none.
bool RandomBytes(void* out, std::size_t size);

}  // namespace platform::posix
