// Resources: the resource directory of PE files loaded as data, and the program's own table that it
// fills at start-up. Every offset read from a file is checked against the file's length.
#include "kernel/image.h"

#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>

namespace platform::detail {
namespace {

// Little-endian reads that fail instead of leaving the bytes.
class Reader {
public:
    explicit Reader(std::span<const BYTE> bytes) : bytes_(bytes) {}
    bool Has(std::size_t at, std::size_t n) const { return at <= bytes_.size() && n <= bytes_.size() - at; }
    std::optional<DWORD> U16(std::size_t at) const {
        if (!Has(at, 2)) return std::nullopt;
        return DWORD(bytes_[at]) | DWORD(bytes_[at + 1]) << 8;
    }
    std::optional<DWORD> U32(std::size_t at) const {
        if (!Has(at, 4)) return std::nullopt;
        return DWORD(bytes_[at]) | DWORD(bytes_[at + 1]) << 8 | DWORD(bytes_[at + 2]) << 16 | DWORD(bytes_[at + 3]) << 24;
    }
    std::span<const BYTE> bytes() const { return bytes_; }

private:
    std::span<const BYTE> bytes_;
};

struct Section {
    DWORD virtualAddress, virtualSize, rawSize, rawOffset;
};

// The parts of a PE image that resources need: its sections and the resource directory's RVA.
struct PeLayout {
    std::vector<Section> sections;
    DWORD resourceRva = 0, resourceSize = 0;
};

bool ReadPeLayout(const Reader& r, PeLayout* pe) {
    if (r.U16(0) != 0x5A4D) return false;  // "MZ"
    auto peAt = r.U32(0x3C);
    if (!peAt || r.U32(*peAt) != 0x00004550) return false;  // "PE\0\0"
    std::size_t coff = *peAt + 4;
    auto sectionCount = r.U16(coff + 2), optionalSize = r.U16(coff + 16);
    std::size_t optional = coff + 20;
    auto magic = r.U16(optional);
    if (!sectionCount || !optionalSize || !magic || (*magic != 0x10b && *magic != 0x20b)) return false;
    std::size_t countAt = optional + (*magic == 0x10b ? 92 : 108);
    auto directories = r.U32(countAt);
    if (!directories) return false;
    if (*directories > 2) {
        auto rva = r.U32(countAt + 4 + 2 * 8), size = r.U32(countAt + 8 + 2 * 8);
        if (!rva || !size) return false;
        pe->resourceRva = *rva;
        pe->resourceSize = *size;
    }
    std::size_t table = optional + *optionalSize;
    for (DWORD i = 0; i < *sectionCount; ++i) {
        std::size_t at = table + i * 40;
        auto vsize = r.U32(at + 8), va = r.U32(at + 12), rawSize = r.U32(at + 16), raw = r.U32(at + 20);
        if (!vsize || !va || !rawSize || !raw) return false;
        pe->sections.push_back({*va, *vsize, *rawSize, *raw});
    }
    return true;
}

// The file offset of an RVA range, when it lies in the raw data of one section.
std::optional<std::size_t> FileOffset(const PeLayout& pe, DWORD rva, DWORD size) {
    for (const Section& s : pe.sections) {
        DWORD extent = std::max(s.virtualSize, s.rawSize);
        if (rva < s.virtualAddress || rva - s.virtualAddress >= extent) continue;
        DWORD delta = rva - s.virtualAddress;
        if (delta > s.rawSize || size > s.rawSize - delta) return std::nullopt;
        return std::size_t(s.rawOffset) + delta;
    }
    return std::nullopt;
}

// Names compare without regard to case, as Windows upper-cases them.
bool SameId(const ResourceId& a, const ResourceId& b) {
    if (a.name.empty() || b.name.empty()) return a == b;
    return NamesEqualIgnoreCase(Utf16ToUtf8(a.name), Utf16ToUtf8(b.name));
}

// One level of the resource tree.
class ResourceTree {
public:
    ResourceTree(const Reader& r, std::size_t base, std::size_t size) : r_(r), base_(base), size_(size) {}

