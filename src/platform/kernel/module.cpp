// Modules: Linux shared objects named like DLLs loaded by dlopen along Windows's search order inside
// the root, data-file modules for resources and message tables, the program itself, and the system
// modules that every Windows has, whose exports are the layer's own functions.
#include "kernel/modules.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace platform::detail {
namespace {

// Program is the executable, System a listed name with a built-in export list and no file, Shared
// an object opened by dlopen, and DataFile a file's bytes read into memory.
enum class ModuleKind { Program, System, Shared, DataFile };

using Export = SystemExport;

// Modules are keyed by handle in the registry. refs is 0 for a listed system module nobody has
// loaded yet; FindLoadedByName and GetModuleHandleA skip such modules.
struct Module {
    ModuleKind kind;
    ULONG_PTR handle = 0;
    std::string windowsPath;  // ANSI
    std::string linuxPath;
    std::string baseName;  // lower case, UTF-8
    int refs = 0;
    bool pinned = false;  // never unloaded (the program, kernel32)
    void* dl = nullptr;
    std::vector<Export> exports;                     // system modules
    std::shared_ptr<const std::vector<BYTE>> image;  // data files
};

constexpr ULONG_PTR kProgramHandle = 0x00400000;
constexpr ULONG_PTR kSystemBase = 0x70000000;
constexpr ULONG_PTR kLoadBase = 0x10000000;
// All bases and the stride are even, so setting kDataFileBit never produces another module's
// handle. The 18 system modules run from 0x70000000 to 0x70110000.
constexpr ULONG_PTR kStride = 0x10000;
constexpr ULONG_PTR kDataFileBit = 1;  // Windows marks data-file module handles in the low bit

// The system modules every supported Windows carries; kernel32 and ntdll are in every process.
constexpr const char* kSystemModules[] = {
    "kernel32.dll", "ntdll.dll",   "user32.dll", "advapi32.dll", "gdi32.dll",    "shell32.dll",
    "ole32.dll",    "oleaut32.dll", "version.dll", "crypt32.dll", "wininet.dll", "winhttp.dll",
    "winscard.dll", "ws2_32.dll",   "iphlpapi.dll", "rpcrt4.dll", "shlwapi.dll", "comdlg32.dll",
};

// Lowers ASCII A–Z and the Cyrillic capitals U+0410–U+042F (+32) and U+0400–U+040F (+80). For
// example, U+0401 becomes U+0451; other characters are kept.
std::string LowerName(std::string_view utf8) {
    std::u16string w = Utf8ToUtf16(utf8);
    for (char16_t& ch : w) {
        if (ch >= u'A' && ch <= u'Z') ch = static_cast<char16_t>(ch + 32);
        else if (ch >= 0x0410 && ch <= 0x042F) ch = static_cast<char16_t>(ch + 32);
        else if (ch >= 0x0400 && ch <= 0x040F) ch = static_cast<char16_t>(ch + 80);
    }
    return Utf16ToUtf8(w);
}

std::string FileNamePart(const std::string& windowsPath) {
    // A drive colon counts as a separator, so "C:foo.dll" gives "foo.dll".
    std::size_t cut = windowsPath.find_last_of("\\/:");
    return cut == std::string::npos ? windowsPath : windowsPath.substr(cut + 1);
}

// The exports the layer's higher areas offer for a system module, kept until the registry is made.
struct Offered {
    std::mutex lock;
    std::map<std::string, std::vector<Export>> exports;
    bool taken = false;  // the registry has them
};
Offered& offered() {
    static Offered* o = new Offered;
    return *o;
}

class Registry {
public:
    std::recursive_mutex lock;  // dlopen runs constructors that may load modules themselves
    std::map<ULONG_PTR, std::shared_ptr<Module>> modules;
    ULONG_PTR nextLoad = kLoadBase;

