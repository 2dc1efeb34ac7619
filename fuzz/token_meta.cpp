// The token's metadata file as the token media read it: the input is token.meta of a token folder,
// read for that token and in the list of every token.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "token/token.h"
#include "support/fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulko::fuzz::FreshRoot();
    static const std::string meta = platform::token::TokenDir("FUZZ1") + "/token.meta";
    if (!ulko::fuzz::WriteFile(meta, data, size)) return 0;
    platform::token::TokenInfo info;
    platform::token::ReadToken("FUZZ1", &info);
    std::vector<std::string> damaged;
    platform::token::ListTokens(&damaged);
    return 0;
}
