// Named sections of ELF files, 32- and 64-bit little-endian: where our own executables keep their
// version block.
#include "image/image.h"

#include <cstdint>
#include <cstring>
#include <optional>

namespace platform::detail {
namespace {

std::optional<std::uint64_t> Le(std::span<const BYTE> b, std::size_t at, std::size_t n) {
    if (at > b.size() || n > b.size() - at) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(b[at + i]) << (8 * i);
    return v;
}

}  // namespace

bool FindElfSection(std::span<const BYTE> file, std::string_view name, std::span<const BYTE>* out) {
    if (file.size() < 0x34 || std::memcmp(file.data(), "\x7f" "ELF", 4) != 0 || file[5] != 1) return false;
    bool wide = file[4] == 2;
    auto table = Le(file, wide ? 0x28 : 0x20, wide ? 8 : 4);
    auto entrySize = Le(file, wide ? 0x3A : 0x2E, 2), count = Le(file, wide ? 0x3C : 0x30, 2);
    auto namesIndex = Le(file, wide ? 0x3E : 0x32, 2);
    if (!table || !entrySize || !count || !namesIndex || *namesIndex >= *count || *entrySize < (wide ? 0x28u : 0x18u))
        return false;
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
        std::size_t room = *namesSize - *nameAt;
        if (strnlen(sectionName, room) != name.size() || std::memcmp(sectionName, name.data(), name.size()) != 0) continue;
        if (*at > file.size() || *size > file.size() - *at) return false;
        *out = file.subspan(*at, *size);
        return true;
    }
    return false;
}

}  // namespace platform::detail
