// The kernel's handle calls over the layer's table.
#include "kernel/internal.h"

HANDLE WINAPI GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }

BOOL WINAPI CloseHandle(HANDLE handle) {
    if (handle == GetCurrentProcess()) return TRUE;  // pseudo-handle: closing it is a no-op
    return platform::detail::HandleRemove(handle) ? TRUE : FALSE;
}
