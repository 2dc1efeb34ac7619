// SIDs and the access token of the current process, drawn from the Linux user: root or a member of an
// admin group holds BUILTIN\Administrators, every Linux group is an S-1-22-2-<gid> SID.
#include "platform/advapi.h"
#include "kit/kit.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

namespace platform::detail {
namespace {

// Every SID built here carries revision 1, and ValidSid rejects any SID whose first byte differs.
constexpr BYTE kSidRevision = 1;
// This is the upper bound ValidSid puts on the count byte, so SidLength of a valid SID is at most
// 8 + 4 * 15 = 68 bytes.
constexpr BYTE kMaxSubAuthorities = 15;

// A SID as Windows lays it out: revision, count, 48-bit authority (big-endian), sub-authorities.
std::vector<BYTE> MakeSid(BYTE authority, std::initializer_list<DWORD> subs) {
    // The SID takes eight header bytes (revision, count, six authority bytes) plus four per
    // sub-authority, so the two-part user SID S-1-22-1-<uid> takes 16 bytes. Zero fill leaves
    // authority bytes 2 to 6 at zero, so only an authority below 256 can be stored, and it goes in
    // the last byte.
    std::vector<BYTE> sid(8 + 4 * subs.size(), 0);
    sid[0] = kSidRevision;
    sid[1] = static_cast<BYTE>(subs.size());
    sid[7] = authority;
    std::size_t at = 8;
    for (DWORD sub : subs) {
        // Sub-authorities are copied in host byte order, unlike the big-endian authority.
        std::memcpy(sid.data() + at, &sub, 4);
        at += 4;
    }
    return sid;
}

// Only the two header bytes are checked, and a null pointer counts as invalid.
bool ValidSid(const void* sid) {
    auto* b = static_cast<const BYTE*>(sid);
    return b && b[0] == kSidRevision && b[1] <= kMaxSubAuthorities;
}

// The length comes from the count byte alone; callers run ValidSid first, so the count is at most
// 15.
std::size_t SidLength(const void* sid) { return 8 + 4 * static_cast<const BYTE*>(sid)[1]; }

// This is one entry of a token's group list: the SID bytes and the SE_GROUP_* flags reported with
// them.
struct Group {
    std::vector<BYTE> sid;
    DWORD attributes;
};

// This is the object behind a token handle. MakeToken fills it once when the handle is opened, so
// a later change of the test identity does not reach a handle that is already open.
// GetTokenInformation checks access for TOKEN_QUERY.
struct TokenObject : HandleObject {
    TokenObject() : HandleObject(HandleType::Token) {}
    DWORD access = 0;
    std::vector<BYTE> user;
    std::vector<Group> groups;
    bool admin = false;
};

// This lock guards testUid and testGids, which SetTokenIdentityForTests writes and ProcessIdentity
// reads.
std::mutex identityLock;
// A negative value means no test identity is set, so ProcessIdentity asks the system instead.
long testUid = -1;
std::vector<unsigned> testGids;

struct Identity {
    uid_t uid;
    std::vector<gid_t> gids;
};

// The function returns the test identity when one is set. Otherwise it returns the real uid with
// its group list taken from the user database.
Identity ProcessIdentity() {
    std::lock_guard guard(identityLock);
    if (testUid >= 0) return {static_cast<uid_t>(testUid), {testGids.begin(), testGids.end()}};
    Identity id{getuid(), {}};
    passwd* pw = getpwuid(id.uid);
    // When the uid has no passwd entry, the primary group falls back to the process's real gid.
    gid_t primary = pw ? pw->pw_gid : getgid();
    // getgrouplist returns -1 when count is too small and puts the needed size in count, and the
    // second call then fills the resized vector. For example, a user in 70 groups fails the first
    // call with count 70, the vector grows to 70, and the retry fills it.
    int count = 64;
    std::vector<gid_t> gids(count);
    if (pw && getgrouplist(pw->pw_name, primary, gids.data(), &count) == -1) {
        gids.resize(count);
        getgrouplist(pw->pw_name, primary, gids.data(), &count);
    }
    // With no passwd entry count is ignored and the list is emptied, so the next line leaves only
    // the primary gid.
    gids.resize(pw ? count : 0);
    // This step guarantees that every token gets at least one S-1-22-2 group SID.
    if (gids.empty()) gids.push_back(primary);
    id.gids = gids;
    return id;
}

// The admin.groups setting is read as comma-separated group names with spaces trimmed, so " wheel,
// sudo" yields "wheel" and "sudo". The function returns true as soon as the gid of one named group
// appears in gids.
bool InAdminGroup(const std::vector<gid_t>& gids) {
    std::stringstream names(Setting("admin.groups"));
    std::string name;
    while (std::getline(names, name, ',')) {
        std::size_t b = name.find_first_not_of(' '), e = name.find_last_not_of(' ');
        // Empty or all-space items, such as the middle of "a,,b", are skipped.
        if (b == std::string::npos) continue;
        group* g = getgrnam(name.substr(b, e - b + 1).c_str());
        // A name the group database does not know is ignored rather than failing the whole check.
        if (!g) continue;
        for (gid_t gid : gids)
            if (gid == g->gr_gid) return true;
    }
    return false;
}

// Each call builds a new snapshot with the groups in this order: Everyone, Administrators (admin
// tokens only), Users, Authenticated Users, then one S-1-22-2-<gid> SID per Linux gid.
std::shared_ptr<TokenObject> MakeToken(DWORD access) {
    Identity id = ProcessIdentity();
    auto token = std::make_shared<TokenObject>();
    token->access = access;
    // uid 0 counts as admin whatever the setting says; any other uid needs membership in a
    // configured group.
    token->admin = id.uid == 0 || InAdminGroup(id.gids);
    // Authority 22 with sub-authority 1 gives S-1-22-1-<uid>, so uid 1000 becomes S-1-22-1-1000.
    token->user = MakeSid(22, {1, static_cast<DWORD>(id.uid)});
    constexpr DWORD kOn = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
    token->groups.push_back({MakeSid(1, {SECURITY_WORLD_RID}), kOn});
    if (token->admin)
        token->groups.push_back({MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}), kOn | SE_GROUP_OWNER});
    token->groups.push_back({MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}), kOn});
    token->groups.push_back({MakeSid(5, {SECURITY_AUTHENTICATED_USER_RID}), kOn});
    for (gid_t gid : id.gids) token->groups.push_back({MakeSid(22, {2, static_cast<DWORD>(gid)}), kOn});
    return token;
}

