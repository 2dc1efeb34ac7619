// CryptGetProvParam and CryptSetProvParam: names, enumerations of containers and algorithms, PINs.
#include <cstring>

#include "crypt/csp.h"
#include "platform/kernel.h"

namespace platform::crypt {
namespace {

// Answers CryptGetProvParam and CryptSetProvParam for a provider context found by handle, under
// the context's mutex. Fixed values are returned directly, while container values need a context
// on a token that is present. The two enumerations keep cursors in the context: containers over a
// snapshot of the tokens, algorithms over the provider type's list. Setting a PIN hands it to
// GivePin, and changing one goes through ChangeTokenPin, which may prompt for the current PIN.
// Results are copied out with ReturnBytes, ReturnText or ReturnDword.
constexpr DWORD kEnumFlags = CRYPT_FIRST | CRYPT_NEXT | CRYPT_UNIQUE | CRYPT_FQCN;

std::string ListedName(const ListedContainer& c, DWORD flags) {
    // With CRYPT_FQCN the reader is prefixed: reader R1 and name c give \\.\R1\c.
    std::string name = flags & CRYPT_UNIQUE ? UniqueName(c.place, c.name) : c.name;
    return flags & CRYPT_FQCN ? "\\\\.\\" + c.place.reader + "\\" + name : name;
}

// The containers the context's provider type sees on every inserted token (or on its reader's).
std::vector<ListedContainer> Snapshot(const ProvContext& ctx) {
    std::vector<ListedContainer> out;
    for (const token::TokenInfo& t : token::ListTokens()) {
        // Tokens that are not inserted, sit on another reader (compared ignoring case) or whose
        // container list cannot be read are left out without error.
        if (!t.inserted) continue;
        if (!ctx.readerFilter.empty() && !detail::NamesEqualIgnoreCase(t.reader, ctx.readerFilter)) continue;
        TokenPlace place = PlaceOf(t);
        std::vector<std::string> names;
        if (token::ListContainers(t.serial, &names) != 0) continue;
        for (std::string& n : names) {
            // Only containers that fit the context's provider type are listed.
            if (FitsType(place, n, *ctx.kind)) out.push_back({place, std::move(n)});
        }
    }
    return out;
}

// A size query answers with the longest name, so that one buffer serves the whole enumeration.
BOOL EnumContainers(ProvContext& ctx, BYTE* data, DWORD* dataLength, DWORD flags) {
    if (flags & ~kEnumFlags) return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    // A fresh snapshot is taken on CRYPT_FIRST, or on a first call made without it. Later calls
    // walk the saved list, so containers added in the meantime appear only after the next
    // CRYPT_FIRST.
    if ((flags & CRYPT_FIRST) || (ctx.listed.empty() && ctx.nextListed == 0)) {
        ctx.listed = Snapshot(ctx);
        ctx.nextListed = 0;
    }
    if (ctx.nextListed >= ctx.listed.size()) return Fail(ERROR_NO_MORE_ITEMS);
    if (!data) {
        std::size_t longest = 0;
        // Only the names from the cursor on count. If ab and abcd remain, the answer is 5: the
        // longer name plus its terminator. The cursor does not move.
        for (std::size_t i = ctx.nextListed; i < ctx.listed.size(); ++i)
            longest = std::max(longest, ListedName(ctx.listed[i], flags).size() + 1);
        *dataLength = static_cast<DWORD>(longest);
        return TRUE;
    }
    std::string name = ListedName(ctx.listed[ctx.nextListed], flags);
    if (!ReturnBytes(name.c_str(), static_cast<DWORD>(name.size() + 1), data, dataLength)) return FALSE;
    // The cursor advances only after the name is copied, so a call that fails on a short buffer
    // returns the same name next time.
    ++ctx.nextListed;
    return TRUE;
}

BOOL EnumAlgorithms(ProvContext& ctx, DWORD param, BYTE* data, DWORD* dataLength, DWORD flags) {
    if (flags & ~CRYPT_FIRST) return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    const std::vector<PROV_ENUMALGS_EX>& list = AlgorithmsOf(ctx.kind->type);
    if (flags & CRYPT_FIRST) ctx.nextAlgorithm = 0;
    if (ctx.nextAlgorithm >= list.size()) return Fail(ERROR_NO_MORE_ITEMS);
    const PROV_ENUMALGS_EX& ex = list[ctx.nextAlgorithm];
    BOOL ok;
    if (param == PP_ENUMALGS_EX) {
        ok = ReturnBytes(&ex, sizeof ex, data, dataLength);
    } else {
        // The older structure is filled from the extended entry, with the default key length used
        // as its bit length.
        PROV_ENUMALGS plain{};
        plain.aiAlgid = ex.aiAlgid;
        plain.dwBitLen = ex.dwDefaultLen;
        plain.dwNameLen = ex.dwNameLen;
        std::memcpy(plain.szName, ex.szName, sizeof plain.szName);
        ok = ReturnBytes(&plain, sizeof plain, data, dataLength);
    }
    // A size query, with null data, leaves the cursor where it is.
    if (ok && data) ++ctx.nextAlgorithm;
    return ok;
}

BOOL ReturnText(const std::string& text, BYTE* data, DWORD* dataLength) {
    return ReturnBytes(text.c_str(), static_cast<DWORD>(text.size() + 1), data, dataLength);
}

BOOL ContainerParam(ProvContext& ctx, DWORD param, BYTE* data, DWORD* dataLength) {
    // A context not on a token has no container and fails with NTE_BAD_KEYSET.
    if (!ctx.onToken) return Fail(static_cast<DWORD>(NTE_BAD_KEYSET));
    if (DWORD e = CheckPresent(ctx)) return Fail(e);
    switch (param) {
        case PP_CONTAINER: return ReturnText(ctx.name, data, dataLength);
        case PP_UNIQUE_CONTAINER: return ReturnText(UniqueName(ctx.place, ctx.name), data, dataLength);
        case PP_SMARTCARD_READER: return ReturnText(ctx.place.reader, data, dataLength);
        default: {  // PP_KEYSPEC: the kinds of key the container holds
            DWORD mask = 0;
            if (DWORD e = token::KeyKinds(ctx.place.serial, ctx.name, &mask)) return Fail(ProviderError(e));
            return ReturnDword(mask, data, dataLength);
        }
    }
}

}  // namespace
}  // namespace platform::crypt

