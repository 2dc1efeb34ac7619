// The resource directory of PE images, and the one-resource PE32 image that the root's winver.exe is.
#include "image/image.h"
#include "kit/kit.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace platform::detail {
namespace {

// Little-endian reads that fail instead of leaving the bytes.
class Reader {
public:
    explicit Reader(std::span<const BYTE> bytes) : bytes_(bytes) {}
    // Written as n <= size - at so that at + n cannot overflow.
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

// Follows the pointer at 0x3C to the PE signature and COFF header, whose section count (+2) and
// optional header size (+16) lead on; magic 0x10b is PE32 and 0x20b PE32+.
bool ReadPeLayout(const Reader& r, PeLayout* pe) {
    if (r.U16(0) != 0x5A4D) return false;  // "MZ"
    auto peAt = r.U32(0x3C);
    if (!peAt || r.U32(*peAt) != 0x00004550) return false;  // "PE\0\0"
    std::size_t coff = *peAt + 4;
    auto sectionCount = r.U16(coff + 2), optionalSize = r.U16(coff + 16);
    std::size_t optional = coff + 20;
    auto magic = r.U16(optional);
    if (!sectionCount || !optionalSize || !magic || (*magic != 0x10b && *magic != 0x20b)) return false;
    // The directory count sits 92 or 108 bytes into the optional header, with the 8-byte
    // directories right after it; resources are the third, so with two or fewer resourceRva stays
    // 0 and FindPeResource reports no resource data.
    std::size_t countAt = optional + (*magic == 0x10b ? 92 : 108);
    auto directories = r.U32(countAt);
    if (!directories) return false;
    if (*directories > 2) {
        auto rva = r.U32(countAt + 4 + 2 * 8), size = r.U32(countAt + 8 + 2 * 8);
        if (!rva || !size) return false;
        pe->resourceRva = *rva;
        pe->resourceSize = *size;
    }
    // Section headers follow the optional header, 40 bytes each; a single unreadable header fails
    // the whole layout.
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
    // The first section whose virtual extent (the larger of its two sizes) holds rva decides, and
    // the range must then fit in its raw data. With RVA 0x1000 and raw data at 0x400, RVA 0x1010
    // maps to 0x410.
    for (const Section& s : pe.sections) {
        DWORD extent = std::max(s.virtualSize, s.rawSize);
        if (rva < s.virtualAddress || rva - s.virtualAddress >= extent) continue;
        DWORD delta = rva - s.virtualAddress;
        if (delta > s.rawSize || size > s.rawSize - delta) return std::nullopt;
        return std::size_t(s.rawOffset) + delta;
    }
    return std::nullopt;
}

// One level of the resource tree.
class ResourceTree {
public:
    // Offsets within the tree count from base, the file offset of the root directory, and size
    // bounds them; r_ is held by reference, so the tree must not outlive the Reader.
    ResourceTree(const Reader& r, std::size_t base, std::size_t size) : r_(r), base_(base), size_(size) {}

    enum class Entry { Data, Subdirectory };
    // The entry of a directory that matches id (any entry when id is null: the first), as its raw word.
    std::optional<DWORD> Lookup(std::size_t directory, const ResourceId* id, Entry kind) const {
        auto named = r_.U16(At(directory) + 12), ids = r_.U16(At(directory) + 14);
        if (!named || !ids || !Inside(directory, 16 + 8 * (*named + *ids))) return std::nullopt;
        for (DWORD i = 0; i < *named + *ids; ++i) {
            std::size_t entry = At(directory) + 16 + 8 * i;
            DWORD nameWord = *r_.U32(entry), target = *r_.U32(entry + 4);
            if (bool(target & 0x80000000u) != (kind == Entry::Subdirectory)) continue;
            if (!id || Matches(nameWord, *id)) return target & 0x7fffffffu;
        }
        return std::nullopt;
    }
    std::size_t At(std::size_t offset) const { return base_ + offset; }
    bool Inside(std::size_t offset, std::size_t n) const { return offset <= size_ && n <= size_ - offset; }

private:
    // A name word without the top bit is an integer id and matches only an id of the same value;
    // with the top bit, the low bits give the offset of a length-prefixed UTF-16 name, compared
    // without regard to case.
    bool Matches(DWORD nameWord, const ResourceId& id) const {
        if (!(nameWord & 0x80000000u)) return id.name.empty() && nameWord == id.id;
        if (id.name.empty()) return false;
        std::size_t at = nameWord & 0x7fffffffu;
        auto length = r_.U16(At(at));
        if (!length || !Inside(at, 2 + 2 * std::size_t(*length))) return false;
        ResourceId stored;
        for (DWORD i = 0; i < *length; ++i) stored.name.push_back(static_cast<char16_t>(*r_.U16(At(at) + 2 + 2 * i)));
        return SameResourceId(stored, id);
    }

