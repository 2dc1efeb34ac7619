// The layer's handle table: one for every kind, looked up before use.
#include "kit/kit.h"

#include <mutex>
#include <unordered_map>
#include <vector>

namespace platform::detail {
namespace {

struct Table {
    std::mutex lock;
    std::unordered_map<ULONG_PTR, std::shared_ptr<HandleObject>> objects;
    // Multiples of 4 as Windows hands them out, from 0x10000 up: a small made-up value (0x1234) is never
    // a live handle of any kind.
    ULONG_PTR next = 0x10000;
};

Table& table() {
    static Table* t = new Table;  // lives until exit: handles may be closed from static destructors
    return *t;
}

std::shared_ptr<HandleObject> Find(HANDLE handle, const HandleType* type) {
    Table& t = table();
    std::lock_guard guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == t.objects.end() || (type && it->second->type != *type)) return nullptr;
    return it->second;
}

std::shared_ptr<HandleObject> OrInvalid(std::shared_ptr<HandleObject> object) {
    if (!object) SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

}  // namespace

HANDLE HandleInsert(std::shared_ptr<HandleObject> object) {
    Table& t = table();
    std::lock_guard guard(t.lock);
    ULONG_PTR value = t.next;
    t.next += 4;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> HandleFind(HANDLE handle, HandleType type) { return Find(handle, &type); }

std::shared_ptr<HandleObject> HandleLookup(HANDLE handle, HandleType type) { return OrInvalid(Find(handle, &type)); }

std::shared_ptr<HandleObject> HandleLookupAny(HANDLE handle) { return OrInvalid(Find(handle, nullptr)); }

std::shared_ptr<HandleObject> HandleTake(HANDLE handle, HandleType type) {
    Table& t = table();
    std::lock_guard guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == t.objects.end() || it->second->type != type) return nullptr;
    std::shared_ptr<HandleObject> taken = std::move(it->second);
    t.objects.erase(it);
    return taken;
}

bool HandleRemove(HANDLE handle, HandleType type) {
    return OrInvalid(HandleTake(handle, type)) != nullptr;  // the object is destroyed outside the lock
}

void HandleRemoveAll(HandleType type) {
    std::vector<std::shared_ptr<HandleObject>> doomed;  // destroyed outside the lock
    Table& t = table();
    std::lock_guard guard(t.lock);
    for (auto it = t.objects.begin(); it != t.objects.end();) {
        if (it->second->type == type) {
            doomed.push_back(std::move(it->second));
            it = t.objects.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace platform::detail
