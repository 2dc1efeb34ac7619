// Installation settings: one table of defaults in code, overridden by "settings.ini" in the system root.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// What a setting holds. A file value of an integer or flag setting that is not one gives way to the
// default, with a debug line.
enum class SettingType { Text, Integer, Flag };

// One row of the defaults table. A flag is "1" (on) or "0" (off).
struct SettingRow {
    const char* name;
    SettingType type;
    const char* value;
};

// Adds rows to the table: each layer above the platform registers its own at start-up, before it reads
// them. Registering a row again is harmless; a name already in the table with another type or default
// is a programming error.
void RegisterSettings(std::span<const SettingRow> rows);

// The typed accessors. The file is read once per root; its lines are "name = value", "#" starts a
// comment, and a line whose name is not in the table is kept but read by no one. Asking for a name that
// is not in the table, or through the accessor of another type, is a programming error: the process
// stops with a message on stderr.
std::string Setting(std::string_view name);
long SettingInt(std::string_view name);
bool SettingFlag(std::string_view name);
// The table's own default of an integer setting, for a value that is a number but out of its range.
long SettingIntDefault(std::string_view name);

// Every setting of the table with its default, by name: what the installation's documentation is
// checked against.
std::map<std::string, std::string> SettingDefaults();

}  // namespace platform
