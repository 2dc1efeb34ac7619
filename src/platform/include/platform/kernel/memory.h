// LocalAlloc family (block sizes tracked) and critical sections.
#pragma once
#include "platform/types.h"

#define LMEM_FIXED 0x0000
#define LMEM_MOVEABLE 0x0002
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define LHND (LMEM_MOVEABLE | LMEM_ZEROINIT)

HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL WINAPI LocalReAlloc(HLOCAL mem, SIZE_T bytes, UINT flags);
HLOCAL WINAPI LocalFree(HLOCAL mem);
SIZE_T WINAPI LocalSize(HLOCAL mem);
#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
// The global heap is the local one, as on Win32: a block from either is freed by either.
HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T bytes);
HGLOBAL WINAPI GlobalFree(HGLOBAL mem);

struct CRITICAL_SECTION {
    void* impl;  // owned by the layer; created by InitializeCriticalSection
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs);
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs);

LONG WINAPI InterlockedIncrement(LONG volatile* value);
LONG WINAPI InterlockedDecrement(LONG volatile* value);

namespace platform {

// From now on LocalAlloc and LocalReAlloc refuse blocks larger than bytes with ERROR_NOT_ENOUGH_MEMORY,
// as a heap that has run short does; 0 lifts the limit. For tests of the callers' out-of-memory paths.
void SetLocalAllocLimit(SIZE_T bytes);

// Turns the calling program's core dumps off, both limits, so that nothing later in the process turns
// them on again: a crash while a PIN or a key is in memory writes neither to disk. For a program's own
// start; a library never calls it, as its host's settings are the host's. Not the process's dumpable
// flag: that would also shut out the debugger and the sanitizers' leak check, which attach to it. False
// with the last error set when the limit could not be set.
bool TurnOffCoreDumps();

}  // namespace platform