    const Reader& r_;
    std::size_t base_, size_;
};

// Languages in the order FindResource prefers them: neutral, Russian, US English, then the first.
std::optional<DWORD> PickLanguage(const ResourceTree& tree, std::size_t directory) {
    for (WORD language : {0x0000, 0x0419, 0x0409}) {
        ResourceId id{language, {}};
        if (auto entry = tree.Lookup(directory, &id, ResourceTree::Entry::Data)) return entry;
    }
    // When none of the three is present, the first data entry is used; the result is nothing when
    // the directory has no data entries.
    return tree.Lookup(directory, nullptr, ResourceTree::Entry::Data);
}

void Put16At(std::vector<BYTE>& b, std::size_t at, DWORD v) {
    b[at] = static_cast<BYTE>(v);
    b[at + 1] = static_cast<BYTE>(v >> 8);
}
void Put32At(std::vector<BYTE>& b, std::size_t at, DWORD v) {
    Put16At(b, at, v & 0xffff);
    Put16At(b, at + 2, v >> 16);
}

}  // namespace

// When either side is an id, the two must be equal outright, so an id never matches a name.
bool SameResourceId(const ResourceId& a, const ResourceId& b) {
    if (a.name.empty() || b.name.empty()) return a == b;
    return NamesEqualIgnoreCase(Utf16ToUtf8(a.name), Utf16ToUtf8(b.name));
}

bool FindPeResource(std::span<const BYTE> image, const ResourceId& type, const ResourceId& name,
                    std::span<const BYTE>* out, DWORD* error) {
    Reader r(image);
    PeLayout pe;
    std::optional<std::size_t> base;
    // The root directory's 16-byte header must map into a section's raw data.
    if (ReadPeLayout(r, &pe) && pe.resourceRva) base = FileOffset(pe, pe.resourceRva, 16);
    if (!base) {
        *error = ERROR_RESOURCE_DATA_NOT_FOUND;
        return false;
    }
    std::size_t extent = image.size() - *base;
    ResourceTree tree(r, *base, extent);
    // Type and name select subdirectories, and the language level below them holds data entries.
    auto types = tree.Lookup(0, &type, ResourceTree::Entry::Subdirectory);
    if (!types) {
        *error = ERROR_RESOURCE_TYPE_NOT_FOUND;
        return false;
    }
    auto names = tree.Lookup(*types, &name, ResourceTree::Entry::Subdirectory);
    auto entry = names ? PickLanguage(tree, *names) : std::nullopt;
    if (!entry) {
        *error = ERROR_RESOURCE_NAME_NOT_FOUND;
        return false;
    }
    // The data entry holds the data's RVA and size, which map through the sections like the
    // directory's RVA.
    auto rva = r.U32(tree.At(*entry)), size = r.U32(tree.At(*entry) + 4);
    auto at = rva && size ? FileOffset(pe, *rva, *size) : std::nullopt;
    if (!at || !r.Has(*at, *size)) {
        *error = ERROR_RESOURCE_DATA_NOT_FOUND;  // the data lies past the end of a truncated file
        return false;
    }
    *out = image.subspan(*at, *size);
    return true;
}

// The headers fill the first 0x200 bytes, and the single .rsrc section, at RVA 0x1000, starts
// there: an 88-byte tree, then the version block, padded to 0x200. A 500-byte block gives 588
// bytes, a raw size of 0x400 and a 0x600-byte image.
std::vector<BYTE> BuildVersionPe(std::span<const BYTE> versionBlock, WORD language) {
    // kOptional follows the signature and the 20-byte COFF header at 0x40; kSection follows the
    // 224-byte PE32 optional header; kData covers three 24-byte directories and a 16-byte data
    // entry.
    constexpr std::size_t kOptional = 0x58, kSection = kOptional + 224, kRaw = 0x200, kData = 88;
    constexpr DWORD kRva = 0x1000;
    std::size_t rawSize = (kData + versionBlock.size() + 0x1ff) & ~std::size_t(0x1ff);
    std::vector<BYTE> pe(kRaw + rawSize, 0);
    pe[0] = 'M';
    pe[1] = 'Z';
    Put32At(pe, 0x3C, 0x40);
    std::memcpy(pe.data() + 0x40, "PE\0\0", 4);
    Put16At(pe, 0x44, 0x14c);  // i386
    Put16At(pe, 0x46, 1);
    Put16At(pe, 0x54, 224);
    Put16At(pe, 0x56, 0x0102);  // executable, 32-bit
    Put16At(pe, kOptional, 0x10b);
    Put32At(pe, kOptional + 8, static_cast<DWORD>(rawSize));
    Put32At(pe, kOptional + 28, 0x400000);
    Put32At(pe, kOptional + 32, 0x1000);
    Put32At(pe, kOptional + 36, 0x200);
    Put16At(pe, kOptional + 40, 5);
    Put16At(pe, kOptional + 48, 5);
    // SizeOfImage is the section's RVA plus its raw size rounded up to the 0x1000 section
    // alignment, 0x2000 for the example above.
    Put32At(pe, kOptional + 56, kRva + static_cast<DWORD>((rawSize + 0xfff) & ~std::size_t(0xfff)));
    Put32At(pe, kOptional + 60, kRaw);
    Put16At(pe, kOptional + 68, 2);  // GUI
    Put32At(pe, kOptional + 92, 16);
    Put32At(pe, kOptional + 96 + 2 * 8, kRva);
    Put32At(pe, kOptional + 100 + 2 * 8, static_cast<DWORD>(kData + versionBlock.size()));
    std::memcpy(pe.data() + kSection, ".rsrc", 5);
    // The virtual size is exact, while the raw size is rounded to the 0x200 file alignment.
    Put32At(pe, kSection + 8, static_cast<DWORD>(kData + versionBlock.size()));
    Put32At(pe, kSection + 12, kRva);
    Put32At(pe, kSection + 16, static_cast<DWORD>(rawSize));
    Put32At(pe, kSection + 20, kRaw);
    Put32At(pe, kSection + 36, 0x40000040);  // initialised data, readable
    // Type 16 -> name 1 -> language -> data entry -> data, each directory with one id entry.
    const std::size_t levels[3][3] = {{0, 16, 24 | 0x80000000u}, {24, 1, 48 | 0x80000000u}, {48, language, 72}};
    for (const auto& level : levels) {
        // Offset 14 is the id entry count; the named count at 12 stays 0.
        Put16At(pe, kRaw + level[0] + 14, 1);
        Put32At(pe, kRaw + level[0] + 16, static_cast<DWORD>(level[1]));
        Put32At(pe, kRaw + level[0] + 20, static_cast<DWORD>(level[2]));
    }
    Put32At(pe, kRaw + 72, kRva + kData);
    Put32At(pe, kRaw + 76, static_cast<DWORD>(versionBlock.size()));
    std::memcpy(pe.data() + kRaw + kData, versionBlock.data(), versionBlock.size());
    return pe;
}

}  // namespace platform::detail
