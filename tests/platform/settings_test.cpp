// Installation settings: the defaults table, the root's settings file over it, and the typed accessors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel.h"
#include "support/test_root.h"

namespace {

using platform::SettingType;
using ulko::test::TempRoot;

// The reset is needed because the settings file is read only once; without it the next accessor
// would still see the previous file.
void WriteSettings(const TempRoot& root, const std::string& lines) {
    ulko::test::WriteFile(root.root() + "/settings.ini", lines);
    platform::ResetSystemRootForTests();
}

TEST(Settings, FileOverridesDefaults) {
    TempRoot root;
    // This is the table default, read before any file has been written.
    EXPECT_EQ(platform::Setting("windows.version"), "6.1.7601");
    // A line of a name in no table is no error and leaves the others alone.
    WriteSettings(root, "# comment\nwindows.version = 5.1.2600\nx=1\n; also a comment\ntoken.pin_retries=4\n");
    EXPECT_EQ(platform::Setting("windows.version"), "5.1.2600");
    EXPECT_EQ(platform::SettingInt("token.pin_retries"), 4);
    // SettingIntDefault ignores the file and gives the table value, here 15, while SettingInt
    // gives the file's 4.
    EXPECT_EQ(platform::SettingIntDefault("token.pin_retries"), 15);
}

// A value that does not fit its setting's type gives the default and says so on the debugger channel.
TEST(Settings, ValueOfTheWrongTypeGivesTheDefault) {
    // Integers accept hex (0x10 gives 16) and negatives. Trailing text, an empty value or a number
    // too large for long fall back to the default 15. Flags accept only 0 or 1, and a refused flag
    // gives its own default: 0 for windows.64bit, 1 for windows.versioninfoex.
    struct Row {
        const char* line;
        const char* name;
        SettingType type;
        long expected;
        bool refused;
    } rows[] = {
        {"token.pin_retries = 7", "token.pin_retries", SettingType::Integer, 7, false},
        {"token.pin_retries = 0x10", "token.pin_retries", SettingType::Integer, 16, false},
        {"token.pin_retries = -3", "token.pin_retries", SettingType::Integer, -3, false},
        {"token.pin_retries = abc", "token.pin_retries", SettingType::Integer, 15, true},
        {"token.pin_retries = 12abc", "token.pin_retries", SettingType::Integer, 15, true},
        {"token.pin_retries =", "token.pin_retries", SettingType::Integer, 15, true},
        {"token.pin_retries = 99999999999999999999", "token.pin_retries", SettingType::Integer, 15, true},
        {"windows.64bit = 1", "windows.64bit", SettingType::Flag, 1, false},
        {"windows.64bit = 2", "windows.64bit", SettingType::Flag, 0, true},
        {"windows.64bit = yes", "windows.64bit", SettingType::Flag, 0, true},
        {"windows.versioninfoex = 0", "windows.versioninfoex", SettingType::Flag, 0, false},
        {"windows.versioninfoex = off", "windows.versioninfoex", SettingType::Flag, 1, true},
    };
    for (const Row& row : rows) {
        TempRoot root;
        WriteSettings(root, std::string(row.line) + "\n");
        std::vector<std::string> lines;
        // Collects what the debugger channel receives; a refused value must produce exactly one
        // line, and that line contains "name = ".
        platform::SetDebugObserver([&](const std::string& line) { lines.push_back(line); });
        long value = row.type == SettingType::Flag ? platform::SettingFlag(row.name) : platform::SettingInt(row.name);
        platform::SettingInt("token.container_limit");  // the file is read once: no second line
        platform::SetDebugObserver(nullptr);
        EXPECT_EQ(value, row.expected) << row.line;
        ASSERT_EQ(lines.size(), row.refused ? 1u : 0u) << row.line;
        if (row.refused) {
            EXPECT_NE(lines[0].find(std::string(row.name) + " = "), std::string::npos) << lines[0];
        }
    }
}

// The Setting call reads the file before the test rows exist, yet the rows registered afterwards
// still take the file's values. test.quiet is absent from the file, so it keeps its default "1".
// Registering the same array a second time adds no clash.
TEST(Settings, RowsRegisteredAboveThePlatformTakeTheFile) {
    TempRoot root;
    WriteSettings(root, "test.greeting = hello\ntest.count = many\n");
    EXPECT_EQ(platform::Setting("windows.version"), "6.1.7601");  // the file is read before the rows come
    static constexpr platform::SettingRow kRows[] = {{"test.greeting", SettingType::Text, "hi"},
                                                     {"test.count", SettingType::Integer, "3"},
                                                     {"test.quiet", SettingType::Flag, "1"}};
    platform::RegisterSettings(kRows);
    platform::RegisterSettings(kRows);  // again: harmless
    EXPECT_EQ(platform::Setting("test.greeting"), "hello");
    EXPECT_EQ(platform::SettingInt("test.count"), 3);
    EXPECT_TRUE(platform::SettingFlag("test.quiet"));
}

using SettingsDeathTest = testing::Test;

TEST_F(SettingsDeathTest, NameOutsideTheTableOrOfAnotherTypeStopsTheProcess) {
    // The threadsafe style runs each death statement in a freshly started child, so the parent's
    // state is left as it was.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempRoot root;
    EXPECT_DEATH(platform::Setting("no.such.setting"), "no installation setting is named no.such.setting");
    EXPECT_DEATH(platform::SettingInt("windows.version"), "windows.version is read as another type");
    EXPECT_DEATH(platform::SettingFlag("token.pin_retries"), "token.pin_retries is read as another type");
    EXPECT_DEATH(platform::SettingIntDefault("windows.64bit"), "windows.64bit is read as another type");
    // A table naming a setting that is already registered stops the process, even when the type
    // matches.
    static constexpr platform::SettingRow kClash[] = {{"windows.version", SettingType::Text, "5.0.2195"}};
    EXPECT_DEATH(platform::RegisterSettings(kClash), "windows.version is registered twice");
}

}  // namespace
