// Installed providers: registered in HKLM where Windows keeps them, enumerated from there.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/crypt.h"
#include "platform/kernel.h"
#include "platform/owner.h"
#include "platform/registry.h"

namespace {

// Registry paths under HKEY_LOCAL_MACHINE. Each installed provider is a subkey of kProviders named
// by its provider name, and each provider type is a subkey of kProviderTypes named by TypeKeyName.
const char kProviders[] = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";
const char kProviderTypes[] = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider Types";
const char kImagePath[] = "%SystemRoot%\\System32\\ulkogost.dll";

// One provider this module installs: its numeric type, the key of the setting that yields its
// registered name, and the display text written as the type's TypeName.
struct GostProvider {
    DWORD type;
    const char* nameSetting;
    const char* typeName;
};

const GostProvider kGostProviders[] = {
    {PROV_GOST_2001_DH, "csp.name.75", "GOST R 34.10-2001 with GOST R 34.11-94"},
    {PROV_GOST_2012_256, "csp.name.80", "GOST R 34.10-2012 256 with GOST R 34.11-2012 256"},
    {PROV_GOST_2012_512, "csp.name.81", "GOST R 34.10-2012 512 with GOST R 34.11-2012 512"},
};

using Key = platform::TOwner<HKEY, &RegCloseKey>;

// Pads the type to three digits, as the type keys are named; for example, 7 gives "Type 007". The
// 16-byte buffer fits "Type " plus any 32-bit number and the terminator.
std::string TypeKeyName(DWORD type) {
    char name[16];
    std::snprintf(name, sizeof name, "Type %03u", type);
    return name;
}

LONG SetString(HKEY key, const char* name, const std::string& value) {
    // The stored size counts the terminating zero, which REG_SZ data carries.
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(value.size() + 1));
}

LONG SetDword(HKEY key, const char* name, DWORD value) {
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// Leaves the registry or CryptoAPI code as the thread's last error and yields false, so a BOOL
// function can fail in one statement.
bool Fail(LONG code) {
    SetLastError(static_cast<DWORD>(code));
    return false;
}

// The name of subkey index of path, or the registry's error (ERROR_NO_MORE_ITEMS past the end or when
// the key is not there).
LONG SubkeyAt(const char* path, DWORD index, std::string* name, Key* opened) {
    // The parent key is opened afresh on each call and left in opened, so the caller can open the
    // named subkey relative to it. A missing parent maps to ERROR_NO_MORE_ITEMS, so an absent list
    // reads as an empty one.
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, opened->Out());
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_NO_MORE_ITEMS;
    if (rc != ERROR_SUCCESS) return rc;
    char buffer[MAX_PATH];
    DWORD size = sizeof buffer;
    rc = RegEnumKeyExA(opened->Get(), index, buffer, &size, nullptr, nullptr, nullptr, nullptr);
    // On success, size holds the name's length without the terminator.
    if (rc == ERROR_SUCCESS) name->assign(buffer, size);
    return rc;
}

// The arguments of an enumeration checked in Windows's order, then its entry.
LONG EntryAt(const char* path, DWORD index, const DWORD* reserved, DWORD flags, const DWORD* size, std::string* name,
             Key* opened) {
    // Argument errors win over flag errors, and both win over anything the registry would report.
    if (reserved || !size) return ERROR_INVALID_PARAMETER;
    if (flags) return static_cast<LONG>(NTE_BAD_FLAGS);
    return SubkeyAt(path, index, name, opened);
}

// Hands a text out by the size protocol of the enumerations.
BOOL ReturnText(const std::string& text, LPSTR buffer, DWORD* size) {
    // Three outcomes: with no buffer, only the size is given and TRUE returned; with a short
    // buffer, the size needed and ERROR_MORE_DATA; otherwise the text with its terminator. For
    // "abc" the size is 4 in all three cases.
    DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (!buffer) {
        *size = needed;
        return TRUE;
    }
    if (*size < needed) {
        *size = needed;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(buffer, text.c_str(), needed);
    *size = needed;
    return TRUE;
}

bool QueryDword(HKEY key, const char* name, DWORD* value) {
    // Data of another type or width is refused rather than read in part.
    DWORD type = 0, size = sizeof *value;
    return RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
           type == REG_DWORD && size == sizeof *value;
}

bool QueryString(HKEY key, const char* name, std::string* value) {
    char buffer[1024];
    // One byte is held back, so a value stored without its terminator still ends in a zero at
    // buffer[size].
    DWORD type = 0, size = sizeof buffer - 1;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    buffer[size] = 0;
    *value = buffer;
    return true;
}

// "<folder>\<name>", built in steps: GCC 12 at -O2 with the precompiled header misreads the
// one-expression concatenation as an overflow in some builds.
std::string SubKey(const char* folder, const std::string& name) {
    std::string path = folder;
    path += '\\';
    path += name;
    return path;
}

}  // namespace

