// Tokens for the crypt and scard tests: a cheap PIN key derivation and a few made tokens.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "token/token.h"
#include "platform/kernel.h"
#include "support/test_root.h"

namespace ulko::test {

// Lowers the PIN key derivation's work factor for this root: a test makes many PIN checks.
inline void CheapPinKeys() {
    WriteFile(std::string(platform::SystemRootDir()) + "/settings.ini", "token.kdf_iterations = 1000\n");
    platform::ResetSystemRootForTests();
}

inline platform::token::TokenInfo MakeTestToken(const char* model, const std::string& serial,
                                                 const std::string& pin = "", bool inserted = true) {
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
