// Version information: VS_VERSIONINFO of PE files and of our own ELF executables, VerQueryValueA with
// StringFileInfo values handed out in the ANSI code page, and language names.
#include "platform/version.h"
#include "image/image.h"
#include "kernel/kernel.h"
#include "kit/kit.h"
#include "platform/version/block.h"
#include "posix/posix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform::detail {
namespace {

WORD Word(const BYTE* p) { return static_cast<WORD>(p[0] | p[1] << 8); }

constexpr std::size_t Align4(std::size_t v) { return (v + 3) & ~std::size_t(3); }

// One node of a VS_VERSIONINFO tree, its parts bounded by the node's own length.
struct Node {
    std::size_t at = 0, end = 0, valueAt = 0, valueBytes = 0, childrenAt = 0;
    WORD type = 0;
    std::u16string key;
};

bool ReadNode(const BYTE* base, std::size_t limit, std::size_t at, Node* n) {
    if (at > limit || limit - at < 6) return false;
    std::size_t length = Word(base + at);
    if (length < 6 || length > limit - at) return false;
    n->at = at;
    n->end = at + length;
    WORD valueLength = Word(base + at + 2);
    n->type = Word(base + at + 4);
    n->key.clear();
    std::size_t p = at + 6;
    for (; p + 2 <= n->end && Word(base + p); p += 2) n->key.push_back(static_cast<char16_t>(Word(base + p)));
    if (p + 2 > n->end) return false;  // the key runs past the node
    n->valueAt = std::min(Align4(p + 2), n->end);
    std::size_t bytes = n->type == 1 ? 2 * std::size_t(valueLength) : valueLength;
    n->valueBytes = std::min(bytes, n->end - n->valueAt);
    n->childrenAt = std::min(Align4(n->valueAt + n->valueBytes), n->end);
    return true;
}

bool FindChild(const BYTE* base, const Node& parent, const std::string& key, Node* out) {
    for (std::size_t at = parent.childrenAt; at < parent.end; at = Align4(out->end)) {
        if (!ReadNode(base, parent.end, at, out)) return false;
        if (NamesEqualIgnoreCase(Utf16ToUtf8(out->key), key)) return true;
    }
    return false;
}

constexpr char kAnsiMark[4] = {'U', 'L', 'K', 'A'};  // the ANSI half follows the block

bool IsVersionBlock(std::span<const BYTE> data) {
    Node root;
    return ReadNode(data.data(), data.size(), 0, &root) && root.key == u"VS_VERSION_INFO";
}

// The program's version is read from the running executable whatever its Windows path maps to.
bool MapVersionFile(LPCSTR fileName, std::string* linuxPath) {
    if (NamesEqualIgnoreCase(AnsiToUtf8(fileName), AnsiToUtf8(ProgramModulePath()))) {
        *linuxPath = "/proc/self/exe";
        return true;
    }
    return MapPathOrFail(fileName, linuxPath);
}

bool FindVersionIn(std::span<const BYTE> file, std::span<const BYTE>* block, DWORD* error) {
    static const ResourceId kType{16, {}}, kName{1, {}};
    if (file.size() >= 4 && file[0] == 0x7f && file[1] == 'E' && file[2] == 'L' && file[3] == 'F') {
        *error = ERROR_RESOURCE_TYPE_NOT_FOUND;
        return FindElfSection(file, kVersionSection, block);
    }
    return FindPeResource(file, kType, kName, block, error);
}

// The file's VS_VERSIONINFO (UTF-16, as stored); false with the last error set.
bool LoadVersionBlock(LPCSTR fileName, std::vector<BYTE>* out) {
    std::string linuxPath;
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!MapVersionFile(fileName, &linuxPath)) return false;
    MappedFile file(linuxPath);
    if (file.error()) {
        SetLastError(file.error() == ENOENT ? ERROR_FILE_NOT_FOUND : ErrnoToWin32(file.error()));
        return false;
    }
    std::span<const BYTE> block;
    DWORD error = ERROR_RESOURCE_DATA_NOT_FOUND;
    if (!FindVersionIn(file.bytes(), &block, &error)) {
        SetLastError(error);
        return false;
    }
    if (!IsVersionBlock(block)) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    out->assign(block.begin(), block.begin() + Word(block.data()));
    return true;
}

