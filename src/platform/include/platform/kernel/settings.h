// Installation settings: one table of defaults in code, overridden by "settings.ini" in the system root.
#pragma once

#include <string>

namespace platform {

// The value of an installation setting; "" for a name that has neither a default nor a line in the
// settings file. The file is read once per root; lines are "name = value", "#" starts a comment.
std::string Setting(const std::string& name);

// Integer settings; the fallback when the value is absent or not a number.
long SettingInt(const std::string& name, long fallback);

}  // namespace platform
