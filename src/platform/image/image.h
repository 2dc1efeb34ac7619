// Executable images, the area's header for kernel's resources and the version calls: the resource
// directory of a PE image, a one-resource PE for the root's winver.exe, and a named ELF section.
// Every offset read from an image is checked against its length.
#pragma once
#include "platform/types.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::detail {

// A resource type or name: a MAKEINTRESOURCE id or an upper-cased UTF-16 name.
struct ResourceId {
    WORD id = 0;
    std::u16string name;  // empty for an id
    bool operator==(const ResourceId&) const = default;
};
// Names compare without regard to case, as Windows upper-cases them.
bool SameResourceId(const ResourceId& a, const ResourceId& b);

// The resource's bytes inside a PE image; false with the FindResource error set in *error.
bool FindPeResource(std::span<const BYTE> image, const ResourceId& type, const ResourceId& name,
                    std::span<const BYTE>* out, DWORD* error);

// A PE32 image holding one RT_VERSION resource (id 1, the given language): the winver.exe of the root.
std::vector<BYTE> BuildVersionPe(std::span<const BYTE> versionBlock, WORD language);

// The bytes of a named section of an ELF file; false when it is no ELF file or lacks the section.
bool FindElfSection(std::span<const BYTE> file, std::string_view name, std::span<const BYTE>* out);

}  // namespace platform::detail
