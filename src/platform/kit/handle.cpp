// The layer's handle table: small multiples of 4 as Windows hands them out, looked up before use.
#include "kit/kit.h"

#include <mutex>
#include <unordered_map>

namespace platform::detail {
namespace {

struct Table {
    std::mutex lock;
    std::unordered_map<ULONG_PTR, std::shared_ptr<HandleObject>> objects;
    ULONG_PTR next = 0x100;
};

Table& table() {
    static Table* t = new Table;  // lives until exit: handles may be closed from static destructors
    return *t;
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

std::shared_ptr<HandleObject> HandleLookup(HANDLE handle, HandleType type) {
    Table& t = table();
    std::lock_guard guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == t.objects.end() || it->second->type != type) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second;
}

bool HandleRemove(HANDLE handle) {
    std::shared_ptr<HandleObject> doomed;  // destroyed outside the lock
    Table& t = table();
    {
        std::lock_guard guard(t.lock);
        auto it = t.objects.find(reinterpret_cast<ULONG_PTR>(handle));
        if (it == t.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        doomed = std::move(it->second);
        t.objects.erase(it);
    }
    return true;
}

}  // namespace platform::detail
