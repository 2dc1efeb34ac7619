// Modules: the search order inside the root, dlopen'ed DLLs, data files, system modules, file names.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <filesystem>

#include "kernel/internal.h"
#include "platform/kernel.h"
#include "support/pe_builder.h"
#include "support/test_root.h"

namespace {

using ulko::test::Mapped;
using ulko::test::TempRoot;

// Stored in the last error before calls that must leave it as it was on success.
constexpr DWORD kSentinel = 0xdeadbeef;

// Copies the test shared object to the host path that Mapped gives for a Windows path, creating
// its folders. Overwriting lets rows put copies in the same places.
void InstallTestLib(const std::string& windowsPath) {
    std::string target = Mapped(windowsPath);
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    std::filesystem::copy_file(ULKO_TESTLIB, target, std::filesystem::copy_options::overwrite_existing);
}

std::string FileNameOf(HMODULE module) {
    // Zeroed so that a failing call leaves an empty name.
    char buffer[MAX_PATH] = {};
    GetModuleFileNameA(module, buffer, sizeof(buffer));
    return buffer;
}

using GetLoginInfoFn = int (*)(char**);

TEST(LoadLibrary, LoadsADllAndCallsItsExport) {
    TempRoot root;
    InstallTestLib("C:\\Windows\\Tarvo\\TarvoECPInfo.dll");
    SetLastError(kSentinel);
    HMODULE module = LoadLibraryA("C:\\Windows\\Tarvo\\TarvoECPInfo.dll");
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_EQ(GetLastError(), kSentinel);
    // The FARPROC passes through void (*)() on its way to the export's real type.
    auto get = reinterpret_cast<GetLoginInfoFn>(reinterpret_cast<void (*)()>(GetProcAddress(module, "GetLoginInfo")));
    ASSERT_NE(get, nullptr);
    char* text = nullptr;
    EXPECT_EQ(get(&text), 0);
    EXPECT_NE(std::strstr(text, "<IsOmra>1</IsOmra>"), nullptr);
    // The file name keeps the case it was loaded by, while the base name is lowercased.
    EXPECT_EQ(FileNameOf(module), "C:\\Windows\\Tarvo\\TarvoECPInfo.dll");
    EXPECT_EQ(platform::detail::ModuleBaseName(module), "tarvoecpinfo.dll");
    EXPECT_TRUE(FreeLibrary(module));
}

TEST(LoadLibrary, SearchesTheWindowsOrderForABareName) {
    struct Row {
        // Each row places copies of the module in its folders and loads a bare name. The current
        // directory is C:\Work and Path is C:\Nowhere, an empty entry, C:\Tools, C:\Other. The
        // rows show System32 before Windows, the program's folder before Windows, the current
        // directory before Path entries, and Path entries in order. A name without an extension
        // gets ".dll", and the found name keeps the case asked for.
        std::vector<std::string> folders;  // where copies lie
        const char* name;
        const char* found;
    } rows[] = {
        {{"C:\\Windows"}, "mod.dll", "C:\\Windows\\mod.dll"},
        {{"C:\\Windows", "C:\\Windows\\System32"}, "mod", "C:\\Windows\\System32\\mod.dll"},
        {{"C:\\Windows", "C:\\Program Files\\Ulko"}, "MOD.DLL", "C:\\Program Files\\Ulko\\MOD.DLL"},
        {{"C:\\Work"}, "mod", "C:\\Work\\mod.dll"},
        {{"C:\\Tools", "C:\\Other"}, "mod", "C:\\Tools\\mod.dll"},
        {{"C:\\Other", "C:\\Work"}, "mod", "C:\\Work\\mod.dll"},
    };
    for (const Row& row : rows) {
        TempRoot root;
        for (const std::string& folder : row.folders) InstallTestLib(folder + "\\mod.dll");
        // Set per row because each row starts with a fresh TempRoot.
        platform::detail::SetCurrentDirectoryPath("C:\\Work");
        SetEnvironmentVariableA("Path", "C:\\Nowhere;;C:\\Tools;C:\\Other");
        HMODULE module = LoadLibraryA(row.name);
        ASSERT_NE(module, nullptr) << row.name << " error " << GetLastError();
        EXPECT_EQ(FileNameOf(module), row.found) << row.name;
        FreeLibrary(module);
    }
}

TEST(LoadLibrary, ReportsWhatCannotLoad) {
    TempRoot root;
    // A file that isn't a shared object, a Windows PE image, and an extensionless file whose
    // content isn't a shared object.
    ulko::test::WriteFile(Mapped("C:\\Windows\\junk.dll"), "not a shared object");
    ulko::test::WriteFile(Mapped("C:\\Windows\\pe.dll"), ulko::test::BuildPe({}));
    ulko::test::WriteFile(Mapped("C:\\Windows\\noext"), "x");
    struct Row {
        const char* name;
        // A directory or a missing file is ERROR_MOD_NOT_FOUND. A file that exists but can't load
        // is ERROR_BAD_EXE_FORMAT; "junk" reaches junk.dll that way. "noext" looks for noext.dll
        // and misses, while "noext." opens the file noext itself.
        DWORD error;
    } rows[] = {
        {"missing.dll", ERROR_MOD_NOT_FOUND},
        {"C:\\Windows\\missing.dll", ERROR_MOD_NOT_FOUND},
        {"C:\\Windows", ERROR_MOD_NOT_FOUND},
        {"junk", ERROR_BAD_EXE_FORMAT},
        {"C:\\Windows\\pe.dll", ERROR_BAD_EXE_FORMAT},
        {"noext", ERROR_MOD_NOT_FOUND},  // ".dll" is appended
        {"noext.", ERROR_BAD_EXE_FORMAT},  // a trailing point keeps the name as it is
        {"", ERROR_MOD_NOT_FOUND},
    };
    for (const Row& row : rows) {
        SetLastError(kSentinel);
        EXPECT_EQ(LoadLibraryA(row.name), nullptr) << row.name;
        EXPECT_EQ(GetLastError(), row.error) << row.name;
    }
}

TEST(LoadLibrary, CountsReferencesUntilTheLastFree) {
    TempRoot root;
    InstallTestLib("C:\\Windows\\System32\\mod.dll");
    HMODULE first = LoadLibraryA("mod.dll");
    // Both spellings name the same file, so the second load returns the same handle and raises the
    // count to 2.
    HMODULE second = LoadLibraryA("C:\\WINDOWS\\system32\\MOD.dll");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(GetModuleHandleA("mod"), first);
    EXPECT_TRUE(FreeLibrary(first));
    // After one of the two frees the module is still loaded.
    EXPECT_EQ(GetModuleHandleA("mod.dll"), first);
    EXPECT_TRUE(FreeLibrary(first));
    SetLastError(kSentinel);
    EXPECT_EQ(GetModuleHandleA("mod.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // Once the count reaches 0 the handle is unknown, and a further free fails with
    // ERROR_MOD_NOT_FOUND.
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(GetProcAddress, AnswersFromTheModulesOwnExportsOnly) {
    TempRoot root;
    InstallTestLib("C:\\Windows\\mod.dll");
    HMODULE module = LoadLibraryA("mod.dll");
    ASSERT_NE(module, nullptr);
    FARPROC byName = GetProcAddress(module, "GetLoginInfo");
    ASSERT_NE(byName, nullptr);
    struct Row {
        LPCSTR name;
        FARPROC expected;
        // Ordinals 1 and 2 give the module's two exports. An ordinal past the table or ordinal 0
        // gives nothing, and so does a symbol visible only through a library the module links.
        const char* what;
    } rows[] = {
        {MAKEINTRESOURCEA(1), byName, "ordinal 1"},
        {MAKEINTRESOURCEA(2), GetProcAddress(module, "SetLoginInfo"), "ordinal 2"},
        {MAKEINTRESOURCEA(3), nullptr, "ordinal past the table"},
        {MAKEINTRESOURCEA(0), nullptr, "ordinal 0"},
        {"malloc", nullptr, "a symbol of a library the module links"},
        {"NoSuchExport", nullptr, "missing"},
    };
    for (const Row& row : rows) {
        SetLastError(kSentinel);
        FARPROC got = GetProcAddress(module, row.name);
        EXPECT_EQ(got, row.expected) << row.what;
        // Success leaves the last error alone, and each miss sets ERROR_PROC_NOT_FOUND.
        EXPECT_EQ(GetLastError(), row.expected ? kSentinel : static_cast<DWORD>(ERROR_PROC_NOT_FOUND)) << row.what;
    }
    FreeLibrary(module);
}

TEST(SystemModules, Kernel32ExportsTheLayersFunctionsByDeclaredVersion) {
    TempRoot root;
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    ASSERT_NE(kernel, nullptr);
    // Lookup ignores case and a missing ".dll", and LoadLibraryA of the system module returns the
    // same handle.
    EXPECT_EQ(GetModuleHandleA("KERNEL32"), kernel);
    EXPECT_EQ(LoadLibraryA("kernel32"), kernel);
    // Exports by name are the layer's own functions, and lookups by ordinal give nothing.
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(kernel, "GetNativeSystemInfo")),
              reinterpret_cast<void*>(&GetNativeSystemInfo));
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(kernel, "TzSpecificLocalTimeToSystemTime")),
              reinterpret_cast<void*>(&TzSpecificLocalTimeToSystemTime));
    EXPECT_EQ(GetProcAddress(kernel, MAKEINTRESOURCEA(1)), nullptr);
    EXPECT_EQ(FileNameOf(kernel), "C:\\Windows\\system32\\kernel32.dll");
    EXPECT_TRUE(FreeLibrary(kernel));
    // FreeLibrary reports success, but the system module stays loaded under the same handle.
    EXPECT_EQ(GetModuleHandleA("kernel32.dll"), kernel);  // never unloaded

