// Enumeration of subkeys and values, in the order of their folded names, and the key summary.
#include "kit/kit.h"
#include "registry/internal.h"

#include <algorithm>
#include <cstring>

namespace platform::registry {
namespace {

// A name into a caller's buffer of *size characters: the NUL must fit too. On success *size is the
// length without the NUL; a short buffer is left untouched, as is *size.
LONG NameOut(const std::string& utf8, LPSTR buffer, LPDWORD size) {
    // A name in ASCII, as most are, is the same in the code page: copied as it is.
    bool ascii = std::all_of(utf8.begin(), utf8.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    std::string converted = ascii ? std::string() : detail::Utf8ToAnsi(utf8);
    const std::string& ansi = ascii ? utf8 : converted;
    if (ansi.size() + 1 > *size) return ERROR_MORE_DATA;
    std::memcpy(buffer, ansi.c_str(), ansi.size() + 1);
    *size = static_cast<DWORD>(ansi.size());
    return ERROR_SUCCESS;
}

// Keys carry no class here: the class is always "".
LONG EmptyClassOut(LPSTR cls, LPDWORD clsSize) {
    if (!clsSize) return ERROR_SUCCESS;
    if (cls) {
        if (*clsSize < 1) return ERROR_MORE_DATA;
        cls[0] = '\0';
    }
    *clsSize = 0;
    return ERROR_SUCCESS;
}

}  // namespace
}  // namespace platform::registry

using namespace platform::registry;

LONG WINAPI RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPSTR cls,
                          LPDWORD clsSize, LPFILETIME lastWrite) {
    if (!name || !nameSize || reserved) return ERROR_INVALID_PARAMETER;
    std::lock_guard guard(RegistryLock());
    KeyRef ref;
    Hive* hive = nullptr;
    if (LONG err = ResolveKeyFor(key, KEY_ENUMERATE_SUB_KEYS, &ref, &hive); err != ERROR_SUCCESS) return err;
    const Entry* e = nullptr;
    KeyCursors* cursors = CursorsOf(key);
    if (LONG err = hive->NthSubKey(ref.id, index, cursors ? &cursors->subKeys : nullptr, &e); err != ERROR_SUCCESS)
        return err;
    if (LONG err = NameOut(e->name, name, nameSize); err != ERROR_SUCCESS) return err;
    if (LONG err = EmptyClassOut(cls, clsSize); err != ERROR_SUCCESS) return err;
    if (lastWrite) *lastWrite = e->lastWrite;
    return ERROR_SUCCESS;
}

// On ERROR_MORE_DATA for the data, *dataSize is the size needed and nothing else is written.
LONG WINAPI RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPDWORD type,
                          LPBYTE data, LPDWORD dataSize) {
    if (!name || !nameSize || reserved || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
    std::lock_guard guard(RegistryLock());
    KeyRef ref;
    Hive* hive = nullptr;
    if (LONG err = ResolveKeyFor(key, KEY_QUERY_VALUE, &ref, &hive); err != ERROR_SUCCESS) return err;
    const Entry* found = nullptr;
    KeyCursors* cursors = CursorsOf(key);
    if (LONG err = hive->NthValue(ref.id, index, cursors ? &cursors->values : nullptr, &found); err != ERROR_SUCCESS)
        return err;
    const Entry& e = *found;
    std::string bytes = IsStringType(e.value.type)
                            ? platform::detail::Utf16ToAnsi(Utf16FromBytes(e.value.bytes))
                            : e.value.bytes;
    const auto needed = static_cast<DWORD>(bytes.size());
    if (data && *dataSize < needed) {
        *dataSize = needed;
        return ERROR_MORE_DATA;
    }
    if (LONG err = NameOut(e.name, name, nameSize); err != ERROR_SUCCESS) return err;
    if (type) *type = e.value.type;
    if (data && needed) std::memcpy(data, bytes.data(), needed);
    if (dataSize) *dataSize = needed;
    return ERROR_SUCCESS;
}

// Name lengths are in characters without the NUL; the longest data is its stored (UTF-16) size, which
// is never less than what an A caller reads back.
LONG WINAPI RegQueryInfoKeyA(HKEY key, LPSTR cls, LPDWORD clsSize, LPDWORD reserved, LPDWORD subKeys,
                             LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                             LPDWORD maxValueLen, LPDWORD securityDescriptor, LPFILETIME lastWrite) {
    if (reserved || (cls && !clsSize)) return ERROR_INVALID_PARAMETER;
    std::lock_guard guard(RegistryLock());
    KeyRef ref;
    Hive* hive = nullptr;
    if (LONG err = ResolveKeyFor(key, KEY_QUERY_VALUE, &ref, &hive); err != ERROR_SUCCESS) return err;
    KeyInfo info;
    if (LONG err = hive->Info(ref.id, &info); err != ERROR_SUCCESS) return err;
    if (LONG err = EmptyClassOut(cls, clsSize); err != ERROR_SUCCESS) return err;
    if (subKeys) *subKeys = info.subKeys;
    if (maxSubKeyLen) *maxSubKeyLen = info.maxSubKeyLen;
    if (maxClassLen) *maxClassLen = 0;
    if (values) *values = info.values;
    if (maxValueNameLen) *maxValueNameLen = info.maxValueNameLen;
    if (maxValueLen) *maxValueLen = info.maxValueLen;
    if (securityDescriptor) *securityDescriptor = 0;  // keys carry no security descriptor here
    if (lastWrite) *lastWrite = info.lastWrite;
    return ERROR_SUCCESS;
}
