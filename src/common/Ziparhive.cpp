// ZIP extraction on minizip, reading the archive and writing its entries through the Win32 file calls,
// so that both live at their Windows paths. Russian literals are UTF-8 and become 1251 through Cp1251.
#include "common/Ziparhive.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/Files.h"
#include "platform/kernel.h"

namespace {

constexpr DWORD kBlockSize = 16384;
constexpr uLong kFlagEncrypted = 0x0001;
constexpr uLong kFlagUtf8Name = 0x0800;
constexpr uLong kMethodStored = 0;
constexpr uLong kMethodDeflated = Z_DEFLATED;
// The message table's code for a data error (CRC).
constexpr DWORD kErrorCrc = 23;

// minizip's file calls over CreateFileA and its kin. minizip reads its headers a byte at a time, so the
// archive is read through buffers of its own: two, since it goes back and forth between the central
// directory at the end and each entry's data. opened tells a missing archive (its open failed, the last
// error says why) from one that is no ZIP.
struct TArchiveFile {
    static constexpr DWORD kBufferSize = 65536;
    struct TWindow {
        std::vector<char> bytes = std::vector<char>(kBufferSize);
        ZPOS64_T start = 0;  // the file offset of bytes[0]
        DWORD filled = 0;
        bool Holds(ZPOS64_T offset) const { return offset >= start && offset < start + filled; }
    };
    bool opened = false;
    bool failed = false;
    TWindow windows[2];
    int lastUsed = 0;  // the other one is filled next
    ZPOS64_T position = 0;  // where the next read starts

    bool ReadAt(HANDLE file, ZPOS64_T offset, void* into, DWORD size, DWORD* read) {
        LARGE_INTEGER where{};
        where.QuadPart = static_cast<LONGLONG>(offset);
        failed = failed || !SetFilePointerEx(file, where, nullptr, FILE_BEGIN) || !ReadFile(file, into, size, read, nullptr);
        return !failed;
    }

    uLong Read(HANDLE file, char* into, uLong size) {
        uLong done = 0;
        while (done < size) {
            if (!windows[lastUsed].Holds(position) && windows[1 - lastUsed].Holds(position)) lastUsed = 1 - lastUsed;
            TWindow& window = windows[lastUsed];
            if (window.Holds(position)) {
                auto at = static_cast<DWORD>(position - window.start);
                uLong take = std::min<uLong>(size - done, window.filled - at);
                std::memcpy(into + done, window.bytes.data() + at, take);
                done += take;
                position += take;
                continue;
            }
            DWORD read = 0;
            if (size - done >= kBufferSize) {
                if (!ReadAt(file, position, into + done, static_cast<DWORD>(size - done), &read)) break;
                done += read;
                position += read;
                if (read == 0) break;
                continue;
            }
            lastUsed = 1 - lastUsed;
            TWindow& next = windows[lastUsed];
            next.start = position;
            next.filled = 0;
            if (!ReadAt(file, position, next.bytes.data(), kBufferSize, &next.filled) || next.filled == 0) break;
        }
        return done;
    }
};

voidpf ZCALLBACK OpenArchive(voidpf opaque, const void* name, int mode) {
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
    HANDLE file = CreateFileA(static_cast<const char*>(name), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    static_cast<TArchiveFile*>(opaque)->opened = true;
    return file;
}

uLong ZCALLBACK ReadArchive(voidpf opaque, voidpf stream, void* buffer, uLong size) {
    return static_cast<TArchiveFile*>(opaque)->Read(stream, static_cast<char*>(buffer), size);
}

uLong ZCALLBACK WriteArchive(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK TellArchive(voidpf opaque, voidpf) { return static_cast<TArchiveFile*>(opaque)->position; }

long ZCALLBACK SeekArchive(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
    auto* archive = static_cast<TArchiveFile*>(opaque);
    ZPOS64_T base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
        base = archive->position;
    } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(stream, &size)) {
            archive->failed = true;
            return -1;
        }
        base = static_cast<ZPOS64_T>(size.QuadPart);
    }
    archive->position = base + offset;
    return 0;
}

int ZCALLBACK CloseArchive(voidpf, voidpf stream) { return CloseHandle(stream) ? 0 : -1; }

int ZCALLBACK ArchiveError(voidpf opaque, voidpf) { return static_cast<TArchiveFile*>(opaque)->failed ? 1 : 0; }