// Writes SID_AND_ATTRIBUTES entries followed by their SIDs into out, the pointers into out itself.
template <class Header>
std::vector<BYTE> Serialise(std::size_t entriesAt, const std::vector<const Group*>& groups, Header header) {
    // The buffer holds the header bytes, then the entries array at entriesAt, then the SIDs packed
    // back to back. With n entries the first SID starts at entriesAt + n *
    // sizeof(SID_AND_ATTRIBUTES).
    std::size_t size = entriesAt + groups.size() * sizeof(SID_AND_ATTRIBUTES);
    for (const Group* g : groups) size += g->sid.size();
    std::vector<BYTE> out(size, 0);
    // At most entriesAt bytes of the header are copied, so when entriesAt is zero (the TokenUser
    // case) nothing is copied.
    std::memcpy(out.data(), &header, std::min(sizeof(header), entriesAt));
    std::size_t sidAt = entriesAt + groups.size() * sizeof(SID_AND_ATTRIBUTES);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        SID_AND_ATTRIBUTES entry{nullptr, groups[i]->attributes};
        // Because the offset is counted from the start of out, the bytes can be copied anywhere
        // before Relocate adds the destination address.
        entry.Sid = reinterpret_cast<PSID>(sidAt);  // an offset until the caller's buffer is known
        std::memcpy(out.data() + entriesAt + i * sizeof(entry), &entry, sizeof(entry));
        std::memcpy(out.data() + sidAt, groups[i]->sid.data(), groups[i]->sid.size());
        sidAt += groups[i]->sid.size();
    }
    return out;
}

// Turns the SID offsets of serialised entries into pointers into the caller's buffer.
void Relocate(BYTE* buffer, std::size_t entriesAt, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        SID_AND_ATTRIBUTES entry;
        std::memcpy(&entry, buffer + entriesAt + i * sizeof(entry), sizeof(entry));
        entry.Sid = buffer + reinterpret_cast<ULONG_PTR>(entry.Sid);
        std::memcpy(buffer + entriesAt + i * sizeof(entry), &entry, sizeof(entry));
    }
}

