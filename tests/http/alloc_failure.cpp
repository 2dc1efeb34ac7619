// The http tests' operator new and delete: plain malloc and free, with the one failure that a test arms.
#include "alloc_failure.h"

#include <cstdlib>
#include <new>

namespace {

thread_local long countdown = 0;

}  // namespace

namespace http_test {

void FailNthAllocation(long n) { countdown = n; }
bool AllocationFailurePending() { return countdown > 0; }

}  // namespace http_test

void* operator new(std::size_t size) {
    if (countdown > 0 && --countdown == 0) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size) { return ::operator new(size); }
// The nothrow forms too, so that every block these give is plain malloc's and every delete frees its own.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
