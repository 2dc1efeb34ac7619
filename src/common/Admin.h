// Whether this process runs with an administrator's rights.
#pragma once
#include <string>

// *isAdmin = 1 when the process token lists BUILTIN\Administrators (a filtered, non-elevated token
// of an administrator still lists it). False with *err set when the test itself fails.
bool IsAdmin(int* isAdmin, std::string* err);
