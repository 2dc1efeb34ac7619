// Whole-file reads and writes, folder-tree removal, the folder picker and a file-size probe.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include "common/Files.h"

#include <climits>

#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/LocalFree.h"

namespace {

// Closes a FindFirstFileA search handle when the scope ends; copying is deleted so no two holders
// close one handle.
class FindHandle {
public:
    explicit FindHandle(HANDLE h) : handle_(h) {}
    ~FindHandle() {
        if (Valid()) FindClose(handle_);
    }
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return handle_; }

private:
    HANDLE handle_;
};

// True for any name the file system knows, so an existing folder of that name also brings up the
// overwrite question.
bool Exists(const char* name) { return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES; }

bool IsFolder(const char* name) {
    DWORD attributes = GetFileAttributesA(name);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Only OK counts as consent; Cancel or closing the box keeps the existing file.
bool ConfirmOverwrite(const char* fileName) {
    std::string text = Cp1251("Переписать файл\n") + fileName;
    return MessageBoxA(nullptr, text.c_str(), Cp1251("Файл с таким именем уже существует").c_str(),
                       MB_OKCANCEL | MB_ICONEXCLAMATION) == IDOK;
}

bool WriteAll(HANDLE file, const void* data, DWORD length) {
    DWORD written = 0;
    // A zero length succeeds without calling WriteFile; a short write counts as a failure just as
    // a failed call does.
    return length == 0 || (WriteFile(file, data, length, &written, nullptr) && written == length);
}

bool WriteText(HANDLE file, const char* text) {
    return !text || WriteAll(file, text, static_cast<DWORD>(std::char_traits<char>::length(text)));
}

void SetWriteError(std::string* err) { SetErrorOrLog(err, Cp1251("Ошибка записи файла на диск.")); }

// The body between PEM armour lines: after the first LF, up to the LF before the next "-".
bool PemBody(const char* data, int length, int* start, int* bodyLength) {
    std::string_view text(data, static_cast<std::size_t>(length));
    std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) return false;
    std::size_t from = lf + 1;
    std::size_t dash = text.find('-', from);
    // Dash - 1 drops the LF in front of the closing armour; with no closing line the body runs to
    // the end. Example: "-----BEGIN X-----\nABC\n-----END X-----" has its first LF at 17, so from
    // is 18, the dash at 22 gives to 21, and the body is "ABC" with start 18 and length 3.
    std::size_t to = dash == std::string_view::npos ? text.size() : dash - 1;
    if (to <= from) return false;
    *start = static_cast<int>(from);
    *bodyLength = static_cast<int>(to - from);
    return true;
}

bool IsDotEntry(const char* name) {
    // Matches the empty name and the "." and ".." entries that a listing returns for the folder
    // and its parent.
    return name[0] == '\0' || (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')));
}

void ReportNotDeleted(const std::string& path) {
    std::string text = "Could NOT delete" + path;
    MessageBoxA(nullptr, text.c_str(), nullptr, MB_OK | MB_ICONERROR);
}

bool DeleteTreeFile(const std::string& path, DWORD attributes) {
    // Setting only the archive attribute clears read-only, which would otherwise make DeleteFileA
    // fail.
    if (attributes != FILE_ATTRIBUTE_ARCHIVE) SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_ARCHIVE);
    if (DeleteFileA(path.c_str())) return true;
    ReportNotDeleted(path);
    return false;
}

// A link or junction goes itself; what it points at is left alone.
bool DeleteTreeLink(const std::string& path, DWORD attributes) {
    bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryA(path.c_str()) : DeleteFileA(path.c_str());
    if (!removed) ReportNotDeleted(path);
    return removed;
}

