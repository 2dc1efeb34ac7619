// Registry helpers: raw readers with HRESULT results, quiet readers and writers.
#include "common/Registry.h"

#include <vector>

namespace {

// An open key, closed on every path.
class KeyHolder {
public:
    KeyHolder() = default;
    ~KeyHolder() {
        if (key_) RegCloseKey(key_);
    }
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;
    PHKEY Out() { return &key_; }
    HKEY Get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

LONG OpenForRead(HKEY root, const char* subKey, REGSAM extraAccess, KeyHolder* key) {
    return RegOpenKeyExA(root, subKey, 0, KEY_READ | extraAccess, key->Out());
}

// Type and size of a value; a value too large for no buffer is still a success.
LONG QueryTypeAndSize(HKEY key, const char* valueName, DWORD* type, DWORD* size) {
    LONG rc = RegQueryValueExA(key, valueName, nullptr, type, nullptr, size);
    return rc == ERROR_MORE_DATA ? ERROR_SUCCESS : rc;
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

// The bytes of a string value as text, without the terminating NULs the writer may have stored.
LONG ReadStringValue(HKEY key, const char* valueName, DWORD size, std::string* out) {
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1, '\0');
    DWORD got = size;
    DWORD type = 0;
    LONG rc = RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &got);
    if (rc != ERROR_SUCCESS) return rc;
    if (!IsStringType(type)) return ERROR_INVALID_DATA;
    out->assign(buffer.data());
    return ERROR_SUCCESS;
}

LONG ReadDwordValue(HKEY key, const char* valueName, DWORD* out) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    DWORD type = 0;
    LONG rc = RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
    if (rc != ERROR_SUCCESS) return rc;
    if (type != REG_DWORD || size != sizeof(value)) return ERROR_INVALID_DATA;
    *out = value;
    return ERROR_SUCCESS;
}

bool WriteValue(HKEY root, const AnsiString& subKey, const AnsiString& valueName, DWORD type, const BYTE* data,
                DWORD size) {
    KeyHolder key;
    if (RegCreateKeyExA(root, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, key.Out(),
                        nullptr) != ERROR_SUCCESS)
        return false;
    return RegSetValueExA(key.Get(), valueName.c_str(), 0, type, data, size) == ERROR_SUCCESS;
}

}  // namespace

HRESULT RegGetDword(HKEY root, const char* subKey, const char* valueName, DWORD* out, REGSAM extraAccess) {
    if (!out) return E_INVALIDARG;
    KeyHolder key;
    LONG rc = OpenForRead(root, subKey, extraAccess, &key);
    DWORD type = 0;
    DWORD size = 0;
    if (rc == ERROR_SUCCESS) rc = QueryTypeAndSize(key.Get(), valueName, &type, &size);
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
    if (type != REG_DWORD) return kRegWrongValueType;
    return HRESULT_FROM_WIN32(static_cast<DWORD>(ReadDwordValue(key.Get(), valueName, out)));
}

HRESULT RegGetString(HKEY root, const char* subKey, const char* valueName, std::string* out, REGSAM extraAccess) {
    if (!out) return E_INVALIDARG;
    KeyHolder key;
    LONG rc = OpenForRead(root, subKey, extraAccess, &key);
    DWORD type = 0;
    DWORD size = 0;
    if (rc == ERROR_SUCCESS) rc = QueryTypeAndSize(key.Get(), valueName, &type, &size);
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
    if (!IsStringType(type)) return kRegWrongValueType;
    try {
        return HRESULT_FROM_WIN32(static_cast<DWORD>(ReadStringValue(key.Get(), valueName, size, out)));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

bool RegistryWriteString(HKEY root, const AnsiString& subKey, const AnsiString& valueName,
                         const AnsiString& value) {
    return WriteValue(root, subKey, valueName, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>(value.size() + 1));
}

bool RegistryWriteBool(HKEY root, const AnsiString& subKey, const AnsiString& valueName, bool value) {
    DWORD data = value ? 1 : 0;
    return WriteValue(root, subKey, valueName, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof(data));
}

void RegistryReadString(HKEY root, const AnsiString& subKey, const AnsiString& valueName, AnsiString* out) {
    if (!out) return;
    out->clear();
    std::string value;
    if (SUCCEEDED(RegGetString(root, subKey.c_str(), valueName.c_str(), &value))) *out = value;
}

void RegistryReadInteger(HKEY root, const AnsiString& subKey, const AnsiString& valueName, int* out) {
    if (!out) return;
    *out = 0;
    DWORD value = 0;
    if (SUCCEEDED(RegGetDword(root, subKey.c_str(), valueName.c_str(), &value))) *out = static_cast<int>(value);
}
