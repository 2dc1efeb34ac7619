// Provider contexts: CryptAcquireContextA over the token media, container names, handles.
#include <openssl/rand.h>

#include <cstring>

#include "crypt/csp.h"
#include "platform/kernel.h"
#include "platform/registry.h"

namespace platform::crypt {
namespace {

// Acquire rejects any flag outside this set with NTE_BAD_FLAGS before it checks anything else.
constexpr DWORD kAcquireFlags =
    CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT |
    CRYPT_DEFAULT_CONTAINER_OPTIONAL;

void Trace(const std::string& text) { OutputDebugStringA(("crypt: " + text).c_str()); }

// Looks the handle up among objects of T's own handle type; on a miss the last error becomes the
// kind-specific code passed in, so callers can just return FALSE.
template <class T>
std::shared_ptr<T> Find(ULONG_PTR handle, HRESULT bad) {
    auto object = detail::HandleFindAs<T>(reinterpret_cast<HANDLE>(handle), T::kType);
    if (!object) SetLastError(static_cast<DWORD>(bad));
    return object;
}

// A container name taken apart. Forms: "\\.\<reader>[\<name or unique name>]", the unique name
// "SCARD\<type>_<serial>\KEYS\<name>" and the plain "<name>"; NULL or "" is the default container.
struct NameParts {
    std::string reader;  // "" when not given
    std::string typeTag, serial;  // from a unique name
    std::string name;
};

// Splits at every backslash, empty pieces included, and needs exactly four pieces. For
// "SCARD\AB_CD_42\KEYS\k1", rfind takes the last underscore, which gives type "AB_CD", serial "42"
// and name "k1". A serial with an underscore cannot be told apart, and an empty type, serial or
// name fails.
bool ParseUnique(const std::string& text, NameParts* parts) {
    // SCARD \ type_serial \ KEYS \ name
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('\\', start);
        // With no further backslash, npos as the length takes the rest of the string as the last
        // piece.
        pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (pieces.size() != 4 || pieces[0] != "SCARD" || pieces[2] != "KEYS" || pieces[3].empty()) return false;
    std::size_t cut = pieces[1].rfind('_');
    if (cut == std::string::npos || cut == 0 || cut + 1 == pieces[1].size()) return false;
    parts->typeTag = pieces[1].substr(0, cut);
    parts->serial = pieces[1].substr(cut + 1);
    parts->name = pieces[3];
    return true;
}

// A NULL name leaves every part empty, which means the default container. "\\.\R1\key" gives
// reader "R1" and name "key". "\\.\R1" alone gives a reader and no name. Any other "\\" prefix
// fails.
bool ParseName(const char* container, NameParts* parts) {
    if (!container) return true;
    std::string text = container;
    // rfind(x, 0) == 0 is a prefix test.
    if (text.rfind("\\\\", 0) == 0) {
        if (text.rfind("\\\\.\\", 0) != 0) return false;
        std::string rest = text.substr(4);
        std::size_t cut = rest.find('\\');
        parts->reader = rest.substr(0, cut);
        if (parts->reader.empty()) return false;
        if (cut == std::string::npos) return true;
        text = rest.substr(cut + 1);
    }
    // After the reader part, a unique name may follow. Otherwise a plain name may not contain a
    // backslash.
    if (text.rfind("SCARD\\", 0) == 0) return ParseUnique(text, parts);
    if (text.find('\\') != std::string::npos) return false;
    parts->name = text;
    return true;
}

// Acquire's provider check: the type must be registered, and a given name must be that type's provider.
DWORD CheckProvider(LPCSTR provider, DWORD type, std::string* name) {
    const ProviderKind* kind = KindOfType(type);
    char keyName[96];
    std::snprintf(keyName, sizeof keyName, "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider Types\\Type %03u",
                  type);
    HKEY key = nullptr;
    char buffer[MAX_PATH];
    DWORD size = sizeof buffer - 1, valueType = 0;
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, KEY_READ, &key);
    if (rc == ERROR_SUCCESS) {
        rc = RegQueryValueExA(key, "Name", nullptr, &valueType, reinterpret_cast<BYTE*>(buffer), &size);
        RegCloseKey(key);
    }
    if (!kind || rc != ERROR_SUCCESS || valueType != REG_SZ) return static_cast<DWORD>(NTE_PROV_TYPE_NOT_DEF);
    buffer[size] = 0;
    std::string registered = buffer;
    // A null or empty provider name takes the name registered for the type.
    if (!provider || !*provider) {
        *name = registered;
        return 0;
    }
    if (detail::NamesEqualIgnoreCase(detail::AnsiToUtf8(provider), detail::AnsiToUtf8(registered))) {
        *name = registered;
        return 0;
    }
    // A name that is another GOST type's configured provider (setting csp.name.<type>) gives
    // NTE_PROV_TYPE_NO_MATCH. Any other unknown name gives NTE_KEYSET_NOT_DEF.
    for (DWORD other : {PROV_GOST_2001_DH, PROV_GOST_2012_256, PROV_GOST_2012_512}) {
        if (other != type && detail::NamesEqualIgnoreCase(detail::AnsiToUtf8(provider),
                                                          detail::AnsiToUtf8(Setting("csp.name." + std::to_string(other)))))
            return static_cast<DWORD>(NTE_PROV_TYPE_NO_MATCH);
    }
    return static_cast<DWORD>(NTE_KEYSET_NOT_DEF);
}

// Keeps only inserted tokens, moved out of the temporary list.
std::vector<token::TokenInfo> InsertedTokens() {
    std::vector<token::TokenInfo> tokens;
    for (token::TokenInfo& t : token::ListTokens()) {
        if (t.inserted) tokens.push_back(std::move(t));
    }
    return tokens;
}

// The token a name points at: by its reader, by the serial of a unique name, or, for a plain name,
// the inserted token that holds it (create: the one inserted token).
DWORD FindToken(const NameParts& parts, bool create, token::TokenInfo* found) {
    std::vector<token::TokenInfo> all = token::ListTokens();
    // With a reader or a serial, the first listed token matching both is used. A serial match also
    // needs the model's type tag to equal the name's. The container name itself is checked later,
    // in BindContainer.
    if (!parts.reader.empty() || !parts.serial.empty()) {
        for (const token::TokenInfo& t : all) {
            const token::Model* model = token::FindModel(t.model);
            bool readerOk = parts.reader.empty() || detail::NamesEqualIgnoreCase(t.reader, parts.reader);
            bool serialOk = parts.serial.empty() || (t.serial == parts.serial && model && parts.typeTag == model->typeTag);
            if (readerOk && serialOk) {
                // The token is known but out of its reader, so the error is SCARD_E_NO_SMARTCARD
                // rather than NTE_BAD_KEYSET.
                if (!t.inserted) return static_cast<DWORD>(SCARD_E_NO_SMARTCARD);
                *found = t;
                return 0;
            }
        }
        return static_cast<DWORD>(NTE_BAD_KEYSET);
    }
    std::vector<token::TokenInfo> inserted = InsertedTokens();
    // Creating, or opening the default container, needs an inserted token. Creating without a
    // reader or serial also needs exactly one, so the target is unambiguous.
    if (create || parts.name.empty()) {
        if (inserted.empty()) return static_cast<DWORD>(SCARD_E_NO_SMARTCARD);
        if (create && inserted.size() > 1) {
            Trace("CryptAcquireContextA: two tokens are inserted; name the reader of the new container");
            return static_cast<DWORD>(NTE_BAD_KEYSET_PARAM);
        }
    }
    for (const token::TokenInfo& t : inserted) {
        std::vector<std::string> names;
        // For the default container, a token holding any container qualifies; for a named one,
        // ContainerExists must return 0. When creating, the first (only) inserted token is taken
        // whatever this finds.
        bool holds = parts.name.empty() ? token::ListContainers(t.serial, &names) == 0 && !names.empty()
                                        : token::ContainerExists(t.serial, parts.name) == 0;
        if (create || holds) {
            *found = t;
            return 0;
        }
    }
    return static_cast<DWORD>(NTE_BAD_KEYSET);
}

// Formats 16 random bytes as a lowercase version-4 UUID: the high nibble of byte 6 becomes 4 and
// the top two bits of byte 8 become 10. That gives 36 characters, which fits the 40-byte buffer.
std::string NewContainerName() {
    unsigned char b[16];
    RAND_bytes(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char text[40];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

// Opens, creates or deletes the named container on its token.
DWORD BindContainer(ProvContext& ctx, const NameParts& parts, DWORD flags) {
    bool create = flags & CRYPT_NEWKEYSET;
    token::TokenInfo info;
    if (DWORD e = FindToken(parts, create, &info)) return e;
    ctx.onToken = true;
    ctx.place = PlaceOf(info);
    ctx.name = parts.name;
    if (create) {
        // Creating with no name gives the container a fresh UUID name.
        if (ctx.name.empty()) ctx.name = NewContainerName();
        return ProviderError(token::CreateContainer(info.serial, ctx.name));
    }
    // The default container is the first one the token lists; a token with none gives
    // NTE_BAD_KEYSET.
    if (ctx.name.empty()) {
        std::vector<std::string> names;
        if (DWORD e = token::ListContainers(info.serial, &names)) return ProviderError(e);
        if (names.empty()) return static_cast<DWORD>(NTE_BAD_KEYSET);
        ctx.name = names.front();
        return 0;
    }
    // Delete also comes here, so the container must exist. ERROR_INVALID_PARAMETER is turned into
    // NTE_BAD_KEYSET here, because ProviderError would make it NTE_BAD_KEYSET_PARAM.
    DWORD e = token::ContainerExists(info.serial, ctx.name);
    if (e == ERROR_INVALID_PARAMETER) e = static_cast<DWORD>(NTE_BAD_KEYSET);
    return ProviderError(e);
}

DWORD Acquire(LPCSTR container, LPCSTR provider, DWORD type, DWORD flags, std::shared_ptr<ProvContext>* out) {
    if (flags & ~kAcquireFlags) return static_cast<DWORD>(NTE_BAD_FLAGS);
    // CRYPT_VERIFYCONTEXT spans several bits. Only all of them together mean verify; some but not
    // all are a flag error.
    bool verify = (flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT;
    if ((flags & CRYPT_VERIFYCONTEXT) && !verify) return static_cast<DWORD>(NTE_BAD_FLAGS);
    if ((flags & CRYPT_NEWKEYSET) && (flags & CRYPT_DELETEKEYSET)) return static_cast<DWORD>(NTE_BAD_FLAGS);
    if (verify && (flags & (CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET))) return static_cast<DWORD>(NTE_BAD_FLAGS);
    auto ctx = std::make_shared<ProvContext>();
    // The provider is checked before the engine and the container name, so a bad provider outranks
    // a bad name.
    if (DWORD e = CheckProvider(provider, type, &ctx->providerName)) return e;
    if (!GostEngine()) return static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL);
    ctx->kind = KindOfType(type);
    ctx->silent = flags & CRYPT_SILENT;
    ctx->verifyOnly = verify;
    NameParts parts;
    if (!ParseName(container, &parts)) return static_cast<DWORD>(NTE_BAD_KEYSET_PARAM);
    // A verify-only context may name a reader but no container. The reader is kept only as an
    // enumeration filter, and onToken stays false, so CheckPresent never fails for it.
    if (verify) {
        if (!parts.name.empty()) return static_cast<DWORD>(NTE_BAD_KEYSET_PARAM);
        ctx->readerFilter = parts.reader;
        *out = std::move(ctx);
        return 0;
    }
    if (DWORD e = BindContainer(*ctx, parts, flags)) return e;
    // After a delete the context is dropped, not handed out; CryptAcquireContextA then returns a
    // zero handle.
    if (flags & CRYPT_DELETEKEYSET) return ProviderError(token::DeleteContainer(ctx->place.serial, ctx->name));
    // Records the token's current state, against which CheckPresent detects a removal later.
    ctx->stamp = token::StampOf(ctx->place.serial);
    *out = std::move(ctx);
    return 0;
}

}  // namespace

std::shared_ptr<ProvContext> FindProv(HCRYPTPROV handle) { return Find<ProvContext>(handle, NTE_BAD_UID); }
std::shared_ptr<KeyObject> FindKey(HCRYPTKEY handle) { return Find<KeyObject>(handle, NTE_BAD_KEY); }
std::shared_ptr<HashObject> FindHash(HCRYPTHASH handle) { return Find<HashObject>(handle, NTE_BAD_HASH); }

ULONG_PTR AddHandle(std::shared_ptr<detail::HandleObject> object) {
    return reinterpret_cast<ULONG_PTR>(detail::HandleInsert(std::move(object)));
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Maps token-media errors to provider errors. Anything else, 0 included, passes through unchanged.
DWORD ProviderError(DWORD tokenError) {
    switch (tokenError) {
        case ERROR_FILE_CORRUPT: return static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD);
        case ERROR_FILE_NOT_FOUND: return static_cast<DWORD>(SCARD_W_REMOVED_CARD);  // the token is gone
        case ERROR_INVALID_PARAMETER: return static_cast<DWORD>(NTE_BAD_KEYSET_PARAM);
        default: return tokenError;
    }
}

// With no buffer, only the size is reported and the call succeeds. For size 4 and *dataLength 2,
// *dataLength becomes 4 and the call fails with ERROR_MORE_DATA.
BOOL ReturnBytes(const void* value, DWORD size, BYTE* data, DWORD* dataLength) {
    if (!data) {
        *dataLength = size;
        return TRUE;
    }
    if (*dataLength < size) {
        *dataLength = size;
        return Fail(ERROR_MORE_DATA);
    }
    // A zero size skips the copy, so value may then be null.
    if (size) std::memcpy(data, value, size);
    *dataLength = size;
    return TRUE;
}

BOOL NotProvided(const char* call, DWORD param) {
    Trace(std::string(call) + ": parameter " + std::to_string(param) + " is not provided");
    return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
}

// An unknown model leaves the type tag empty. The insertion count lets CheckPresent spot a card
// that was taken out and put back.
TokenPlace PlaceOf(const token::TokenInfo& info) {
    const token::Model* model = token::FindModel(info.model);
    return {info.serial, info.reader, model ? model->typeTag : "", info.insertions};
}

// Builds the form ParseUnique reads: type "AB", serial "42", name "k" gives "SCARD\AB_42\KEYS\k",
// which parses back only if the serial has no underscore.
std::string UniqueName(const TokenPlace& place, const std::string& name) {
    return "SCARD\\" + place.typeTag + "_" + place.serial + "\\KEYS\\" + name;
}

DWORD CheckPresent(ProvContext& ctx) {
    if (!ctx.onToken) return 0;
    // A stamp that has not changed settles the check without reading the token.
    token::MetaStamp now = token::StampOf(ctx.place.serial);
    if (now == ctx.stamp) return 0;
    token::TokenInfo info;
    // If the token is gone, or its insertion count differs, the opened keys of kinds 1 and 2 are
    // dropped and the stamp is not updated. Every later call therefore reads the token again and
    // keeps failing while the count differs.
    if (token::ReadToken(ctx.place.serial, &info) != 0 || !info.inserted || info.insertions != ctx.place.insertions) {
        ctx.privateKeys[1].reset();
        ctx.privateKeys[2].reset();
        return static_cast<DWORD>(SCARD_W_REMOVED_CARD);
    }
    // A token with no tries left stays usable as present, but its PIN and opened keys must be
    // given again.
    if (info.retriesLeft == 0) {  // locked since: nothing it opened stays open
        ctx.pin.reset();
        ctx.privateKeys[1].reset();
        ctx.privateKeys[2].reset();
    }
    ctx.stamp = now;
    return 0;
}

bool FitsType(const TokenPlace& place, const std::string& name, const ProviderKind& kind) {
    DWORD mask = 0;
    // A container whose key kinds cannot be read is left out of every list.
    if (token::KeyKinds(place.serial, name, &mask) != 0) return false;
    // Only the first kind present decides (1 before 2); a container with neither kind fits every
    // type.
    for (DWORD keyKind : {1u, 2u}) {
        if (!(mask & keyKind)) continue;
        Bytes der;
        Pkey key;
        // A key that cannot be read is listed under every type, so that it can be found and deleted.
        if (token::ReadPublicKey(place.serial, name, keyKind, &der) != 0 || DecodePublic(der, &key) != 0) return true;
        // Compares the provider kind of the decoded key, as a pointer, with the requested one.
        return KindOfKey(key.get()) == &kind;
    }
    return true;
}

}  // namespace platform::crypt

using namespace platform::crypt;

BOOL WINAPI CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR container, LPCSTR provider, DWORD provType, DWORD flags) {
    // A null output pointer fails with ERROR_INVALID_PARAMETER before any flag or name check.
    if (!prov) return Fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<ProvContext> ctx;
    if (DWORD e = Acquire(container, provider, provType, flags, &ctx)) return Fail(e);
    if (flags & CRYPT_DELETEKEYSET) {
        *prov = 0;
        return TRUE;
    }
    *prov = AddHandle(ctx);
    return TRUE;
}

