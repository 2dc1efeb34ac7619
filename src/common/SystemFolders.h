// The system's and the user's folders, and this process's PATH.
#pragma once
#include <string>

// The "WinDir" variable, cached after the first non-empty answer; "" (not cached) when missing.
std::string GetWinDir();

// The freight system's folder, GetWinDir() + "\Tarvo"; "" when WinDir is missing.
std::string GetTarvoDir();

// The "AppData" variable with a trailing backslash, cached; "" when missing.
std::string GetAppDataDir();

// The Program Files folder; versionCode 0 determines the code itself. "" with *err set on failure.
std::string ProgramFilesDir(int versionCode, std::string* err);

// Puts folder at the front of this process's PATH unless already listed (any letter case).
bool Path_To_Process(const std::string& folder, std::string* err);