    // The entry of a directory that matches id (any entry when id is null: the first), as its raw word.
    std::optional<DWORD> Lookup(std::size_t directory, const ResourceId* id, bool wantSubdirectory) const {
        auto named = r_.U16(At(directory) + 12), ids = r_.U16(At(directory) + 14);
        if (!named || !ids || !Inside(directory, 16 + 8 * (*named + *ids))) return std::nullopt;
        for (DWORD i = 0; i < *named + *ids; ++i) {
            std::size_t entry = At(directory) + 16 + 8 * i;
            DWORD nameWord = *r_.U32(entry), target = *r_.U32(entry + 4);
            if (bool(target & 0x80000000u) != wantSubdirectory) continue;
            if (!id || Matches(nameWord, *id)) return target & 0x7fffffffu;
        }
        return std::nullopt;
    }
    std::size_t At(std::size_t offset) const { return base_ + offset; }
    bool Inside(std::size_t offset, std::size_t n) const { return offset <= size_ && n <= size_ - offset; }

private:
    bool Matches(DWORD nameWord, const ResourceId& id) const {
        if (!(nameWord & 0x80000000u)) return id.name.empty() && nameWord == id.id;
        if (id.name.empty()) return false;
        std::size_t at = nameWord & 0x7fffffffu;
        auto length = r_.U16(At(at));
        if (!length || !Inside(at, 2 + 2 * std::size_t(*length))) return false;
        ResourceId stored;
        for (DWORD i = 0; i < *length; ++i) stored.name.push_back(static_cast<char16_t>(*r_.U16(At(at) + 2 + 2 * i)));
        return SameId(stored, id);
    }

    const Reader& r_;
    std::size_t base_, size_;
};

// Languages in the order FindResource prefers them: neutral, Russian, US English, then the first.
std::optional<DWORD> PickLanguage(const ResourceTree& tree, std::size_t directory) {
    for (WORD language : {0x0000, 0x0419, 0x0409}) {
        ResourceId id{language, {}};
        if (auto entry = tree.Lookup(directory, &id, false)) return entry;
    }
    return tree.Lookup(directory, nullptr, false);
}

struct OwnResource {
    ResourceId type, name;
    std::string bytes;
};

struct Record {
    ULONG_PTR module;
    std::span<const BYTE> data;
    std::shared_ptr<const std::vector<BYTE>> keep;  // the image the span points into
};

std::mutex lock;
std::deque<OwnResource>& ownResources() {
    static auto* table = new std::deque<OwnResource>;  // pointers into it are handed out for good
    return *table;
}
std::list<Record>& records() {  // a list: forgetting one module leaves the others' HRSRCs valid
    static auto* all = new std::list<Record>;
    return *all;
}

ULONG_PTR ModuleKey(HMODULE module) {
    return module ? reinterpret_cast<ULONG_PTR>(module) : reinterpret_cast<ULONG_PTR>(ProgramModule());
}

bool FindOwnResource(const ResourceId& type, const ResourceId& name, std::span<const BYTE>* out, DWORD* error) {
    static const ResourceId kVersion{16, {}};
    bool typeSeen = false;
    std::lock_guard guard(lock);
    auto& table = ownResources();
    for (auto it = table.rbegin(); it != table.rend(); ++it) {  // the latest registration wins
        if (!SameId(it->type, type)) continue;
        typeSeen = true;
        if (SameId(it->name, name)) {
            *out = {reinterpret_cast<const BYTE*>(it->bytes.data()), it->bytes.size()};
            return true;
        }
    }
    *error = typeSeen || type == kVersion ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND;
    return false;
}

HRSRC RecordFor(HMODULE module, std::span<const BYTE> data, std::shared_ptr<const std::vector<BYTE>> keep) {
    std::lock_guard guard(lock);
    ULONG_PTR key = ModuleKey(module);
    for (Record& r : records())
        if (r.module == key && r.data.data() == data.data() && r.data.size() == data.size())
            return reinterpret_cast<HRSRC>(&r);
    records().push_back({key, data, std::move(keep)});
    return reinterpret_cast<HRSRC>(&records().back());
}

const Record* FindRecord(HMODULE module, HRSRC resource) {
    std::lock_guard guard(lock);
    ULONG_PTR key = ModuleKey(module);
    for (const Record& r : records())
        if (reinterpret_cast<HRSRC>(const_cast<Record*>(&r)) == resource && r.module == key) return &r;
    return nullptr;
}

}  // namespace

bool ResourceIdFrom(LPCSTR text, ResourceId* out) {
    ULONG_PTR value = reinterpret_cast<ULONG_PTR>(text);
    if (value < 0x10000) {
        *out = {static_cast<WORD>(value), {}};
        return value != 0;
    }
    if (!*text) return false;
    if (text[0] == '#') {
        char* end = nullptr;
        unsigned long id = std::strtoul(text + 1, &end, 10);
        if (*end || id == 0 || id > 0xffff) return false;
        *out = {static_cast<WORD>(id), {}};
        return true;
    }
    *out = {0, AnsiToUtf16(text)};
    return true;
}

bool FindPeResource(std::span<const BYTE> image, const ResourceId& type, const ResourceId& name,
                    std::span<const BYTE>* out, DWORD* error) {
    Reader r(image);
    PeLayout pe;
    std::optional<std::size_t> base;
    if (ReadPeLayout(r, &pe) && pe.resourceRva) base = FileOffset(pe, pe.resourceRva, 16);
    if (!base) {
        *error = ERROR_RESOURCE_DATA_NOT_FOUND;
        return false;
    }
    std::size_t extent = image.size() - *base;
    ResourceTree tree(r, *base, extent);
    auto types = tree.Lookup(0, &type, true);
    if (!types) {
        *error = ERROR_RESOURCE_TYPE_NOT_FOUND;
        return false;
    }
    auto names = tree.Lookup(*types, &name, true);
    auto entry = names ? PickLanguage(tree, *names) : std::nullopt;
    if (!entry) {
        *error = ERROR_RESOURCE_NAME_NOT_FOUND;
        return false;
    }
    auto rva = r.U32(tree.At(*entry)), size = r.U32(tree.At(*entry) + 4);
    auto at = rva && size ? FileOffset(pe, *rva, *size) : std::nullopt;
    if (!at || !r.Has(*at, *size)) {
        *error = ERROR_RESOURCE_DATA_NOT_FOUND;  // the data lies past the end of a truncated file
        return false;
    }
    *out = image.subspan(*at, *size);
    return true;
}

void ForgetModuleResources(HMODULE module) {
    std::lock_guard guard(lock);
    ULONG_PTR key = ModuleKey(module);
    std::erase_if(records(), [key](const Record& r) { return r.module == key; });
}

}  // namespace platform::detail

