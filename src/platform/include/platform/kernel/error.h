// Thread-local last error.
#pragma once
#include "platform/types.h"

DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD code);