using namespace platform::crypt;

BOOL WINAPI CryptGetProvParam(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* dataLength, DWORD flags) {
    auto ctx = FindProv(prov);
    if (!ctx) return FALSE;
    // A null length is refused before the lock is taken.
    if (!dataLength) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard guard(ctx->lock);
    switch (param) {
        case PP_ENUMCONTAINERS: return EnumContainers(*ctx, data, dataLength, flags);
        case PP_ENUMALGS:
        case PP_ENUMALGS_EX: return EnumAlgorithms(*ctx, param, data, dataLength, flags);
        default: break;
    }
    // The enumerations check their own flags. Every other parameter refuses any flag.
    if (flags) return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    switch (param) {
        case PP_NAME: return ReturnText(ctx->providerName, data, dataLength);
        case PP_PROVTYPE: return ReturnDword(ctx->kind->type, data, dataLength);
        case PP_VERSION: return ReturnDword(0x0500, data, dataLength);
        case PP_IMPTYPE: return ReturnDword(CRYPT_IMPL_HARDWARE | CRYPT_IMPL_REMOVABLE, data, dataLength);
        case PP_KEYSPEC:
            // A verify-only context reports both key kinds without reading a token.
            if (ctx->verifyOnly) return ReturnDword(AT_KEYEXCHANGE | AT_SIGNATURE, data, dataLength);
            return ContainerParam(*ctx, param, data, dataLength);
        case PP_CONTAINER:
        case PP_UNIQUE_CONTAINER:
        case PP_SMARTCARD_READER: return ContainerParam(*ctx, param, data, dataLength);
        default:
            return NotProvided("CryptGetProvParam", param);
    }
}

BOOL WINAPI CryptSetProvParam(HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD flags) {
    auto ctx = FindProv(prov);
    if (!ctx) return FALSE;
    if (flags) return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    // A unique_lock is needed because ChangeTokenPin may release it while the PIN prompt runs.
    std::unique_lock lock(ctx->lock);
    switch (param) {
        case PP_KEYEXCHANGE_PIN:
        case PP_SIGNATURE_PIN: {
            if (!data) return Fail(ERROR_INVALID_PARAMETER);
            // Both PIN parameters go to the same GivePin, with data read as a NUL-terminated
            // string.
            DWORD e = GivePin(*ctx, reinterpret_cast<const char*>(data));
            return e ? Fail(e) : TRUE;
        }
        case PP_CHANGE_PIN: {
            const auto* record = reinterpret_cast<const CRYPT_PIN_PARAM*>(data);
            // Only a password record with a non-empty new PIN is accepted.
            if (!record || record->type != CRYPT_PIN_PASSWD || !record->dest.passwd || !*record->dest.passwd)
                return Fail(static_cast<DWORD>(NTE_BAD_DATA));
            DWORD e = ChangeTokenPin(*ctx, record->dest.passwd, lock);
            return e ? Fail(e) : TRUE;
        }
        default:
            return NotProvided("CryptSetProvParam", param);
    }
}