// The function returns the bytes for one information class together with the entriesAt and count
// values Relocate needs. For any other class it returns false, which the caller turns into
// ERROR_INVALID_PARAMETER.
bool TokenInformation(const TokenObject& token, TOKEN_INFORMATION_CLASS cls, std::vector<BYTE>* out,
                      std::size_t* entriesAt, std::size_t* count) {
    if (cls == TokenGroups) {
        std::vector<const Group*> groups;
        for (const Group& g : token.groups) groups.push_back(&g);
        // This n becomes the TOKEN_GROUPS header, its GroupCount.
        DWORD n = static_cast<DWORD>(groups.size());
        *entriesAt = offsetof(TOKEN_GROUPS, Groups);
        *count = groups.size();
        *out = Serialise(*entriesAt, groups, n);
        return true;
    }
    if (cls == TokenUser) {
        // TOKEN_USER is a single SID_AND_ATTRIBUTES at offset 0, with attributes 0.
        Group user{token.user, 0};
        *entriesAt = 0;
        *count = 1;
        *out = Serialise(0, {&user}, 0);
        return true;
    }
    // TOKEN_ELEVATION holds no SID pointers, so count 0 leaves Relocate nothing to do.
    if (cls == TokenElevation) {
        TOKEN_ELEVATION e{token.admin ? 1u : 0u};
        out->assign(reinterpret_cast<BYTE*>(&e), reinterpret_cast<BYTE*>(&e) + sizeof(e));
        *count = 0;
        return true;
    }
    return false;
}

}  // namespace
}  // namespace platform::detail

namespace platform {

// Any uid below zero brings back the real identity. Tokens that are already open keep their
// snapshot.
void SetTokenIdentityForTests(long uid, const std::vector<unsigned>& gids) {
    std::lock_guard guard(detail::identityLock);
    detail::testUid = uid;
    detail::testGids = gids;
}

}  // namespace platform

using namespace platform::detail;

BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD a0, DWORD a1,
                                     DWORD a2, DWORD a3, DWORD a4, DWORD a5, DWORD a6, DWORD a7, PSID* sid) {
    // Only the first count of the eight values a0 to a7 are stored, so count is capped at 8.
    if (!authority || !sid || count > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The block comes from calloc so that the free in FreeSid releases it; the caller owns it.
    auto* b = static_cast<BYTE*>(std::calloc(1, 8 + 4 * count));
    if (!b) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    b[0] = kSidRevision;
    b[1] = count;
    // The six authority bytes are copied exactly as the caller lays them out.
    std::memcpy(b + 2, authority->Value, 6);
    const DWORD subs[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
    std::memcpy(b + 8, subs, 4 * count);
    *sid = b;
    return TRUE;
}

// The function returns null; passing null is harmless because free ignores it.
PVOID WINAPI FreeSid(PSID sid) {
    std::free(sid);
    return nullptr;
}

BOOL WINAPI EqualSid(PSID a, PSID b) {
    if (!ValidSid(a) || !ValidSid(b)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);  // a valid pair that differs reports no error
    // Lengths are compared first, so memcmp never reads past the shorter SID. For example,
    // S-1-5-32 (12 bytes) and S-1-5-32-544 (16 bytes) differ by length alone.
    return SidLength(a) == SidLength(b) && std::memcmp(a, b, SidLength(a)) == 0;
}

BOOL WINAPI OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
    // The current-process pseudo handle or any process handle is accepted, but the token always
    // describes the current process's own identity.
    if (process != GetCurrentProcess() && !HandleLookup(process, HandleType::Process)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!token) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    *token = HandleInsert(MakeToken(access));
    return TRUE;
}

BOOL WINAPI GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD length,
                                PDWORD returned) {
    auto object = HandleLookupAs<TokenObject>(token, HandleType::Token);
    if (!object) return FALSE;
    if (!(object->access & TOKEN_QUERY)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!returned) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    std::vector<BYTE> bytes;
    std::size_t entriesAt = 0, count = 0;
    if (!TokenInformation(*object, cls, &bytes, &entriesAt, &count)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *returned = static_cast<DWORD>(bytes.size());
    if (!info || length < bytes.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(info, bytes.data(), bytes.size());
    // The SID pointers are fixed up after the copy, so they point into info itself.
    Relocate(static_cast<BYTE*>(info), entriesAt, count);
    return TRUE;
}
