// The handle owner over a real registry key and a counted close: a handle is closed exactly once on
// every path, never after Release handed it on, and the empty value is never closed.
#include <gtest/gtest.h>

#include <vector>

#include "platform/owner.h"
#include "platform/win32.h"
#include "support/test_root.h"

namespace {

std::vector<int> closed;
void CloseSlot(int handle) { closed.push_back(handle); }
using TSlot = platform::TOwner<int, &CloseSlot, -1>;

TEST(TOwner, ClosesEachHandleOnceAndNeverOneHandedOn) {
    closed.clear();
    {
        TSlot a(1);
        TSlot empty;
        *a.Out() = 2;        // the first handle goes before the call opens another
        TSlot b(std::move(a));
        EXPECT_FALSE(a);
        TSlot c(3);
        c = std::move(b);    // 3 goes, c owns 2
        EXPECT_EQ(c.Get(), 2);
        TSlot d(4);
        EXPECT_EQ(d.Release(), 4);
        d.Reset(5);
        d.Reset();
    }
    EXPECT_EQ(closed, (std::vector<int>{1, 3, 5, 2}));
}

TEST(TOwner, OwnsARegistryKey) {
    ulko::test::TempRoot root;
    using TKey = platform::TOwner<HKEY, &RegCloseKey>;
    TKey key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\UlkoOwnerTest", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, key.Out(), nullptr),
              ERROR_SUCCESS);
    HKEY held = key.Get();
    key.Reset();
    EXPECT_FALSE(key);
    EXPECT_EQ(RegCloseKey(held), ERROR_INVALID_HANDLE);  // closed once, by the owner
}

}  // namespace
