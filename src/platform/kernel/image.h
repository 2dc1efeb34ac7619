// Private to modules, resources and version information: module images, resource lookup and the ELF
// section reader.
#pragma once
#include "kernel/internal.h"

#include <span>
#include <string>
#include <vector>

namespace platform::detail {

// A resource type or name: a MAKEINTRESOURCE id or an upper-cased UTF-16 name.
struct ResourceId {
    WORD id = 0;
    std::u16string name;  // empty for an id
    bool operator==(const ResourceId&) const = default;
};
// "#12" names id 12, as FindResource reads it; false for an empty name.
bool ResourceIdFrom(LPCSTR text, ResourceId* out);

// What the resource functions read from a module: the program's registered table, or image bytes.
struct ModuleResourceSource {
    bool own = false;
    std::shared_ptr<const std::vector<BYTE>> image;  // a data-file module's file; null for others
};
// False with ERROR_MOD_NOT_FOUND for a handle that is no module. NULL is the program.
bool ResourceSourceOf(HMODULE module, ModuleResourceSource* out);
// HRSRC records of a module are dropped when it is unloaded.
void ForgetModuleResources(HMODULE module);
HMODULE ProgramModule();
// The program's Windows path ("program.dir" and "program.exe"); its version is the running executable's.
std::string ProgramModulePath();

// The resource's bytes inside a PE image; false with the FindResource error set in *error.
bool FindPeResource(std::span<const BYTE> image, const ResourceId& type, const ResourceId& name,
                    std::span<const BYTE>* out, DWORD* error);

// The bytes of a named section of an ELF file; false when it is no ELF file or lacks the section.
bool FindElfSection(std::span<const BYTE> file, std::string_view name, std::span<const BYTE>* out);

// A PE32 image holding one RT_VERSION resource (id 1, the given language): the winver.exe of the root.
std::vector<BYTE> BuildVersionPe(std::span<const BYTE> versionBlock, WORD language);

}  // namespace platform::detail
