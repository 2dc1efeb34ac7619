// Versions of the system and of files: the OS version code, the processor architecture, the version
// resources of files.
#pragma once
#include <string>

#include "platform/win32.h"

// OS version code: NT family major * 100 + minor * 10 (+1 for a server product), 100 for the 9x
// family, 390 for an NT system that refuses OSVERSIONINFOEXA. False when the version query fails;
// the outputs are then untouched. servicePack may be NULL.
bool GetWinVersion(int* code, std::string* servicePack);

// True when the native processor architecture is AMD64.
bool Is64BitWindows();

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