    // System modules get handles in list order. Only kernel32 and ntdll start pinned with one
    // reference, and the rest start unloaded. dlopen(nullptr) opens the main program itself.
    Registry() {
        ULONG_PTR system = kSystemBase;
        for (const char* name : kSystemModules) {
            auto m = std::make_shared<Module>();
            m->kind = ModuleKind::System;
            m->handle = system;
            system += kStride;
            m->baseName = name;
            m->windowsPath = std::string("C:\\Windows\\system32\\") + name;
            m->pinned = m->baseName == "kernel32.dll" || m->baseName == "ntdll.dll";
            m->refs = m->pinned ? 1 : 0;
            modules.emplace(m->handle, m);
        }
        auto program = std::make_shared<Module>();
        program->kind = ModuleKind::Program;
        program->handle = kProgramHandle;
        program->pinned = true;
        program->refs = 1;
        program->dl = dlopen(nullptr, RTLD_NOW);
        modules.emplace(program->handle, program);
        AddSystemExports();
    }

    std::shared_ptr<Module> Find(ULONG_PTR handle) {
        auto it = modules.find(handle);
        return it == modules.end() ? nullptr : it->second;
    }
    // Returns null for a name not in kSystemModules. OfferSystemExports and AddSystemExports use
    // the result unchecked, so their dll names must be listed ones.
    std::shared_ptr<Module> FindSystem(const std::string& baseName) {
        for (auto& [h, m] : modules)
            if (m->kind == ModuleKind::System && m->baseName == baseName) return m;
        return nullptr;
    }
    // A loaded module (not a data file) by its lower-case file name.
    std::shared_ptr<Module> FindLoadedByName(const std::string& baseName) {
        for (auto& [h, m] : modules) {
            if (m->kind == ModuleKind::DataFile || m->refs == 0) continue;
            // The program's baseName is never set, so its name is derived from the setting on each
            // call.
            if (m->kind == ModuleKind::Program ? ProgramBaseName() == baseName : m->baseName == baseName) return m;
        }
        return nullptr;
    }
    std::shared_ptr<Module> FindSharedByPath(const std::string& linuxPath) {
        for (auto& [h, m] : modules)
            if (m->kind == ModuleKind::Shared && m->linuxPath == linuxPath) return m;
        return nullptr;
    }
    ULONG_PTR NextHandle() {
        // Handles are never reused; each load takes the next stride above the last.
        ULONG_PTR h = nextLoad;
        nextLoad += kStride;
        return h;
    }
    static std::string ProgramBaseName() { return LowerName(Setting("program.exe")); }

private:
    void AddSystemExports();
};

Registry& registry() {
    // Never destroyed, so handles stay valid during static destruction.
    static Registry* r = new Registry;  // modules stay loaded until exit
    return *r;
}

}  // namespace

// Exports are appended, and FindExport returns the first name that passes the version check, so an
// earlier entry of the same name wins. Always returns true.
bool OfferSystemExports(const std::string& dll, std::vector<SystemExport> exports) {
    {
        // The offered lock is released before the registry lock is taken; AddSystemExports takes
        // the offered lock while building the registry.
        std::lock_guard guard(offered().lock);
        if (!offered().taken) {
            std::vector<Export>& to = offered().exports[dll];
            to.insert(to.end(), exports.begin(), exports.end());
            return true;
        }
    }
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    std::vector<Export>& to = r.FindSystem(dll)->exports;
    to.insert(to.end(), exports.begin(), exports.end());
    return true;
}

