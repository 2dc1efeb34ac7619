// The PE and version-resource reader: the bytes as a file in the root, read for its version block and
// its resources as the program reads a module's version.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/win32.h"
#include "support/fuzz_root.h"

namespace {

// The module's Windows path; it is mapped to a host path once, and the input is written there on
// every run.
constexpr const char* kModule = "C:\\fuzz\\module.dll";

void Query(const std::vector<BYTE>& block, const char* subBlock) {
    void* value = nullptr;
    UINT length = 0;
    VerQueryValueA(block.data(), subBlock, &value, &length);
}

// Gets the version block's size first; zero means the file has no readable version block, and the
// handle from that call is passed back.
void VersionInfo() {
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(kModule, &handle);
    if (size == 0) return;
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoA(kModule, handle, size, block.data())) return;
    Query(block, "\\");
    Query(block, "\\VarFileInfo\\Translation");
    void* value = nullptr;
    UINT length = 0;
    // Translation holds WORD pairs of language and code page, so at least four bytes give the
    // first pair; 0x0419 and 0x04e3 format as "041904e3", which fits the 64-byte path.
    if (VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &value, &length) && length >= 4) {
        const auto* pair = static_cast<const WORD*>(value);
        char path[64];
        std::snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\FileVersion", pair[0], pair[1]);
        Query(block, path);
    }
    Query(block, "\\StringFileInfo\\041904e3\\ProductName");
    Query(block, "\\StringFileInfo");
}

void Resources() {
    // Loaded as a data file, so only its resources are read; each type is looked up under ID 1.
    HMODULE module = LoadLibraryExA(kModule, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) return;
    for (LPCSTR type : {RT_VERSION, RT_RCDATA}) {
        HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(1), type);
        if (!found) continue;
        HGLOBAL loaded = LoadResource(module, found);
        const BYTE* bytes = static_cast<const BYTE*>(LockResource(loaded));
        DWORD size = SizeofResource(module, found);
        // The volatile sum forces a read of every byte up to the size the module reports.
        volatile BYTE sum = 0;
        for (DWORD i = 0; bytes && i < size; ++i) sum = sum + bytes[i];
    }
    // Looks up a named resource under the "#" form of a numeric type.
    FindResourceA(module, "NAMED", "#10");
    FreeLibrary(module);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulko::fuzz::FreshRoot();
    static const std::string path = [] {
        std::string mapped;
        DWORD error = 0;
        platform::MapWindowsPath(kModule, &mapped, &error);
        return mapped;
    }();
    // An input that cannot be written is skipped.
    if (!ulko::fuzz::WriteFile(path, data, size)) return 0;
    VersionInfo();
    Resources();
    return 0;
}