// The value of a text node converted into the ANSI half of the buffer, at the node's offset there.
bool AnsiValue(BYTE* base, std::size_t blockLength, const Node& n, LPVOID* buffer, UINT* length) {
    if (std::memcmp(base + blockLength, kAnsiMark, sizeof(kAnsiMark)) != 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);  // a block without GetFileVersionInfoA's room after it
        return false;
    }
    std::u16string text;
    for (std::size_t p = n.valueAt; p + 2 <= n.valueAt + n.valueBytes && Word(base + p); p += 2)
        text.push_back(static_cast<char16_t>(Word(base + p)));
    std::string ansi = Utf16ToAnsi(text);
    std::size_t at = blockLength + std::max(n.valueAt, sizeof(kAnsiMark));
    if (at + ansi.size() + 1 > 2 * blockLength) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::memcpy(base + at, ansi.c_str(), ansi.size() + 1);
    *buffer = base + at;
    *length = static_cast<UINT>(ansi.size() + 1);
    return true;
}

struct LanguageName {
    WORD id;
    const char* name;
};
constexpr LanguageName kLanguages[] = {
    {0x0000, "Нейтральный язык"},
    {0x0400, "Язык процесса по умолчанию"},
    {0x0800, "Язык системы по умолчанию"},
    {0x0419, "Русский"},
    {0x0409, "Английский (США)"},
    {0x0809, "Английский (Великобритания)"},
    {0x0422, "Украинский"},
    {0x0423, "Белорусский"},
    {0x043F, "Казахский"},
    {0x0407, "Немецкий (Германия)"},
    {0x040C, "Французский (Франция)"},
};

}  // namespace

}  // namespace platform::detail

using namespace platform::detail;

DWORD WINAPI GetFileVersionInfoSizeA(LPCSTR fileName, LPDWORD handle) {
    if (handle) *handle = 0;
    std::vector<BYTE> block;
    if (!LoadVersionBlock(fileName, &block)) return 0;
    return static_cast<DWORD>(2 * block.size());  // room for the ANSI copies of the texts
}

BOOL WINAPI GetFileVersionInfoA(LPCSTR fileName, DWORD, DWORD length, LPVOID data) {
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<BYTE> block;
    if (!LoadVersionBlock(fileName, &block)) return FALSE;
    // The UTF-16 block takes the first half, the ANSI copies of its texts the second. A short buffer
    // gets the block cut to half of it, so that later queries stay inside the buffer.
    std::size_t kept = std::min<std::size_t>(length / 2, block.size());
    if (kept < 6) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto* out = static_cast<BYTE*>(data);
    std::memcpy(out, block.data(), kept);
    out[0] = static_cast<BYTE>(kept);
    out[1] = static_cast<BYTE>(kept >> 8);
    std::memset(out + kept, 0, kept);
    std::memcpy(out + kept, kAnsiMark, sizeof(kAnsiMark));
    return TRUE;
}

BOOL WINAPI VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* buffer, UINT* length) {
    if (!block || !subBlock || !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* base = static_cast<BYTE*>(const_cast<void*>(block));
    Node node;
    if (!ReadNode(base, Word(base), 0, &node)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    const std::size_t blockLength = node.end;
    std::string path = subBlock;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        Node child;
        if (end > start && !FindChild(base, node, AnsiToUtf8(path.substr(start, end - start)), &child)) {
            SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
            return FALSE;
        }
        if (end > start) node = child;
        start = end + 1;
    }
    UINT size = 0;
    if (node.at == 0 && node.valueBytes < sizeof(VS_FIXEDFILEINFO)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    if (node.type == 1 && node.valueBytes > 0) {
        if (!AnsiValue(base, blockLength, node, buffer, &size)) return FALSE;
    } else {
        *buffer = base + node.valueAt;
        size = static_cast<UINT>(node.valueBytes);
    }
    if (length) *length = size;
    return TRUE;
}

// The language's name in the ANSI code page; the length without the NUL, or the size a whole copy
// needs (NUL included) when the buffer is too small, the text then cut to fit.
DWORD WINAPI VerLanguageNameA(DWORD language, LPSTR buffer, DWORD size) {
    const char* name = kLanguages[0].name;
    for (const LanguageName& l : kLanguages)
        if (l.id == language) name = l.name;
    std::string ansi = Utf8ToAnsi(name);
    if (buffer && size > ansi.size()) {
        std::memcpy(buffer, ansi.c_str(), ansi.size() + 1);
        return static_cast<DWORD>(ansi.size());
    }
    if (buffer && size > 0) {
        std::memcpy(buffer, ansi.data(), size - 1);
        buffer[size - 1] = 0;
    }
    return static_cast<DWORD>(ansi.size() + 1);
}
