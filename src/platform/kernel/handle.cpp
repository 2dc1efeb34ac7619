// CloseHandle and the current process's pseudo-handle, over the layer's handle table.
#include "kernel/internal.h"

HANDLE WINAPI GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }

// Only kernel objects: a find, key, store, card or Internet handle has a closing call of its own.
BOOL WINAPI CloseHandle(HANDLE handle) {
    using namespace platform::detail;
    if (handle == GetCurrentProcess()) return TRUE;  // pseudo-handle: closing it is a no-op
    std::shared_ptr<HandleObject> object = HandleLookupAny(handle);
    if (!object) return FALSE;
    if (!IsKernelObject(object->type)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return HandleRemove(handle, object->type) ? TRUE : FALSE;
}
