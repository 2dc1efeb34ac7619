// The freight system's side of the login: its authorisation module and the login XML it returns.
#pragma once

#include <string>

#include "common/TarvoInfo.h"
#include "platform/win32.h"

// The module's file inside the freight system's folder.
inline constexpr const char* kAuthModuleName = "TarvoECPInfo.dll";

// The module's export: 0 with *text the login XML, else *text the module's error text (or NULL).
// The text stays the module's; the caller copies it before the module is unloaded.
using GetLoginInfoFn = int (*)(char** text);

// Clears *rec to zeros and empty texts and fills it from the login XML (code page 1251): FIO, ID
// and IsOmra are required; RW_ID, ORG_ID, INN and KPP may be absent or empty; TestTARVO may be
// absent. False for a text that is not one well-formed XML document, a missing required element,
// a number that does not parse, an element that holds more than text, or a text over the size
// limit; *rec then holds what was read before.
bool ParseLoginInfo(const char* xml, _TARVO_INFO* rec);

// Loads folder\TarvoECPInfo.dll with folder as current directory and first in its dependency
// search; the current directory is restored. NULL with *err set on failure. The caller frees the
// module.
HMODULE LoadAuthModule(const char* folder, std::string* err);

// Asks the module for the user's identity and fills *rec (orgType kept, FIO blanks collapsed,
// organisation rules applied). False with *err set; the module is unloaded in every case.
bool GetLoginData(std::string host, const char* moduleFolder, _TARVO_INFO* rec, std::string* err);

// The organisation rules: the combo's second item gives the staff entitlement under its own
// organisation ID; two organisation IDs count as staff.
void ApplyOrganisationRules(_TARVO_INFO* rec);