HANDLE OpenForReading(const char* fileName, DWORD share) {
    return CreateFileA(fileName, GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void LogOpenFailure(const char* prefix, const char* fileName) {
    DebugLog(Cp1251(prefix) + (fileName ? std::string(fileName) : Cp1251("не задан")));
}

}  // namespace

HANDLE CreateTemporarySibling(const char* fileName, std::string* temporary) {
    std::string name(fileName);
    std::size_t slash = name.find_last_of("\\/");
    // The folder is everything up to and including the last slash of either kind, or the current
    // folder when there is none; "C:\out\a.txt" gives "C:\out\", so the later move stays within
    // one folder.
    std::string folder = slash == std::string::npos ? std::string(".\\") : name.substr(0, slash + 1);
    char made[MAX_PATH] = {};
    // With a unique value of 0, GetTempFileNameA picks the name and creates the empty file itself,
    // so made names a file that already exists.
    if (GetTempFileNameA(folder.c_str(), "ulk", 0, made) == 0) return INVALID_HANDLE_VALUE;
    *temporary = made;
    // The file is new and empty: it is opened as it is, since a file truncated and then written is pushed
    // to the disk when it closes (ext4). One that is not empty is not the file just made.
    HANDLE file = CreateFileA(made, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    LARGE_INTEGER size{};
    // A handle is kept only when its size can be read and is 0; otherwise it is closed and the
    // caller sees ERROR_FILE_EXISTS.
    if (file != INVALID_HANDLE_VALUE && (!GetFileSizeEx(file, &size) || size.QuadPart != 0)) {
        CloseHandle(file);
        SetLastError(ERROR_FILE_EXISTS);
        return INVALID_HANDLE_VALUE;
    }
    // A failed open removes the file GetTempFileNameA made.
    if (file == INVALID_HANDLE_VALUE) DeleteFileA(made);
    return file;
}

int WriteBufferToFile(const char* fileName, const void* data, DWORD length, std::string* err, const char* prefix,
                      const char* suffix, bool force) {
    if (!fileName || (!data && length != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        SetWriteError(err);
        return 0;
    }
    if (!force && Exists(fileName) && !ConfirmOverwrite(fileName)) {
        SetLastError(ERROR_CANCELLED);
        SetWriteError(err);
        return 0;
    }
    std::string temporary;
    TFileHandle file(CreateTemporarySibling(fileName, &temporary));
    if (!file.Valid()) {
        SetErrorOrLog(err, Cp1251("Не удается создать файл. ") + fileName);
        return 0;
    }
    bool written = WriteText(file.Get(), prefix) && WriteAll(file.Get(), data, length) && WriteText(file.Get(), suffix);
    // The handle is closed before the move, since it was opened without sharing, and a failed
    // close counts as a failed write.
    written = file.Close() && written;
    // Only a complete temporary replaces the target; on any failure the temporary is deleted and
    // the target is left as it was.
    if (written && MoveFileExA(temporary.c_str(), fileName, MOVEFILE_REPLACE_EXISTING)) return static_cast<int>(length);
    SetWriteError(err);
    DeleteFileA(temporary.c_str());
    return 0;
}

bool ReadFileToBuffer(const char* fileName, bool pemBody, char** out, int* outLength, std::string* err) {
    // *out is cleared before the argument check, so even a call with a null outLength leaves *out
    // NULL.
    if (out) *out = nullptr;
    if (!out || !outLength) return false;
    *outLength = 0;
    TFileHandle file(OpenForReading(fileName, FILE_SHARE_READ));
    if (!file.Valid()) {
        SetErrorOrLog(err, "ERROR - CreateFile failed!");
        return false;
    }
    DWORD high = 0;
    DWORD size = GetFileSize(file.Get(), &high);
    // INVALID_FILE_SIZE is also a valid low part, so only a set last error marks failure; sizes of
    // INT_MAX bytes or more are refused, which keeps size + 1 and the int lengths below from
    // overflowing.
    if ((size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) || high != 0 || size >= INT_MAX) {
        SetErrorOrLog(err, "ERROR - GetFileSize failed!");
        return false;
    }
    // LPTR zeroes the block, so the byte after the data is a NUL terminator.
    TLocalFree<char> whole(static_cast<char*>(LocalAlloc(LPTR, size + 1)));
    if (!whole.Get()) {
        SetErrorOrLog(err, "ERROR - LocalAlloc failed!");
        return false;
    }
    DWORD read = 0;
    bool complete = ReadFile(file.Get(), whole.Get(), size, &read, nullptr) && read == size;
    // A short read is reported but not returned yet: what was read is still copied out, and the
    // result is false.
    if (!complete) SetErrorOrLog(err, "ERROR - ReadFile failed!");
    int start = 0;
    int selected = static_cast<int>(read);
    // Armoured data whose body cannot be found is refused outright, with *out left NULL.
    if (pemBody && std::string_view(whole.Get(), read).starts_with("-----") &&
        !PemBody(whole.Get(), static_cast<int>(read), &start, &selected)) {
        SetLastError(ERROR_INVALID_DATA);
        SetErrorOrLog(err, "ERROR - PEM body not found!");
        return false;
    }
    *out = LocalAllocCopy(whole.Get() + start, selected, 0);
    if (!*out) {
        SetErrorOrLog(err, "ERROR - LocalAlloc failed!");
        return false;
    }
    *outLength = selected;
    return complete;
}

bool DeleteFolderTree(const std::string& folder) {
    DWORD folderAttributes = GetFileAttributesA(folder.c_str());
    // A folder that is itself a link or junction is removed as the link, before any listing could
    // reach the target's contents.
    if (folderAttributes != INVALID_FILE_ATTRIBUTES && (folderAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return DeleteTreeLink(folder, folderAttributes);
    // A read-only folder cannot be removed: the flag goes first, as it does for the files.
    if (folderAttributes != INVALID_FILE_ATTRIBUTES && (folderAttributes & FILE_ATTRIBUTE_READONLY)) {
        // Read-only and the directory flag are dropped and the rest is kept; with nothing left,
        // NORMAL is used, so READONLY|DIRECTORY becomes NORMAL.
        DWORD kept = folderAttributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY);
        SetFileAttributesA(folder.c_str(), kept ? kept : FILE_ATTRIBUTE_NORMAL);
    }
    bool ok = true;
    WIN32_FIND_DATAA entry{};
    // A missing or unlistable folder gives an invalid handle, the loop never runs, and the result
    // stays true.
    FindHandle find(FindFirstFileA((folder + "\\*.*").c_str(), &entry));
    for (bool more = find.Valid(); more; more = FindNextFileA(find.Get(), &entry)) {
        if (IsDotEntry(entry.cFileName)) continue;
        std::string path = folder + "\\" + entry.cFileName;
        DWORD attributes = entry.dwFileAttributes;
        // The attributes come from the listing, so a link entry is recognised without following
        // it; each call comes before "&& ok", so every entry is tried even after a failure.
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
            ok = DeleteTreeLink(path, attributes) && ok;
        else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
            ok = DeleteFolderTree(path) && ok;
        else
            ok = DeleteTreeFile(path, attributes) && ok;
    }
    // The folder goes last, once emptied; this result does not change ok.
    RemoveDirectoryA(folder.c_str());
    return ok;
}

std::string BrowseForFolder(const char* title, HWND owner) {
    LPITEMIDLIST root = nullptr;
    // A failure leaves root NULL, and the picker then uses its default root.
    SHGetSpecialFolderLocation(owner, CSIDL_DESKTOP, &root);
    char displayName[MAX_PATH] = {};
    BROWSEINFOA info{};
    info.hwndOwner = owner;
    info.pidlRoot = root;
    info.pszDisplayName = displayName;
    info.lpszTitle = title;
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT | BIF_EDITBOX | BIF_NEWDIALOGSTYLE;
    LPITEMIDLIST chosen = SHBrowseForFolderA(&info);
    std::string result;
    if (chosen) {
        char path[MAX_PATH] = {};
        // A choice without a file-system path leaves the result empty; the item list is freed
        // either way.
        if (SHGetPathFromIDListA(chosen, path)) result = path;
        CoTaskMemFree(chosen);
    }
    if (root) CoTaskMemFree(root);
    return result;
}

bool FileExists(const std::string& fileName) {
    DWORD attributes = GetFileAttributesA(fileName.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

int GetFileSizeByName(const char* fileName) {
    // Read sharing is tried first, then write sharing, so a file another process is writing can
    // still be measured.
    TFileHandle file(OpenForReading(fileName, FILE_SHARE_READ));
    if (!file.Valid()) {
        LogOpenFailure("Ошибка получения контекста файла(FILE_SHARE_READ) : ", fileName);
        file.Reset(OpenForReading(fileName, FILE_SHARE_WRITE));
    }
    if (!file.Valid()) {
        LogOpenFailure("Ошибка получения контекста файла(FILE_SHARE_WRITE): ", fileName);
        return -1;
    }
    DWORD high = 0;
    DWORD size = GetFileSize(file.Get(), &high);
    // The same size check as in ReadFileToBuffer, except that exactly INT_MAX bytes is still
    // accepted.
    if ((size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) || high != 0 || size > INT_MAX) return -1;
    DebugLog(Cp1251("Размер файла: ") + fileName + std::to_string(size));
    return static_cast<int>(size);
}

std::string GetFileNameFromPath(const std::string& path) {
    // Only a backslash separates: "C:\dir\x.txt" gives "x.txt", while a path with only forward
    // slashes gives "".
    std::size_t slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

bool ForceDirectories(const std::string& folder) {
    std::string path = folder;
    while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    if (path.empty()) return false;
    // An existing path decides at once: true for a folder, false for a file of that name.
    if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return IsFolder(path.c_str());
    std::size_t slash = path.find_last_of("\\/");
    // Parents are made first, one level per recursive call, until an existing path or a name
    // without a slash is reached; "C:\a\b\" trims to "C:\a\b" and recurses on "C:\a\".
    if (slash != std::string::npos && !ForceDirectories(path.substr(0, slash + 1))) return false;
    // Another process may have made it meanwhile.
    return CreateDirectoryA(path.c_str(), nullptr) || IsFolder(path.c_str());
}
