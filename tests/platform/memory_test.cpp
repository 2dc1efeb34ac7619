// LocalAlloc family, critical sections and interlocked counters.
#include <gtest/gtest.h>

#include "platform/kernel.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Returns false at the first nonzero byte among the n bytes at p; with n of 0 the loop never runs
// and the answer is true.
bool AllZero(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

TEST(LocalAlloc, TracksSizeAndZeroes) {
    // Each row pairs flags and size with whether the block must come back zeroed. LPTR and LHND
    // both include LMEM_ZEROINIT, the two plain kinds promise nothing, and the zero-byte row is
    // marked zeroed only because AllZero over 0 bytes is true.
    struct Row {
        UINT flags;
        SIZE_T bytes;
        bool zeroed;
    } rows[] = {{LPTR, 100, true}, {LHND, 33, true}, {LMEM_FIXED, 64, false}, {LMEM_MOVEABLE, 1, false},
                {LMEM_FIXED, 0, true}};
    for (const Row& row : rows) {
        SetLastError(0xdeadbeef);
        HLOCAL mem = LocalAlloc(row.flags, row.bytes);
        ASSERT_NE(mem, nullptr) << row.flags << "/" << row.bytes;
        EXPECT_EQ(LocalSize(mem), row.bytes) << row.flags << "/" << row.bytes;
        // Rows that don't promise zeroing are not checked, since their contents are whatever the
        // allocator left.
        EXPECT_TRUE(!row.zeroed || AllZero(mem, row.bytes)) << row.flags << "/" << row.bytes;
        // Writes every byte LocalSize reported, so the whole requested size must really belong to
        // the block before it is freed.
        std::memset(mem, 0xAB, row.bytes);
        // LocalFree returns nullptr on success and hands the block back on failure.
        EXPECT_EQ(LocalFree(mem), nullptr);
        EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    }
}

TEST(LocalAlloc, RefusesUnknownFlagsAndHugeSizes) {
    SetLastError(0xdeadbeef);
    // A flag bit outside the accepted set makes the call fail with ERROR_INVALID_PARAMETER before
    // any memory is sought.
    EXPECT_EQ(LocalAlloc(0x8000, 16), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0xdeadbeef);
    // A size this close to SIZE_MAX must be refused with ERROR_NOT_ENOUGH_MEMORY, whatever
    // bookkeeping the allocator would add to it.
    EXPECT_EQ(LocalAlloc(LMEM_FIXED, SIZE_MAX - 4), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

TEST(LocalAlloc, FreeRejectsForeignAndFreedBlocks) {
    SetLastError(0xdeadbeef);
    // Freeing nullptr counts as success: it returns nullptr and leaves the last error as it was.
    EXPECT_EQ(LocalFree(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);

    HLOCAL mem = LocalAlloc(LPTR, 8);
    ASSERT_EQ(LocalFree(mem), nullptr);
    char stack[64] = {};
    // Three addresses that aren't live blocks: one already freed, one in the middle of a stack
    // array, and a small made-up address. Each of the three calls below must refuse each of them
    // with ERROR_INVALID_HANDLE.
    HLOCAL foreign[] = {mem, stack + 32, reinterpret_cast<HLOCAL>(std::uintptr_t{0x1000})};
    for (HLOCAL p : foreign) {
        SetLastError(0xdeadbeef);
        // On failure LocalFree returns the pointer it was given.
        EXPECT_EQ(LocalFree(p), p);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0xdeadbeef);
        EXPECT_EQ(LocalSize(p), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0xdeadbeef);
        EXPECT_EQ(LocalReAlloc(p, 16, LMEM_MOVEABLE), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
}

TEST(LocalReAlloc, GrowsZeroingTheNewPartAndKeepsTheOld) {
    auto* mem = static_cast<char*>(LocalAlloc(LMEM_FIXED, 10));
    ASSERT_NE(mem, nullptr);
    std::memcpy(mem, "0123456789", 10);
    // Growing from 10 to 4096 bytes with LMEM_ZEROINIT keeps the first 10 bytes and zeroes the
    // 4086 that follow.
    auto* grown = static_cast<char*>(LocalReAlloc(mem, 4096, LMEM_MOVEABLE | LMEM_ZEROINIT));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(LocalSize(grown), 4096u);
    EXPECT_EQ(std::memcmp(grown, "0123456789", 10), 0);
    EXPECT_TRUE(AllZero(grown + 10, 4086));
    // LMEM_MOVEABLE lets the block move, so the old address is tested only when it did.
    if (grown != mem) {
        SetLastError(0xdeadbeef);
        EXPECT_EQ(LocalSize(mem), 0u);  // the old address is no longer a block
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    // Flags of 0 with a smaller size must shrink in place rather than move.
    auto* shrunk = static_cast<char*>(LocalReAlloc(grown, 4, 0));
    EXPECT_EQ(shrunk, grown);  // shrinking stays in place
    EXPECT_EQ(LocalSize(shrunk), 4u);
    EXPECT_EQ(LocalFree(shrunk), nullptr);
}

TEST(LocalReAlloc, FixedBlockWithoutMoveableNeverMoves) {
    HLOCAL mem = LocalAlloc(LMEM_FIXED, 16);
    ASSERT_NE(mem, nullptr);
    std::memset(mem, 0x5A, 16);
    SetLastError(0xdeadbeef);
    // Asks for 1 << 20 bytes with no LMEM_MOVEABLE, so the block may only grow where it lies.
    // Either it grows at the same address, or the call fails with ERROR_NOT_ENOUGH_MEMORY and
    // leaves the original 16 bytes untouched.
    HLOCAL result = LocalReAlloc(mem, 1 << 20, LMEM_FIXED);
    if (result) {
        EXPECT_EQ(result, mem);
    } else {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        EXPECT_EQ(LocalSize(mem), 16u);  // the block is as it was
        EXPECT_EQ(static_cast<unsigned char*>(mem)[15], 0x5A);
    }
    // Frees whichever pointer is live after the two outcomes above.
    EXPECT_EQ(LocalFree(result ? result : mem), nullptr);
}

TEST(CriticalSection, RecursiveAndExclusive) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    // A second entry by the owning thread nests, so the section is now held twice and needs the
    // two Leave calls at 121 and 122.
    EXPECT_TRUE(TryEnterCriticalSection(&cs));  // the owner enters again
    // Tries the section from a fresh thread and joins it before answering. A successful try is
    // left again at once, so the probe never keeps the section held.
    auto otherThreadEnters = [&cs] {
        BOOL got = FALSE;
        std::thread([&] {
            got = TryEnterCriticalSection(&cs);
            if (got) LeaveCriticalSection(&cs);
        }).join();
        return got;
    };
    // While this thread holds the section, the other thread's try fails.
    EXPECT_EQ(otherThreadEnters(), FALSE);
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    // Only after both nested entries are left can another thread take the section.
    EXPECT_EQ(otherThreadEnters(), TRUE);
    DeleteCriticalSection(&cs);
}

TEST(Interlocked, CountsAcrossThreads) {
    // Each of 8 threads adds 2 and takes 1, 10000 times, so the total is 8 × 10000 × 1 = 80000
    // only if no update is lost.
    LONG volatile counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                InterlockedIncrement(&counter);
                InterlockedIncrement(&counter);
                InterlockedDecrement(&counter);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
    // Both interlocked calls return the new value, not the old one.
    EXPECT_EQ(InterlockedDecrement(&counter), 79999);
    EXPECT_EQ(InterlockedIncrement(&counter), 80000);
}

}  // namespace
