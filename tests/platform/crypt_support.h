// Provider tests: a root with the providers registered, cheap PIN keys and helpers over the CryptoAPI calls.
#pragma once
#include <gtest/gtest.h>

#include <source_location>
#include <string>
#include <vector>

#include "platform/registry_support.h"
#include "platform/token_support.h"
#include "platform/win32.h"
#include "support/caller.h"

namespace ulko::test {

// The default PIN that MakeContainer sets on each new container before it generates the key.
inline const char kPin[] = "12345678";

// Fixture for provider tests. SetUp calls CheapPinKeys and then registers the providers, and a
// failed registration ends the test. TearDown resets the PIN prompt handler, so a handler that one
// test installs does not carry into the next. root_ is a fixture member, so it is built before
// SetUp and destroyed after TearDown.
class CspTest : public ::testing::Test {
protected:
    void SetUp() override {
        CheapPinKeys();
        ASSERT_TRUE(platform::RegisterGostProviders());
    }
    // An empty handler replaces whatever handler the test installed.
    void TearDown() override { platform::SetPinPromptHandler({}); }

    TempRoot root_;
};

// A context, failing the test when it cannot be had.
inline HCRYPTPROV Acquire(const std::string& name, DWORD type, DWORD flags = CRYPT_SILENT,
                          std::source_location where = std::source_location::current()) {
    // Takes the caller's source location as a default argument, so a failure raised inside the
    // helper can be traced back to the line that called it.
    CallerTrace trace(where);
    HCRYPTPROV prov = 0;
    // An empty name becomes nullptr, which asks for the provider's default container. Because this
    // is EXPECT and not ASSERT, a failed call still returns prov as 0 and the caller carries on
    // with that.
    EXPECT_TRUE(CryptAcquireContextA(&prov, name.empty() ? nullptr : name.c_str(), nullptr, type, flags))
        << name << " type " << type << " error " << std::hex << GetLastError();
    return prov;
}

// A new container with a key of that kind, made with the PIN; the context stays open.
inline HCRYPTPROV MakeContainer(const std::string& name, DWORD type, DWORD keyKind = AT_KEYEXCHANGE,
                                const char* pin = kPin,
                                std::source_location where = std::source_location::current()) {
    CallerTrace trace(where);
    // CRYPT_NEWKEYSET creates the container, so the name must not already be in use.
    HCRYPTPROV prov = Acquire(name, type, CRYPT_NEWKEYSET | CRYPT_SILENT);
    // The PIN goes in before CryptGenKey so that the key is generated under it.
    EXPECT_TRUE(CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin), 0)) << name;
    HCRYPTKEY key = 0;
    EXPECT_TRUE(CryptGenKey(prov, keyKind, 0, &key)) << name << " " << std::hex << GetLastError();
    // Only the key handle is released here; the key stays in the container, and the context stays
    // open for the caller to release.
    CryptDestroyKey(key);
    return prov;
}

// Every container the type's provider lists, through the size query and fetches that callers make.
inline std::vector<std::string> EnumContainers(DWORD type, DWORD flags = CRYPT_FQCN | CRYPT_UNIQUE,
                                               std::source_location where = std::source_location::current()) {
    CallerTrace trace(where);
    std::vector<std::string> names;
    // A verify context opens no container, which is all that listing needs.
    HCRYPTPROV prov = Acquire("", type, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    DWORD size = 0;
    // Seeding the last error shows whether the failing call really set ERROR_NO_MORE_ITEMS or
    // simply left an old value behind.
    SetLastError(kSentinel);
    // With a null buffer and CRYPT_FIRST, the call reports the size of the longest name. If it
    // fails with ERROR_NO_MORE_ITEMS, the provider has no containers and the list comes back
    // empty.
    if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, nullptr, &size, flags | CRYPT_FIRST)) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
        CryptReleaseContext(prov, 0);
        return names;
    }
    DWORD longest = size;
    // The first round repeats CRYPT_FIRST, this time with a buffer, to fetch the first name. Every
    // later round uses CRYPT_NEXT until the provider reports no more items.
    for (DWORD next = CRYPT_FIRST;; next = CRYPT_NEXT) {
        // The fill byte is not NUL, so if the provider writes no terminator, the name built from
        // the buffer picks up the fill and the size check fails.
        std::string buffer(longest, '\x7f');
        // Each call overwrites size with the length of the name it returned, so it has to be reset
        // to the full buffer length every round.
        size = longest;
        if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buffer.data()), &size, flags | next)) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
            break;
        }
        EXPECT_LE(size, longest);
        names.emplace_back(buffer.c_str());
        // The size the provider reports counts the terminator. For example, the name "abc" must
        // come back with size 4.
        EXPECT_EQ(names.back().size() + 1, size);
    }
    CryptReleaseContext(prov, 0);
    return names;
}

inline std::string ProvText(HCRYPTPROV prov, DWORD param, std::source_location where = std::source_location::current()) {
    CallerTrace trace(where);
    DWORD size = 0;
    // A failed size query is returned as text and not as a test failure, so callers can compare it
    // against an expected error.
    if (!CryptGetProvParam(prov, param, nullptr, &size, 0)) return "<error " + std::to_string(GetLastError()) + ">";
    std::string text(size, '\0');
    EXPECT_TRUE(CryptGetProvParam(prov, param, reinterpret_cast<BYTE*>(text.data()), &size, 0));
    // This drops the terminator that the size counts: a size of 5 gives 4 characters, and a size
    // of 0 stays empty.
    text.resize(size ? size - 1 : 0);
    return text;
}

// The container's exchange key as the provider of that type exports it (a CERT_PUBLIC_KEY_INFO block).
inline std::vector<BYTE> ExportedKey(const std::string& container, DWORD type,
                                     std::source_location where = std::source_location::current()) {
    CallerTrace trace(where);
    HCRYPTPROV prov = Acquire(container, type);
    DWORD size = 0;
    // The first call sizes the block and the second fills it. size is updated to the length
    // actually written, which is never more than the block.
    EXPECT_TRUE(CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size));
    std::vector<BYTE> block(size);
    EXPECT_TRUE(CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                         reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data()), &size));
    CryptReleaseContext(prov, 0);
    return block;
}

}  // namespace ulko::test
