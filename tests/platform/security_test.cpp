// SIDs and the process token: groups from the Linux user, administrators by root or an admin group.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/kernel.h"
#include "platform/advapi.h"
#include "support/test_root.h"

namespace {

using ulko::test::TempRoot;

// A value that no call under test writes by itself, so seeding last-error or an out-parameter with
// it shows whether a call really set them.
constexpr DWORD kSentinel = 0xdeadbeef;

// Takes the last of the six authority bytes and up to eight sub-authorities; unused slots stay 0
// but are not counted, because the count passed is subs.size(). Each SID made here is later
// released with FreeSid.
PSID NewSid(BYTE authority, std::initializer_list<DWORD> subs) {
    SID_IDENTIFIER_AUTHORITY a{{0, 0, 0, 0, 0, authority}};
    DWORD s[8] = {};
    std::copy(subs.begin(), subs.end(), s);
    PSID sid = nullptr;
    EXPECT_TRUE(AllocateAndInitializeSid(&a, static_cast<BYTE>(subs.size()), s[0], s[1], s[2], s[3], s[4], s[5], s[6],
                                         s[7], &sid));
    return sid;
}

// The groups of a fresh token, fetched through the size query.
std::vector<BYTE> TokenGroupsOf(DWORD* required) {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    std::vector<BYTE> buffer(1024, 0xcc);
    *required = kSentinel;
    SetLastError(kSentinel);
    if (!GetTokenInformation(token, TokenGroups, buffer.data(), static_cast<DWORD>(buffer.size()), required)) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        EXPECT_EQ(buffer[0], 0xcc);  // untouched on failure
        buffer.assign(*required, 0);
        DWORD again = 0;
        EXPECT_TRUE(GetTokenInformation(token, TokenGroups, buffer.data(), *required, &again));
        EXPECT_EQ(again, *required);
    }
    CloseHandle(token);
    return buffer;
}

// Also checks that each group's SID lies wholly inside the returned buffer. A SID takes 8 bytes
// plus 4 per sub-authority, with p[1] as the count, so a SID with two sub-authorities spans 8 +
// 2*4 = 16 bytes.
bool HasGroup(std::vector<BYTE>& buffer, PSID wanted) {
    auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        auto* p = static_cast<BYTE*>(groups->Groups[i].Sid);
        EXPECT_TRUE(p >= buffer.data() && p + 8 + 4 * p[1] <= buffer.data() + buffer.size());
        if (EqualSid(groups->Groups[i].Sid, wanted)) return true;
    }
    return false;
}

// The memcmp covers the whole 16-byte layout of a two-sub-authority SID. The rows then show that a
// different sub-authority value, a different count or a different authority each make SIDs
// unequal, and that a successful compare resets last-error to ERROR_SUCCESS.
TEST(Sids, LaidOutAsWindowsLaysThemOut) {
    PSID admins = NewSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
    const BYTE expected[] = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0};
    EXPECT_EQ(std::memcmp(admins, expected, sizeof(expected)), 0);
    PSID same = NewSid(5, {32, 544}), users = NewSid(5, {32, 545}), shorter = NewSid(5, {32});
    PSID world = NewSid(1, {0});
    struct Row {
        PSID a, b;
        BOOL equal;
        DWORD error;
    } rows[] = {
        {admins, same, TRUE, ERROR_SUCCESS},   {admins, users, FALSE, ERROR_SUCCESS},
        {admins, shorter, FALSE, ERROR_SUCCESS}, {world, NewSid(5, {0}), FALSE, ERROR_SUCCESS},
        {admins, nullptr, FALSE, ERROR_INVALID_SID},
    };
    for (const Row& row : rows) {
        SetLastError(kSentinel);
        EXPECT_EQ(EqualSid(row.a, row.b), row.equal);
        EXPECT_EQ(GetLastError(), row.error);
    }
    // This SID was made inside the table, so it is freed apart from the named ones; FreeSid
    // answers nullptr for each.
    FreeSid(rows[3].b);
    for (PSID sid : {admins, same, users, shorter, world}) EXPECT_EQ(FreeSid(sid), nullptr);

    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID untouched = reinterpret_cast<PSID>(0x1);
    SetLastError(kSentinel);
    // Nine sub-authorities exceed the eight slots, so the call fails with ERROR_INVALID_PARAMETER
    // and the output pointer keeps its seeded value.
    EXPECT_FALSE(AllocateAndInitializeSid(&nt, 9, 0, 0, 0, 0, 0, 0, 0, 0, &untouched));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(untouched, reinterpret_cast<PSID>(0x1));
}

