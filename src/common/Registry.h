// Registry access: raw DWORD and string reads returning HRESULTs, and quiet string, boolean and
// integer reads and writes.
#pragma once
#include <string>

#include "common/VclTypes.h"
#include "platform/win32.h"

// Result of the raw readers for a value that exists with another type.
constexpr HRESULT kRegWrongValueType = static_cast<HRESULT>(0x8004000Au);

// Reads a REG_DWORD value. S_OK, E_INVALIDARG for a NULL out, kRegWrongValueType, or the Win32
// error of the open or query as HRESULT_FROM_WIN32 (a missing key gives 0x80070002).
HRESULT RegGetDword(HKEY root, const char* subKey, const char* valueName, DWORD* out, REGSAM extraAccess = 0);

// Reads a REG_SZ or REG_EXPAND_SZ value (not expanded). Results as RegGetDword, plus E_OUTOFMEMORY.
HRESULT RegGetString(HKEY root, const char* subKey, const char* valueName, std::string* out,
                     REGSAM extraAccess = 0);

// Write a REG_SZ / REG_DWORD 1 or 0 value, creating the key when missing; false when any step fails.
bool RegistryWriteString(HKEY root, const AnsiString& subKey, const AnsiString& valueName,
                         const AnsiString& value);
bool RegistryWriteBool(HKEY root, const AnsiString& subKey, const AnsiString& valueName, bool value);

// *out = the string value, or "" when the key or value is missing or the value is not a string.
void RegistryReadString(HKEY root, const AnsiString& subKey, const AnsiString& valueName, AnsiString* out);

// *out = the REG_DWORD value, or 0 when the key or value is missing or the value is not a DWORD.
void RegistryReadInteger(HKEY root, const AnsiString& subKey, const AnsiString& valueName, int* out);
