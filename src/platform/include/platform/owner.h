// The owner of one handle and the function that closes it, for every kind the program holds: an HKEY
// and RegCloseKey, an HCRYPTKEY and CryptDestroyKey, a BSTR and SysFreeString, an OpenSSL object and
// its _free. The handle is closed when its owner goes, unless Release handed it on.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace platform {

template <class H, auto Close, H Empty = H{}>
class TOwner {
public:
    TOwner() = default;
    explicit TOwner(H handle) : handle_(handle) {}
    // An object pointer's owner reads as the pointer: empty from nullptr, compared with it, and ->.
    TOwner(std::nullptr_t) requires std::is_pointer_v<H> {}
    ~TOwner() { Reset(); }
    TOwner(const TOwner&) = delete;
    TOwner& operator=(const TOwner&) = delete;
    TOwner(TOwner&& other) noexcept : handle_(other.Release()) {}
    TOwner& operator=(TOwner&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }

    H Get() const { return handle_; }
    explicit operator bool() const { return handle_ != Empty; }
    H operator->() const requires std::is_pointer_v<H> { return handle_; }
    bool operator==(std::nullptr_t) const requires std::is_pointer_v<H> { return handle_ == nullptr; }
    // For a call that opens the handle into *Out(): the one held before is closed first.
    H* Out() {
        Reset();
        return &handle_;
    }
    // The caller owns the handle from now on.
    H Release() { return std::exchange(handle_, Empty); }
    void Reset(H handle = Empty) {
        H old = std::exchange(handle_, handle);
        if (old != Empty) Close(old);
    }

private:
    H handle_ = Empty;
};

}  // namespace platform
