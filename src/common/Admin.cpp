// Whether this process runs with an administrator's rights.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include "common/Admin.h"

#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/LocalFree.h"
#include "common/OsVersion.h"
#include "platform/owner.h"

namespace {

using SidHolder = platform::TOwner<PSID, &FreeSid>;
using TokenHolder = platform::TOwner<HANDLE, &CloseHandle>;

// The token's groups in a block sized by a first query, since a user may be in any number of groups.
TOKEN_GROUPS* QueryTokenGroups(HANDLE token, TLocalFree<BYTE>* block, std::string* err) {
    DWORD needed = 0;
    // The first call, with no buffer, is expected to fail with ERROR_INSUFFICIENT_BUFFER and set
    // needed; any other failure ends the test here.
    if (!GetTokenInformation(token, TokenGroups, nullptr, 0, &needed) && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        SetErrorOrLog(err, "IsAdmin. GetTokenInformation failed");
        return nullptr;
    }
    // LPTR zero-fills the block, and the caller's TLocalFree frees it, so the returned pointer is
    // valid only while that block lives.
    block->Reset(static_cast<BYTE*>(LocalAlloc(LPTR, needed)));
    if (!block->Get()) {
        SetErrorOrLog(err, Cp1251("IsAdmin. Ошибка выделения памяти"));
        return nullptr;
    }
    // The same size is passed in, and needed receives the size that was written.
    if (!GetTokenInformation(token, TokenGroups, block->Get(), needed, &needed)) {
        SetErrorOrLog(err, "IsAdmin. GetTokenInformation failed");
        return nullptr;
    }
    return reinterpret_cast<TOKEN_GROUPS*>(block->Get());
}

bool ListsSid(const TOKEN_GROUPS* groups, PSID sid) {
    // A token with zero groups gives false.
    for (DWORD i = 0; i < groups->GroupCount; ++i)
        if (EqualSid(groups->Groups[i].Sid, sid)) return true;
    return false;
}

}  // namespace

bool IsAdmin(int* isAdmin, std::string* err) {
    // Set first, so every early false return leaves *isAdmin at 0.
    if (isAdmin) *isAdmin = 0;
    int code = 0;
    // A Windows version that cannot be read counts as a failure of the test itself.
    if (!GetWinVersion(&code, nullptr)) {
        SetErrorOrLog(err, Cp1251("IsAdmin. Ошибка получения версии Windows"));
        return false;
    }
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    SidHolder admins;
    // Builds the BUILTIN\Administrators SID from the NT authority and two sub-authorities (the
    // built-in domain and the administrators alias); admins releases it with FreeSid.
    if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                  0, 0, admins.Out())) {
        SetErrorOrLog(err, "IsAdmin. AllocateAndInitializeSid failed");
        return false;
    }
    TokenHolder token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Out())) {
        SetErrorOrLog(err, "IsAdmin. OpenProcessToken failed");
        return false;
    }
    TLocalFree<BYTE> block;
    const TOKEN_GROUPS* groups = QueryTokenGroups(token.Get(), &block, err);
    if (!groups) return false;
    // Only listing counts: group attributes such as enabled or deny-only are not checked. With
    // isAdmin NULL, the call only reports whether the test could run.
    if (isAdmin && ListsSid(groups, admins.Get())) *isAdmin = 1;
    return true;
}
