// Resources of an ELF module: each one a record in the module's section kResourceSection, where
// FindResourceA finds it. Records of several objects lie one after another in the linked section.
#pragma once
#include "platform/types.h"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace platform {

inline constexpr char kResourceSection[] = ".ulko_resources";

// A record, little-endian and 8-aligned: "URES", its whole size (a multiple of 8), the data's size,
// the type's and the name's lengths (two bytes each), then the type and the name (ASCII, "#n" for an
// id, no terminator), the data and zeros up to the size.
inline constexpr BYTE kResourceMagic[4] = {'U', 'R', 'E', 'S'};
inline constexpr std::size_t kResourceHeaderSize = 16;

constexpr std::size_t ResourceRecordSize(std::string_view type, std::string_view name, std::size_t dataSize) {
    return (kResourceHeaderSize + type.size() + name.size() + dataSize + 7) / 8 * 8;
}

// The record at compile time. A module keeps it as
//   [[gnu::used, gnu::section(".ulko_resources")]] alignas(8) constexpr auto kRecord = BuildResourceRecord<N>(...);
// so that the linker lays the records of its objects end to end.
template <std::size_t Size>
constexpr std::array<BYTE, Size> BuildResourceRecord(std::string_view type, std::string_view name,
                                                     std::span<const BYTE> data) {
    std::array<BYTE, Size> out{};
    auto put = [&out](std::size_t at, std::size_t value, std::size_t bytes) {
        for (std::size_t i = 0; i < bytes; ++i) out[at + i] = static_cast<BYTE>(value >> (8 * i));
    };
    for (std::size_t i = 0; i < 4; ++i) out[i] = kResourceMagic[i];
    put(4, Size, 4);
    put(8, data.size(), 4);
    put(12, type.size(), 2);
    put(14, name.size(), 2);
    std::size_t at = kResourceHeaderSize;
    for (char c : type) out[at++] = static_cast<BYTE>(c);
    for (char c : name) out[at++] = static_cast<BYTE>(c);
    for (BYTE b : data) out[at++] = b;
    return out;
}

}  // namespace platform
