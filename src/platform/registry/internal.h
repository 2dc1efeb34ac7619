// Private to the registry area: hives on SQLite, the key handle table, names and their folded forms.
#pragma once
#include "platform/registry.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

namespace platform::registry {

enum class HiveId : int { Machine = 0, User = 1 };

constexpr std::int64_t kRootKeyId = 1;  // the hive's top key (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER)
constexpr std::size_t kMaxKeyNameChars = 255;
constexpr std::size_t kMaxValueNameChars = 16383;
constexpr REGSAM kDelete = 0x00010000;
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | kDelete | 0x00040000 |
                                0x00080000;  // WRITE_DAC, WRITE_OWNER

// A name as stored: its UTF-8 text as given and the folded UTF-8 text it is found by.
struct Name {
    std::string text;
    std::string folded;
};
Name NameFromAnsi(std::string_view ansi);
Name NameFromUtf16(std::u16string_view text);

// Splits a subkey path into its levels. "" gives none; a leading "\" is ERROR_BAD_PATHNAME, a level
// longer than 255 characters ERROR_INVALID_PARAMETER; empty levels ("a\\b", a trailing "\") are skipped.
LONG SplitKeyPath(std::string_view ansiPath, std::vector<Name>* levels);

struct StoredValue {
    DWORD type = REG_NONE;
    std::string bytes;  // as Windows keeps them: strings in UTF-16 LE
};

struct KeyInfo {
    DWORD subKeys = 0, maxSubKeyLen = 0, values = 0, maxValueNameLen = 0, maxValueLen = 0;
    FILETIME lastWrite{};
};

struct Entry {  // one row of an enumeration
    std::string name;  // UTF-8
    FILETIME lastWrite{};
    StoredValue value;
};

// Rows of a listing read in one statement.
struct EnumPage {
    std::vector<Entry> rows;
    std::string lastFolded;  // the folded name of the last row
    bool atEnd = false;      // no row follows them
};

// The rows an enumeration through one handle read last, so that the indexes after them continue from
// there in one statement for many rows instead of seeking from the first row again for each. It holds
// only while the hive is unchanged; the hive keeps the same pages for the next walk until then.
struct EnumCursor {
    bool valid = false;
    std::uint64_t generation = 0;  // the hive's state when the rows were read
    DWORD first = 0;               // the index of the page's first row
    std::shared_ptr<const EnumPage> page;
    std::size_t size() const { return page ? page->rows.size() : 0; }
};

// One hive of this process. Every member is called with RegistryLock() held. Reads go through a
// cache that is dropped whenever any process has written the hive since the last look.
class Hive {
public:
    virtual ~Hive() = default;
    virtual bool ReadOnly() const = 0;
    // The key at levels below start (no levels: start itself); ERROR_FILE_NOT_FOUND when missing.
    // rawPath is the caller's text, used only as a cache key.
    virtual LONG FindKey(std::int64_t start, std::string_view rawPath, const std::vector<Name>& levels,
                         std::int64_t* id) = 0;
    // The same from the cache alone: nullopt when the path was not looked up since the last write.
    // Only paths that split cleanly are ever cached, so a hit needs no SplitKeyPath.
    virtual std::optional<LONG> FindCachedKey(std::int64_t start, std::string_view rawPath, std::int64_t* id) = 0;
    virtual bool KeyExists(std::int64_t id) = 0;
    virtual LONG GetValue(std::int64_t key, const Name& name, StoredValue* out) = 0;

    // Creates the missing levels in one transaction; *created tells whether the last one was new.
    virtual LONG CreateKey(std::int64_t start, const std::vector<Name>& levels, std::int64_t* id,
                           bool* created) = 0;
    virtual LONG SetValue(std::int64_t key, const Name& name, DWORD type, std::string_view bytes) = 0;
    virtual LONG DeleteValue(std::int64_t key, const Name& name) = 0;
    // ERROR_ACCESS_DENIED while the key has subkeys, as Windows.
    virtual LONG DeleteKey(std::int64_t id) = 0;
    virtual LONG Flush() = 0;

    // The row at index in folded-name order, valid until the next call; through a cursor (may be null) a
    // forward walk reads its rows a page at a time.
    virtual LONG NthSubKey(std::int64_t key, DWORD index, EnumCursor* cursor, const Entry** out) = 0;
    virtual LONG NthValue(std::int64_t key, DWORD index, EnumCursor* cursor, const Entry** out) = 0;
    virtual LONG Info(std::int64_t key, KeyInfo* out) = 0;
    // The hive's state number (new after any write by any process), or nullopt while a write is in flight.
    virtual std::optional<std::uint64_t> State() = 0;
};

// The lock of the whole area: the handle table and both hives.
std::mutex& RegistryLock();
// The hive of this process, opened on first use (again after fork() or a new root).
Hive* GetHive(HiveId id, LONG* error);

// An open key as a handle refers to it.
struct KeyRef {
    HiveId hive = HiveId::Machine;
    std::int64_t id = 0;
    REGSAM access = 0;
    bool predefined = false;
};

// The key behind a handle (predefined or open), checked to exist; with RegistryLock() held.
LONG ResolveKey(HKEY key, KeyRef* ref, Hive** hive);

// The enumeration cursors of an open handle (nullptr for a predefined one); with RegistryLock() held.
struct KeyCursors {
    EnumCursor subKeys, values;
};
KeyCursors* CursorsOf(HKEY key);
// The same, and ERROR_ACCESS_DENIED unless the handle grants need (and, for KEY_SET_VALUE, the hive's
// file may be written).
LONG ResolveKeyFor(HKEY key, REGSAM need, KeyRef* ref, Hive** hive);

// UTF-16 LE bytes <-> text.
std::string Utf16Bytes(std::u16string_view text);
std::u16string Utf16FromBytes(std::string_view bytes);
bool IsStringType(DWORD type);

FILETIME FileTimeFromTicks(std::int64_t ticks);

}  // namespace platform::registry
