// Values: typed bytes as Windows keeps them; the A functions convert strings between 1251 and UTF-16.
#include "kit/kit.h"
#include "registry/internal.h"

#include <cstring>

namespace platform::registry {
namespace {

// A null name gives the empty view, so it means the same value as an empty name: the key's default
// value.
std::u16string_view Utf16Name(LPCWSTR name) { return name ? std::u16string_view(name) : std::u16string_view(); }
std::string_view AnsiName(LPCSTR name) { return name ? std::string_view(name) : std::string_view(); }

// The bytes an A caller sees: strings in 1251 with exactly the characters stored.
std::string BytesForAnsi(const StoredValue& v) {
    // Other types pass through untouched. String types are decoded from UTF-16 and re-encoded, so
    // the size an A caller sees is the ANSI length, not the stored one: a stored REG_SZ "ab" with
    // its NUL is 6 bytes and reaches an A caller as 3.
    if (!IsStringType(v.type)) return v.bytes;
    return detail::Utf16ToAnsi(Utf16FromBytes(v.bytes));
}

// Copies value bytes out by the NULL-buffer / ERROR_MORE_DATA protocol; a short buffer is left as it was.
LONG CopyOut(const std::string& bytes, DWORD storedType, LPDWORD type, LPBYTE data, LPDWORD size) {
    if (type) *type = storedType;
    const auto needed = static_cast<DWORD>(bytes.size());
    // With no buffer only the size is reported, and a null size is skipped here.
    if (!data) {
        if (size) *size = needed;
        return ERROR_SUCCESS;
    }
    // Query has already refused a buffer without a size, so *size can be read here.
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (needed) std::memcpy(data, bytes.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

LONG Query(HKEY key, const Name& name, std::size_t nameChars, LPDWORD reserved, LPDWORD type, LPBYTE data,
           LPDWORD size, bool ansi) {
    // These argument checks run before the lock is taken, so a bad call never touches the hive.
    if ((data && !size) || reserved) return ERROR_INVALID_PARAMETER;
    std::lock_guard guard(RegistryLock());
    KeyRef ref;
    Hive* hive = nullptr;
    if (LONG err = ResolveKeyFor(key, KEY_QUERY_VALUE, &ref, &hive); err != ERROR_SUCCESS) return err;
    // An overlong name can never have been stored, so it is reported as not found. This check
    // comes only after the handle and its access have been checked.
    if (nameChars > kMaxValueNameChars) return ERROR_FILE_NOT_FOUND;
    StoredValue v;
    if (LONG err = hive->GetValue(ref.id, name, &v); err != ERROR_SUCCESS) return err;
    // The type is reported even when the buffer turns out short, because CopyOut sets it before
    // checking sizes.
    return CopyOut(ansi ? BytesForAnsi(v) : v.bytes, v.type, type, data, size);
}

LONG CheckSetArguments(std::size_t nameChars, DWORD type, const BYTE* data, DWORD size) {
    if (nameChars > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
    // Null data with a zero size is allowed and stores an empty value.
    if (!data && size) return ERROR_NOACCESS;
    // Fixed-size types must have exactly their width, so a REG_DWORD of 2 or 8 bytes is refused.
    if ((type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN) && size != 4) return ERROR_INVALID_PARAMETER;
    if (type == REG_QWORD && size != 8) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

LONG Set(HKEY key, const Name& name, DWORD type, std::string_view bytes) {
    std::lock_guard guard(RegistryLock());
    KeyRef ref;
    Hive* hive = nullptr;
    // ResolveKeyFor refuses both a handle without KEY_SET_VALUE and a hive whose file is
    // read-only.
    if (LONG err = ResolveKeyFor(key, KEY_SET_VALUE, &ref, &hive); err != ERROR_SUCCESS) return err;
    return hive->SetValue(ref.id, name, type, bytes);
}

}  // namespace
}  // namespace platform::registry

using namespace platform::registry;

LONG WINAPI RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                             LPDWORD dataSize) {
    std::string_view name = AnsiName(valueName);
    // The byte length of the ANSI name serves as its character count for the name limit.
    return Query(key, NameFromAnsi(name), name.size(), reserved, type, data, dataSize, true);
}

LONG WINAPI RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                             LPDWORD dataSize) {
    std::u16string_view name = Utf16Name(valueName);
    // For a W caller the name limit is counted in UTF-16 code units.
    return Query(key, NameFromUtf16(name), name.size(), reserved, type, data, dataSize, false);
}

// A string set without its terminating NUL is stored with one, as readers expect it.
LONG WINAPI RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataSize) {
    std::string_view name = AnsiName(valueName);
    if (LONG err = CheckSetArguments(name.size(), type, data, dataSize); err != ERROR_SUCCESS) return err;
    // With null data the view is empty rather than built on a null pointer.
    std::string_view raw(reinterpret_cast<const char*>(data), data ? dataSize : 0);
    if (!IsStringType(type)) return Set(key, NameFromAnsi(name), type, raw);
    std::u16string text = platform::detail::AnsiToUtf16(raw);
    // "ab" sent with dataSize 2 becomes u"ab" plus a NUL and is stored as 6 bytes. Sent with its
    // NUL (dataSize 3), it gives the same 6 bytes. Empty data stores a lone NUL.
    if (text.empty() || text.back() != u'\0') text += u'\0';
    return Set(key, NameFromAnsi(name), type, Utf16Bytes(text));
}

LONG WINAPI RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataSize) {
    std::u16string_view name = Utf16Name(valueName);
    if (LONG err = CheckSetArguments(name.size(), type, data, dataSize); err != ERROR_SUCCESS) return err;
    // W data is stored exactly as given; no terminating NUL is added for string types.
    return Set(key, NameFromUtf16(name), type,
               std::string_view(reinterpret_cast<const char*>(data), data ? dataSize : 0));
}

LONG WINAPI RegDeleteValueA(HKEY key, LPCSTR valueName) {
    std::lock_guard guard(RegistryLock());
    KeyRef ref;
    Hive* hive = nullptr;
    if (LONG err = ResolveKeyFor(key, KEY_SET_VALUE, &ref, &hive); err != ERROR_SUCCESS) return err;
    // Deleting needs KEY_SET_VALUE, as setting does. A null name deletes the default value.
    return hive->DeleteValue(ref.id, NameFromAnsi(AnsiName(valueName)));
}
