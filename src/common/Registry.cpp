// Registry helpers: raw readers with HRESULT results, quiet readers and writers.
#include "common/Registry.h"
#include "platform/owner.h"

#include <vector>

namespace {

// An open key, closed on every path.
using TRegKey = platform::TOwner<HKEY, &RegCloseKey>;

// Opens the key for reading and checks the value's type: S_OK with *size its byte count, the Win32
// error as an HRESULT (a value too large for no buffer is still a success), or kRegWrongValueType.
HRESULT OpenTypedValue(HKEY root, const char* subKey, const char* valueName, REGSAM extraAccess, bool (*accept)(DWORD),
                       TRegKey* key, DWORD* size) {
    DWORD type = 0;
    // The key is opened into the owner, so it is closed on every return path, including the error
    // ones.
    LONG rc = RegOpenKeyExA(root, subKey, 0, KEY_READ | extraAccess, key->Out());
    // The value is queried with no buffer, only to learn its type and byte count into *size.
    if (rc == ERROR_SUCCESS) rc = RegQueryValueExA(key->Get(), valueName, nullptr, &type, nullptr, size);
    // Both open and query failures arrive here as the same kind of Win32 code. ERROR_MORE_DATA
    // counts as success, because only the size is wanted.
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
    return accept(type) ? S_OK : kRegWrongValueType;
}

bool IsDwordType(DWORD type) { return type == REG_DWORD; }

bool IsSingleStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

// The bytes of a string value as text, without the terminating NULs the writer may have stored.
LONG ReadStringValue(HKEY key, const char* valueName, DWORD size, std::string* out) {
    // One extra zero byte beyond the reported size, so a value stored without a terminating NUL
    // still ends in one.
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1, '\0');
    DWORD got = size;
    DWORD type = 0;
    // If the value grew since the size query, this returns ERROR_MORE_DATA, and that is passed on
    // as a failure.
    LONG rc = RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &got);
    if (rc != ERROR_SUCCESS) return rc;
    // The type is checked again because the value may have been replaced between the two queries.
    if (!IsSingleStringType(type)) return ERROR_INVALID_DATA;
    // The text is copied up to the first NUL, so any terminating NULs the writer stored are
    // dropped.
    out->assign(buffer.data());
    return ERROR_SUCCESS;
}

LONG ReadDwordValue(HKEY key, const char* valueName, DWORD* out) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    DWORD type = 0;
    LONG rc = RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
    if (rc != ERROR_SUCCESS) return rc;
    // Only a REG_DWORD of exactly four bytes is accepted; anything else gives ERROR_INVALID_DATA.
    if (type != REG_DWORD || size != sizeof(value)) return ERROR_INVALID_DATA;
    *out = value;
    return ERROR_SUCCESS;
}

bool WriteValue(HKEY root, const AnsiString& subKey, const AnsiString& valueName, DWORD type, const BYTE* data,
                DWORD size) {
    TRegKey key;
    // RegCreateKeyExA opens the key if it exists and creates it, with any missing parents,
    // otherwise.
    if (RegCreateKeyExA(root, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, key.Out(),
                        nullptr) != ERROR_SUCCESS)
        return false;
    return RegSetValueExA(key.Get(), valueName.c_str(), 0, type, data, size) == ERROR_SUCCESS;
}

}  // namespace

HRESULT RegGetDword(HKEY root, const char* subKey, const char* valueName, DWORD* out, REGSAM extraAccess) {
    if (!out) return E_INVALIDARG;
    TRegKey key;
    DWORD size = 0;
    HRESULT hr = OpenTypedValue(root, subKey, valueName, extraAccess, IsDwordType, &key, &size);
    if (hr != S_OK) return hr;
    // ERROR_SUCCESS maps to S_OK through HRESULT_FROM_WIN32, so success keeps the same result as
    // OpenTypedValue.
    return HRESULT_FROM_WIN32(static_cast<DWORD>(ReadDwordValue(key.Get(), valueName, out)));
}

HRESULT RegGetString(HKEY root, const char* subKey, const char* valueName, std::string* out, REGSAM extraAccess) {
    if (!out) return E_INVALIDARG;
    TRegKey key;
    DWORD size = 0;
    HRESULT hr = OpenTypedValue(root, subKey, valueName, extraAccess, IsSingleStringType, &key, &size);
    if (hr != S_OK) return hr;
    // The buffer allocation and the string assignment can throw; both are turned into
    // E_OUTOFMEMORY instead of escaping.
    try {
        return HRESULT_FROM_WIN32(static_cast<DWORD>(ReadStringValue(key.Get(), valueName, size, out)));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

bool RegistryWriteString(HKEY root, const AnsiString& subKey, const AnsiString& valueName,
                         const AnsiString& value) {
    // The size counts the terminating NUL, as REG_SZ data expects.
    return WriteValue(root, subKey, valueName, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>(value.size() + 1));
}

bool RegistryWriteBool(HKEY root, const AnsiString& subKey, const AnsiString& valueName, bool value) {
    DWORD data = value ? 1 : 0;
    return WriteValue(root, subKey, valueName, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof(data));
}

void RegistryReadString(HKEY root, const AnsiString& subKey, const AnsiString& valueName, AnsiString* out) {
    if (!out) return;
    // The output is cleared first, so every failure, of any kind, leaves "".
    out->clear();
    std::string value;
    if (SUCCEEDED(RegGetString(root, subKey.c_str(), valueName.c_str(), &value))) *out = value;
}

void RegistryReadInteger(HKEY root, const AnsiString& subKey, const AnsiString& valueName, int* out) {
    if (!out) return;
    *out = 0;
    DWORD value = 0;
    // The DWORD is cast to int, so a value above 0x7FFFFFFF comes out negative.
    if (SUCCEEDED(RegGetDword(root, subKey.c_str(), valueName.c_str(), &value))) *out = static_cast<int>(value);
}
