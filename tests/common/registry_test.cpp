// Registry helpers on the real SQLite hives of a fresh root.
#include "common/Registry.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Every raw value sits under this one key in either hive; the NoSuchKey rows rely on a sibling key
// that is never created.
const char kKey[] = "Software\\Ulko\\Test";

// Creates the key when it is missing and sets one value with its exact type and byte count; an
// ASSERT inside a void helper returns only from the helper, not from the test.
void SetRaw(HKEY root, const char* valueName, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(root, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, valueName, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

void SetString(HKEY root, const char* valueName, DWORD type, const char* text) {
    // The size includes the terminating NUL, so "value" is stored as 6 bytes.
    SetRaw(root, valueName, type, text, static_cast<DWORD>(std::strlen(text) + 1));
}

void SetDword(HKEY root, const char* valueName, DWORD value) {
    SetRaw(root, valueName, REG_DWORD, &value, sizeof(value));
}

}  // namespace

TEST(Registry, RawReadersReportByHresult) {
    SetDword(HKEY_LOCAL_MACHINE, "Dword", 0x12345678);
    SetString(HKEY_LOCAL_MACHINE, "Text", REG_SZ, "value");
    SetString(HKEY_LOCAL_MACHINE, "Expand", REG_EXPAND_SZ, "%WinDir%\\x");
    BYTE bytes[3] = {1, 2, 3};
    SetRaw(HKEY_LOCAL_MACHINE, "Binary", REG_BINARY, bytes, sizeof(bytes));

    // Each row gives the HRESULT expected from each reader: the DWORD reader takes only REG_DWORD,
    // the string reader takes REG_SZ and REG_EXPAND_SZ, and a missing value and a missing key give
    // the same code.
    struct Row {
        const char* key;
        const char* value;
        HRESULT dword;
        HRESULT string;
    } rows[] = {
        {kKey, "Dword", S_OK, kRegWrongValueType},
        {kKey, "Text", kRegWrongValueType, S_OK},
        {kKey, "Expand", kRegWrongValueType, S_OK},
        {kKey, "Binary", kRegWrongValueType, kRegWrongValueType},
        {kKey, "Missing", static_cast<HRESULT>(0x80070002u), static_cast<HRESULT>(0x80070002u)},
        {"Software\\Ulko\\NoSuchKey", "Dword", static_cast<HRESULT>(0x80070002u), static_cast<HRESULT>(0x80070002u)},
    };
    for (const Row& row : rows) {
        // Sentinel outputs show that a failed read leaves the caller's variable as it was.
        DWORD dword = 0xdeadbeef;
        std::string text = "untouched";
        HRESULT hr = RegGetDword(HKEY_LOCAL_MACHINE, row.key, row.value, &dword);
        EXPECT_EQ(hr, row.dword) << row.key << " " << row.value;
        if (hr != S_OK) {
            EXPECT_EQ(dword, 0xdeadbeef) << row.value;
        }
        hr = RegGetString(HKEY_LOCAL_MACHINE, row.key, row.value, &text);
        EXPECT_EQ(hr, row.string) << row.key << " " << row.value;
        if (hr != S_OK) {
            EXPECT_EQ(text, "untouched") << row.value;
        }
    }
    // After the table, two successful reads are checked for content: the DWORD's bits, and the
    // expand string with its %WinDir% kept.
    DWORD dword = 0;
    ASSERT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, kKey, "Dword", &dword), S_OK);
    EXPECT_EQ(dword, 0x12345678u);
    std::string text;
    ASSERT_EQ(RegGetString(HKEY_LOCAL_MACHINE, kKey, "Expand", &text), S_OK);
    EXPECT_EQ(text, "%WinDir%\\x");  // not expanded
}

TEST(Registry, RawReadersRefuseAMissingOutputWithAnHresult) {
    SetDword(HKEY_CURRENT_USER, "Dword", 1);
    // A null output is refused with E_INVALIDARG although the value exists.
    EXPECT_EQ(RegGetDword(HKEY_CURRENT_USER, kKey, "Dword", nullptr), E_INVALIDARG);
    EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kKey, "Dword", nullptr), E_INVALIDARG);
}

TEST(Registry, DefaultValueAndEmptyString) {
    // An empty value name sets the key's default value, which the reader reaches through a null
    // name.
    SetDword(HKEY_CURRENT_USER, "", 7);
    SetString(HKEY_CURRENT_USER, "Empty", REG_SZ, "");
    DWORD dword = 0;
    EXPECT_EQ(RegGetDword(HKEY_CURRENT_USER, kKey, nullptr, &dword), S_OK);
    EXPECT_EQ(dword, 7u);
    std::string text = "x";
    EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kKey, "Empty", &text), S_OK);
    EXPECT_EQ(text, "");
}

TEST(Registry, WritersCreateTheKeyAndQuietReadersReadBack) {
    // The writers accept a key path with a trailing backslash and create the key; the reader finds
    // it without the backslash and in another letter case, for both the key and the value name.
    ASSERT_TRUE(RegistryWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorv\\PO\\", "installed", "1"));
    ASSERT_TRUE(RegistryWriteBool(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorv\\PO\\", "flag", true));
    ASSERT_TRUE(RegistryWriteBool(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorv\\PO\\", "off", false));
    std::string text = "stale";
    RegistryReadString(HKEY_LOCAL_MACHINE, "software\\sorv\\po", "INSTALLED", &text);
    EXPECT_EQ(text, "1");
    // value starts at -1 so that a silent failure shows.
    int value = -1;
    RegistryReadInteger(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorv\\PO\\", "flag", &value);
    EXPECT_EQ(value, 1);
    RegistryReadInteger(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorv\\PO\\", "off", &value);
    EXPECT_EQ(value, 0);
    // The bool writer's stored type is checked through the registry API directly: it must be
    // REG_DWORD.
    DWORD type = 0;
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorv\\PO", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(key, "flag", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    RegCloseKey(key);
}

TEST(Registry, QuietReadersTreatMissingAndOtherTypesAsAbsent) {
    SetDword(HKEY_LOCAL_MACHINE, "Dword", 5);
    SetString(HKEY_LOCAL_MACHINE, "Text", REG_SZ, "12");
    struct Row {
        const char* key;
        const char* value;
    } rows[] = {{kKey, "Dword"}, {kKey, "Text"}, {kKey, "Missing"}, {"Software\\Ulko\\NoSuchKey", "Text"}};
    // The quiet readers return no status: for a missing key, a missing value or a value of the
    // other type, the output becomes "" or 0 and never keeps its stale input.
    for (const Row& row : rows) {
        std::string text = "stale";
        int number = -1;
        RegistryReadString(HKEY_LOCAL_MACHINE, row.key, row.value, &text);
        RegistryReadInteger(HKEY_LOCAL_MACHINE, row.key, row.value, &number);
        // Only the Text row under kKey gives "12"; the integer reader does not parse that string
        // and gives 0 for it.
        EXPECT_EQ(text, std::string(row.value) == "Text" && std::string(row.key) == kKey ? "12" : "") << row.value;
        EXPECT_EQ(number, std::string(row.value) == "Dword" ? 5 : 0) << row.value;
    }
}

TEST(Registry, WriterReportsAFailure) {
    // A handle value that was never opened must make the writer return false.
    EXPECT_FALSE(RegistryWriteString(reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x1234)), "x", "y", "z"));
}