zlib_filefunc64_def ArchiveCalls(TArchiveFile* archive) {
    zlib_filefunc64_def calls{};
    calls.zopen64_file = OpenArchive;
    calls.zread_file = ReadArchive;
    calls.zwrite_file = WriteArchive;
    calls.ztell64_file = TellArchive;
    calls.zseek64_file = SeekArchive;
    calls.zclose_file = CloseArchive;
    calls.zerror_file = ArchiveError;
    calls.opaque = archive;
    return calls;
}

// The damaged-archive text; lastError, when given, says what was wrong with the archive (a failing file
// call has set its own).
void SetDamaged(std::string* err, DWORD lastError = 0) {
    if (lastError) SetLastError(lastError);
    SetErrorOrLog(err, Cp1251("ExtractArhive. Архив поврежден или формат не поддерживается."));
}

struct TEntry {
    std::string name;  // relative to the target folder, "\" separators, code page 1251
    bool folder = false;
    bool skipped = false;  // not one of the names asked for: left alone
    ZPOS64_T size = 0;
};

// Which entries an extraction writes: every one, or only those of names at the archive's top (each
// at most maxBytes), under the names as given there.
struct TSelection {
    const std::vector<std::string>* names = nullptr;
    std::uint64_t maxBytes = 0;
};

// The stored name in the ANSI code page: UTF-8 when the entry's flag says so, else the OEM code page in
// which Windows's archivers write names. Nothing when a character has no ANSI form.
std::optional<std::string> AnsiName(const std::string& stored, bool utf8) {
    if (stored.empty()) return std::nullopt;
    UINT codePage = utf8 ? CP_UTF8 : CP_OEMCP;
    int length = static_cast<int>(stored.size());
    int wideLength = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, stored.data(), length, nullptr, 0);
    if (wideLength <= 0) return std::nullopt;
    std::u16string wide(static_cast<std::size_t>(wideLength), u'\0');
    MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, stored.data(), length, reinterpret_cast<LPWSTR>(wide.data()),
                        wideLength);
    BOOL usedDefault = FALSE;
    int ansiLength = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, reinterpret_cast<LPCWSTR>(wide.data()),
                                         wideLength, nullptr, 0, nullptr, &usedDefault);
    if (ansiLength <= 0 || usedDefault) return std::nullopt;
    std::string ansi(static_cast<std::size_t>(ansiLength), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, reinterpret_cast<LPCWSTR>(wide.data()), wideLength, ansi.data(),
                        ansiLength, nullptr, &usedDefault);
    if (usedDefault) return std::nullopt;
    return ansi;
}

// A segment that Windows would trim to nothing, or to "..", once its trailing dots and blanks go.
bool IsDotsSegment(std::string_view segment) {
    if (segment.empty() || segment == ".") return false;
    return segment.find_first_not_of(". ") == std::string_view::npos;
}