    // Windows 2000 had neither.
    ulko::test::WriteFile(root.root() + "/settings.ini", "windows.version = 5.0.2195\n");
    // After the reset, the declared version in the settings file decides which exports the same
    // handle offers.
    platform::ResetSystemRootForTests();
    SetLastError(kSentinel);
    EXPECT_EQ(GetProcAddress(kernel, "GetNativeSystemInfo"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
}

// A module's import table is bound to the layer's own functions when it loads: its blocks are the
// program's. A name the system module lacks keeps the module from loading.
TEST(SystemModules, AModulesImportsAreBoundAtLoad) {
    // Copies the two import-test modules into System32 under the names loaded below.
    TempRoot root;
    for (auto [file, name] : {std::pair{ULKO_IMPORTS, "imports.dll"}, {ULKO_IMPORTS_MISSING, "missing.dll"}}) {
        std::string target = Mapped(std::string("C:\\Windows\\System32\\") + name);
        std::filesystem::create_directories(std::filesystem::path(target).parent_path());
        std::filesystem::copy_file(file, target, std::filesystem::copy_options::overwrite_existing);
    }
    HMODULE module = LoadLibraryA("imports.dll");
    ASSERT_NE(module, nullptr) << GetLastError();
    using Allocate = void* (*)(SIZE_T);
    auto allocate = reinterpret_cast<Allocate>(reinterpret_cast<void (*)()>(GetProcAddress(module, "Allocate")));
    ASSERT_NE(allocate, nullptr);
    // The block comes from the layer's LocalAlloc through the bound import, so LocalSize reports
    // the 12 bytes asked for and LocalFree accepts it.
    void* block = allocate(12);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(LocalSize(block), 12u);
    EXPECT_EQ(LocalFree(block), nullptr);
    EXPECT_TRUE(FreeLibrary(module));

    SetLastError(kSentinel);
    // An import the system module lacks fails the load with ERROR_PROC_NOT_FOUND, and leaves no
    // module behind.
    EXPECT_EQ(LoadLibraryA("missing.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(GetModuleHandleA("missing.dll"), nullptr);
}

TEST(SystemModules, OtherSystemModulesLoadAndUnloadByCount) {
    TempRoot root;
    SetLastError(kSentinel);
    // System modules other than kernel32 aren't loaded until asked for.
    EXPECT_EQ(GetModuleHandleA("wininet.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // As a data file the module has a name but offers no exports, and its last free unloads it.
    HMODULE data = LoadLibraryExA("wininet.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(platform::detail::ModuleBaseName(data), "wininet.dll");
    EXPECT_EQ(GetProcAddress(data, "InternetOpenA"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(data));
    EXPECT_EQ(GetModuleHandleA("wininet.dll"), nullptr);
}

TEST(DataFiles, AnyFileLoadsForResourcesButNotForCode) {
    TempRoot root;
    InstallTestLib("C:\\Windows\\mod.dll");
    ulko::test::WriteFile(Mapped("C:\\Windows\\Texts.MSG"), "plain text");
    // Any file loads as data, whatever its extension or content.
    HMODULE text = LoadLibraryExA("C:\\Windows\\Texts.MSG", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(text, nullptr) << GetLastError();
    EXPECT_EQ(platform::detail::ModuleBaseName(text), "texts.msg");
    EXPECT_EQ(GetProcAddress(text, "GetLoginInfo"), nullptr);
    // Data files are not found by name.
    EXPECT_EQ(GetModuleHandleA("C:\\Windows\\Texts.MSG"), nullptr);  // data files are not loaded modules
    HMODULE dll = LoadLibraryExA("mod.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(dll, nullptr);
    // Even a real shared object loaded as data exposes no code.
    EXPECT_EQ(GetProcAddress(dll, "GetLoginInfo"), nullptr);
    EXPECT_TRUE(FreeLibrary(text));
    EXPECT_TRUE(FreeLibrary(dll));
    // Once freed, a data handle no longer names anything.
    EXPECT_EQ(platform::detail::ModuleBaseName(text), "");
    SetLastError(kSentinel);
    // A missing data file fails with ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(LoadLibraryExA("C:\\Windows\\none.txt", nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(GetModuleFileName, NamesTheProgramAndTruncatesAsXpDoes) {
    TempRoot root;
    const std::string program = "C:\\Program Files\\Ulko\\ulko.exe";
    EXPECT_EQ(GetModuleHandleA(nullptr), GetModuleHandleA("ulko.exe"));
    EXPECT_EQ(platform::detail::ModuleBaseName(GetModuleHandleA(nullptr)), "ulko.exe");
    struct Row {
        DWORD size;
        DWORD result;
        DWORD error;
        // The program path has 30 characters. A buffer of 31 or more gets it whole with the last
        // error unchanged. A smaller buffer gets size - 1 characters and a terminator, returns the
        // size, and sets ERROR_INSUFFICIENT_BUFFER: size 4 gives "C:\" and returns 4. Size 0
        // writes nothing and returns 0.
        std::string text;
    } rows[] = {
        {MAX_PATH, static_cast<DWORD>(program.size()), kSentinel, program},
        {static_cast<DWORD>(program.size() + 1), static_cast<DWORD>(program.size()), kSentinel, program},
        {static_cast<DWORD>(program.size()), static_cast<DWORD>(program.size()), ERROR_INSUFFICIENT_BUFFER,
         program.substr(0, program.size() - 1)},
        {4, 4, ERROR_INSUFFICIENT_BUFFER, "C:\\"},
        {0, 0, ERROR_INSUFFICIENT_BUFFER, "untouched"},
    };
    for (const Row& row : rows) {
        char buffer[MAX_PATH] = "untouched";
        SetLastError(kSentinel);
        EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, row.size), row.result) << row.size;
        EXPECT_EQ(GetLastError(), row.error) << row.size;
        EXPECT_EQ(std::string(buffer), row.text) << row.size;
    }
    SetLastError(kSentinel);
    // An unknown handle fails before the null buffer is touched.
    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(0x1234), nullptr, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

}  // namespace

namespace {

// Its address lies in the program's own code, for lookups by address.
int AddressInTheProgram() { return 0; }

}  // namespace

// From an address: the module that holds it, the program for its own code, and a shared object loaded
// behind the layer's back (as a sibling program loads the exports library) registered once and found
// again by the same handle, with its own resources.
TEST(GetModuleHandleEx, FindsTheModuleThatHoldsAnAddress) {
    TempRoot root;
    // With this flag, lookups by address add no reference, so none of them needs a matching
    // FreeLibrary.
    constexpr DWORD kFromAddress = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    // Preset to a made-up value so that the call must overwrite it.
    HMODULE module = reinterpret_cast<HMODULE>(0x1234);
    SetLastError(kSentinel);
    ASSERT_TRUE(GetModuleHandleExA(kFromAddress, reinterpret_cast<LPCSTR>(&AddressInTheProgram), &module));
    EXPECT_EQ(module, GetModuleHandleA(nullptr));
    EXPECT_EQ(GetLastError(), kSentinel);

    // Loaded with dlopen directly, outside the layer, so the layer first meets it through an
    // address.
    void* outside = dlopen(ULKO_RESMODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(outside, nullptr) << dlerror();
    void* anchor = dlsym(outside, "ResModuleAnchor");
    ASSERT_TRUE(GetModuleHandleExA(kFromAddress, static_cast<LPCSTR>(anchor), &module));
    ASSERT_NE(module, GetModuleHandleA(nullptr));
    HMODULE again = nullptr;
    // Another address inside the same object yields the same handle, so the object is registered
    // once.
    ASSERT_TRUE(GetModuleHandleExA(kFromAddress, static_cast<LPCSTR>(anchor) + 1, &again));
    EXPECT_EQ(again, module);
    // The handle also reaches the object's resources. SizeofResource gives the length because the
    // data has no terminator.
    HRSRC found = FindResourceA(module, "MSG", "RT_RCDATA");
    ASSERT_NE(found, nullptr) << GetLastError();
    EXPECT_EQ(std::string(static_cast<const char*>(LockResource(LoadResource(module, found))), SizeofResource(module, found)),
              "signed");
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "ResModuleAnchor")), anchor);
    EXPECT_TRUE(FreeLibrary(module));
    // FreeLibrary reports success, but an object the layer didn't open stays mapped, so its symbol
    // still resolves.
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "ResModuleAnchor")), anchor) << "not ours to unload";

    // By name, as GetModuleHandleA, counted unless asked not to.
    ASSERT_TRUE(GetModuleHandleExA(0, nullptr, &module));
    // Flags 0 with a null name give the program's handle, counted as GetModuleHandleA would.
    EXPECT_EQ(module, GetModuleHandleA(nullptr));

    struct Row {
        const char* what;
        DWORD flags;
        LPCSTR name;
        bool out;
        DWORD error;
    } rows[] = {
        {"no out pointer", kFromAddress, reinterpret_cast<LPCSTR>(&AddressInTheProgram), false, ERROR_INVALID_PARAMETER},
        {"pin and unchanged", GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, nullptr, true,
         ERROR_INVALID_PARAMETER},
        {"unknown flag", 0x10, nullptr, true, ERROR_INVALID_PARAMETER},
        {"no address", kFromAddress, nullptr, true, ERROR_INVALID_PARAMETER},
        {"an address in no module", kFromAddress, reinterpret_cast<LPCSTR>(0x10), true, ERROR_MOD_NOT_FOUND},
        {"a name not loaded", 0, "nosuch.dll", true, ERROR_MOD_NOT_FOUND},
    };
    for (const Row& row : rows) {
        HMODULE out = reinterpret_cast<HMODULE>(0x1234);
        SetLastError(kSentinel);
        EXPECT_FALSE(GetModuleHandleExA(row.flags, row.name, row.out ? &out : nullptr)) << row.what;
        EXPECT_EQ(GetLastError(), row.error) << row.what;
        if (row.out) {
            // Whenever an out pointer is given, a failure stores nullptr through it.
            EXPECT_EQ(out, nullptr) << row.what;
        }
    }
    // Closed here because FreeLibrary left the object open.
    dlclose(outside);
}