BOOL WINAPI CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
    auto ctx = FindProv(prov);
    // FindProv has already set NTE_BAD_UID.
    if (!ctx) return FALSE;
    {
        std::lock_guard guard(ctx->lock);
        // The count drops under the context's lock. While other references remain, the handle
        // stays valid, and bad flags still report NTE_BAD_FLAGS after the count has dropped.
        if (--ctx->references > 0) return flags ? Fail(static_cast<DWORD>(NTE_BAD_FLAGS)) : TRUE;
    }
    // Removes the handle only; keys and hashes holding the shared pointer keep the context object
    // alive.
    platform::detail::HandleRemove(reinterpret_cast<HANDLE>(prov), ProvContext::kType);
    // Windows releases the context even when the flags are wrong, and says so.
    return flags ? Fail(static_cast<DWORD>(NTE_BAD_FLAGS)) : TRUE;
}

BOOL WINAPI CryptContextAddRef(HCRYPTPROV prov, DWORD* reserved, DWORD flags) {
    // The reserved pointer must be null and the flags zero.
    if (reserved || flags) return Fail(ERROR_INVALID_PARAMETER);
    auto ctx = FindProv(prov);
    if (!ctx) return FALSE;
    std::lock_guard guard(ctx->lock);
    // Each extra reference needs its own CryptReleaseContext before the handle is removed.
    ++ctx->references;
    return TRUE;
}
