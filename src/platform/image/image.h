// Executable images, the area's header for kernel's resources and the version calls: the resource
// directory of a PE image, a one-resource PE for the root's winver.exe, a named ELF section and the
// resource records of an ELF module, and a file mapped for reading. Every offset read from an image is
// checked against its length.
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

// The resource's bytes among the records of an ELF module's resource section (platform/kernel/
// resource_record.h); false with the FindResource error in *error. A damaged record ends the search.
bool FindElfResource(std::span<const BYTE> section, const ResourceId& type, const ResourceId& name,
                     std::span<const BYTE>* out, DWORD* error);

// A file mapped read-only for the life of the object; error() is the errno of a failure (an empty file
// maps to no bytes without one).
class MappedFile {
public:
    explicit MappedFile(const std::string& linuxPath);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    int error() const { return error_; }
    std::span<const BYTE> bytes() const { return bytes_; }

private:
    std::span<const BYTE> bytes_;
    int error_ = 0;
};

}  // namespace platform::detail
