// File locks, folder listings and removals.
#include "posix/posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform::posix {

// The lock file is made 0600 when missing; error_ keeps the errno of a failed open or flock, and
// stays 0 once the lock is held.
FileLock::FileLock(const std::string& path, LockKind kind)
    : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (!fd_.valid()) {
        error_ = errno;
        return;
    }
    // flock blocks until the lock is granted; a signal that interrupts the wait makes it wait
    // again.
    while (flock(fd_.get(), kind == LockKind::Exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) {
            error_ = errno;
            return;
        }
    }
}

bool Exists(const std::string& path) {
    struct stat st;
    // lstat, so a dangling link still counts.
    return lstat(path.c_str(), &st) == 0;
}

void RemoveTree(const std::string& path) {
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string child = path + "/" + name;
            struct stat st;
            // A link to a folder is unlinked, not walked, because lstat describes the link itself.
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                RemoveTree(child);
            else
                unlink(child.c_str());
        }
        closedir(d);
    }
    // Runs even when the folder could not be listed, so an empty one is still removed.
    rmdir(path.c_str());
}

std::vector<std::string> DirEntries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            // Leaves out ".", ".." and every other name beginning with a dot; the sort makes the
            // order independent of readdir.
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace platform::posix
