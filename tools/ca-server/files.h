// Small file helpers of the emulator: whole-file reads, writes through a temporary name, a folder lock.
#pragma once

#include <optional>
#include <string>

namespace caemu {

std::optional<std::string> ReadWholeFile(const std::string& path);

// Writes data to path + ".tmp" with the given mode, then renames it over path.
bool WriteFileAtomic(const std::string& path, const std::string& data, int mode = 0644);

// Holds an exclusive lock on dir/.lock while alive, so two emulators sharing a folder take turns.
class FolderLock {
public:
    explicit FolderLock(const std::string& dir);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace caemu
