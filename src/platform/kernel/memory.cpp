// LocalAlloc family with the block size in a header before the block, critical sections and the
// interlocked counters.
#include "kernel/internal.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sys/resource.h>
#include <mutex>
#include <new>
#include <unordered_set>

namespace {

constexpr std::uint32_t kLiveMagic = 0x4C4D454D;  // "LMEM"
constexpr UINT kKnownFlags = 0x0F72;               // moveable, zero-init, modify, the obsolete discard bits
constexpr UINT kModify = 0x0080;

struct alignas(16) BlockHeader {
    std::uint32_t magic;
    std::uint32_t flags;
    std::size_t size;
};

// The live blocks. A pointer is ours only when it is listed here, so a stranger's pointer or one
// already freed is refused without reading the memory before it.
struct BlockTable {
    std::mutex lock;
    std::unordered_set<const void*> live;
};

BlockTable& Blocks() {
    static BlockTable* table = new BlockTable;  // outlives every static that frees a block at exit
    return *table;
}

BlockHeader* HeaderOf(HLOCAL mem) { return static_cast<BlockHeader*>(mem) - 1; }

// The header of a live block, or nullptr with ERROR_INVALID_HANDLE.
BlockHeader* FindBlock(HLOCAL mem) {
    BlockTable& table = Blocks();
    std::lock_guard guard(table.lock);
    if (!mem || !table.live.count(mem) || HeaderOf(mem)->magic != kLiveMagic) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return HeaderOf(mem);
}

void* Track(BlockHeader* header) {
    void* mem = header + 1;
    BlockTable& table = Blocks();
    std::lock_guard guard(table.lock);
    table.live.insert(mem);
    return mem;
}

std::atomic<SIZE_T> allocLimit{0};

bool SizeFits(SIZE_T bytes) {
    const SIZE_T limit = allocLimit.load(std::memory_order_relaxed);
    return bytes <= SIZE_MAX - sizeof(BlockHeader) && (limit == 0 || bytes <= limit);
}

}  // namespace

void platform::SetLocalAllocLimit(SIZE_T bytes) { allocLimit.store(bytes, std::memory_order_relaxed); }

HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) {
    if (flags & ~kKnownFlags) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* raw = SizeFits(bytes) ? std::malloc(sizeof(BlockHeader) + bytes) : nullptr;
    if (!raw) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* header = new (raw) BlockHeader{kLiveMagic, flags, bytes};
    if (flags & LMEM_ZEROINIT) std::memset(header + 1, 0, bytes);
    // Listing the block may itself run out of memory: that is the same failure, never an exception.
    try {
        return Track(header);
    } catch (const std::bad_alloc&) {
        std::free(raw);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

// Without LMEM_MOVEABLE a block may only change size in place, as Windows keeps a fixed block where
// it is; LMEM_MOVEABLE lets it move. A failure leaves the block as it was.
HLOCAL WINAPI LocalReAlloc(HLOCAL mem, SIZE_T bytes, UINT flags) {
    BlockHeader* header = FindBlock(mem);
    if (!header) return nullptr;
    if (flags & kModify) return mem;
    std::size_t old = header->size;
    std::size_t usable = malloc_usable_size(header) - sizeof(BlockHeader);
    BlockHeader* grown = header;
    if (!SizeFits(bytes)) {
        grown = nullptr;
    } else if (bytes > usable) {
        grown = (flags & LMEM_MOVEABLE) ? static_cast<BlockHeader*>(std::realloc(header, sizeof(BlockHeader) + bytes))
                                        : nullptr;
    }
    if (!grown) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    grown->size = bytes;
    if ((flags & LMEM_ZEROINIT) && bytes > old) std::memset(reinterpret_cast<char*>(grown + 1) + old, 0, bytes - old);
    if (grown == header) return mem;
    BlockTable& table = Blocks();
    std::lock_guard guard(table.lock);
    table.live.erase(mem);
    table.live.insert(grown + 1);
    return grown + 1;
}

HLOCAL WINAPI LocalFree(HLOCAL mem) {
    if (!mem) return nullptr;
    BlockTable& table = Blocks();
    BlockHeader* header = nullptr;
    {
        std::lock_guard guard(table.lock);
        if (table.live.erase(mem) && HeaderOf(mem)->magic == kLiveMagic) header = HeaderOf(mem);
    }
    if (!header) {
        SetLastError(ERROR_INVALID_HANDLE);
        return mem;
    }
    header->magic = 0;
    std::free(header);
    return nullptr;
}

HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T bytes) { return LocalAlloc(flags, bytes); }

HGLOBAL WINAPI GlobalFree(HGLOBAL mem) { return LocalFree(mem); }

SIZE_T WINAPI LocalSize(HLOCAL mem) {
    BlockHeader* header = FindBlock(mem);
    return header ? header->size : 0;
}

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) { cs->impl = new std::recursive_mutex; }

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    delete static_cast<std::recursive_mutex*>(cs->impl);
    cs->impl = nullptr;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) { static_cast<std::recursive_mutex*>(cs->impl)->lock(); }

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    return static_cast<std::recursive_mutex*>(cs->impl)->try_lock() ? TRUE : FALSE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) { static_cast<std::recursive_mutex*>(cs->impl)->unlock(); }

LONG WINAPI InterlockedIncrement(LONG volatile* value) { return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST); }

LONG WINAPI InterlockedDecrement(LONG volatile* value) { return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST); }

bool platform::TurnOffCoreDumps() {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_CORE, &none) == 0) return true;
    SetLastError(platform::detail::ErrnoToWin32(errno));
    return false;
}
