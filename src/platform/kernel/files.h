// Private to the file, find and folder calls: name checks, attributes, times and the share record.
#pragma once
#include "kernel/internal.h"

#include <sys/stat.h>

#include <functional>

namespace platform::detail {

// The name argument of an ANSI file call mapped onto the root; a NULL name is a missing path as Windows
// reports it. The last error is set on failure.
bool MapFileNameOrFail(LPCSTR name, std::string* linuxPath, LastComponent last = LastComponent::Followed,
                       MappedName* found = nullptr);

// After ENOENT or ENOTDIR: ERROR_FILE_NOT_FOUND when the containing folder exists, else
// ERROR_PATH_NOT_FOUND.
DWORD MissingError(const std::string& linuxPath);

// Whether a mapped path is a drive's folder ("<root>/c").
bool IsDriveRoot(const std::string& linuxPath);

// FILE_ATTRIBUTE_* of a path from its lstat; a link to a folder is a folder and a reparse point.
DWORD AttributesOf(const std::string& linuxPath, const struct stat& linkStat);
// Keeps the bits that have no place in the mode (HIDDEN, SYSTEM, ARCHIVE...) with the file; false with
// the last error set when the file cannot take them.
bool StoreExtraAttributes(const std::string& linuxPath, DWORD attributes);
// READONLY is the absence of the owner's write permission.
inline bool IsReadOnlyMode(mode_t mode) { return (mode & S_IWUSR) == 0; }

FILETIME FileTimeFromTimespec(const timespec& ts);
// Creation time (birth time where the file system keeps one, else the change time), access and write.
void FileTimesOf(int dirFd, const char* path, int statFlags, FILETIME* creation, FILETIME* access,
                 FILETIME* write);

// Access of a handle in the terms of the share record.
enum ShareBits : DWORD {
    kShareRead = FILE_SHARE_READ,
    kShareWrite = FILE_SHARE_WRITE,
    kShareDelete = FILE_SHARE_DELETE,
};

// Records on fd the access (kShare* bits) and the share mode of a new handle, unless it conflicts with
// a handle open on the same file in any process of the machine: then ERROR_SHARING_VIOLATION and no
// record. The record lives as long as fd's open file description.
DWORD ClaimShareAccess(int fd, DWORD access, DWORD share);

// Runs op (which removes or renames the file at linuxPath) when no open handle forbids deleting it, and
// gives its result: 0 or an errno. -1 when a handle forbids it (Windows's sharing violation).
int WithDeleteAccess(const std::string& linuxPath, const std::function<int()>& op);

}  // namespace platform::detail
