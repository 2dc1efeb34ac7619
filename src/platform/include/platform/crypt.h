// The crypt area: the CryptoAPI names of advapi32 and crypt32 that the system's code calls, over the
// GOST provider of the layer.
#pragma once
#include "platform/types.h"

// Provider errors
#define NTE_BAD_UID (static_cast<HRESULT>(0x80090001u))
#define NTE_BAD_HASH (static_cast<HRESULT>(0x80090002u))
#define NTE_BAD_KEY (static_cast<HRESULT>(0x80090003u))
#define NTE_BAD_LEN (static_cast<HRESULT>(0x80090004u))
#define NTE_BAD_DATA (static_cast<HRESULT>(0x80090005u))
#define NTE_BAD_SIGNATURE (static_cast<HRESULT>(0x80090006u))
#define NTE_BAD_ALGID (static_cast<HRESULT>(0x80090008u))
#define NTE_BAD_FLAGS (static_cast<HRESULT>(0x80090009u))
#define NTE_BAD_TYPE (static_cast<HRESULT>(0x8009000Au))
#define NTE_BAD_KEY_STATE (static_cast<HRESULT>(0x8009000Bu))
#define NTE_NO_KEY (static_cast<HRESULT>(0x8009000Du))
#define NTE_NO_MEMORY (static_cast<HRESULT>(0x8009000Eu))
#define NTE_EXISTS (static_cast<HRESULT>(0x8009000Fu))
#define NTE_PERM (static_cast<HRESULT>(0x80090010u))
#define NTE_NOT_FOUND (static_cast<HRESULT>(0x80090011u))
#define NTE_BAD_PROVIDER (static_cast<HRESULT>(0x80090013u))
#define NTE_BAD_PROV_TYPE (static_cast<HRESULT>(0x80090014u))
#define NTE_BAD_KEYSET (static_cast<HRESULT>(0x80090016u))
#define NTE_PROV_TYPE_NOT_DEF (static_cast<HRESULT>(0x80090017u))
#define NTE_PROV_TYPE_ENTRY_BAD (static_cast<HRESULT>(0x80090018u))
#define NTE_KEYSET_NOT_DEF (static_cast<HRESULT>(0x80090019u))
#define NTE_KEYSET_ENTRY_BAD (static_cast<HRESULT>(0x8009001Au))
#define NTE_PROV_TYPE_NO_MATCH (static_cast<HRESULT>(0x8009001Bu))
#define NTE_PROVIDER_DLL_FAIL (static_cast<HRESULT>(0x8009001Du))
#define NTE_BAD_KEYSET_PARAM (static_cast<HRESULT>(0x8009001Fu))
#define NTE_FAIL (static_cast<HRESULT>(0x80090020u))
#define NTE_SILENT_CONTEXT (static_cast<HRESULT>(0x80090022u))
#define NTE_TOKEN_KEYSET_STORAGE_FULL (static_cast<HRESULT>(0x80090023u))

// Provider types of the GOST providers
#define PROV_GOST_2001_DH 75
#define PROV_GOST_2012_256 80
#define PROV_GOST_2012_512 81

// Installed providers and provider types, as HKLM lists them. Sizes in bytes with the NUL; a NULL name
// asks for the size, a short one gives ERROR_MORE_DATA; the end of the list gives ERROR_NO_MORE_ITEMS.
BOOL WINAPI CryptEnumProvidersA(DWORD index, DWORD* reserved, DWORD flags, DWORD* provType, LPSTR provName,
                                DWORD* provNameSize);
BOOL WINAPI CryptEnumProviderTypesA(DWORD index, DWORD* reserved, DWORD flags, DWORD* provType, LPSTR typeName,
                                    DWORD* typeNameSize);

namespace platform {

// Registers the layer's three GOST providers in HKLM as an installation does (names are installation
// settings); false with the last error set when the registry refuses. Unregister takes them away again.
bool RegisterGostProviders();
bool UnregisterGostProviders();

}  // namespace platform