namespace platform {

void RegisterOwnResource(LPCSTR type, LPCSTR name, const void* bytes, std::size_t size) {
    detail::ResourceId typeId, nameId;
    if (!detail::ResourceIdFrom(type, &typeId) || !detail::ResourceIdFrom(name, &nameId)) return;
    std::lock_guard guard(detail::lock);
    detail::ownResources().push_back({typeId, nameId, std::string(static_cast<const char*>(bytes), size)});
}

}  // namespace platform

using namespace platform::detail;

HRSRC WINAPI FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
    ResourceId typeId, nameId;
    if (!name || !type || !ResourceIdFrom(type, &typeId) || !ResourceIdFrom(name, &nameId)) {
        SetLastError(!type ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    ModuleResourceSource source;
    if (!ResourceSourceOf(module, &source)) return nullptr;
    std::span<const BYTE> data;
    DWORD error = ERROR_RESOURCE_DATA_NOT_FOUND;
    bool found = source.own    ? FindOwnResource(typeId, nameId, &data, &error)
                 : source.image ? FindPeResource(*source.image, typeId, nameId, &data, &error)
                                : false;
    if (!found) {
        SetLastError(error);
        return nullptr;
    }
    return RecordFor(module, data, source.image);
}

HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC resource) {
    const Record* r = resource ? FindRecord(module, resource) : nullptr;
    if (!r) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return const_cast<BYTE*>(r->data.data());
}

LPVOID WINAPI LockResource(HGLOBAL data) { return data; }

DWORD WINAPI SizeofResource(HMODULE module, HRSRC resource) {
    const Record* r = resource ? FindRecord(module, resource) : nullptr;
    if (!r) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return static_cast<DWORD>(r->data.size());
}
