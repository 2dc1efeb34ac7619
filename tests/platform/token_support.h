// Tokens for the crypt and scard tests: a cheap PIN key derivation and a few made tokens.
#pragma once
#include <gtest/gtest.h>

#include <source_location>
#include <string>

#include "support/caller.h"
#include "token/token.h"
#include "platform/kernel.h"
#include "support/test_root.h"

namespace ulko::test {

// The settings of a cheap PIN key derivation: a test makes many PIN checks.
inline constexpr char kCheapPinKdf[] =
    "token.pin_scrypt_n = 16\ntoken.pin_scrypt_r = 1\ntoken.pin_scrypt_p = 1\ntoken.pin_pbkdf2_iterations = 1000\n";

// Lowers the PIN key derivation's cost for this root; extra settings follow it in the file.
inline void CheapPinKeys(const std::string& extra = "") {
    WriteFile(std::string(platform::SystemRootDir()) + "/settings.ini", kCheapPinKdf + extra);
    platform::ResetSystemRootForTests();
}

inline platform::token::TokenInfo MakeTestToken(const char* model, const std::string& serial,
                                                 const std::string& pin = "", bool inserted = true,
                                                std::source_location where = std::source_location::current()) {
    CallerTrace trace(where);
    platform::token::MakeOptions options;
    options.pin = pin;
    options.inserted = inserted;
    platform::token::TokenInfo info;
    const platform::token::Model* m = platform::token::FindModel(model);
    EXPECT_NE(m, nullptr) << model;
    if (m) {
        EXPECT_EQ(platform::token::MakeToken(*m, serial, options, &info), 0u) << serial;
    }
    return info;
}

}  // namespace ulko::test