namespace {

// What code finds by GetProcAddress, and what a shared object's import table binds to.
void Registry::AddSystemExports() {
    // Assignment replaces kernel32's list before the offered exports are appended. The third value
    // is the minimum declared Windows: 510 means 5.1 or later, and 0 is always visible.
    FindSystem("kernel32.dll")->exports = {
        {"GetNativeSystemInfo", ToFarProc(&GetNativeSystemInfo), 510},
        {"GetSystemInfo", ToFarProc(&GetSystemInfo), 0},
        {"GetVersionExA", ToFarProc(&GetVersionExA), 0},
        {"TzSpecificLocalTimeToSystemTime", ToFarProc(&TzSpecificLocalTimeToSystemTime), 510},
        {"SystemTimeToTzSpecificLocalTime", ToFarProc(&SystemTimeToTzSpecificLocalTime), 500},
        {"LocalAlloc", ToFarProc(&LocalAlloc), 0},
        {"LocalFree", ToFarProc(&LocalFree), 0},
        {"GlobalAlloc", ToFarProc(&GlobalAlloc), 0},
        {"GlobalFree", ToFarProc(&GlobalFree), 0},
    };
    std::lock_guard guard(offered().lock);
    for (auto& [dll, exports] : offered().exports) {
        std::vector<Export>& to = FindSystem(dll)->exports;
        to.insert(to.end(), exports.begin(), exports.end());
    }
    offered().taken = true;
}

// "6.1" gives 610, "10.0" gives 1000, and "5" gives 500. A missing or unparsable setting gives 0,
// which hides every export with a non-zero minimum.
int DeclaredWindows() {
    std::string v = Setting("windows.version");
    unsigned major = 0, minor = 0;
    if (std::sscanf(v.c_str(), "%u.%u", &major, &minor) < 1) return 0;
    return static_cast<int>(major * 100 + minor * 10);
}

bool IsRegularFile(const std::string& linuxPath) {
    struct stat st;
    // stat follows symbolic links; a directory is not accepted.
    return stat(linuxPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The name with ".dll" when it has no extension; a trailing point means "no extension" and is dropped.
std::string WithDefaultExtension(std::string name) {
    // "kernel32" becomes "kernel32.dll", "foo." becomes "foo", and "foo.drv" is unchanged. Only
    // the file part is checked, so "dir.d\\foo" still gains ".dll".
    std::string file = FileNamePart(name);
    if (!file.empty() && file.back() == '.') {
        name.pop_back();
        return name;
    }
    if (file.find('.') == std::string::npos) name += ".dll";
    return name;
}

// Any backslash, slash or colon makes the name a path, so "C:foo" counts as one.
bool HasPath(const std::string& name) { return name.find_first_of("\\/:") != std::string::npos; }

std::vector<std::string> SearchFolders() {
    // Search order: the program's folder, System32, Windows, the current directory, then each
    // non-empty Path entry.
    std::vector<std::string> folders = {Utf8ToAnsi(Setting("program.dir")), "C:\\Windows\\System32", "C:\\Windows",
                                        CurrentDirectory()};
    DWORD size = GetEnvironmentVariableA("Path", nullptr, 0);
    if (size == 0) return folders;
    std::string path(size, '\0');
    DWORD got = GetEnvironmentVariableA("Path", path.data(), size);
    // On success got excludes the terminator and is below size. Otherwise, for instance when the
    // value grew between calls, Path is treated as empty.
    path.resize(got < size ? got : 0);
    for (std::string& folder : SplitNonEmpty(path, ';')) folders.push_back(std::move(folder));
    return folders;
}

// The Windows and Linux paths of the file a bare name finds, or false with ERROR_MOD_NOT_FOUND.
bool SearchModule(const std::string& name, std::string* windowsPath, std::string* linuxPath) {
    for (const std::string& folder : SearchFolders()) {
        // The first folder whose mapped path is a regular file wins. Folders that fail to map are
        // skipped silently.
        std::string candidate = folder + (folder.empty() || folder.back() == '\\' ? "" : "\\") + name;
        DWORD error = 0;
        if (MapWindowsPath(candidate.c_str(), linuxPath, &error) && IsRegularFile(*linuxPath)) {
            *windowsPath = candidate;
            return true;
        }
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
}

bool LocateModule(const std::string& name, std::string* windowsPath, std::string* linuxPath) {
    if (!HasPath(name)) return SearchModule(name, windowsPath, linuxPath);
    // A name with a path is not searched; mapping failure and a non-file both give
    // ERROR_MOD_NOT_FOUND, and the path is kept as written.
    if (!MapPathOrFail(name.c_str(), linuxPath)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    if (!IsRegularFile(*linuxPath)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    *windowsPath = name;
    return true;
}

bool LooksLikeElf(const std::string& linuxPath) {
    std::ifstream in(linuxPath, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    // A missing, unreadable or shorter-than-four-byte file is not ELF.
    return in && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

// dlopen's failure as Windows reports a module that does not load.
DWORD DlopenError(const std::string& linuxPath) {
    // Must run right after the failed dlopen, because dlerror reports only the latest error.
    // Non-ELF files are classed before dlerror is read.
    if (!LooksLikeElf(linuxPath)) return ERROR_BAD_EXE_FORMAT;
    const char* why = dlerror();
    std::string text = why ? why : "";
    if (text.find("undefined symbol") != std::string::npos) return ERROR_PROC_NOT_FOUND;
    if (text.find("cannot open shared object") != std::string::npos) return ERROR_MOD_NOT_FOUND;
    return ERROR_BAD_EXE_FORMAT;
}

HMODULE AsHandle(ULONG_PTR h) { return reinterpret_cast<HMODULE>(h); }

FARPROC FindExport(const Module& m, LPCSTR name);

// Fills the slots of the module's own "ulko_imports" table (not one of a library it links against);
// false when a row names a system module or an export that is not there. A module without a table
// imports nothing.
bool BindImports(Registry& r, void* dl) {
    // A temporary Module reuses FindExport's own-exports check, so an "ulko_imports" defined in a
    // dependency is ignored.
    Module own;
    own.kind = ModuleKind::Shared;
    own.dl = dl;
    auto table = reinterpret_cast<const ULKO_IMPORT*>(FindExport(own, "ulko_imports"));
    for (const ULKO_IMPORT* row = table; row && row->module; ++row) {
        // Row module names get the default extension and lower-casing, so "KERNEL32" matches
        // "kernel32.dll". Only system modules can be imported.
        auto system = r.FindSystem(LowerName(AnsiToUtf8(WithDefaultExtension(row->module))));
        FARPROC address = system && row->name ? FindExport(*system, row->name) : nullptr;
        if (!address || !row->slot) return false;
        *row->slot = address;
    }
    return true;
}

HMODULE LoadShared(Registry& r, const std::string& windowsPath, const std::string& linuxPath) {
    // The same Linux path gives the same handle with one more reference.
    if (auto loaded = r.FindSharedByPath(linuxPath)) {
        ++loaded->refs;
        return AsHandle(loaded->handle);
    }
    if (!LooksLikeElf(linuxPath)) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    // RTLD_NOW makes unresolved symbols fail here rather than on first call, and RTLD_LOCAL keeps
    // the object's symbols out of the global scope. Constructors run while the registry lock is
    // held.
    void* dl = dlopen(linuxPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        SetLastError(DlopenError(linuxPath));
        return nullptr;
    }
    // An import that cannot be bound closes the object again and reports ERROR_PROC_NOT_FOUND.
    if (!BindImports(r, dl)) {
        dlclose(dl);
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    auto m = std::make_shared<Module>();
    m->kind = ModuleKind::Shared;
    m->handle = r.NextHandle();
    m->windowsPath = windowsPath;
    m->linuxPath = linuxPath;
    m->baseName = LowerName(AnsiToUtf8(FileNamePart(windowsPath)));
    m->refs = 1;
    m->dl = dl;
    r.modules.emplace(m->handle, m);
    return AsHandle(m->handle);
}

HMODULE LoadDataFile(Registry& r, const std::string& windowsPath, const std::string& linuxPath) {
    // Any failure to open is reported as ERROR_ACCESS_DENIED.
    std::ifstream in(linuxPath, std::ios::binary);
    if (!in) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The whole file is read into memory. Each call makes a new module, even for a file already
    // loaded as data.
    auto image = std::make_shared<std::vector<BYTE>>(std::istreambuf_iterator<char>(in),
                                                     std::istreambuf_iterator<char>());
    auto m = std::make_shared<Module>();
    m->kind = ModuleKind::DataFile;
    m->handle = r.NextHandle() | kDataFileBit;
    m->windowsPath = windowsPath;
    m->linuxPath = linuxPath;
    m->baseName = LowerName(AnsiToUtf8(FileNamePart(windowsPath)));
    m->refs = 1;
    m->image = std::move(image);
    r.modules.emplace(m->handle, m);
    return AsHandle(m->handle);
}

// System modules and the program answer a bare name (or, for system modules, their own path).
std::shared_ptr<Module> BuiltinFor(Registry& r, const std::string& name) {
    std::string base = LowerName(AnsiToUtf8(FileNamePart(name)));
    if (HasPath(name)) {
        std::string folder = name.substr(0, name.size() - FileNamePart(name).size());
        if (!NamesEqualIgnoreCase(AnsiToUtf8(folder), "C:\\Windows\\System32\\")) return nullptr;
    }
    if (auto system = r.FindSystem(base)) return system;
    if (!HasPath(name) && base == Registry::ProgramBaseName()) return r.Find(kProgramHandle);
    return nullptr;
}

HMODULE Load(const char* name, DWORD flags) {
    // A null name is ERROR_INVALID_PARAMETER, and an empty one is ERROR_MOD_NOT_FOUND.
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!*name) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::string wanted = WithDefaultExtension(name);
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    // For built-ins the data-file flag only sets the low bit of the returned handle; the reference
    // is still counted unless the module is pinned.
    if (auto builtin = BuiltinFor(r, wanted)) {
        if (!builtin->pinned) ++builtin->refs;
        return AsHandle(builtin->handle | ((flags & LOAD_LIBRARY_AS_DATAFILE) ? kDataFileBit : 0));
    }
    // A bare name matches an already loaded module by base name before any disk search.
    if (!HasPath(wanted) && !(flags & LOAD_LIBRARY_AS_DATAFILE)) {
        if (auto loaded = r.FindLoadedByName(LowerName(AnsiToUtf8(wanted)))) {
            ++loaded->refs;
            return AsHandle(loaded->handle);
        }
    }
    std::string windowsPath, linuxPath;
    if (!LocateModule(wanted, &windowsPath, &linuxPath)) return nullptr;
    if (flags & LOAD_LIBRARY_AS_DATAFILE) {
        if (auto loaded = r.FindSharedByPath(linuxPath)) {
            ++loaded->refs;  // a module already loaded serves as its own data file
            return AsHandle(loaded->handle);
        }
        return LoadDataFile(r, windowsPath, linuxPath);
    }
    return LoadShared(r, windowsPath, linuxPath);
}

// The module behind a handle; data-file handles of system modules carry the low bit.
std::shared_ptr<Module> Lookup(Registry& r, HMODULE module) {
    ULONG_PTR h = reinterpret_cast<ULONG_PTR>(module);
    if (h == 0) return r.Find(kProgramHandle);
    if (auto m = r.Find(h)) return m;
    if (auto m = r.Find(h & ~kDataFileBit); m && m->kind == ModuleKind::System) return m;
    return nullptr;
}

FARPROC FindExport(const Module& m, LPCSTR name) {
    // Values below 0x10000 are ordinals, following the MAKEINTRESOURCE convention.
    bool byOrdinal = reinterpret_cast<ULONG_PTR>(name) < 0x10000;
    if (m.kind == ModuleKind::System) {
        // System modules have no ordinals. Names are matched against the declared Windows version,
        // and the first match wins.
        if (byOrdinal) return nullptr;
        int declared = DeclaredWindows();
        for (const Export& e : m.exports)
            if (e.name == name && declared >= e.minimumWindows) return e.address;
        return nullptr;
    }
    if (!m.dl) return nullptr;
    std::string symbol;
    if (byOrdinal) {
        // A module declares ordinals by exporting a null-terminated table of export names, ordinal 1 first.
        auto table = static_cast<const char* const*>(dlsym(m.dl, "ulko_ordinals"));
        WORD ordinal = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
        // Ordinal 2 reads table[1]. Ordinal 0, or one past the table's null entry, leaves symbol
        // empty.
        for (WORD i = 1; table && ordinal > 0 && table[i - 1]; ++i)
            if (i == ordinal) symbol = table[i - 1];
        if (symbol.empty()) return nullptr;
    } else {
        symbol = name;
    }
    void* address = dlsym(m.dl, symbol.c_str());
    if (!address) return nullptr;
    // dlsym also searches what the module links against; Windows answers from the module's own exports.
    Dl_info info;
    link_map* owner = nullptr;
    link_map* self = nullptr;
    // The address's link map must be the module's own, so for the program a symbol that dlsym
    // resolves from a shared library is rejected.
    if (!dladdr1(address, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) ||
        dlinfo(m.dl, RTLD_DI_LINKMAP, &self) != 0 || owner != self)
        return nullptr;
    return reinterpret_cast<FARPROC>(address);
}

// The program's folder with its closing backslash.
std::string ProgramFolder() {
    // "C:\app" becomes "C:\app\"; an empty folder stays empty.
    std::string dir = Utf8ToAnsi(Setting("program.dir"));
    if (!dir.empty() && dir.back() != '\\') dir += '\\';
    return dir;
}

std::string ProgramWindowsPath() { return ProgramFolder() + Utf8ToAnsi(Setting("program.exe")); }

// The module that holds the address: the program, or a shared object, registered on first sight when it
// was loaded outside the layer (by dlopen, or as a library the program links). Null with
// ERROR_MOD_NOT_FOUND for an address in no module.
std::shared_ptr<Module> ModuleAt(Registry& r, const void* address) {
    Dl_info info;
    link_map* map = nullptr;
    if (!dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // An empty link-map name is the main program.
    if (!map->l_name || !*map->l_name) return r.Find(kProgramHandle);
    std::string linuxPath = map->l_name;
    if (auto known = r.FindSharedByPath(linuxPath)) return known;
    // RTLD_NOLOAD returns a handle only for an object already loaded and never loads one.
    void* dl = dlopen(linuxPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!dl) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Not ours to unload: whoever loaded it does. It is named as if it lay beside the program.
    auto m = std::make_shared<Module>();
    m->kind = ModuleKind::Shared;
    m->handle = r.NextHandle();
    m->linuxPath = linuxPath;
    m->windowsPath = ProgramFolder() + Utf8ToAnsi(linuxPath.substr(linuxPath.find_last_of('/') + 1));
    m->baseName = LowerName(AnsiToUtf8(FileNamePart(m->windowsPath)));
    m->refs = 1;
    m->pinned = true;
    m->dl = dl;
    r.modules.emplace(m->handle, m);
    return m;
}

// The program's path is rebuilt from the settings on each call.
std::string WindowsPathOf(const Module& m) { return m.kind == ModuleKind::Program ? ProgramWindowsPath() : m.windowsPath; }

}  // namespace

// Returns "" for an unknown handle, which FormatMessage treats as an invalid handle. A null handle
// names the program.
std::string ModuleBaseName(HMODULE module) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    auto m = Lookup(r, module);
    if (!m) return "";
    return m->kind == ModuleKind::Program ? Registry::ProgramBaseName() : m->baseName;
}

HMODULE ProgramModule() { return AsHandle(kProgramHandle); }

bool ResourceSourceOf(HMODULE module, ModuleResourceSource* out) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    auto m = Lookup(r, module);
    if (!m) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    // image is non-null only for data files. elfFile is set for the program and for shared objects
    // only.
    out->own = m->kind == ModuleKind::Program;
    out->image = m->image;
    if (m->kind == ModuleKind::Program) out->elfFile = "/proc/self/exe";
    if (m->kind == ModuleKind::Shared) out->elfFile = m->linuxPath;
    return true;
}

std::string ProgramModulePath() { return ProgramWindowsPath(); }

}  // namespace platform::detail

using namespace platform::detail;

HMODULE WINAPI LoadLibraryA(LPCSTR name) { return Load(name, 0); }

// reserved must be null, as on Windows.
HMODULE WINAPI LoadLibraryExA(LPCSTR name, HANDLE reserved, DWORD flags) {
    if (reserved) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Load(name, flags);
}

BOOL WINAPI FreeLibrary(HMODULE module) {
    Registry& r = registry();
    std::shared_ptr<Module> doomed;
    {
        std::lock_guard guard(r.lock);
        // A null handle is not found here, unlike Lookup, where null means the program.
        auto m = module ? Lookup(r, module) : nullptr;
        if (!m) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        // Pinned modules and modules already at zero references succeed without change.
        if (m->pinned || m->refs == 0 || --m->refs > 0) return TRUE;
        // System modules count down but stay registered, so a later load finds them again.
        if (m->kind == ModuleKind::System) return TRUE;
        // doomed keeps the Module alive after it leaves the map, until the resources are dropped
        // and dlclose runs outside the lock.
        doomed = m;
        r.modules.erase(m->handle);
    }
    ForgetModuleResources(module);
    if (doomed->dl) dlclose(doomed->dl);
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    auto m = Lookup(r, module);
    if (!m) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Any data-file handle, and a null name, fail with ERROR_PROC_NOT_FOUND.
    bool dataFile = (reinterpret_cast<ULONG_PTR>(module) & kDataFileBit) != 0;
    FARPROC address = (!name || dataFile) ? nullptr : FindExport(*m, name);
    if (!address) SetLastError(ERROR_PROC_NOT_FOUND);
    return address;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR name) {
    // A null name returns the program's handle without taking the lock. No path here changes a
    // reference count.
    if (!name) return AsHandle(kProgramHandle);
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    std::string wanted = WithDefaultExtension(name);
    std::shared_ptr<Module> found;
    if (!HasPath(wanted)) {
        found = r.FindLoadedByName(LowerName(AnsiToUtf8(wanted)));
    } else {
        // Full Windows paths are compared ignoring case; data files and unloaded system modules
        // are skipped, and the last match in handle order wins.
        for (auto& [h, m] : r.modules)
            if (m->kind != ModuleKind::DataFile && m->refs > 0 &&
                NamesEqualIgnoreCase(AnsiToUtf8(WindowsPathOf(*m)), AnsiToUtf8(wanted)))
                found = m;
    }
    if (!found) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return AsHandle(found->handle);
}

BOOL WINAPI GetModuleHandleExA(DWORD flags, LPCSTR name, HMODULE* module) {
    constexpr DWORD kKnown = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                             GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    // *module is cleared first, so every failure leaves it null.
    if (module) *module = nullptr;
    bool pin = flags & GET_MODULE_HANDLE_EX_FLAG_PIN, keepCount = flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    // Unknown flags, PIN combined with UNCHANGED_REFCOUNT, and FROM_ADDRESS without an address are
    // all rejected.
    if (!module || (flags & ~kKnown) || (pin && keepCount) ||
        ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) && !name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HMODULE found = nullptr;
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        if (auto m = ModuleAt(r, name)) found = AsHandle(m->handle);
    } else {
        // The registry lock is recursive, so taking it again inside GetModuleHandleA is allowed.
        // Failure keeps the error set by the lookup.
        found = GetModuleHandleA(name);
    }
    if (!found) return FALSE;
    auto m = Lookup(r, found);
    if (pin) m->pinned = true;
    // A pinned module's count is never raised, whether it was just pinned or pinned before.
    if (!keepCount && !m->pinned) ++m->refs;
    *module = found;
    return TRUE;
}

DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
    // A null buffer is allowed only with size 0, which then reports ERROR_INSUFFICIENT_BUFFER and
    // returns 0.
    if (!buffer && size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string path;
    {
        Registry& r = registry();
        std::lock_guard guard(r.lock);
        auto m = Lookup(r, module);
        if (!m) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        path = WindowsPathOf(*m);
    }
    // The path fits only when size exceeds its length, leaving room for the terminator.
    if (path.size() < size) {
        std::memcpy(buffer, path.c_str(), path.size() + 1);
        return static_cast<DWORD>(path.size());
    }
    // XP and later: truncated, terminated, the buffer's size returned.
    if (size > 0) {
        // Example: a 12-character path with size 8 copies 7 characters and a NUL, returns 8 and
        // sets ERROR_INSUFFICIENT_BUFFER.
        std::memcpy(buffer, path.data(), size - 1);
        buffer[size - 1] = 0;
    }
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}
