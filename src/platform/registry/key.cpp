// Keys: the handle table of open keys, the predefined roots, open, create, close, delete, flush.
#include "kernel/kernel.h"
#include "kit/kit.h"
#include "registry/internal.h"

namespace platform::registry {
namespace {

constexpr REGSAM kMaximumAllowed = 0x02000000;
constexpr REGSAM kGenericRead = 0x80000000, kGenericWrite = 0x40000000, kGenericExecute = 0x20000000,
                 kGenericAll = 0x10000000;
constexpr REGSAM kValidRights = KEY_ALL_ACCESS | KEY_WOW64_64KEY | KEY_WOW64_32KEY | 0x00100000;  // SYNCHRONIZE

// An open key in the layer's handle table. Its fields are read and written with RegistryLock() held.
struct OpenKey : detail::HandleObject {
    explicit OpenKey(const KeyRef& r) : HandleObject(detail::HandleType::RegistryKey), ref(r) {}
    KeyRef ref;
    KeyCursors cursors;
};

std::shared_ptr<OpenKey> FindOpenKey(HKEY key) {
    return detail::HandleFindAs<OpenKey>(reinterpret_cast<HANDLE>(key), detail::HandleType::RegistryKey);
}

// The keys of the old root's hives.
void ClearHandles() {
    std::lock_guard guard(RegistryLock());
    detail::HandleRemoveAll(detail::HandleType::RegistryKey);
}

HKEY InsertHandle(const KeyRef& ref) {
    HKEY key = reinterpret_cast<HKEY>(detail::HandleInsert(std::make_shared<OpenKey>(ref)));
    detail::RegisterResetHook(&ClearHandles);
    return key;
}

// Generic rights become key rights; MAXIMUM_ALLOWED is all that the hive's file lets us do.
REGSAM EffectiveAccess(REGSAM access, bool readOnlyHive) {
    REGSAM out = access & kValidRights;
    if (access & kGenericRead) out |= KEY_READ;
    if (access & kGenericExecute) out |= KEY_EXECUTE;
    if (access & kGenericWrite) out |= KEY_WRITE;
    if (access & kGenericAll) out |= KEY_ALL_ACCESS;
    if (access & kMaximumAllowed) out |= readOnlyHive ? KEY_READ : KEY_ALL_ACCESS;
    return out;
}

LONG ResolvePredefined(HKEY key, KeyRef* ref, Hive** hive) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT)
        ref->hive = HiveId::Machine;
    else if (key == HKEY_CURRENT_USER)
        ref->hive = HiveId::User;
    else {
        OutputDebugStringA("registry: only HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER and HKEY_CLASSES_ROOT are provided");
        return ERROR_INVALID_HANDLE;  // HKEY_USERS and the rest: this system has no use for them
    }
    LONG err = ERROR_SUCCESS;
    *hive = GetHive(ref->hive, &err);
    if (!*hive) return err;
    ref->predefined = true;
    ref->access = (*hive)->ReadOnly() ? KEY_READ : KEY_ALL_ACCESS;
    ref->id = kRootKeyId;
    if (key != HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
    static const std::vector<Name> classes = {NameFromAnsi("SOFTWARE"), NameFromAnsi("Classes")};
    return (*hive)->FindKey(kRootKeyId, "SOFTWARE\\Classes", classes, &ref->id);
}

bool IsPredefinedValue(HKEY key) {
    // The predefined values are sign-extended 32-bit numbers, 0x80000000 to 0x80000006.
    auto v = reinterpret_cast<LONG_PTR>(key);
    return v >= reinterpret_cast<LONG_PTR>(HKEY_CLASSES_ROOT) && v <= reinterpret_cast<LONG_PTR>(HKEY_USERS) + 3;
}

LONG OpenOrCreate(HKEY key, LPCSTR subKey, REGSAM access, bool create, PHKEY result, LPDWORD disposition) {
    std::lock_guard guard(RegistryLock());
    KeyRef parent;
    Hive* hive = nullptr;
    if (LONG err = ResolveKey(key, &parent, &hive); err != ERROR_SUCCESS) return err;
    std::vector<Name> levels;
    std::string_view path = subKey ? subKey : "";
    KeyRef opened{parent.hive, 0, EffectiveAccess(access, hive->ReadOnly()), false};
    std::optional<LONG> cached = hive->FindCachedKey(parent.id, path, &opened.id);
    LONG err = cached ? *cached : SplitKeyPath(path, &levels);
    if (!cached && err == ERROR_SUCCESS) err = hive->FindKey(parent.id, path, levels, &opened.id);
    if (cached && err == ERROR_FILE_NOT_FOUND && create)  // making the key needs its levels after all
        if (LONG split = SplitKeyPath(path, &levels); split != ERROR_SUCCESS) return split;
    bool created = false;
    if (err == ERROR_FILE_NOT_FOUND && create) {
        if (hive->ReadOnly() || !(parent.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        err = hive->CreateKey(parent.id, levels, &opened.id, &created);
    }
    if (err != ERROR_SUCCESS) return err;
    if (hive->ReadOnly() && (opened.access & kWriteRights)) return ERROR_ACCESS_DENIED;
    *result = InsertHandle(opened);
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

}  // namespace

LONG ResolveKey(HKEY key, KeyRef* ref, Hive** hive) {
    if (IsPredefinedValue(key)) return ResolvePredefined(key, ref, hive);
    std::shared_ptr<OpenKey> open = FindOpenKey(key);
    if (!open) return ERROR_INVALID_HANDLE;
    *ref = open->ref;
    LONG err = ERROR_SUCCESS;
    *hive = GetHive(ref->hive, &err);
    if (!*hive) return err;
    return (*hive)->KeyExists(ref->id) ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

KeyCursors* CursorsOf(HKEY key) {
    // The table keeps the key alive: it leaves only through RegCloseKey or a new root, both under the lock.
    std::shared_ptr<OpenKey> open = FindOpenKey(key);
    return open ? &open->cursors : nullptr;
}

LONG ResolveKeyFor(HKEY key, REGSAM need, KeyRef* ref, Hive** hive) {
    if (LONG err = ResolveKey(key, ref, hive); err != ERROR_SUCCESS) return err;
    if (!(ref->access & need)) return ERROR_ACCESS_DENIED;
    if ((need & KEY_SET_VALUE) && (*hive)->ReadOnly()) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

}  // namespace platform::registry

using namespace platform::registry;

LONG WINAPI RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM access, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    return OpenOrCreate(key, subKey, access, false, result, nullptr);
}

// Windows hands back the very handle it was given when there is no subkey.
LONG WINAPI RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    if (!subKey || !*subKey) {
        std::lock_guard guard(RegistryLock());
        KeyRef ref;
        Hive* hive = nullptr;
        if (LONG err = ResolveKey(key, &ref, &hive); err != ERROR_SUCCESS) return err;
        *result = key;
        return ERROR_SUCCESS;
    }
    *result = nullptr;
    return OpenOrCreate(key, subKey, kMaximumAllowed, false, result, nullptr);
}

// Classes, security attributes and REG_OPTION_VOLATILE are accepted and not kept: every key of this
// registry lives in its hive's file.
LONG WINAPI RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR, DWORD options, REGSAM access,
                            LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
    if (!result || reserved) return ERROR_INVALID_PARAMETER;
    if (options & ~static_cast<DWORD>(REG_OPTION_VOLATILE)) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    return OpenOrCreate(key, subKey, access, true, result, disposition);
}

LONG WINAPI RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
    return RegCreateKeyExA(key, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, kMaximumAllowed, nullptr, result,
                           nullptr);
}

