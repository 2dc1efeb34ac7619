// Ownership of LocalAlloc'd blocks. A block freed twice or used after a free shows in the sanitizer build.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "common/LocalFree.h"

namespace {

template <class T>
T* Block(std::size_t bytes) {
    // LPTR gives zero-filled fixed memory whose pointer can be used directly; a failed allocation
    // returns nullptr, which these tests do not check.
    return static_cast<T*>(LocalAlloc(LPTR, bytes));
}

}  // namespace

// Without copies each block has one owner. The attribute cannot be moved either, since rgValue
// points at its own Value member, as checked at 623.
static_assert(!std::is_copy_constructible_v<TLocalFree<char>> && !std::is_copy_assignable_v<TLocalFree<char>>);
static_assert(!std::is_copy_constructible_v<MY_CRYPT_ATRIBUTE> && !std::is_move_constructible_v<MY_CRYPT_ATRIBUTE>);
static_assert(!std::is_copy_assignable_v<MY_CRYPT_ATRIBUTE> && !std::is_move_assignable_v<MY_CRYPT_ATRIBUTE>);
// The first three fields are laid out as a CryptoAPI attribute {LPSTR, DWORD, blob*}.
static_assert(offsetof(MY_CRYPT_ATRIBUTE, pszObjId) == 0);
// cValue sits right after the pointer, and rgValue at two pointer sizes, so on 64-bit the DWORD is
// padded to 8 bytes. ByteBlob is likewise a DWORD padded to a pointer, followed by pbData.
static_assert(offsetof(MY_CRYPT_ATRIBUTE, cValue) == sizeof(char*));
static_assert(offsetof(MY_CRYPT_ATRIBUTE, rgValue) == 2 * sizeof(void*));
static_assert(sizeof(ByteBlob) == 2 * sizeof(void*) && offsetof(ByteBlob, pbData) == sizeof(void*));

// Destruction, Get, Release and Clear on an empty or null holder free nothing and return nullptr.
TEST(TLocalFree, EmptyAndNullHoldersFreeNothing) {
    { TLocalFree<char> none; }
    { TLocalFree<void> null(nullptr); }
    TLocalFree<unsigned char> holder;
    EXPECT_EQ(holder.Get(), nullptr);
    EXPECT_EQ(holder.Release(), nullptr);
    holder.Clear();
    EXPECT_EQ(holder.Get(), nullptr);
}

// Assigning or resetting the pointer the holder already has must not free it: the block keeps its
// 8 bytes and can still be written.
TEST(TLocalFree, ResetToTheHeldPointerKeepsTheBlock) {
    char* block = Block<char>(8);
    TLocalFree<char> holder(block);
    holder = block;
    holder.Reset(block);
    std::memcpy(holder.Get(), "alive", 6);
    EXPECT_STREQ(holder.Get(), "alive");
    EXPECT_EQ(LocalSize(block), 8u);
}

// Assigning a new pointer frees the old 4-byte block; Clear frees the held block and leaves
// nullptr.
TEST(TLocalFree, ResetFreesTheOldBlockAndHoldsTheNew) {
    TLocalFree<void> holder(Block<void>(4));
    void* second = Block<void>(16);
    holder = second;
    EXPECT_EQ(holder.Get(), second);
    holder.Clear();
    EXPECT_EQ(holder.Get(), nullptr);
}

TEST(TLocalFree, ReleasedBlockIsNeverFreedByTheHolder) {
    unsigned char* block = Block<unsigned char>(32);
    {
        TLocalFree<unsigned char> holder(block);
        // Release empties the holder, so the later Reset calls and the destructor never touch the
        // released block. The caller frees it at 594, where LocalFree returns NULL on success.
        EXPECT_EQ(holder.Release(), block);
        holder.Reset(Block<unsigned char>(4));  // frees nothing released, holds a new block
        holder.Reset(nullptr);
    }
    std::memset(block, 0x5A, 32);  // still ours
    EXPECT_EQ(LocalSize(block), 32u);
    EXPECT_EQ(LocalFree(block), nullptr);
}

TEST(TLocalFree, ReleaseThenDestroyLeavesTheBlockToTheReceiver) {
    ByteBlob out{0, nullptr};
    {
        TLocalFree<BYTE> holder(Block<BYTE>(3));
        out.cbData = 3;
        // Ownership passes to the ByteBlob, which must outlive the holder's scope and free the
        // block itself.
        out.pbData = holder.Release();
    }
    out.pbData[2] = 7;
    EXPECT_EQ(LocalFree(out.pbData), nullptr);
}

TEST(MyCryptAttribute, ZeroedUntilFilledAndPointsAtItsOwnValue) {
    {
        MY_CRYPT_ATRIBUTE empty;
        EXPECT_EQ(empty.pszObjId, nullptr);
        EXPECT_EQ(empty.cValue, 0u);
        EXPECT_EQ(empty.rgValue, nullptr);
        EXPECT_EQ(empty.Value.cbData, 0u);
        EXPECT_EQ(empty.Value.pbData, nullptr);
    }
    MY_CRYPT_ATRIBUTE attr;
    char* oid = Block<char>(24);
    // The 20-character OID plus its NUL (21 bytes) fits the 24-byte block; Fill takes ownership of
    // both blocks.
    std::strcpy(oid, "1.2.840.113549.1.9.5");
    BYTE* value = Block<BYTE>(15);
    attr.Fill(oid, value, 15);
    EXPECT_EQ(attr.cValue, 1u);
    ASSERT_EQ(attr.rgValue, &attr.Value);
    EXPECT_EQ(attr.rgValue->cbData, 15u);
    EXPECT_EQ(attr.rgValue->pbData, value);
    // Refilling frees the earlier blocks (the leak checker sees a miss).
    attr.Fill(Block<char>(4), Block<BYTE>(2), 2);
    // After a refill Value carries the new length, 2.
    EXPECT_EQ(attr.Value.cbData, 2u);
}