// A name that stays inside the target folder: not absolute, no drive or stream (no ':'), no segment of
// dots that climbs out, no control character.
bool IsNameInside(const std::string& name) {
    if (name.empty() || name[0] == '\\' || name.find(':') != std::string::npos) return false;
    for (unsigned char ch : name)
        if (ch < 0x20) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('\\', start);
        if (end == std::string::npos) end = name.size();
        if (IsDotsSegment(std::string_view(name).substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

// The asked-for name that the stored one (with "\" separators) is, compared as Windows compares
// names; NULL when it is none of them.
const std::string* AskedName(const std::string& stored, const std::vector<std::string>& names) {
    for (const std::string& name : names)
        if (stored.size() == name.size() && lstrcmpiA(stored.c_str(), name.c_str()) == 0) return &name;
    return nullptr;
}

// The current entry's name and size, or nothing (with the last error naming why) when it cannot be
// extracted safely. With names, an entry of none of them is only marked skipped, whatever it holds.
std::optional<TEntry> ReadEntry(unzFile zip, const TSelection& selection) {
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
        SetLastError(ERROR_INVALID_DATA);
        return std::nullopt;
    }
    std::string stored(info.size_filename, '\0');
    if (unzGetCurrentFileInfo64(zip, &info, stored.data(), static_cast<uLong>(stored.size()), nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
        SetLastError(ERROR_INVALID_DATA);
        return std::nullopt;
    }
    for (char& ch : stored)
        if (ch == '/') ch = '\\';
    const std::string* asked = nullptr;
    if (selection.names) {
        asked = stored.find('\0') == std::string::npos ? AskedName(stored, *selection.names) : nullptr;
        if (!asked) {
            TEntry skipped;
            skipped.skipped = true;
            return skipped;
        }
    }
    if ((info.flag & kFlagEncrypted) ||
        (info.compression_method != kMethodStored && info.compression_method != kMethodDeflated)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return std::nullopt;
    }
    std::optional<std::string> name = AnsiName(stored, (info.flag & kFlagUtf8Name) != 0);
    if (!name || !IsNameInside(*name)) {
        SetLastError(ERROR_BAD_PATHNAME);
        return std::nullopt;
    }
    TEntry entry;
    entry.folder = name->back() == '\\';
    entry.size = info.uncompressed_size;
    entry.name = asked ? *asked : std::move(*name);
    return entry;
}

// Every entry of the archive, read before anything is written. Nothing with err set when one to be
// written cannot be extracted safely, is larger than the selection allows, or the whole would unpack
// to more than the setting allows. Of several entries under one asked-for name, the first is written.
std::optional<std::vector<TEntry>> ReadEntries(unzFile zip, ZPOS64_T count, const TSelection& selection,
                                               std::string* err) {
    const auto limit = static_cast<std::uint64_t>(platform::SettingInt("zip.max_unpacked_bytes"));
    std::vector<TEntry> entries;
    std::set<std::string> taken;
    std::uint64_t total = 0;
    int rc = count == 0 ? UNZ_END_OF_LIST_OF_FILE : unzGoToFirstFile(zip);
    for (; rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        std::optional<TEntry> entry = ReadEntry(zip, selection);
        if (!entry) {
            SetDamaged(err);
            return std::nullopt;
        }
        if (selection.names && !entry->skipped) {
            if (entry->folder || !taken.insert(entry->name).second) {
                entry->skipped = true;
            } else if (entry->size > selection.maxBytes) {
                DebugLog("ExtractArhive: " + entry->name + " unpacks to " + std::to_string(entry->size) +
                         " bytes, more than " + std::to_string(selection.maxBytes));
                SetDamaged(err, ERROR_DISK_FULL);
                return std::nullopt;
            }
        }
        if (entry->skipped) {
            entries.push_back(std::move(*entry));
            continue;
        }
        total += entry->size;
        if (total > limit) {
            DebugLog("ExtractArhive: the archive unpacks to more than zip.max_unpacked_bytes (" + std::to_string(limit) +
                     ")");
            SetDamaged(err, ERROR_DISK_FULL);
            return std::nullopt;
        }
        entries.push_back(std::move(*entry));
    }
    if (rc != UNZ_END_OF_LIST_OF_FILE || entries.size() != count) {
        SetDamaged(err, ERROR_INVALID_DATA);
        return std::nullopt;
    }
    return entries;
}

// The folders below the target folder that this extraction has seen, so that each is checked and made
// once however many entries it holds.
struct TFolders {
    std::set<std::string> known;    // relative, ending with "\"; checked to be a folder and no link
    std::set<std::string> created;  // made by this extraction: no file of its stands there but ours
    bool freshTarget = false;       // the target folder itself was made by this extraction
    std::uint32_t partNumber = 0;   // the number of the last temporary name tried
};

enum class FolderCheck { Ready, Link, Failed };

bool IsFolderNow(const std::string& path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Makes every folder of relative (ending with "\") below folder that is missing; an existing one that
// is a link, which could lead an entry out of the folder, is refused.
FolderCheck MakeFolders(const std::string& folder, const std::string& relative, TFolders* folders) {
    for (std::size_t slash = relative.find('\\'); slash != std::string::npos; slash = relative.find('\\', slash + 1)) {
        std::string prefix = relative.substr(0, slash + 1);
        if (folders->known.count(prefix)) continue;
        std::string path = folder + relative.substr(0, slash);
        DWORD attributes = GetFileAttributesA(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            if (CreateDirectoryA(path.c_str(), nullptr))
                folders->created.insert(prefix);
            else if (!IsFolderNow(path))  // another process may have made it meanwhile
                return FolderCheck::Failed;
        } else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            return FolderCheck::Link;
        } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return FolderCheck::Failed;
        }
        folders->known.insert(std::move(prefix));
    }
    return FolderCheck::Ready;
}

// An existing file at the target goes first (a folder stays); failures are recorded and the extraction
// goes on.
void RemoveExistingFile(const std::string& target, const std::string& name, std::string* err) {
    DWORD attributes = GetFileAttributesA(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
    if ((attributes & FILE_ATTRIBUTE_READONLY) && !SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL))
        SetErrorOrLog(err, Cp1251("ExtractArhive. Ошибка установки атрибутов файла ") + name);
    if (!DeleteFileA(target.c_str())) SetErrorOrLog(err, Cp1251("ExtractArhive. Не удается удалить исходный файл ") + name);
}

void StepGauge(TProgressGauge* bar, DWORD bytes) {
    if (bar) bar->StepBy(static_cast<int>(bytes));
}

// A new file beside target to write an entry into, made in one call where no file or link stands
// under its name, with the mode any new file gets (the entry's file keeps it). The name is ours and
// taken as spelled (POSIX semantics), so the folder is not listed for other spellings of it. *temporary
// gets its name; INVALID_HANDLE_VALUE with the last error set when no name of a few tried is free.
HANDLE CreatePartFile(const std::string& target, std::uint32_t* number, std::string* temporary) {
    const std::string folder = target.substr(0, target.find_last_of('\\') + 1);
    char made[MAX_PATH] = {};
    for (int attempt = 0; attempt < 16; ++attempt) {
        *number = *number % 0xFFFF + 1;  // GetTempFileNameA takes 0 as a request for a number
        if (GetTempFileNameA(folder.c_str(), "ulk", *number, made) == 0) return INVALID_HANDLE_VALUE;
        HANDLE file =
            CreateFileA(made, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_POSIX_SEMANTICS, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            *temporary = made;
            return file;
        }
        // A link under the name is refused as access denied; both mean the name is taken.
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED) break;
    }
    return INVALID_HANDLE_VALUE;
}

// Inflates the current entry into a temporary sibling of target and renames it into place once its
// size and CRC hold. False with the last error set; the temporary file is gone then.
bool WriteEntry(unzFile zip, const std::string& target, ZPOS64_T size, std::uint32_t* partNumber, TProgressGauge* bar) {
    if (unzOpenCurrentFile(zip) != UNZ_OK) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    std::string temporary;
    TFileHandle file(CreatePartFile(target, partNumber, &temporary));
    bool ok = file.Valid();
    DWORD error = ok ? 0 : GetLastError();
    std::vector<char> block(kBlockSize);
    ZPOS64_T written = 0;
    while (ok) {
        int read = unzReadCurrentFile(zip, block.data(), kBlockSize);
        if (read <= 0) {
            if (read < 0) error = ERROR_INVALID_DATA;
            ok = read == 0;
            break;
        }
        DWORD wrote = 0;
        if (!WriteFile(file.Get(), block.data(), static_cast<DWORD>(read), &wrote, nullptr) ||
            wrote != static_cast<DWORD>(read)) {
            error = GetLastError();
            ok = false;
            break;
        }
        written += static_cast<ZPOS64_T>(read);
        StepGauge(bar, wrote);
    }
    // minizip checks the CRC only here, and only when the whole declared size was read.
    int closed = unzCloseCurrentFile(zip);
    if (ok && closed != UNZ_OK) error = closed == UNZ_CRCERROR ? kErrorCrc : ERROR_INVALID_DATA;
    if (ok && written != size) error = ERROR_INVALID_DATA;
    ok = ok && closed == UNZ_OK && written == size;
    if (file.Valid() && !file.Close() && ok) {
        error = GetLastError();
        ok = false;
    }
    if (ok && !MoveFileExA(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        error = GetLastError();
        ok = false;
    }
    if (!ok && !temporary.empty()) DeleteFileA(temporary.c_str());
    if (!ok) SetLastError(error);
    return ok;
}

bool ExtractEntry(unzFile zip, const std::string& folder, const TEntry& entry, TFolders* folders, TProgressGauge* bar,
                  std::string* err) {
    const std::string name = entry.folder ? entry.name.substr(0, entry.name.size() - 1) : entry.name;
    const std::string parent = name.substr(0, name.find_last_of('\\') + 1);
    FolderCheck check = MakeFolders(folder, parent, folders);
    if (check == FolderCheck::Ready && !folders->known.count(entry.name)) {
        const std::string target = folder + name;
        // In a folder this extraction made, only its own files stand, and none of them is read-only.
        const bool ownFolder = parent.empty() ? folders->freshTarget : folders->created.count(parent) > 0;
        if (!ownFolder) RemoveExistingFile(target, entry.name, err);
        if (entry.folder)
            check = MakeFolders(folder, entry.name, folders);
        else if (!WriteEntry(zip, target, entry.size, &folders->partNumber, bar))
            check = FolderCheck::Failed;
    }
    if (check == FolderCheck::Link)
        SetDamaged(err, ERROR_BAD_PATHNAME);
    else if (check == FolderCheck::Failed)
        SetDamaged(err);
    return check == FolderCheck::Ready;
}

bool ExtractEntries(unzFile zip, const std::string& folder, bool freshTarget, const TSelection& selection,
                    TProgressGauge* bar, std::string* err) {
    unz_global_info64 info{};
    if (unzGetGlobalInfo64(zip, &info) != UNZ_OK) {
        SetDamaged(err, ERROR_INVALID_DATA);
        return false;
    }
    std::optional<std::vector<TEntry>> entries = ReadEntries(zip, info.number_entry, selection, err);
    if (!entries) return false;
    TFolders folders;
    folders.freshTarget = freshTarget;
    // Another extraction into the same folder at once starts elsewhere among the names.
    folders.partNumber = GetCurrentProcessId() * 2654435761u + GetTickCount();
    int rc = entries->empty() ? UNZ_OK : unzGoToFirstFile(zip);
    for (std::size_t i = 0; i < entries->size(); ++i) {
        if (i > 0) rc = unzGoToNextFile(zip);
        if (rc != UNZ_OK) {
            SetDamaged(err, ERROR_INVALID_DATA);
            return false;
        }
        if (!(*entries)[i].skipped && !ExtractEntry(zip, folder, (*entries)[i], &folders, bar, err)) return false;
    }
    return true;
}

// minizip takes an end record at offset 0 for none at all, and that is what an archive without entries
// is: the record alone (signature, then zeros for the disks, counts, size and offset) and its comment.
bool IsEmptyArchive(const char* zipFile) {
    constexpr DWORD kRecordSize = 22;
    TFileHandle file(CreateFileA(zipFile, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    LARGE_INTEGER size{};
    if (!file.Valid() || !GetFileSizeEx(file.Get(), &size) || size.QuadPart < kRecordSize) return false;
    unsigned char record[kRecordSize] = {};
    DWORD read = 0;
    if (!ReadFile(file.Get(), record, kRecordSize, &read, nullptr) || read != kRecordSize) return false;
    static constexpr unsigned char kEmptyRecord[kRecordSize - 2] = {'P', 'K', 5, 6};
    if (std::memcmp(record, kEmptyRecord, sizeof kEmptyRecord) != 0) return false;
    return size.QuadPart == kRecordSize + (record[20] | (record[21] << 8));
}

}  // namespace

namespace {

bool Extract(const char* zipFile, const char* destFolder, const TSelection& selection, TProgressGauge* bar,
             std::string* err) {
    if (bar) bar->SetPosition(0);
    std::string folder = destFolder ? destFolder : "";
    if (folder.empty() || folder.back() != '\\') folder += '\\';
    const bool freshTarget = GetFileAttributesA(folder.c_str()) == INVALID_FILE_ATTRIBUTES;
    ForceDirectories(folder);
    TArchiveFile archive;
    zlib_filefunc64_def calls = ArchiveCalls(&archive);
    bool result = false;
    unzFile zip = zipFile ? unzOpen2_64(zipFile, &calls) : nullptr;
    if (!zip && archive.opened && IsEmptyArchive(zipFile)) {
        result = true;
    } else if (!zip) {
        if (archive.opened || !zipFile) SetLastError(archive.opened ? ERROR_INVALID_DATA : ERROR_INVALID_PARAMETER);
        SetErrorOrLog(err, "ExtractArhive. OpenZip failed.");
    } else {
        result = ExtractEntries(zip, folder, freshTarget, selection, bar, err);
        if (unzClose(zip) != UNZ_OK) SetErrorOrLog(err, Cp1251("ExtractArhive. Ошибка работы с архивом!"));
    }
    if (bar) bar->SetPosition(0);
    return result;
}

}  // namespace

bool ExtractArhive(const char* zipFile, const char* destFolder, TProgressGauge* bar, std::string* err) {
    return Extract(zipFile, destFolder, TSelection{}, bar, err);
}

bool ExtractNamedFiles(const char* zipFile, const char* destFolder, const std::vector<std::string>& names,
                       std::uint64_t maxBytes, std::string* err) {
    return Extract(zipFile, destFolder, TSelection{&names, maxBytes}, nullptr, err);
}
