// Modules over dlopen with the Windows search order inside the root, and resources.
#pragma once
#include "platform/types.h"

#include <cstddef>

#define DONT_RESOLVE_DLL_REFERENCES 0x00000001
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008

#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(p) (reinterpret_cast<ULONG_PTR>(p) >> 16 == 0)
#define RT_RCDATA MAKEINTRESOURCEA(10)
#define RT_VERSION MAKEINTRESOURCEA(16)
#define VS_VERSION_INFO 1
#define VS_FF_DEBUG 0x00000001L
#define VOS_NT_WINDOWS32 0x00040004L
#define VFT_APP 0x00000001L
#define VFT_DLL 0x00000002L

// A shared object reaches the layer's functions as a DLL reaches its imports: it exports "ulko_imports",
// a table of rows naming a system module, one of its exports and the slot that takes its address, ended
// by a row whose module is NULL. Loading fills every slot, or fails with ERROR_PROC_NOT_FOUND when a
// system module lacks a name.
struct ULKO_IMPORT {
    LPCSTR module;
    LPCSTR name;
    FARPROC* slot;
};

HMODULE WINAPI LoadLibraryA(LPCSTR name);
HMODULE WINAPI LoadLibraryExA(LPCSTR name, HANDLE reserved, DWORD flags);
BOOL WINAPI FreeLibrary(HMODULE module);
// By name, or by ordinal (MAKEINTRESOURCE) when the module exports "ulko_ordinals": a null-terminated
// table of its export names, ordinal 1 first.
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name);
HMODULE WINAPI GetModuleHandleA(LPCSTR name);
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004
// With FROM_ADDRESS, name is an address inside the module: code finds the module that holds it (the
// program, or the shared object it was linked into) and so that module's resources.
BOOL WINAPI GetModuleHandleExA(DWORD flags, LPCSTR name, HMODULE* module);
DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);

using HRSRC = struct HRSRC__*;
HRSRC WINAPI FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC resource);
LPVOID WINAPI LockResource(HGLOBAL data);
DWORD WINAPI SizeofResource(HMODULE module, HRSRC resource);

namespace platform {

// A resource of the program itself (FindResourceA on GetModuleHandleA(NULL)): type and name are
// MAKEINTRESOURCE ids, "#n" or names compared without regard to case. The bytes are copied; a later
// registration of the same type and name takes its place for later lookups. The program registers its
// version information (RT_VERSION, 1) so at start-up.
void RegisterOwnResource(LPCSTR type, LPCSTR name, const void* bytes, std::size_t size);

}  // namespace platform