// Uid 0 is an administrator whatever its groups. Otherwise a group on the admin.groups list is
// needed, and the list may hold spaces after commas. The last row shows that gid 0 with an empty
// list gives no administrator group.
TEST(Token, AdministratorsByRootOrAnAdminGroup) {
    struct Row {
        long uid;
        std::vector<unsigned> gids;
        const char* adminGroups;
        bool admin;
    } rows[] = {
        {0, {0}, "sudo,wheel,admin", true},
        {1000, {1000}, "sudo,wheel,admin", false},
        {1000, {1000, 0}, "wheel, root", true},
        {1000, {0}, "", false},
    };
    for (const Row& row : rows) {
        TempRoot root;
        ulko::test::WriteFile(root.root() + "/settings.ini", std::string("admin.groups = ") + row.adminGroups + "\n");
        // The system root is reset so the settings file just written is read.
        platform::ResetSystemRootForTests();
        platform::SetTokenIdentityForTests(row.uid, row.gids);
        SCOPED_TRACE("uid " + std::to_string(row.uid) + " groups " + row.adminGroups);
        DWORD required = 0;
        std::vector<BYTE> groups = TokenGroupsOf(&required);
        PSID admins = NewSid(5, {32, 544}), users = NewSid(5, {32, 545}), everyone = NewSid(1, {0});
        // A group's own SID uses authority 22 and sub-authority 2 followed by the gid; the user
        // SID in UserSidAndHandleErrors uses 1 followed by the uid.
        PSID authenticated = NewSid(5, {11}), own = NewSid(22, {2, row.gids.back()});
        EXPECT_EQ(HasGroup(groups, admins), row.admin);
        for (PSID sid : {users, everyone, authenticated, own}) EXPECT_TRUE(HasGroup(groups, sid));
        for (PSID sid : {admins, users, everyone, authenticated, own}) FreeSid(sid);
    }
    // Clears the test identity so that later tests do not inherit the last row's uid and groups.
    platform::SetTokenIdentityForTests(-1, {});
}

// Forty extra groups make the list larger than the 1024-byte first buffer, so TokenGroupsOf has to
// take the size-query path. The count is the gids plus three further groups.
TEST(Token, ManyGroupsStillAnswerThroughTheSizeQuery) {
    TempRoot root;
    std::vector<unsigned> gids;
    for (unsigned g = 2000; g < 2040; ++g) gids.push_back(g);
    platform::SetTokenIdentityForTests(1000, gids);
    DWORD required = 0;
    std::vector<BYTE> groups = TokenGroupsOf(&required);
    EXPECT_GT(required, 1024u);
    EXPECT_EQ(reinterpret_cast<TOKEN_GROUPS*>(groups.data())->GroupCount, 3u + gids.size());
    PSID last = NewSid(22, {2, 2039});
    EXPECT_TRUE(HasGroup(groups, last));
    FreeSid(last);
    platform::SetTokenIdentityForTests(-1, {});
}

// A null buffer of size 0 only reports the needed size. An unknown information class gives
// ERROR_INVALID_PARAMETER, a closed handle gives ERROR_INVALID_HANDLE, and a token opened only for
// TOKEN_DUPLICATE refuses a query with ERROR_ACCESS_DENIED.
TEST(Token, UserSidAndHandleErrors) {
    TempRoot root;
    platform::SetTokenIdentityForTests(1234, {1234});
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD required = 0;
    SetLastError(kSentinel);
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &required));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> buffer(required);
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), required, &required));
    PSID user = NewSid(22, {1, 1234});
    EXPECT_TRUE(EqualSid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, user));
    FreeSid(user);
    SetLastError(kSentinel);
    EXPECT_FALSE(GetTokenInformation(token, static_cast<TOKEN_INFORMATION_CLASS>(99), buffer.data(), required, &required));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(CloseHandle(token));
    SetLastError(kSentinel);
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, buffer.data(), required, &required));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    HANDLE untouched = reinterpret_cast<HANDLE>(0x1);
    // A handle other than the current process is refused, and the output handle keeps its seeded
    // value.
    EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(0x777), TOKEN_QUERY, &untouched));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(untouched, reinterpret_cast<HANDLE>(0x1));
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, &token));
    EXPECT_FALSE(GetTokenInformation(token, TokenGroups, buffer.data(), required, &required));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(token);
    platform::SetTokenIdentityForTests(-1, {});
}

}  // namespace
