// Thread-local last error.
#include "kernel/internal.h"

namespace {
// Each thread has its own value, zero until it sets one.
thread_local DWORD lastError = 0;
}

DWORD WINAPI GetLastError() { return lastError; }

void WINAPI SetLastError(DWORD code) { lastError = code; }
