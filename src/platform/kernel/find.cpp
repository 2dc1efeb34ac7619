// FindFirstFileA and its kin: a folder's entries matched against a Windows wildcard pattern.
#include "kernel/files.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform::detail {
namespace {

// The entries are read once, when FindFirstFileA runs, and are kept as a snapshot, so files added
// or removed later are not seen. next is the index of the entry that FindNextFileA returns next.
struct FindObject : HandleObject {
    FindObject() : HandleObject(HandleType::Find) {}
    std::vector<WIN32_FIND_DATAA> entries;
    std::size_t next = 0;
};

// Patterns and names go through this same folding before any comparison or sort, so both sides
// compare in one form.
std::u16string Folded(std::string_view utf8) { return FoldName(Utf8ToUtf16(utf8)); }

// Windows's matching of long names: "*" any run, "?" one character; a "?" before a "." or at the end
// may match nothing, and a "." may match the end of a name ("a.*" finds "a").
bool Match(std::u16string_view p, std::u16string_view n) {
    while (!p.empty()) {
        char16_t c = p[0];
        if (c == u'*') {
            // k runs up to n.size() inclusive, so "*" may also match the empty rest of the name.
            for (std::size_t k = 0; k <= n.size(); ++k)
                if (Match(p.substr(1), n.substr(k))) return true;
            return false;
        }
        if (c == u'?') {
            // Example: "a?.txt" against "a.txt" reaches '?' with ".txt" left; the next pattern
            // character is '.', so '?' matches nothing and ".txt" matches ".txt".
            bool dosQm = p.size() == 1 || p[1] == u'?' || p[1] == u'.';
            if (dosQm && (n.empty() || n[0] == u'.') && Match(p.substr(1), n)) return true;
            if (n.empty()) return false;
        } else if (c == u'.' && n.empty()) {
            // Example: "a.*" against "a" reaches '.' with the name used up; the rest "*" holds
            // only "*?." characters, so the match succeeds.
            return p.find_first_not_of(u"*?.") == std::u16string_view::npos;
        } else if (n.empty() || n[0] != c) {
            return false;
        }
        p.remove_prefix(1);
        n.remove_prefix(1);
    }
    // The pattern is used up here, so the match succeeds only when no characters of the name are
    // left.
    return n.empty();
}

bool NameMatches(const std::u16string& pattern, const std::string& utf8Name) {
    std::u16string name = Folded(utf8Name);
    // names without an extension; "." and ".." too, as the folder's own entries
    if (pattern == u"*.") return name.find(u'.') == std::u16string::npos || name == u"." || name == u"..";
    return Match(pattern, name);
}

// Attributes come from the lstat of the entry itself. The size comes from the link's target, or
// from the link itself when the target cannot be stat'ed, and it stays 0 for folders. If lstat
// fails, only the name is filled in. d starts zeroed, so a name cut at MAX_PATH - 1 characters
// still ends with a terminator.
WIN32_FIND_DATAA EntryData(const std::string& dir, const std::string& name) {
    WIN32_FIND_DATAA d{};
    std::string path = dir + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        d.dwFileAttributes = AttributesOf(path, st);
        struct stat target = st;
        if (S_ISLNK(st.st_mode) && stat(path.c_str(), &target) != 0) target = st;
        if (!S_ISDIR(target.st_mode)) {
            d.nFileSizeHigh = static_cast<DWORD>(static_cast<ULONGLONG>(target.st_size) >> 32);
            d.nFileSizeLow = static_cast<DWORD>(target.st_size);
        }
        FileTimesOf(AT_FDCWD, path.c_str(), 0, &d.ftCreationTime, &d.ftLastAccessTime, &d.ftLastWriteTime);
    }
    std::string ansi = Utf8ToAnsi(name);
    std::strncpy(d.cFileName, ansi.c_str(), MAX_PATH - 1);
    return d;
}

// Splits "C:\dir\*.txt" at its last separator: the folder ("" for the current one) and the pattern.
void SplitPattern(const std::string& pattern, std::string* folder, std::string* name) {
    std::size_t cut = pattern.find_last_of("\\/");
    // Example: "C:*.txt" has no separator, so it splits after the colon into folder "C:" and
    // pattern "*.txt". "C:\dir\*.txt" keeps its trailing "\" in the folder.
    if (cut == std::string::npos && pattern.size() >= 2 && pattern[1] == ':') cut = 1;
    std::size_t start = cut == std::string::npos ? 0 : cut + 1;
    folder->assign(start ? pattern.substr(0, start) : std::string("."));
    name->assign(pattern, start, std::string::npos);
}

// Returns false only when the folder cannot be opened. A drive's folder lists no "." or "..", and
// names with the ".ulko-copy-" prefix are always skipped.
bool Listed(const std::string& dir, bool driveRoot, const std::u16string& pattern,
            std::vector<WIN32_FIND_DATAA>* out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        bool dots = name == "." || name == "..";
        if ((dots && driveRoot) || name.rfind(".ulko-copy-", 0) == 0) continue;
        if (NameMatches(pattern, name)) names.push_back(name);
    }
    closedir(d);
    // "." and ".." first, then the names in the order of their upper-case forms
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        bool da = a == "." || a == "..", db = b == "." || b == "..";
        // Among the dot entries, plain string order puts "." before "..".
        if (da != db) return da;
        return da ? a < b : Folded(a) < Folded(b);
    });
    for (const std::string& name : names) out->push_back(EntryData(dir, name));
    return true;
}

}  // namespace
}  // namespace platform::detail

using namespace platform::detail;

HANDLE WINAPI FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (!pattern || !*pattern) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string folder, name, dir;
    SplitPattern(pattern, &folder, &name);
    if (name.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);  // "C:\Windows\" names no entry
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    // The folder is mapped and its failure error is set before the pattern is matched, so a
    // missing folder is reported as a path error, not as a file error.
    if (!MapFileNameOrFail(folder.c_str(), &dir)) return INVALID_HANDLE_VALUE;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto find = std::make_shared<FindObject>();
    // "*.*" becomes "*" so that names without a dot also match, as on Windows.
    std::u16string upper = Folded(AnsiToUtf8(name == "*.*" ? "*" : name));
    if (!Listed(dir, IsDriveRoot(dir), upper, &find->entries) || find->entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *data = find->entries[0];
    // The first entry is handed out here, so the handle starts at index 1.
    find->next = 1;
    return HandleInsert(find);
}

BOOL WINAPI FindNextFileA(HANDLE handle, LPWIN32_FIND_DATAA data) {
    auto find = HandleLookupAs<FindObject>(handle, HandleType::Find);
    if (!find) return FALSE;
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (find->next >= find->entries.size()) {
        // next is left as it is, so every later call fails in the same way.
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *data = find->entries[find->next++];
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE handle) {
    // Only a Find handle is removed here; a handle of any other type gets FALSE.
    return HandleRemove(handle, HandleType::Find) ? TRUE : FALSE;
}
