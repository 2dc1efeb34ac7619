// Private to kernel's modules and resources: what FindResource reads from a module, and the names it
// takes.
#pragma once
#include "image/image.h"
#include "kernel/internal.h"

#include <memory>
#include <vector>

namespace platform::detail {

// "#12" names id 12, as FindResource reads it; false for an empty name.
bool ResourceIdFrom(LPCSTR text, ResourceId* out);

// What the resource functions read from a module: the program's registered table, image bytes, and
// the resource records of the module's ELF file.
struct ModuleResourceSource {
    bool own = false;
    std::shared_ptr<const std::vector<BYTE>> image;  // a data-file module's file; null for others
    std::string elfFile;  // the Linux path of a loaded module's file (the program's, a shared object's)
};
// False with ERROR_MOD_NOT_FOUND for a handle that is no module. NULL is the program.
bool ResourceSourceOf(HMODULE module, ModuleResourceSource* out);
// HRSRC records of a module are dropped when it is unloaded.
void ForgetModuleResources(HMODULE module);
HMODULE ProgramModule();

}  // namespace platform::detail
