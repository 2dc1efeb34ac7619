// Facts about the workstation: OS version code, folders, file versions, administrator test, the CA's
// PKI host from the CSP's time-stamp policy.
#pragma once
#include <string>

#include "platform/win32.h"

// OS version code: NT family major * 100 + minor * 10 (+1 for a server product), 100 for the 9x
// family, 390 for an NT system that refuses OSVERSIONINFOEXA. False when the version query fails;
// the outputs are then untouched. servicePack may be NULL.
bool GetWinVersion(int* code, std::string* servicePack);

// True when the native processor architecture is AMD64.
bool Is64BitWindows();

// The "WinDir" variable, cached after the first non-empty answer; "" (not cached) when missing.
std::string GetWinDir();

// The freight system's folder, GetWinDir() + "\Tarvo"; "" when WinDir is missing.
std::string GetTarvoDir();

// The "AppData" variable with a trailing backslash, cached; "" when missing.
std::string GetAppDataDir();

// The Program Files folder; versionCode 0 determines the code itself. "" with *err set on failure.
std::string ProgramFilesDir(int versionCode, std::string* err);

// *isAdmin = 1 when the process token lists BUILTIN\Administrators (a filtered, non-elevated token
// of an administrator still lists it). False with *err set when the test itself fails.
bool IsAdmin(int* isAdmin, std::string* err);

// FileVersion text and language name of a file's version resource, each cut to its buffer and
// NUL-terminated; both are emptied first. True when a FileVersion string was found; the language may
// be filled even when it was not.
bool GetFileVersionString(const char* fileName, char* version, int versionSize, char* language,
                          int languageSize);

// The four parts of the file version in a file's fixed version information, major first; false when
// the file or its version information is missing.
bool GetFileVersionNumbers(const char* fileName, WORD parts[4]);

// The version of winver.exe in the Windows folder as a number: 6.1.x.y gives 610; 0 when unknown.
// versionText may be NULL.
int GetWinverVersion(std::string* versionText);

// The CSP's default time-stamp URL from the policy (HKLM, then HKCU): 0, or 1 with *err set.
int GetDefaultTSPURL(std::string* url, std::string* err);

// The CA's PKI host derived from the time-stamp URL: 0, 1 (no policy) or 3 (no usable host), with
// *err set on failure and *host untouched.
int GetPKIurl(std::string* host, std::string* err);

// "scheme://host/path" into host and path; false when "//" or the "/" after the host is missing.
bool SplitUrl(const std::string& url, std::string* host, std::string* path);

float MinFloat(float a, float b);
float MaxFloat(float a, float b);
