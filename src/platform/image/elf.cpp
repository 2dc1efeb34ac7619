// Named sections of ELF files, 32- and 64-bit little-endian: where our own executables keep their
// version block and modules their resource records.
#include "image/image.h"
#include "kit/kit.h"
#include "platform/kernel/resource_record.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace platform::detail {
namespace {

// Reads n bytes at at as a little-endian number, or nothing when they run past b; comparing n with
// size - at keeps at + n from overflowing. Bytes 34 12 with n = 2 give 0x1234.
std::optional<std::uint64_t> Le(std::span<const BYTE> b, std::size_t at, std::size_t n) {
    if (at > b.size() || n > b.size() - at) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(b[at + i]) << (8 * i);
    return v;
}

// A record's type or name: "#n" is the id n, anything else a name (ASCII).
ResourceId RecordId(std::span<const BYTE> text) {
    std::string s(reinterpret_cast<const char*>(text.data()), text.size());
    // Only "#" and one to five digits counts as an id: digits alone keep stoul from throwing, and
    // five of them keep it from overflowing.
    if (s.size() > 1 && s[0] == '#' && s.find_first_not_of("0123456789", 1) == std::string::npos && s.size() <= 6) {
        unsigned long id = std::stoul(s.substr(1));
        // "#0" and values above 0xffff, such as "#70000", fall through and become names.
        if (id > 0 && id <= 0xffff) return {static_cast<WORD>(id), {}};
    }
    return {0, AnsiToUtf16(s)};
}

}  // namespace

bool FindElfResource(std::span<const BYTE> section, const ResourceId& type, const ResourceId& name,
                     std::span<const BYTE>* out, DWORD* error) {
    using platform::kResourceHeaderSize;
    bool typeSeen = false;
    std::size_t at = 0;
    while (at + kResourceHeaderSize <= section.size()) {
        if (*Le(section, at, 4) == 0) {  // the linker's padding between two objects' records
            at += 4;
            continue;
        }
        auto size = Le(section, at + 4, 4), dataSize = Le(section, at + 8, 4);
        auto typeLength = Le(section, at + 12, 2), nameLength = Le(section, at + 14, 2);
        // A wrong magic, a size that is not a multiple of 8, a record running past the section's
        // end, or type, name and data longer than the record all end the walk.
        if (std::memcmp(section.data() + at, platform::kResourceMagic, 4) != 0 || *size % 8 != 0 ||
            *size > section.size() - at || kResourceHeaderSize + *typeLength + *nameLength + *dataSize > *size)
            break;
        std::span<const BYTE> record = section.subspan(at, *size);
        std::size_t textAt = kResourceHeaderSize;
        // The type is compared before the name, and any record of the right type sets typeSeen,
        // which makes the final error NAME_NOT_FOUND rather than TYPE_NOT_FOUND.
        if (SameResourceId(RecordId(record.subspan(textAt, *typeLength)), type)) {
            typeSeen = true;
            if (SameResourceId(RecordId(record.subspan(textAt + *typeLength, *nameLength)), name)) {
                *out = record.subspan(textAt + *typeLength + *nameLength, *dataSize);
                return true;
            }
        }
        at += *size;
    }
    *error = typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND;
    return false;
}

bool FindElfSection(std::span<const BYTE> file, std::string_view name, std::span<const BYTE>* out) {
    // Needs room for a 32-bit ELF header (0x34 bytes), the magic, and byte 5 equal to 1
    // (little-endian); byte 4 equal to 2 picks the 64-bit layout, and any other value the 32-bit
    // one.
    if (file.size() < 0x34 || std::memcmp(file.data(), "\x7f" "ELF", 4) != 0 || file[5] != 1) return false;
    bool wide = file[4] == 2;
    auto table = Le(file, wide ? 0x28 : 0x20, wide ? 8 : 4);
    auto entrySize = Le(file, wide ? 0x3A : 0x2E, 2), count = Le(file, wide ? 0x3C : 0x30, 2);
    auto namesIndex = Le(file, wide ? 0x3E : 0x32, 2);
    // The minimum entry size covers the last field read from a section header (size at 0x20 + 8 or
    // 0x14 + 4), and the names section must be one of the counted headers.
    if (!table || !entrySize || !count || !namesIndex || *namesIndex >= *count || *entrySize < (wide ? 0x28u : 0x18u))
        return false;
    // Reads a field of section header i at its 64- or 32-bit offset; the 32-bit layout always
    // reads 4 bytes.
    auto header = [&](std::uint64_t i, std::size_t field64, std::size_t field32, std::size_t n64) {
        std::uint64_t at = *table + i * *entrySize;
        return at > file.size() ? std::nullopt : Le(file, at + (wide ? field64 : field32), wide ? n64 : 4);
    };
    auto namesAt = header(*namesIndex, 0x18, 0x10, 8), namesSize = header(*namesIndex, 0x20, 0x14, 8);
    if (!namesAt || !namesSize || *namesAt > file.size() || *namesSize > file.size() - *namesAt) return false;
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto nameAt = header(i, 0, 0, 4), type = header(i, 4, 4, 4);
        auto at = header(i, 0x18, 0x10, 8), size = header(i, 0x20, 0x14, 8);
        if (!nameAt || !type || !at || !size || *nameAt >= *namesSize || *type == 8 /* NOBITS */) continue;
        const char* sectionName = reinterpret_cast<const char*>(file.data() + *namesAt + *nameAt);
        // strnlen stops at the end of the names table, so an unterminated last name cannot be read
        // past it; the length test keeps ".rsrc2" from matching ".rsrc".
        std::size_t room = *namesSize - *nameAt;
        if (strnlen(sectionName, room) != name.size() || std::memcmp(sectionName, name.data(), name.size()) != 0) continue;
        // The first section with the name decides: if its bytes lie outside the file, the search
        // fails instead of going on.
        if (*at > file.size() || *size > file.size() - *at) return false;
        *out = file.subspan(*at, *size);
        return true;
    }
    return false;
}

}  // namespace platform::detail
