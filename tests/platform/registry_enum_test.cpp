// Enumeration of subkeys and values, and the key summary.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry_support.h"

namespace ulko::test {
namespace {

// Enumerates indices from 0 until ERROR_NO_MORE_ITEMS; any other code is a failure and ends the
// list. size is reset each time because the call overwrites it with the name length without the
// NUL, which is checked against strlen.
std::vector<std::string> SubKeys(HKEY key) {
    std::vector<std::string> out;
    for (DWORD i = 0;; ++i) {
        char name[300];
        DWORD size = sizeof name;
        LONG rc = RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(rc, ERROR_SUCCESS);
        if (rc != ERROR_SUCCESS) break;
        EXPECT_EQ(size, std::strlen(name)) << name;
        out.push_back(name);
    }
    return out;
}

TEST(RegistryEnum, SubKeysInFoldedNameOrder) {
    Key base(CreateKey(HKEY_CURRENT_USER, "Software\\Test\\Enum"));
    for (const char* n : {"beta", "Alpha", "\xC1\xF3\xEA\xE2\xE0", "gamma", "\xE0\xE7"})  // Буква, аз
        Key(CreateKey(base.get(), n));
    // The last two names come out against raw byte order (0xE0 before 0xC1), so the order compares
    // folded names, not bytes.
    const std::vector<std::string> expected = {"Alpha", "beta", "gamma", "\xE0\xE7", "\xC1\xF3\xEA\xE2\xE0"};
    EXPECT_EQ(SubKeys(base.get()), expected);
}

TEST(RegistryEnum, SubKeyBuffersAndTimes) {
    Key base(CreateKey(HKEY_CURRENT_USER, "Software\\Test\\EnumBuf"));
    Key(CreateKey(base.get(), "Name"));
    char name[8];
    std::memset(name, 'x', sizeof name);
    DWORD size = 4;  // "Name" needs 5 with the NUL
    SetLastError(kSentinel);
    // The name plus its NUL does not fit, so the call returns ERROR_MORE_DATA, leaves size at 4,
    // and writes nothing into the buffer.
    EXPECT_EQ(RegEnumKeyExA(base.get(), 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(name[0], 'x');
    // A null name buffer with a size is refused outright.
    EXPECT_EQ(RegEnumKeyExA(base.get(), 0, nullptr, &size, nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    // The sentinel time and the "zz" class show that each field is written: the class is empty, so
    // its size becomes 0 and the buffer gets a lone NUL.
    FILETIME ft{kSentinel, kSentinel};
    char cls[4] = "zz";
    DWORD clsSize = sizeof cls;
    size = 5;
    EXPECT_EQ(RegEnumKeyExA(base.get(), 0, name, &size, nullptr, cls, &clsSize, &ft), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Name");
    // On success size holds the name length without the NUL.
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(clsSize, 0u);
    EXPECT_STREQ(cls, "");
    // FILETIME counts 100 ns units since 1601, so any time in this century has a high word above
    // this bound.
    EXPECT_GT(ft.dwHighDateTime, 0x01D00000u) << "a FILETIME of this century";
    EXPECT_NE(ft.dwHighDateTime, kSentinel);
    EXPECT_EQ(RegEnumKeyExA(base.get(), 1, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    // The sentinel set before the first call survives every call since, failures included, so
    // these calls report only through return codes.
    EXPECT_EQ(GetLastError(), kSentinel);
}

TEST(RegistryEnum, ValuesWithTheirData) {
    Key k(CreateKey(HKEY_CURRENT_USER, "Software\\Test\\EnumValues"));
    SetString(k.get(), "Str", "text");
    SetDword(k.get(), "Num", 42);
    SetDword(k.get(), "", 1);
    struct Expect {
        const char* name;
        DWORD type;
        std::string data;
    };
    // Rows follow index order, with the empty default name first. The DWORDs are stored
    // little-endian (42 is 0x2A). The REG_SZ data includes its NUL, 5 bytes for "text".
    const Expect rows[] = {
        {"", REG_DWORD, std::string("\x01\0\0\0", 4)},
        {"Num", REG_DWORD, std::string("\x2A\0\0\0", 4)},
        {"Str", REG_SZ, std::string("text", 5)},
    };
    for (DWORD i = 0; i < 3; ++i) {
        char name[32], data[32];
        DWORD nameSize = sizeof name, dataSize = sizeof data, type = 0;
        ASSERT_EQ(RegEnumValueA(k.get(), i, name, &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(data),
                                &dataSize),
                  ERROR_SUCCESS)
            << i;
        EXPECT_STREQ(name, rows[i].name) << i;
        EXPECT_EQ(nameSize, std::strlen(rows[i].name)) << i;
        EXPECT_EQ(type, rows[i].type) << i;
        EXPECT_EQ(std::string(data, dataSize), rows[i].data) << i;
    }
    char name[32] = "untouched", data[2];
    DWORD nameSize = sizeof name, dataSize = sizeof data;
    // Two data bytes are too few, so the call returns ERROR_MORE_DATA, sets dataSize to the 5
    // needed, and leaves the name buffer as it was.
    EXPECT_EQ(RegEnumValueA(k.get(), 2, name, &nameSize, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &dataSize),
              ERROR_MORE_DATA);
    EXPECT_EQ(dataSize, 5u);
    EXPECT_STREQ(name, "untouched");
    nameSize = 3;  // "Str" needs 4
    EXPECT_EQ(RegEnumValueA(k.get(), 2, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    nameSize = sizeof name;
    // Index 3 is one past the three values.
    EXPECT_EQ(RegEnumValueA(k.get(), 3, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

// The name at index through the handle, read into a buffer of size characters; "<error N>" on failure.
std::string SubKeyAt(HKEY key, DWORD index, DWORD size = 300) {
    char name[300];
    // size is a length in characters and may be smaller than the array, so a step can force a
    // too-small buffer. 234 is ERROR_MORE_DATA and 259 is ERROR_NO_MORE_ITEMS in the steps.
    LONG rc = RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
    return rc == ERROR_SUCCESS ? std::string(name) : "<error " + std::to_string(rc) + ">";
}

// The same as SubKeyAt for value names; type and data are not asked for.
std::string ValueAt(HKEY key, DWORD index, DWORD size = 300) {
    char name[300];
    LONG rc = RegEnumValueA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
    return rc == ERROR_SUCCESS ? std::string(name) : "<error " + std::to_string(rc) + ">";
}

// One step of a walk: read an index through a handle, or change the key (here or in another process).
struct WalkStep {
    enum Op { Read, Add, Remove, AddElsewhere } op;
    int handle;  // Read: which of the two walking handles
    DWORD index;
    const char* name;  // Read: the name expected; else the entry added or removed
    // 300 matches the readers' arrays; a smaller size tests the too-small answer.
    DWORD size = 300;
};

// Each read through a walking handle answers as a handle that never walked does: the handles keep
// their place from one index to the next, and nothing they keep outlives a change of the key.
void Walk(const char* path, const std::vector<WalkStep>& steps, std::string (*at)(HKEY, DWORD, DWORD),
          void (*add)(HKEY, const char*), void (*remove)(HKEY, const char*)) {
    Key base(CreateKey(HKEY_CURRENT_USER, path));
    // Names sort as strings, so a later "k10" lands between k1 and k2, and "k20" between k2 and
    // k3.
    for (int i = 0; i < 10; ++i) add(base.get(), ("k" + std::to_string(i)).c_str());
    // Both walking handles are opened read-only, after the ten entries exist.
    Key walking[2] = {Key(CreateKey(HKEY_CURRENT_USER, path, KEY_READ)), Key(CreateKey(HKEY_CURRENT_USER, path, KEY_READ))};
    for (std::size_t n = 0; n < steps.size(); ++n) {
        const WalkStep& step = steps[n];
        SCOPED_TRACE("step " + std::to_string(n));
        switch (step.op) {
        case WalkStep::Read: {
            EXPECT_EQ(at(walking[step.handle].get(), step.index, step.size), step.name);
            Key fresh(CreateKey(HKEY_CURRENT_USER, path, KEY_READ));
            // A handle opened just now has no history, so matching it shows the walking handle
            // kept nothing stale.
            EXPECT_EQ(at(fresh.get(), step.index, step.size), step.name) << "the table itself";
            break;
        }
        case WalkStep::Add: add(base.get(), step.name); break;
        case WalkStep::Remove: remove(base.get(), step.name); break;
        case WalkStep::AddElsewhere: {
            // The child changes the key through its own handle and leaves by _exit, so the test
            // framework and destructors never run in it. Its status is 0 only if the open
            // succeeded.
            pid_t pid = fork();
            if (pid == 0) {
                HKEY k = nullptr;
                bool ok = RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_ALL_ACCESS, &k) == ERROR_SUCCESS;
                if (ok) add(k, step.name);
                _exit(ok ? 0 : 1);  // what the add did, the reads after it show
            }
            int status = -1;
            // The parent waits until the change is done before the next read.
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            break;
        }
        }
    }
}

const std::vector<WalkStep>& WalkSteps() {
    using S = WalkStep;
    // Traced order: adding k10 gives k0 k1 k10 k2 k3, so k3 is at 4. Removing k0 gives k1 k10 k2
    // k3 k4 k5, so k5 is at 5. k20 goes between k2 and k3, pushing k3 to 4 and k4 to 5.
    static const std::vector<WalkStep> steps = {
        {S::Read, 0, 0, "k0"}, {S::Read, 0, 1, "k1"}, {S::Read, 0, 2, "k2"},
        {S::Read, 1, 0, "k0"}, {S::Read, 0, 3, "k3"}, {S::Read, 1, 1, "k1"},  // two handles in turn
        {S::Add, 0, 0, "k10"},                                                // sorts before k2
        {S::Read, 0, 4, "k3"},                                                // k3 moved to 4: read again
        {S::Remove, 0, 0, "k0"},
        {S::Read, 0, 5, "k5"},                                                // everything moved back: k4 passed
        {S::Read, 0, 6, "k6"}, {S::Read, 1, 2, "k2"},
        {S::Read, 0, 0, "k1"}, {S::Read, 0, 1, "k10"},                        // a restart
        {S::Read, 0, 7, "k7"}, {S::Read, 0, 8, "k8"},                         // a jump, then on from there
        {S::Read, 0, 9, "<error 234>", 2},                                    // "k9" needs 3 with the NUL
        {S::Read, 0, 9, "k9"}, {S::Read, 0, 10, "<error 259>"}, {S::Read, 0, 11, "<error 259>"},
        {S::Read, 1, 3, "k3"}, {S::AddElsewhere, 0, 0, "k20"},                // another process's, before k3
        {S::Read, 1, 4, "k3"}, {S::Read, 1, 5, "k4"}, {S::Read, 1, 0, "k1"},
    };
    return steps;
}

// A walk longer than what a handle reads at once: every index in turn, then a change just where the
// first batch ends (256 rows), the rest answered as a fresh handle answers.
void LongWalk(const char* path, std::string (*at)(HKEY, DWORD, DWORD), void (*add)(HKEY, const char*),
              void (*remove)(HKEY, const char*)) {
    constexpr DWORD kCount = 600;  // past the first batch and the twice as long second
    // Zero-padding makes string order equal numeric order; "n599" plus its NUL fits in 8 bytes.
    auto name = [](DWORD i) {
        char text[8];
        std::snprintf(text, sizeof text, "n%03u", static_cast<unsigned>(i));
        return std::string(text);
    };
    Key base(CreateKey(HKEY_CURRENT_USER, path));
    for (DWORD i = 0; i < kCount; ++i) add(base.get(), name(i).c_str());
    Key walking(CreateKey(HKEY_CURRENT_USER, path, KEY_READ));
    // Reads every index in order, then one past the end.
    for (DWORD i = 0; i < kCount; ++i) ASSERT_EQ(at(walking.get(), i, 300), name(i));
    EXPECT_EQ(at(walking.get(), kCount, 300), "<error 259>");
    // Restarting from 0 puts the handle's place back inside the first 256 rows, so the removal
    // lands just where that batch ends.
    for (DWORD i = 0; i < 256; ++i) ASSERT_EQ(at(walking.get(), i, 300), name(i));
    remove(base.get(), name(0).c_str());
    // Removing n000 shifts every name down by one, and the loop reaches kCount, where both handles
    // must now report the end.
    for (DWORD i = 256; i <= kCount; ++i) {
        Key fresh(CreateKey(HKEY_CURRENT_USER, path, KEY_READ));
        ASSERT_EQ(at(walking.get(), i, 300), at(fresh.get(), i, 300)) << i;
    }
    // One removal shifted everything, so index 256 now holds n257.
    EXPECT_EQ(at(walking.get(), 256, 300), name(257));
}

// The temporary Key closes the created subkey at once; the remove helpers fail the test if the
// entry was not there.
void AddKey(HKEY key, const char* name) { Key(CreateKey(key, name)); }
void RemoveKey(HKEY key, const char* name) { EXPECT_EQ(RegDeleteKeyA(key, name), ERROR_SUCCESS) << name; }
void AddValue(HKEY key, const char* name) { SetDword(key, name, 1); }
void RemoveValue(HKEY key, const char* name) { EXPECT_EQ(RegDeleteValueA(key, name), ERROR_SUCCESS) << name; }

TEST(RegistryEnum, AWalkOfSubKeysAnswersEachIndexAsAFreshHandle) {
    Walk("Software\\Test\\WalkKeys", WalkSteps(), SubKeyAt, AddKey, RemoveKey);
    LongWalk("Software\\Test\\LongWalkKeys", SubKeyAt, AddKey, RemoveKey);
}

TEST(RegistryEnum, AWalkOfValuesAnswersEachIndexAsAFreshHandle) {
    Walk("Software\\Test\\WalkValues", WalkSteps(), ValueAt, AddValue, RemoveValue);
    LongWalk("Software\\Test\\LongWalkValues", ValueAt, AddValue, RemoveValue);
}

TEST(RegistryEnum, QueryInfoKeySummarises) {
    Key k(CreateKey(HKEY_CURRENT_USER, "Software\\Test\\Info"));
    Key(CreateKey(k.get(), "ab"));
    Key(CreateKey(k.get(), "abcdef"));
    SetString(k.get(), "seven77", "0123456789");  // 22 bytes stored
    SetDword(k.get(), "x", 1);
    DWORD subKeys = kSentinel, maxSub = kSentinel, maxClass = kSentinel, values = kSentinel, maxName = kSentinel,
          maxData = kSentinel, clsSize = 10;
    char cls[10] = "zz";
    FILETIME before{}, after{};
    // Every out field starts at the sentinel, so each must be written. maxSub is 6 for "abcdef"
    // and maxName is 7 for "seven77".
    ASSERT_EQ(RegQueryInfoKeyA(k.get(), cls, &clsSize, nullptr, &subKeys, &maxSub, &maxClass, &values, &maxName,
                               &maxData, nullptr, &before),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 2u);
    EXPECT_EQ(maxSub, 6u);
    EXPECT_EQ(maxClass, 0u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxName, 7u);
    EXPECT_GE(maxData, 11u) << "enough for the A reader";
    EXPECT_EQ(clsSize, 0u);
    // The added value is a write between the two queries.
    SetDword(k.get(), "y", 2);
    ASSERT_EQ(RegQueryInfoKeyA(k.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, &after),
              ERROR_SUCCESS);
    // Joins the two halves into one 64-bit tick count, so the times compare as numbers.
    auto ticks = [](const FILETIME& f) { return (static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    EXPECT_GE(ticks(after), ticks(before)) << "a write moves the key's time on";
}

}  // namespace
}  // namespace ulko::test
