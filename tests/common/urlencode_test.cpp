// URL form encoding of form values.
#include <gtest/gtest.h>

#include "common/Urlencode.h"

// Letters, digits and _*-. pass through, and a blank becomes '+'. Every other byte, including NUL,
// '~', '+', '%' and bytes over 0x7F, becomes %XX in upper-case hex.
TEST(EncodeUrl, Table) {
    const struct {
        std::string in;
        std::string out;
    } rows[] = {
        {"", ""},
        {"a b", "a+b"},
        {"1+1", "1%2B1"},
        {"\xC0", "%C0"},
        {"AZaz09_*-.", "AZaz09_*-."},
        {"a=b&c", "a%3Db%26c"},
        {"~/%", "%7E%2F%25"},
        {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
        {"\xC8\xE2\xE0\xED\xEE\xE2 \xC8.", "%C8%E2%E0%ED%EE%E2+%C8."},
    };
    for (const auto& row : rows) EXPECT_EQ(EncodeUrl(row.in), row.out) << row.in;
}