namespace platform {

bool RegisterGostProviders() {
    for (const GostProvider& p : kGostProviders) {
        // The registered name comes from a setting, and the same name keys both the provider entry
        // and the type's Name value.
        std::string name = Setting(p.nameSetting);
        // Both keys are closed through their owners at the end of each iteration.
        Key provider, type;
        LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, SubKey(kProviders, name).c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, provider.Out(), nullptr);
        // Each step runs only when every step before it succeeded, so rc is the first failure.
        // Providers written in earlier iterations stay registered when a later one fails.
        if (rc == ERROR_SUCCESS) rc = SetString(provider.Get(), "Image Path", kImagePath);
        if (rc == ERROR_SUCCESS) rc = SetDword(provider.Get(), "Type", p.type);
        if (rc == ERROR_SUCCESS) rc = SetDword(provider.Get(), "SigInFile", 0);
        if (rc == ERROR_SUCCESS)
            rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, SubKey(kProviderTypes, TypeKeyName(p.type)).c_str(),
                                 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, type.Out(), nullptr);
        if (rc == ERROR_SUCCESS) rc = SetString(type.Get(), "Name", name);
        if (rc == ERROR_SUCCESS) rc = SetString(type.Get(), "TypeName", p.typeName);
        if (rc != ERROR_SUCCESS) return Fail(rc);
    }
    return true;
}

bool UnregisterGostProviders() {
    for (const GostProvider& p : kGostProviders) {
        // The provider key and the type key are deleted by the names registration used. A key
        // already gone counts as removed, so a second call also succeeds.
        for (const std::string& path : {SubKey(kProviders, Setting(p.nameSetting)),
                                        SubKey(kProviderTypes, TypeKeyName(p.type))}) {
            LONG rc = RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
            if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return Fail(rc);
        }
    }
    return true;
}

}  // namespace platform

BOOL WINAPI CryptEnumProvidersA(DWORD index, DWORD* reserved, DWORD flags, DWORD* provType, LPSTR provName,
                                DWORD* provNameSize) {
    Key providers;
    std::string name;
    // A nonzero code from EntryAt ends the call; ERROR_NO_MORE_ITEMS past the last provider is
    // what ends an enumeration.
    if (LONG rc = EntryAt(kProviders, index, reserved, flags, provNameSize, &name, &providers)) return Fail(rc);
    Key provider;
    DWORD type = 0;
    // A provider key without a proper DWORD Type value fails the whole entry with NTE_FAIL rather
    // than being passed by.
    if (RegOpenKeyExA(providers.Get(), name.c_str(), 0, KEY_READ, provider.Out()) != ERROR_SUCCESS ||
        !QueryDword(provider.Get(), "Type", &type))
        return Fail(static_cast<LONG>(NTE_FAIL));
    // The type is stored before the name is copied, so a size query or a short buffer still hands
    // it out.
    if (provType) *provType = type;
    return ReturnText(name, provName, provNameSize);
}

BOOL WINAPI CryptEnumProviderTypesA(DWORD index, DWORD* reserved, DWORD flags, DWORD* provType, LPSTR typeName,
                                    DWORD* typeNameSize) {
    Key types;
    std::string keyName;
    if (LONG rc = EntryAt(kProviderTypes, index, reserved, flags, typeNameSize, &keyName, &types)) return Fail(rc);
    // "Type 075": the number is the key name's last three digits.
    unsigned number = 0;
    char tail = 0;
    Key type;
    std::string text;
    // Exactly one conversion is demanded. A digit after the third, or any other trailing
    // character, fills tail and gives 2, so "Type 0751" and "Type 07x" are rejected; "Type 075"
    // gives 75.
    if (std::sscanf(keyName.c_str(), "Type %3u%c", &number, &tail) != 1 ||
        RegOpenKeyExA(types.Get(), keyName.c_str(), 0, KEY_READ, type.Out()) != ERROR_SUCCESS)
        return Fail(static_cast<LONG>(NTE_FAIL));
    // A missing or non-string TypeName is handed out as an empty text, which needs a size of 1.
    if (!QueryString(type.Get(), "TypeName", &text)) text.clear();
    if (provType) *provType = number;
    return ReturnText(text, typeName, typeNameSize);
}