LONG WINAPI RegCloseKey(HKEY key) {
    if (IsPredefinedValue(key)) return ERROR_SUCCESS;
    std::lock_guard guard(RegistryLock());
    using platform::detail::HandleType;
    return platform::detail::HandleTake(reinterpret_cast<HANDLE>(key), HandleType::RegistryKey) ? ERROR_SUCCESS
                                                                                               : ERROR_INVALID_HANDLE;
}

// "" deletes the key of the handle itself, which needs DELETE access; a root cannot be deleted.
LONG WINAPI RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    if (!subKey) return ERROR_INVALID_PARAMETER;
    std::lock_guard guard(RegistryLock());
    KeyRef parent;
    Hive* hive = nullptr;
    if (LONG err = ResolveKey(key, &parent, &hive); err != ERROR_SUCCESS) return err;
    std::vector<Name> levels;
    if (LONG err = SplitKeyPath(subKey, &levels); err != ERROR_SUCCESS) return err;
    std::int64_t target = 0;
    if (LONG err = hive->FindKey(parent.id, subKey, levels, &target); err != ERROR_SUCCESS) return err;
    if (levels.empty() && (parent.predefined || !(parent.access & kDelete))) return ERROR_ACCESS_DENIED;
    if (target == kRootKeyId || hive->ReadOnly()) return ERROR_ACCESS_DENIED;
    return hive->DeleteKey(target);
}

LONG WINAPI RegFlushKey(HKEY key) {
    std::lock_guard guard(RegistryLock());
    KeyRef ref;
    Hive* hive = nullptr;
    if (LONG err = ResolveKey(key, &ref, &hive); err != ERROR_SUCCESS) return err;
    return hive->Flush();
}
