// Small helpers shared by the registry tests.
#pragma once
#include <gtest/gtest.h>

#include <source_location>
#include <string>

#include "platform/kernel.h"
#include "platform/registry.h"
#include "support/caller.h"

namespace ulko::test {

// Stored into outputs and the last error before a call; finding it unchanged afterwards shows the
// call left them alone.
constexpr DWORD kSentinel = 0xdeadbeef;

// Closes a key when the test scope ends.
class Key {
public:
    Key() = default;
    explicit Key(HKEY k) : key_(k) {}
    ~Key() {
        if (key_) RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // Hands the inner slot to a Reg* out parameter. A handle already held there is overwritten
    // without being closed.
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }
    // Gives up ownership, so the destructor no longer closes the handle and the caller must.
    HKEY release() {
        HKEY k = key_;
        key_ = nullptr;
        return k;
    }

private:
    HKEY key_ = nullptr;
};

// where defaults to the caller's source location and is handed to CallerTrace for the call. A
// failed create becomes a test failure naming the path, and the raw handle goes to the caller to
// own, usually by wrapping it in Key.
inline HKEY CreateKey(HKEY root, const char* path, REGSAM access = KEY_ALL_ACCESS,
                      std::source_location where = std::source_location::current()) {
    CallerTrace trace(where);
    HKEY k = nullptr;
    LONG rc = RegCreateKeyExA(root, path, 0, nullptr, 0, access, nullptr, &k, nullptr);
    EXPECT_EQ(rc, ERROR_SUCCESS) << path;
    return k;
}

// Sends the string with its terminating NUL, so the size is length + 1; "hello" goes out as 6
// bytes.
inline void SetString(HKEY key, const char* name, const std::string& value,
                      std::source_location where = std::source_location::current()) {
    CallerTrace trace(where);
    EXPECT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS)
        << name;
}

inline void SetDword(HKEY key, const char* name, DWORD value,
                     std::source_location where = std::source_location::current()) {
    CallerTrace trace(where);
    EXPECT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), ERROR_SUCCESS)
        << name;
}

// The string value, or "<error N>".
inline std::string GetString(HKEY key, const char* name) {
    // Reads up to 512 bytes and drops the last one as the NUL; a size of 0 gives an empty string.
    // Failures come back as text such as "<error 2>", so EXPECT_EQ compares them like values.
    char buf[512] = {};
    DWORD size = sizeof buf, type = 0;
    LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    if (rc != ERROR_SUCCESS) return "<error " + std::to_string(rc) + ">";
    return std::string(buf, size ? size - 1 : 0);
}

// The DWORD value, or -error.
inline long long GetDword(HKEY key, const char* name) {
    // Errors are returned negated, so they never collide with a DWORD, which fits a long long
    // unchanged; a missing value gives -2.
    DWORD v = 0, size = 4, type = 0;
    LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    if (rc != ERROR_SUCCESS) return -static_cast<long long>(rc);
    return v;
}

}  // namespace ulko::test
