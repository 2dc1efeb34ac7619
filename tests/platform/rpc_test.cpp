// UUIDs: random version-4 values and their text form.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>

#include "platform/win32.h"

namespace {

// Creates 200 UUIDs. Each must print as lowercase text with version nibble 4 and variant nibble 8,
// 9, a or b, and all 200 must be distinct.
TEST(Uuid, RandomVersion4InTextForm) {
    std::set<std::string> seen;
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (int i = 0; i < 200; ++i) {
        UUID uuid;
        ASSERT_EQ(UuidCreate(&uuid), RPC_S_OK);
        RPC_CSTR text = nullptr;
        ASSERT_EQ(UuidToStringA(&uuid, &text), RPC_S_OK);
        std::string s(reinterpret_cast<char*>(text));
        EXPECT_TRUE(std::regex_match(s, form)) << s;
        EXPECT_EQ(RpcStringFreeA(&text), RPC_S_OK);
        // RpcStringFreeA sets the caller's pointer to null after freeing.
        EXPECT_EQ(text, nullptr);
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, TextOfFieldsAndTheNilUuid) {
    // Data1, Data2 and Data3 print as hex numbers, and the Data4 bytes print in order, split two
    // then six. A null UUID prints as all zeros, and a null out-pointer gives RPC_S_INVALID_ARG.
    UUID uuid{0x01234567, 0x89ab, 0x4def, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xff}};
    RPC_CSTR text = nullptr;
    ASSERT_EQ(UuidToStringA(&uuid, &text), RPC_S_OK);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "01234567-89ab-4def-8001-0203040506ff");
    RpcStringFreeA(&text);
    ASSERT_EQ(UuidToStringA(nullptr, &text), RPC_S_OK);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "00000000-0000-0000-0000-000000000000");
    RpcStringFreeA(&text);
    EXPECT_EQ(UuidCreate(nullptr), RPC_S_INVALID_ARG);
    EXPECT_EQ(UuidToStringA(&uuid, nullptr), RPC_S_INVALID_ARG);
}

}  // namespace
