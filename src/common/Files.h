// Whole-file reads and writes, folder-tree removal, the folder picker and a file-size probe.
#pragma once
#include <string>

#include "platform/win32.h"

// Owns a file handle and closes it when it goes out of scope.
class TFileHandle {
public:
    explicit TFileHandle(HANDLE h = INVALID_HANDLE_VALUE) : handle_(h) {}
    ~TFileHandle() { Close(); }
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return handle_; }
    // False when the close failed (the data may not all have reached the disk).
    bool Close() {
        bool ok = !Valid() || CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return ok;
    }
    void Reset(HANDLE h) {
        Close();
        handle_ = h;
    }

private:
    HANDLE handle_;
};

// Makes the temporary sibling that replaces fileName once it is complete: a new file of an unforeseeable
// name in the same folder, the owner's alone, opened for writing without following a link that may have
// taken its place meanwhile. *temporary gets its name; INVALID_HANDLE_VALUE (last error set) on failure.
HANDLE CreateTemporarySibling(const char* fileName, std::string* temporary);

// Creates folder with every missing parent, as the class library's ForceDirectories does; true when it
// exists as a folder afterwards.
bool ForceDirectories(const std::string& folder);

// Writes prefix (without its NUL), data and suffix to fileName through a temporary file in the same
// folder that then replaces the target, so a failed write leaves an existing file as it was. Unless
// force is set, an existing file is overwritten only after the user answers OK.
// Returns the number of data bytes written; 0 on failure with *err set. A successful write of zero
// data bytes also returns 0 and leaves *err untouched: a caller that may write empty data clears
// *err first and tells the two apart by it.
int WriteBufferToFile(const char* fileName, const void* data, DWORD length, std::string* err,
                      const char* prefix = nullptr, const char* suffix = nullptr, bool force = false);

// Reads a whole file into a zeroed LocalAlloc'd block one byte longer than the data. With pemBody and
// a text that begins with "-----", only the lines between the armour lines are kept; other data is
// taken whole. *out is set to NULL first; when the file was opened but read short, *out still holds
// what was read and the result is false. The caller frees a non-NULL *out with LocalFree whatever
// the result.
bool ReadFileToBuffer(const char* fileName, bool pemBody, char** out, int* outLength, std::string* err);

// Deletes folder and everything below it; a link inside the tree is removed, never followed. True
// when no file deletion failed (a failure is shown in a message box). A missing folder counts as
// deleted.
bool DeleteFolderTree(const std::string& folder);

// The folder picker: the chosen folder or "" when cancelled.
std::string BrowseForFolder(const char* title, HWND owner);

// True when fileName names a file (a folder does not count), as the class library's FileExists.
bool FileExists(const std::string& fileName);

// Size of the file in bytes, or -1 when it cannot be opened.
int GetFileSizeByName(const char* fileName);

// The text after the last "\", or "" when there is none.
std::string GetFileNameFromPath(const std::string& path);
